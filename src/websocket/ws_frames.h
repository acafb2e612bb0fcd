#pragma once
// What the link task writes to and reads from the phone, apart from the socket work.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace ws {

// The authentication message: {"code":<code>,"type":"auth"}, compact, the code as a JSON string
// escaped only where JSON requires.
std::string auth_message(std::string_view code);

// A text frame's JSON value: the whole text must be one JSON value, optionally surrounded by
// space, tab, line feed or carriage return. Arrays and objects nested 128 levels or deeper fail.
// Duplicate object keys keep their last value. Never throws.
bool parse_frame_json(std::string_view text, platform::Json& out);

// Where the link URL "ws://<ip>:<port>" points. The URL must parse as a URI whose authority is
// exactly a host and `port`: userinfo, a path, a query or a fragment (which a crafted `ip` can
// smuggle in) fail, as do an empty host and an IPvFuture literal.
struct LinkTarget {
  std::string host;         // for the resolver: an IP literal without brackets, or a name
  std::string service;      // the port in decimal
  std::string host_header;  // host and port as written in the URL, for the handshake
};
[[nodiscard]] platform::Result<LinkTarget> parse_link_url(std::string_view url, std::uint16_t port);

}  // namespace ws
