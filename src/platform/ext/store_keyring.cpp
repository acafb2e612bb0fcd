// One fetch is a chain of libsecret and D-Bus callbacks on the main context; each step owns the
// fetch's Pass and hands it to the next. The file defines the steps callee first, so it reads
// bottom-up; in the order they run:
//
//   KeyringKeySource::fetch  reads the key file (an unreadable one fails the fetch), gets the
//                            Secret Service                                   -> on_service
//   on_service               no service: decide; else                         -> search
//   search                   every item of the application, locked ones too   -> on_searched
//   on_searched              the keys of the unlocked items, the collections of the locked ones;
//                            a failed search, or the search after an unlock: decide; else the
//                            default collection                               -> on_collection
//   on_collection            what to unlock: the locked items' collections, and the default one
//                            when a key is to go in; nothing, an error, or the run's prompt
//                            already offered: decide; else Unlock             -> on_unlock
//   on_unlock                a failure: decide; no prompt needed: unlocked; else the run's one
//                            prompt, its end subscribed to before it is shown
//   on_prompt_completed      the rider's answer                               -> unlocked
//   on_prompt_shown          the prompt could not be shown: decide (the first of these two to
//                            come takes the pass)
//   unlocked                 what stays locked is out of reach this run; a collection of locked
//                            items opened: search again (its on_searched then decides); else decide
//   decide                   hands the keys over (answer), or puts a key into the keyring,
//                            keep_in_keyring: the key file's -> on_moved, a first key -> on_made
//   on_moved, on_made        answer (the key file goes once the keyring holds its key)
//
// An exception in a step delivers an error instead; nothing thrown crosses back into GLib.
#include "platform/ext/store_keyring.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gobject_ptr.h"

namespace platform {
namespace {

using Key = std::shared_ptr<const StoreKey>;
using KeysResult = Result<std::shared_ptr<StoreKeys>>;

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

// Why the keyring cannot be used this run, as the diagnostic line says it.
struct Cause {
  std::string text;
  bool locked = false;  // the keyring is there and will open later: its keys are out of reach
};

struct Shared {
  KeyringKeyOptions options;
  std::string schema_name;
  SecretSchema schema{};
  // The run's one unlock prompt has been offered; its outcome, when it left something locked.
  bool asked = false;
  std::optional<Cause> asked_outcome;

