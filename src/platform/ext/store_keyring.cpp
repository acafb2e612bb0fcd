#include "platform/ext/store_keyring.h"

#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <exception>
#include <string_view>
#include <utility>

#include "platform/gobject_ptr.h"

namespace platform {
namespace {

struct Shared {
  KeyringKeyOptions options;
  std::string schema_name;
  SecretSchema schema{};

  explicit Shared(KeyringKeyOptions o) : options(std::move(o)) {
    schema_name = options.identifier + ".StoreKey";
    schema.name = schema_name.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
};

// One fetch in flight: owned by the GLib callbacks from the call to the last callback.
struct Fetch {
  std::shared_ptr<Shared> shared;
  StoreKeySource::Done done;
  std::shared_ptr<const StoreKey> made;  // the new key while the keyring is asked to keep it
};

SecretBytes encode(const StoreKey& key) {
  SecretBytes text(std::string(
      sodium_base64_encoded_len(StoreKey::kSize, sodium_base64_VARIANT_ORIGINAL), '\0'));
  sodium_bin2base64(text.str().data(), text.size(), key.data(), StoreKey::kSize,
                    sodium_base64_VARIANT_ORIGINAL);
  text.str().resize(std::char_traits<char>::length(text.str().c_str()));
  return text;
}

std::shared_ptr<const StoreKey> decode(const char* text) {
  StoreKey key;
  std::size_t length = 0;
  if (sodium_base642bin(key.data(), StoreKey::kSize, text, std::char_traits<char>::length(text),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != StoreKey::kSize)
    return nullptr;
  return std::make_shared<const StoreKey>(std::move(key));
}

std::string message_of(const GErrorPtr& error) {
  return error && error->message ? error->message : "unknown error";
}

using KeyResult = Result<std::shared_ptr<const StoreKey>>;

// Hands the outcome over; nothing thrown may cross back into GLib.
void deliver(Fetch& fetch, KeyResult result) {
  try {
    fetch.done(std::move(result));
  } catch (...) {
  }
}

// The key file, after one line that says why the keyring holds no key.
KeyResult fall_back(Fetch& fetch, const std::string& why) {
  const auto& o = fetch.shared->options;
  store_diagnostic(o.diagnostics, why + "; the store key is kept in " + o.key_file.string());
  if (!fetch.made) return load_or_create_key_file(o.key_file);
  if (auto r = save_key_file(o.key_file, *fetch.made); !r) return r.error();
  return fetch.made;
}

void on_stored(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Fetch> fetch(static_cast<Fetch*>(data));
  KeyResult outcome = make_error("keyring", "no key");
  try {
    GError* raw = nullptr;
    const bool kept = secret_password_store_finish(result, &raw);
    GErrorPtr error(raw);
    if (kept)
      outcome = fetch->made;
    else
      outcome =
          fall_back(*fetch, "the keyring did not keep the store key (" + message_of(error) + ")");
  } catch (const std::exception& e) {
    outcome = make_error("keyring", e.what());
  }
  deliver(*fetch, std::move(outcome));
}

void on_looked_up(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Fetch> fetch(static_cast<Fetch*>(data));
  KeyResult outcome = make_error("keyring", "no key");
  try {
    GError* raw = nullptr;
    gchar* text = secret_password_lookup_finish(result, &raw);
    GErrorPtr error(raw);
    if (error) {
      outcome = fall_back(*fetch, "the keyring was not found (" + message_of(error) + ")");
    } else {
      std::shared_ptr<const StoreKey> key;
      if (text) {
        key = decode(text);
        secret_password_free(text);  // wipes it
      }
      const auto& o = fetch->shared->options;
      struct stat st {};
      if (key) {
        outcome = std::move(key);
      } else if (::lstat(o.key_file.c_str(), &st) == 0) {
        // A run without a keyring left the key that the files are sealed with.
        outcome = load_or_create_key_file(o.key_file);
      } else {
        // None yet: a new key, which counts once the keyring has kept it.
        fetch->made = std::make_shared<const StoreKey>(StoreKey::random());
        SecretBytes encoded = encode(*fetch->made);
        Fetch* raw = fetch.release();
        secret_password_store(&raw->shared->schema, SECRET_COLLECTION_DEFAULT, o.label.c_str(),
                              encoded.str().c_str(), nullptr, &on_stored, raw, "application",
                              raw->shared->options.identifier.c_str(), nullptr);
        return;
      }
    }
  } catch (const std::exception& e) {
    outcome = make_error("keyring", e.what());
  }
  if (fetch) deliver(*fetch, std::move(outcome));
}

class KeyringKeySource final : public StoreKeySource {
 public:
  explicit KeyringKeySource(KeyringKeyOptions options)
      : shared_(std::make_shared<Shared>(std::move(options))) {}

  void fetch(Done done) override {
    auto* fetch = new Fetch{shared_, std::move(done), nullptr};
    secret_password_lookup(&shared_->schema, nullptr, &on_looked_up, fetch, "application",
                           shared_->options.identifier.c_str(), nullptr);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<StoreKeySource> make_keyring_key_source(KeyringKeyOptions options) {
  return std::make_unique<KeyringKeySource>(std::move(options));
}

}  // namespace platform
