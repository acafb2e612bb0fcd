/*
 * Turns manifest text into the release offered to one platform, checking from the outside in: a
 * JSON object, its version, the optional texts, then the platform's entry. The first failed check
 * returns an error, so malformed notes fail the parse even when the platform has no entry. A
 * success holding an empty optional means there is nothing to offer.
 */
#include "platform/ext/update_manifest.h"

#include "platform/json.h"

namespace platform {
namespace {

Error bad(std::string message) { return make_error("manifest", std::move(message)); }

// An optional text field: absent or null reads as empty; another type is an error.
bool optional_text(const Json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

Result<std::optional<UpdateManifest>> parse_update_manifest(std::string_view body,
                                                            std::string_view platform) {
  Json doc;
  if (!parse_json(body, doc)) return bad("the update manifest is not JSON");
  if (!doc.is_object()) return bad("the update manifest is not a JSON object");
  UpdateManifest m;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string())
    return bad("the update manifest has no version");
  m.version_text = version->get<std::string>();
  auto parsed = parse_semver(m.version_text);
  if (!parsed) return bad("the update manifest's version is not a semantic version");
  m.version = std::move(*parsed);
  if (!optional_text(doc, "notes", m.notes)) return bad("the update manifest's notes are not text");
  if (!optional_text(doc, "pub_date", m.pub_date))
    return bad("the update manifest's pub_date is not text");

  auto platforms = doc.find("platforms");
  // Null counts as absent, here and for the entry below, so both end in an empty success, while
  // platforms given as a list is an error.
  if (platforms == doc.end() || platforms->is_null()) return std::optional<UpdateManifest>();
  if (!platforms->is_object()) return bad("the update manifest's platforms are not an object");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || entry->is_null()) return std::optional<UpdateManifest>();
  // Stricter than optional_text: a missing, null or empty value fails, and so does an entry that
  // is not an object, such as "linux-x86_64": 5.
  auto text = [&](const char* name, std::string& out) {
    if (!entry->is_object()) return false;
    auto it = entry->find(name);
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (it == entry->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("url", m.url) || !text("signature", m.signature))
    return bad("the update manifest's entry for " + std::string(platform) +
               " needs a url and a signature");
  return std::optional<UpdateManifest>(std::move(m));
}

}  // namespace platform
