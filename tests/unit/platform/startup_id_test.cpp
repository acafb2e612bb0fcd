// The launch time in a startup notification id, with which a window answering that launch is
// presented.
#include "platform/startup_id.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StartupId, TimeAfterTheLastTimeMarker) {
  struct Case {
    std::string id;
    std::optional<std::uint32_t> time;
  } cases[] = {
      {"gio-launch-1234-host-velmor-0_TIME9257999", 9257999u},
      {"_TIME42", 42u},  // a bare timestamp, as some launchers send
      {"a_TIME1_TIME77", 77u},
      {"x_TIME12y", 12u},  // digits up to the first non-digit
      {"x_TIME4294967295", 4294967295u},
      {"x_TIME4294967296", std::nullopt},  // beyond 32 bits
      {"x_TIME0", std::nullopt},           // 0 is "now": no time
      {"x_TIME", std::nullopt},
      {"x_TIME-5", std::nullopt},
      {"x_time123", std::nullopt},
      {"no-time-here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::startup_id_time(c.id), c.time) << c.id;
}

}  // namespace
