#include "websocket/ws_frames.h"

#include <boost/url/parse.hpp>

namespace ws {

std::string auth_message(std::string_view code) {
  platform::Json msg = platform::Json::object();
  msg["code"] = std::string(code);
  msg["type"] = "auth";
  return platform::to_wire(msg);  // sorted keys: "code" before "type"
}

bool parse_frame_json(std::string_view text, platform::Json& out) {
  // The reader has no depth limit of its own. Brackets outside strings are the structure of any
  // text that parses, so counting them is enough; a text that does not parse fails below anyway.
  constexpr int kMaxDepth = 127;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return platform::parse_json(text, out);
}

platform::Result<LinkTarget> parse_link_url(std::string_view url, std::uint16_t port) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return platform::make_error("url", "invalid URL: " + parsed.error().message());
  const auto& u = *parsed;
  const std::string port_text = std::to_string(port);
  if (u.has_userinfo() || !u.encoded_path().empty() || u.has_query() || u.has_fragment() ||
      !u.has_port() || u.port() != port_text || u.encoded_host().empty()) {
    return platform::make_error("url", "invalid URL: the address is not a plain host");
  }
  LinkTarget t;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      t.host = std::string(u.encoded_host());
      break;
    default:
      return platform::make_error("url", "invalid URL: unsupported host");
  }
  t.service = port_text;
  t.host_header = std::string(u.encoded_host_and_port());
  return t;
}

}  // namespace ws
