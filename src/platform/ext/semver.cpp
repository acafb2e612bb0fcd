/*
 * Turns version text into numbers and identifiers and ranks two such versions. The parser cuts
 * from the back, build metadata first, then the pre-release, and what is left must be exactly
 * three numbers. The comparison relies on the rules the parser enforces, such as no empty
 * identifiers and no leading zeros.
 */
#include "platform/ext/semver.h"

#include <algorithm>
#include <charconv>

namespace platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for empty text as well, so the parsing code tests for emptiness separately.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    // Empty parts are kept so that the callers can refuse them: "1..2" gives "1", "" and "2", and
    // empty text gives one empty part.
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  // from_chars reports a value beyond 64 bits as an error, so 18446744073709551616 is refused, not
  // wrapped.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Identifiers of a pre-release (numeric ones without leading zeros) or of build metadata.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool pre_release) {
  for (auto id : ids) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) return false;
  }
  return true;
}

// Only the sign of the result counts. Numbers are compared as text, so their length has no limit:
// "9" ranks below "10" because it is shorter.
int compare_identifier(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger; equal lengths compare as text.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b);
}

}  // namespace

Result<SemanticVersion> parse_semver(std::string_view text) {
  auto bad = [&] { return make_error("semver", "not a semantic version"); };
  std::string_view rest = text;
  SemanticVersion v;
  // The plus is looked for first because build metadata may hold hyphens: "1.0.0+a-b" has no
  // pre-release. A second plus falls into the build text and is refused there.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (!valid_identifiers(split_dots(build), false)) return bad();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // The first hyphen starts the pre-release; later ones belong to it, so "1.0.0-x-y" has the
  // single identifier "x-y".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto ids = split_dots(rest.substr(dash + 1));
    if (!valid_identifiers(ids, true)) return bad();
    for (auto id : ids) v.pre_release.emplace_back(id);
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return bad();
  return v;
}

int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0)
      return c < 0 ? -1 : 1;
  // All shared identifiers are equal here, so the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace platform
