/*
 * Turns a request path into the bytes and MIME type of an embedded asset. A request is
 * percent-decoded, repaired to valid UTF-8 and expanded into candidate keys, which are looked up
 * in turn until one yields data. Lookup goes through a hash index built once in the constructor,
 * and each hit is decompressed into a fresh vector. The index, the listing and the returned hashes
 * view the table's memory rather than copying it, so that memory must outlive them.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace platform {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Decompresses one whole Brotli stream. Truncated input, invalid data and bytes after the end of
// the stream all count as corrupt.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Only a starting capacity: the decompressed size is not known here, and the inserts below grow
  // the vector as needed.
  out.reserve(stored.size());
  const std::uint8_t* next_in = stored.data();
  std::size_t avail_in = stored.size();
  for (;;) {
    // No output buffer of our own: the decoder's output is taken from it after each step, which
    // spares a zero-filled resize of `out`.
    std::size_t avail_out = 0;
    // The decoder advances next_in and avail_in itself, so the next round resumes where this one
    // stopped.
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, nullptr, nullptr);
    while (BrotliDecoderHasMoreOutput(state.get())) {
      // A size of zero asks for as much output as the decoder has ready; the call then sets n to
      // the count. The bytes belong to the decoder, so they are copied before it runs again.
      std::size_t n = 0;
      const std::uint8_t* p = BrotliDecoderTakeOutput(state.get(), &n);
      out.insert(out.end(), p, p + n);
    }
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Continues the for loop, not the switch: the pending output has just been drained, so
        // decoding can proceed.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so it cannot be confused with the digit 0.
  return -1;
}

// Copies `in` to `out`, replacing every maximal subpart of an ill-formed UTF-8 sequence by U+FFFD
// (the Unicode "substitution of maximal subparts" practice).
void append_utf8_lossy(std::string_view in, std::string& out) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    // Narrowing the second byte rejects overlong forms, surrogates and values that are too large:
    // E0 needs at least A0, for instance, since E0 80 80 would be an overlong NUL.
    unsigned char lower = 0x80, upper = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lower = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, upper = 0x9F;  // no surrogates
    } else if (b == 0xF0) {
      need = 3, lower = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, upper = 0x8F;  // nothing above U+10FFFF
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is replaced
      // alone.
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      unsigned char lo = k == 0 ? lower : 0x80, hi = k == 0 ? upper : 0xBF;
      if (j >= in.size() || byte(j) < lo || byte(j) > hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      // For E2 82 41, the loop stops with j at 41: one U+FFFD stands for E2 82, and 41 is then
      // copied as "A".
      out.append(kReplacement);  // the offending byte at j starts the next round
    }
    i = j;
  }
}

bool ends_with_extension(std::string_view path, std::string_view ext) {
  // The strict size test means a path that is nothing but the extension does not match.
  return path.size() > ext.size() && path.ends_with(ext);
}

}  // namespace

AssetProvider::AssetProvider(EmbeddedAssetTable table) : table_(table) {
  index_.reserve(table_.entries.size());
  for (std::size_t i = 0; i < table_.entries.size(); ++i) {
    // Stores a position in the entries; emplace would keep the first one if a path were repeated.
    index_.emplace(table_.entries[i].path, i);  // the generator writes each path once
  }
}

std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view path) const {
  auto it = index_.find(path);
  if (it == index_.end()) return std::nullopt;
  return decompress(table_.entries[it->second].stored);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> AssetProvider::list()
    const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(table_.entries.size());
  for (const AssetEntry& e : table_.entries) out.emplace_back(e.path, e.stored);
  return out;
}

std::vector<CspHash> AssetProvider::hashes_for(std::string_view document_path) const {
  std::vector<CspHash> out(table_.global_hashes.begin(), table_.global_hashes.end());
  for (const auto& [doc, hashes] : table_.per_document) {
    if (doc == document_path) out.insert(out.end(), hashes.begin(), hashes.end());
  }
  return out;
}

std::string percent_decode_path(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path, so a "%" among the last two characters is copied
    // literally.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%4a" gives 4 * 16 + 10 = 74, the letter "J". Output is not scanned again, so "%2541"
        // becomes "%41".
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(path[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  // UTF-8 is checked only after all escapes are decoded, because one character may span several,
  // as in "%C3%A9".
  append_utf8_lossy(bytes, out);
  return out;
}

std::string_view mime_type_for(std::string_view asset_path) {
  if (ends_with_extension(asset_path, ".html")) return "text/html; charset=utf-8";
  if (ends_with_extension(asset_path, ".js")) return "text/javascript";
  if (ends_with_extension(asset_path, ".css")) return "text/css";
  if (ends_with_extension(asset_path, ".svg")) return "image/svg+xml";
  if (ends_with_extension(asset_path, ".woff2")) return "font/woff2";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_request(const AssetProvider& provider, std::string_view path) {
  // Runs before decoding, so a trailing "%2F" is not stripped and stays in the key as a slash.
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode_path(path);
  std::string key = "/";
  if (decoded.empty()) {
    key += "index.html";
  } else {
    key += std::string_view(decoded).substr(decoded.front() == '/' ? 1 : 0);
  }
  // "/hud/" tries "/hud", "/hud.html", "/hud/index.html", then "/index.html". The last makes
  // unknown paths fall back to the root page.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    if (auto bytes = provider.get(candidate)) {
      // The type comes from the candidate found, not the request, so "/hud" answered by
      // "/hud.html" is served as HTML.
      return ServedAsset{candidate, std::move(*bytes), std::string(mime_type_for(candidate))};
    }
  }
  return std::nullopt;
}

}  // namespace platform