  explicit Shared(KeyringKeyOptions o) : options(std::move(o)) {
    schema_name = options.identifier + ".StoreKey";
    schema.name = schema_name.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // Names the key (a hash of it), so that a second key never replaces the first. Items made by
    // earlier versions lack it and are found all the same.
    schema.attributes[1] = {"key-id", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
};

struct ItemsFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemsFree>;

// One fetch: owned by the GLib callback that runs next, from fetch() to the answer.
struct Pass {
  std::shared_ptr<Shared> shared;
  StoreKeySource::Done done;
  Key file_key;  // the key file's key, when there is one
  GObjectPtr<SecretService> service;
  GObjectPtr<SecretCollection> collection;  // the default collection, when there is one
  bool collection_locked = false;
  std::vector<Key> ring;                 // the keys of the unlocked items
  std::set<std::string> locked_folders;  // the collections of the items still locked
  std::set<std::string> asked;           // what the unlock was asked to open
  bool searched_again = false;
  std::optional<Cause> cause;
  Key made;  // a new key while the keyring is asked to keep it
};

std::string message_of(const GError* error) {
  if (!error || !error->message) return "unknown error";
  std::string text = error->message;
  // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name ..." reads as its last part.
  if (text.starts_with("GDBus.Error:"))
    if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
  return text;
}

// A failed call: the service is not there (no session bus, nobody owns the name, it does not
// answer) or it answered with a refusal.
Cause cause_of(const GError* error) {
  const bool absent =
      error && (error->domain == G_IO_ERROR ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
                g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED));
  const bool silent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
  if (silent) return {"the keyring did not answer (" + message_of(error) + ")", false};
  if (absent) return {"the keyring was not found (" + message_of(error) + ")", false};
  return {"the keyring refused (" + message_of(error) + ")", false};
}

SecretBytes encode(const StoreKey& key) {
  SecretBytes text(std::string(
      sodium_base64_encoded_len(StoreKey::kSize, sodium_base64_VARIANT_ORIGINAL), '\0'));
  sodium_bin2base64(text.str().data(), text.size(), key.data(), StoreKey::kSize,
                    sodium_base64_VARIANT_ORIGINAL);
  text.str().resize(std::char_traits<char>::length(text.str().c_str()));
  return text;
}

Key decode(std::string_view text) {
  StoreKey key;
  std::size_t length = 0;
  if (sodium_base642bin(key.data(), StoreKey::kSize, text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != StoreKey::kSize)
    return nullptr;
  return std::make_shared<const StoreKey>(std::move(key));
}

// A name for the key that says nothing about it: a keyed hash of a fixed text.
std::string key_id(const StoreKey& key) {
  static constexpr std::string_view kText = "store key id";
  unsigned char hash[16];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(kText.data()),
                     kText.size(), key.data(), StoreKey::kSize);
  char hex[2 * sizeof hash + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return hex;
}

bool same_key(const Key& a, const Key& b) {
  return a && b && sodium_memcmp(a->data(), b->data(), StoreKey::kSize) == 0;
}

bool holds(const std::vector<Key>& keys, const Key& key) {
  return std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return same_key(k, key); });
}

// The collection an item lies in: its object path without the last element.
std::string folder_of(const char* item_path) {
  std::string path = item_path ? item_path : "";
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

void line(const Pass& pass, const std::string& text) {
  store_diagnostic(pass.shared->options.diagnostics, text);
}

// Where the key is kept while the keyring cannot take it, after why.
void line_for(const Pass& pass, const Cause& cause) {
  const std::string file = pass.shared->options.key_file.string();
  line(pass, cause.text +
                 (cause.locked ? "; until it is unlocked, the store key is kept in "
                               : "; the store key is kept in ") +
                 file);
}

// Hands the keys over; nothing thrown may cross back into GLib.
void deliver(Pass& pass, KeysResult result) {
  try {
    pass.done(std::move(result));
  } catch (...) {
  }
}

// The keys, with the key file as the sealing key or, without one, made on first need.
void answer(Pass& pass, std::vector<Key> held, Key seal) {
  StoreKeys::Mint mint;
  if (!seal) {
    mint = [file = pass.shared->options.key_file]() { return load_or_create_key_file(file); };
  }
  deliver(pass, std::make_shared<StoreKeys>(std::move(held), std::move(seal), std::move(mint)));
}

void decide(std::unique_ptr<Pass> pass);

// Why a key cannot go into the keyring this run.
Cause why_not_kept(const Pass& pass) {
  if (pass.cause) return *pass.cause;
  if (pass.collection) return {"the keyring is locked", true};
  return {"the keyring refused to keep the store key (it has no default collection)"};
}

void keep_in_keyring(std::unique_ptr<Pass> pass, const Key& key, GAsyncReadyCallback then) {
  SecretBytes encoded = encode(*key);
  const std::string id = key_id(*key);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("application"),
                      const_cast<char*>(pass->shared->options.identifier.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("key-id"), const_cast<char*>(id.c_str()));
  SecretValue* value = secret_value_new(encoded.str().c_str(), -1, "text/plain");
  Pass* raw = pass.release();
  // Replaces only an item of this very key (a move repeated after a failed removal).
  secret_item_create(raw->collection.get(), &raw->shared->schema, attributes,
                     raw->shared->options.label.c_str(), value, SECRET_ITEM_CREATE_REPLACE, nullptr,
                     then, raw);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
}

void on_moved(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pass> pass(static_cast<Pass*>(data));
  try {
    GError* raw = nullptr;
    GObjectPtr<SecretItem> item(secret_item_create_finish(result, &raw));
    GErrorPtr error(raw);
    auto& o = pass->shared->options;
    std::vector<Key> held = pass->ring;
    held.push_back(pass->file_key);
    if (!item) {
      line_for(*pass,
               {"the keyring refused to keep the store key (" + message_of(error.get()) + ")"});
      return answer(*pass, std::move(held), pass->ring.empty() ? pass->file_key : pass->ring[0]);
    }
    // The keyring holds it now: the file goes (a failure leaves it for the next run to remove).
    if (remove_key_file(o.key_file))
      line(*pass, "the store key moved from " + o.key_file.string() + " into the keyring");
    answer(*pass, std::move(held), pass->file_key);
  } catch (const std::exception& e) {
    deliver(*pass, make_error("keyring", e.what()));
  }
}

void on_made(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pass> pass(static_cast<Pass*>(data));
  try {
    GError* raw = nullptr;
    GObjectPtr<SecretItem> item(secret_item_create_finish(result, &raw));
    GErrorPtr error(raw);
    if (item) return answer(*pass, {pass->made}, pass->made);
    line_for(*pass,
             {"the keyring refused to keep the store key (" + message_of(error.get()) + ")"});
    answer(*pass, {}, nullptr);
  } catch (const std::exception& e) {
    deliver(*pass, make_error("keyring", e.what()));
  }
}

// Everything the keyring could give is known: hand over the keys, moving the key file into the
// keyring or making the first key when the keyring can keep it.
void decide(std::unique_ptr<Pass> pass) {
  const bool out_of_reach = !pass->locked_folders.empty();
  const bool can_keep = pass->collection && !pass->collection_locked && !pass->cause;
  auto& o = pass->shared->options;
  if (pass->file_key) {
    std::vector<Key> held = pass->ring;
    if (holds(pass->ring, pass->file_key)) {
      // Moved by an earlier run that could not remove the file.
      (void)remove_key_file(o.key_file);
      return answer(*pass, std::move(held), pass->file_key);
    }
    if (can_keep) {
      Key key = pass->file_key;
      return keep_in_keyring(std::move(pass), key, &on_moved);
    }
    held.push_back(pass->file_key);
    line_for(*pass, why_not_kept(*pass));
    return answer(*pass, std::move(held), pass->ring.empty() ? pass->file_key : pass->ring[0]);
  }
  if (!pass->ring.empty()) {
    if (out_of_reach && pass->cause)
      line(*pass, pass->cause->text +
                      "; until it is unlocked, a key it holds cannot open the "
                      "store files");
    return answer(*pass, pass->ring, pass->ring[0]);
  }
  if (out_of_reach || !can_keep) {
    // Nothing is made now: the keyring may hold the key of a file that is there, and a key made
    // on the first save that needs one keeps that file aside first.
    line_for(*pass, why_not_kept(*pass));
    return answer(*pass, {}, nullptr);
  }
  Key made = std::make_shared<const StoreKey>(StoreKey::random());
  pass->made = made;
  keep_in_keyring(std::move(pass), made, &on_made);
}

void search(std::unique_ptr<Pass> pass);

// After the unlock: what it left locked is out of reach this run; what it opened is searched again
// for its secrets.
void unlocked(std::unique_ptr<Pass> pass, const std::set<std::string>& opened, bool prompted) {
  std::set<std::string> left = pass->asked;
  for (const auto& path : opened) left.erase(path);
  if (pass->collection &&
      opened.contains(g_dbus_proxy_get_object_path(G_DBUS_PROXY(pass->collection.get()))))
    pass->collection_locked = false;
  if (!left.empty()) {
    pass->cause = Cause{prompted ? "the keyring is locked and its unlock prompt was dismissed"
                                 : "the keyring is locked and offered no prompt to unlock it",
                        true};
    pass->shared->asked_outcome = pass->cause;
  }
  bool reopened = false;
  for (const auto& folder : pass->locked_folders) reopened = reopened || opened.contains(folder);
  if (!reopened) return decide(std::move(pass));
  pass->searched_again = true;
  search(std::move(pass));
}

std::set<std::string> paths_in(GVariant* array) {
  std::set<std::string> out;
  if (!array || !g_variant_is_of_type(array, G_VARIANT_TYPE("ao"))) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const char* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) out.insert(path);
  return out;
}

// The rider's answer to the prompt: shared by the prompt's "Completed" signal and the reply to
// "Prompt" (which fails when the prompt cannot be shown); the first to come takes the pass.
struct PromptWait {
  std::unique_ptr<Pass> pass;
  GDBusConnection* connection = nullptr;
  guint subscription = 0;

