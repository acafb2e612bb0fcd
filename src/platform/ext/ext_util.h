#pragma once
// Small helpers shared by the extensions: argument access and the standard rejections.
// Main thread (they touch an InvokeRequest).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"

namespace platform::ext {

inline void reject_text(InvokeRequest& req, std::string text) { req.reject(Json(std::move(text))); }

// The answer of a granted command that this build does not carry.
inline void reject_not_available(InvokeRequest& req, std::string_view ext,
                                 std::string_view command) {
  reject_text(req, "plugin:" + std::string(ext) + "|" + std::string(command) +
                       " is not available in this build");
}

// Named argument readers: nullopt when absent or of another type. Rejections say which
// argument is wrong, never what it held.
inline std::optional<std::string> arg_string(const InvokeRequest& req, const char* name) {
  if (!req.args.is_object()) return std::nullopt;
  auto it = req.args.find(name);
  if (it == req.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline std::optional<std::uint32_t> arg_rid(const InvokeRequest& req, const char* name = "rid") {
  if (!req.args.is_object()) return std::nullopt;
  auto it = req.args.find(name);
  if (it == req.args.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  if (v < 0 || v > INT64_C(0xffffffff)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

inline void reject_argument(InvokeRequest& req, std::string_view command, const char* name) {
  reject_text(
      req, "invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`");
}

}  // namespace platform::ext
