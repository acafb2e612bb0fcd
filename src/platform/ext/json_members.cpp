#include "platform/ext/json_members.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::ext {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && space(t[i])) ++i;
  return i;
}

// `i` is at an opening quote: the offset past the closing one, or npos when it never closes.
std::size_t skip_string(std::string_view t, std::size_t i) {
  const char* data = t.data();
  for (++i; i < t.size();) {
    // Runs of plain bytes go at memchr's pace: a plan's text is mostly such runs.
    const void* q = std::memchr(data + i, '"', t.size() - i);
    if (!q) return std::string_view::npos;
    std::size_t quote = static_cast<const char*>(q) - data;
    // The quote closes the string unless an odd number of backslashes stands before it.
    std::size_t slashes = 0;
    while (quote - slashes > i && data[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    i = quote + 1;
  }
  return std::string_view::npos;
}

// `i` is at a value's first byte: the offset past its last, or npos when it does not end.
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  const char c = t[i];
  if (c == '"') return skip_string(t, i);
  if (c == '{' || c == '[') {
    // Balanced nesting, strings skipped whole; the brackets' kinds are not matched here (see the
    // header: the page parses whatever it is handed).
    std::size_t depth = 0;
    while (i < t.size()) {
      const char b = t[i];
      if (b == '"') {
        i = skip_string(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (b == '{' || b == '[') {
        ++depth;
      } else if (b == '}' || b == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  if (c == ',' || c == '}' || c == ']' || c == ':' || space(c)) return std::string_view::npos;
  // A number or a literal: up to the next delimiter.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !space(t[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::vector<JsonMemberSpan>> top_level_members(std::string_view t) {
  std::vector<JsonMemberSpan> out;
  std::size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skip_space(t, i + 1);
  if (i < t.size() && t[i] == '}') {
    i = skip_space(t, i + 1);
    if (i != t.size()) return std::nullopt;
    return out;
  }
  while (true) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    JsonMemberSpan m;
    m.begin = i;
    std::size_t key_end = skip_string(t, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    m.key = t.substr(i + 1, key_end - i - 2);
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skip_space(t, i + 1);
    m.value_begin = i;
    i = skip_value(t, i);
    if (i == std::string_view::npos) return std::nullopt;
    m.end = i;
    out.push_back(m);
    i = skip_space(t, i);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '}') break;
    if (t[i] != ',') return std::nullopt;
    i = skip_space(t, i + 1);
  }
  if (skip_space(t, i + 1) != t.size()) return std::nullopt;
  return out;
}

std::string member_digest(std::string_view bytes) {
  std::array<unsigned char, 16> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  std::string hex(hash.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
  hex.pop_back();  // the terminating NUL
  return hex;
}

ReusedMembers reuse_members(std::string body, const std::map<std::string, std::string>& known) {
  ReusedMembers out;
  auto members = known.empty() ? std::nullopt : top_level_members(body);
  if (!members) {
    out.body = std::move(body);
    return out;
  }
  std::map<std::string_view, int> seen;
  for (const auto& m : *members) {
    if (m.key.find('\\') != std::string_view::npos) {
      out.body = std::move(body);
      return out;
    }
    if (known.contains(std::string(m.key))) ++seen[m.key];
  }
  std::vector<bool> drop(members->size(), false);
  for (std::size_t k = 0; k < members->size(); ++k) {
    const auto& m = (*members)[k];
    auto it = known.find(std::string(m.key));
    if (it == known.end() || seen[m.key] != 1) continue;
    std::string digest =
        member_digest(std::string_view(body).substr(m.value_begin, m.end - m.value_begin));
    drop[k] = !it->second.empty() && digest == it->second;
    if (drop[k]) out.reused.push_back(it->first);
    out.digests.emplace(it->first, std::move(digest));
  }
  if (out.reused.empty()) {
    out.body = std::move(body);
    return out;
  }
  // The members kept, as written, between new braces: white space between members is not kept.
  std::string kept = "{";
  for (std::size_t k = 0; k < members->size(); ++k) {
    if (drop[k]) continue;
    if (kept.size() > 1) kept += ',';
    const auto& m = (*members)[k];
    kept.append(body, m.begin, m.end - m.begin);
  }
  kept += '}';
  std::sort(out.reused.begin(), out.reused.end());
  out.body = std::move(kept);
  return out;
}

}  // namespace platform::ext