  std::unique_ptr<Pass> take() {
    if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
    subscription = 0;
    return std::move(pass);
  }
};
using PromptHold = std::shared_ptr<PromptWait>;

void release_hold(gpointer data) { delete static_cast<PromptHold*>(data); }

void on_prompt_completed(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant* parameters, gpointer data) {
  PromptHold hold = *static_cast<PromptHold*>(data);  // the subscription's copy goes on take()
  std::unique_ptr<Pass> pass = hold->take();
  if (!pass) return;
  try {
    gboolean dismissed = TRUE;
    GVariant* result = nullptr;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)")))
      g_variant_get(parameters, "(bv)", &dismissed, &result);
    GVariantPtr owned(result);
    unlocked(std::move(pass), dismissed ? std::set<std::string>{} : paths_in(result), true);
  } catch (const std::exception& e) {
    deliver(*pass, make_error("keyring", e.what()));
  }
}

void on_prompt_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PromptHold> holder(static_cast<PromptHold*>(data));
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  GErrorPtr error(raw);
  if (reply) return;  // the answer comes with "Completed"
  std::unique_ptr<Pass> pass = (*holder)->take();
  if (!pass) return;
  try {
    pass->cause = cause_of(error.get());
    pass->shared->asked_outcome = pass->cause;
    decide(std::move(pass));
  } catch (const std::exception& e) {
    deliver(*pass, make_error("keyring", e.what()));
  }
}

