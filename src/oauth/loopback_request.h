#pragma once
// The sign-in request that the browser sends to the loopback receiver, taken apart without any
// I/O: the request target of the first line, the query up to a second "?", and the three token
// values, percent-decoded. Pure; any thread. Nothing here logs.
#include <string>
#include <string_view>

#include "platform/json.h"

namespace velmor::oauth {

struct LoopbackTokens {
  std::string access_token;   // "accessToken"
  std::string refresh_token;  // "refreshToken"
  std::string email;          // "email"

  // Both tokens are there: the receiver hands the set over only then.
  bool complete() const { return !access_token.empty() && !refresh_token.empty(); }
  // {"accessToken", "email", "refreshToken"}, all strings ("email" may be "").
  platform::Json to_json() const;
};

// The percent-decoding of an application/x-www-form-urlencoded value: "+" is a space, "%" and two
// hexadecimal digits is that byte, every other byte (a "%" that begins no such escape included)
// stays as it is; the bytes are then decoded as UTF-8 with replacement. Bytes an escape produced
// are not decoded again.
std::string url_decode(std::string_view value);

// The second run of non-White_Space characters of the first line of `request_text` (UTF-8), or
// empty when the first line has fewer than two runs.
std::string_view request_target(std::string_view request_text);

// The part of `target` after its first "?" up to the next "?" (or the end); empty without "?".
std::string_view query_of(std::string_view target);

// The token values of one read of the connection (raw bytes, possibly cut anywhere): the last
// occurrence of each key wins, keys are matched exactly and undecoded, other keys are skipped.
LoopbackTokens parse_loopback_request(std::string_view bytes);

}  // namespace velmor::oauth
