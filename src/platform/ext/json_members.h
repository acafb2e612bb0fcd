#pragma once
// The top-level members of a JSON object text, found without parsing their values, and the
// answer a page gets when it already holds some of them: a page that polls an address whose
// answer repeats a large member unchanged (a plan, a map) names the member and the digest of
// the value it holds; a value whose bytes have that digest is left out of the body, and the page
// puts back its own copy. Each named member's digest is reported, so the page learns the digest
// of a value it did not hold yet.
//
// Only a body whose bytes are a single JSON object at the top is changed. The scan checks the
// object's structure (keys, colons, commas, balanced nesting), not the values' grammar: a value
// left out has the very bytes of one the page parsed before, and everything else reaches the
// page as it came, to be parsed there. Nothing is left out when a top-level key carries an
// escape or a named member appears twice, since the page's parser, not this scan, decides which
// value such a key means.
//
// Pure; any thread.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ext {

struct JsonMemberSpan {
  std::string_view key;         // as written between the quotes, escapes undecoded
  std::size_t begin = 0;        // offset of the key's opening quote
  std::size_t value_begin = 0;  // offset of the value's first byte
  std::size_t end = 0;          // one past the value's last byte
};

// The members of the object that `text` holds, in order; nullopt when `text` is not one JSON
// object (surrounding white space aside) as far as the scan can tell.
std::optional<std::vector<JsonMemberSpan>> top_level_members(std::string_view text);

// The digest by which a page names a member's value: hex of a 128-bit BLAKE2b of its bytes.
std::string member_digest(std::string_view value_bytes);

struct ReusedMembers {
  std::string body;                            // the body to hand over
  std::map<std::string, std::string> digests;  // each named member found, by its digest
  std::vector<std::string> reused;             // the members left out of `body`, in name order
};

// `known` maps a member's name to the digest of the value the page holds ("" for none). The
// body comes back unchanged (and `digests` empty) when it is not an object the scan can read,
// when a top-level key carries an escape, or when no named member is found.
ReusedMembers reuse_members(std::string body, const std::map<std::string, std::string>& known);

}  // namespace platform::ext