void on_unlock(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pass> pass(static_cast<Pass*>(data));
  try {
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &raw));
    GErrorPtr error(raw);
    if (!reply) {
      pass->cause = cause_of(error.get());
      pass->shared->asked_outcome = pass->cause;
      return decide(std::move(pass));
    }
    GVariant* opened = nullptr;
    const char* prompt = nullptr;
    g_variant_get(reply.get(), "(@ao&o)", &opened, &prompt);
    GVariantPtr owned(opened);
    if (!prompt || std::string_view(prompt) == "/")
      return unlocked(std::move(pass), paths_in(opened), false);
    // One prompt: subscribed before it is shown, so that its end cannot be missed.
    auto hold = std::make_shared<PromptWait>();
    GDBusProxy* proxy = G_DBUS_PROXY(pass->service.get());
    hold->connection = g_dbus_proxy_get_connection(proxy);
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    const std::string sender = owner ? owner : kSecretsName;
    g_free(owner);
    const std::string path = prompt;
    hold->pass = std::move(pass);
    hold->subscription = g_dbus_connection_signal_subscribe(
        hold->connection, sender.c_str(), kPromptInterface, "Completed", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &on_prompt_completed, new PromptHold(hold), &release_hold);
    g_dbus_connection_call(hold->connection, kSecretsName, path.c_str(), kPromptInterface, "Prompt",
                           g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           &on_prompt_shown, new PromptHold(hold));
  } catch (const std::exception& e) {
    if (pass) deliver(*pass, make_error("keyring", e.what()));
  }
}

