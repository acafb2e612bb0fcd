#include "platform/json_member.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

bool hex4(std::string_view s, std::size_t i, unsigned& out) {
  if (i + 4 > s.size()) return false;
  out = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = unsigned(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = unsigned(c - 'A' + 10);
    } else {
      return false;
    }
    out = out * 16 + d;
  }
  return true;
}

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence of two bytes or more at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  unsigned char c = at(0);
  auto tail = [&](std::size_t from, std::size_t n) {
    for (std::size_t k = from; k < n; ++k)
      if (!in(at(k), 0x80, 0xBF)) return std::size_t{0};
    return n;
  };
  if (in(c, 0xC2, 0xDF)) return tail(1, 2);
  if (c == 0xE0) return in(at(1), 0xA0, 0xBF) ? tail(2, 3) : 0;
  if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) return tail(1, 3);
  if (c == 0xED) return in(at(1), 0x80, 0x9F) ? tail(2, 3) : 0;  // no UTF-16 surrogates
  if (c == 0xF0) return in(at(1), 0x90, 0xBF) ? tail(2, 4) : 0;
  if (in(c, 0xF1, 0xF3)) return tail(1, 4);
  if (c == 0xF4) return in(at(1), 0x80, 0x8F) ? tail(2, 4) : 0;  // nothing past U+10FFFF
  return 0;
}

// From the opening quote at s[i]: one past the closing quote, or npos.
std::size_t skip_string(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return npos;
    if (c == '\\') {
      if (++i >= s.size()) return npos;
      char e = s[i];
      if (e == 'u') {
        unsigned cp;
        if (!hex4(s, i + 1, cp)) return npos;
        i += 5;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return npos;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u' || !hex4(s, i + 2, low) ||
              low < 0xDC00 || low > 0xDFFF)
            return npos;
          i += 6;
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't')
        return npos;
      ++i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_length(s, i);
    if (n == 0) return npos;
    i += n;
  }
  return npos;
}

bool digit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

std::size_t skip_digits(std::string_view s, std::size_t i) {
  if (!digit(s, i)) return npos;
  while (digit(s, i)) ++i;
  return i;
}

// Whether the number text `token` stays finite as a double: the whole parse refuses one that
// does not ("number overflow"). Read in the C locale, whatever the process's numeric locale.
bool finite_number(std::string_view token) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  const std::string text(token);
  return std::isfinite(strtod_l(text.c_str(), nullptr, c_locale));
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, and finite as a double.
std::size_t skip_number(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    i = skip_digits(s, i);
    if (i == npos) return npos;
  }
  // Only an exponent or some 300 digits before the point can reach past the largest double, so
  // the common number is never converted here.
  const bool long_integer = i - start >= 300;
  if (i < s.size() && s[i] == '.') {
    i = skip_digits(s, i + 1);
    if (i == npos) return npos;
  }
  bool exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    i = skip_digits(s, i);
    if (i == npos) return npos;
  }
  if ((exponent || long_integer) && !finite_number(s.substr(start, i - start))) return npos;
  return i;
}

std::size_t skip_word(std::string_view s, std::size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word ? i + word.size() : npos;
}

// A key and its colon from the key's opening quote: the position after the colon, or npos.
std::size_t skip_key(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '"') return npos;
  i = skip_string(s, i);
  if (i == npos) return npos;
  i = skip_ws(s, i);
  if (i >= s.size() || s[i] != ':') return npos;
  return i + 1;
}

// One value starting at s[i] (no whitespace before it): one past its end, or npos. Iterative, so
// that no nesting depth can exhaust the stack.
std::size_t skip_value(std::string_view s, std::size_t i) {
  std::vector<char> open;  // the closing bracket of each container we are in
  for (;;) {
    i = skip_ws(s, i);
    if (i >= s.size()) return npos;
    char c = s[i];
    bool scalar = true;
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      i = skip_ws(s, i + 1);
      if (i < s.size() && s[i] == close) {
        ++i;
      } else {
        open.push_back(close);
        if (close == '}') {
          i = skip_key(s, i);
          if (i == npos) return npos;
        }
        scalar = false;
      }
    } else if (c == '"') {
      i = skip_string(s, i);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      i = skip_number(s, i);
    } else if (c == 't') {
      i = skip_word(s, i, "true");
    } else if (c == 'f') {
      i = skip_word(s, i, "false");
    } else if (c == 'n') {
      i = skip_word(s, i, "null");
    } else {
      return npos;
    }
    if (i == npos) return npos;
    if (!scalar) continue;  // the container's first value comes next
    // After a value: close what ends here, until a comma asks for the next value.
    for (;;) {
      if (open.empty()) return i;
      i = skip_ws(s, i);
      if (i >= s.size()) return npos;
      if (s[i] == open.back()) {
        open.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return npos;
      i = skip_ws(s, i + 1);
      if (open.back() == '}') {
        i = skip_key(s, i);
        if (i == npos) return npos;
      }
      break;
    }
  }
}

struct Member {
  std::string_view key;  // raw, between the quotes
};

// Walks the members of the object whose '{' is at s[i]; `on` sees each member and answers false
// to stop the walk (then nullopt). One past the closing '}', or nullopt.
template <typename On>
std::optional<std::size_t> each_member(std::string_view s, std::size_t i, On on) {
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skip_ws(s, i + 1);
  if (i < s.size() && s[i] == '}') return i + 1;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    std::size_t key_end = skip_string(s, i);
    if (key_end == npos) return std::nullopt;
    Member m;
    m.key = s.substr(i + 1, key_end - i - 2);
    i = skip_ws(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_ws(s, i + 1);
    // `on` moves i from the value's start to one past its end (npos: not a value).
    if (!on(m, i) || i == npos) return std::nullopt;
    i = skip_ws(s, i);
    if (i < s.size() && s[i] == '}') return i + 1;
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    i = skip_ws(s, i + 1);
  }
}

}  // namespace

std::optional<TextSpan> find_member_text(std::string_view text, std::string_view outer,
                                         std::string_view inner) {
  std::optional<TextSpan> found;
  bool seen_outer = false;
  bool ok = true;
  auto top = each_member(text, skip_ws(text, 0), [&](const Member& m, std::size_t& i) {
    if (m.key.find('\\') != npos) return false;
    if (m.key != outer) {
      i = skip_value(text, i);
      return true;
    }
    if (seen_outer) return false;
    seen_outer = true;
    if (i >= text.size() || text[i] != '{') {
      i = skip_value(text, i);
      return true;
    }
    bool seen_inner = false;
    auto end = each_member(text, i, [&](const Member& n, std::size_t& j) {
      if (n.key.find('\\') != npos) return false;
      std::size_t begin = j;
      j = skip_value(text, j);
      if (n.key != inner) return true;
      if (seen_inner || j == npos) return false;
      seen_inner = true;
      found = TextSpan{begin, j};
      return true;
    });
    if (!end) {
      ok = false;
      return false;
    }
    i = *end;
    return true;
  });
  if (!ok || !top || skip_ws(text, *top) != text.size()) return std::nullopt;
  return found;
}

}  // namespace platform
