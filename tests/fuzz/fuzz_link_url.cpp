// The phone's address from the page, as it becomes the link URL "ws://<ip>:<port>": either a plain
// host and that port come out, or the link fails before anything is resolved.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "websocket/ws_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string ip(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string url = "ws://" + ip + ":" + std::to_string(port);
  auto target = ws::parse_link_url(url, port);
  if (!target) return 0;
  if (target->service != std::to_string(port) || target->host.empty() ||
      target->host_header != ip + ":" + std::to_string(port))
    std::abort();
  for (char c : target->host)
    if (c == '/' || c == '@' || c == '?' || c == '#') std::abort();
  return 0;
}