// The default collection is known: unlock what needs it, with the run's one prompt.
void on_collection(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pass> pass(static_cast<Pass*>(data));
  try {
    GError* raw = nullptr;
    pass->collection.reset(secret_collection_for_alias_finish(result, &raw));
    GErrorPtr error(raw);
    if (error) pass->cause = cause_of(error.get());
    pass->collection_locked =
        pass->collection && secret_collection_get_locked(pass->collection.get());
    // What to open: the collections of locked items, and the default one when a key is to go in.
    std::set<std::string> asked = pass->locked_folders;
    const bool keeps = pass->file_key || (pass->ring.empty() && pass->locked_folders.empty());
    if (keeps && pass->collection_locked)
      asked.insert(g_dbus_proxy_get_object_path(G_DBUS_PROXY(pass->collection.get())));
    if (asked.empty() || pass->cause) return decide(std::move(pass));
    if (pass->shared->asked) {
      // A later fetch of the same run does not prompt again.
      pass->cause = pass->shared->asked_outcome;
      return decide(std::move(pass));
    }
    pass->shared->asked = true;
    pass->asked = asked;
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    for (const auto& path : asked) g_variant_builder_add(&paths, "o", path.c_str());
    Pass* raw_pass = pass.release();
    g_dbus_proxy_call(G_DBUS_PROXY(raw_pass->service.get()), "Unlock",
                      g_variant_new("(ao)", &paths), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                      &on_unlock, raw_pass);
  } catch (const std::exception& e) {
    if (pass) deliver(*pass, make_error("keyring", e.what()));
  }
}

void on_searched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pass> pass(static_cast<Pass*>(data));
  try {
    GError* raw = nullptr;
    ItemList items(secret_service_search_finish(SECRET_SERVICE(source), result, &raw));
    GErrorPtr error(raw);
    if (error) {
      pass->cause = cause_of(error.get());
      pass->locked_folders.clear();
      return decide(std::move(pass));
    }
    pass->ring.clear();
    pass->locked_folders.clear();
    for (GList* i = items.get(); i; i = i->next) {
      auto* item = static_cast<SecretItem*>(i->data);
      if (secret_item_get_locked(item)) {
        pass->locked_folders.insert(folder_of(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))));
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize length = 0;
      const gchar* text = secret_value_get(value, &length);
      // An item that holds no key opens nothing and is left as it is.
      if (Key key = decode(std::string_view(text, length)); key && !holds(pass->ring, key))
        pass->ring.push_back(std::move(key));
      secret_value_unref(value);
    }
    if (pass->searched_again) return decide(std::move(pass));
    Pass* raw_pass = pass.release();
    secret_collection_for_alias(raw_pass->service.get(), SECRET_COLLECTION_DEFAULT,
                                SECRET_COLLECTION_NONE, nullptr, &on_collection, raw_pass);
  } catch (const std::exception& e) {
    if (pass) deliver(*pass, make_error("keyring", e.what()));
  }
}

// Every item of the application, locked ones included (listed, never unlocked here).
void search(std::unique_ptr<Pass> pass) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("application"),
                      const_cast<char*>(pass->shared->options.identifier.c_str()));
  Pass* raw = pass.release();
  secret_service_search(raw->service.get(), &raw->shared->schema, attributes,
                        SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
                        &on_searched, raw);
  g_hash_table_unref(attributes);
}

void on_service(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pass> pass(static_cast<Pass*>(data));
  try {
    GError* raw = nullptr;
    pass->service.reset(secret_service_get_finish(result, &raw));
    GErrorPtr error(raw);
    if (!pass->service) {
      pass->cause = cause_of(error.get());
      return decide(std::move(pass));
    }
    search(std::move(pass));
  } catch (const std::exception& e) {
    if (pass) deliver(*pass, make_error("keyring", e.what()));
  }
}

class KeyringKeySource final : public StoreKeySource {
 public:
  explicit KeyringKeySource(KeyringKeyOptions options)
      : shared_(std::make_shared<Shared>(std::move(options))) {}

  void fetch(Done done) override {
    auto pass = std::make_unique<Pass>();
    pass->shared = shared_;
    pass->done = std::move(done);
    auto file_key = read_key_file(shared_->options.key_file);
    if (!file_key) return deliver(*pass, file_key.error());
    pass->file_key = std::move(*file_key);
    secret_service_get(SECRET_SERVICE_NONE, nullptr, &on_service, pass.release());
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<StoreKeySource> make_keyring_key_source(KeyringKeyOptions options) {
  return std::make_unique<KeyringKeySource>(std::move(options));
}

}  // namespace platform
