#pragma once
// Startup notification ids (the freedesktop.org startup-notification protocol): a launcher hands
// one to the program it starts (DESKTOP_STARTUP_ID), and the id ends in "_TIME<t>", the X server
// time of the user's action that caused the launch. A window that answers the launch is presented
// with that time, so that a window manager that prevents focus stealing sees a fresh user action
// and gives the window the focus. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The time after the last "_TIME" of `id`: decimal digits up to the end or a non-digit, at least
// one, not 0 (which means "now", no time at all) and within 32 bits; nullopt otherwise.
inline std::optional<std::uint32_t> startup_id_time(std::string_view id) {
  const auto at = id.rfind("_TIME");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = id.substr(at + 5);
  std::uint64_t value = 0;
  std::size_t n = 0;
  for (; n < digits.size() && digits[n] >= '0' && digits[n] <= '9'; ++n) {
    value = value * 10 + static_cast<std::uint64_t>(digits[n] - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (n == 0 || value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace platform
