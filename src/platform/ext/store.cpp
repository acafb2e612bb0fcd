/*
 * Lets pages work with stores through numeric resource ids. A page gets an id from "load" or
 * "get_store" and passes it as "rid" with each later command, which on_store runs on the store
 * behind it. The stores come from a StoreCore that may be shared with other code; this extension
 * keeps only the table of ids. init gives the core its directory and, where files are to be
 * encrypted, its key source.
 */
#include "platform/ext/store.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/ext/ext_util.h"
#include "platform/ext/store_keyring.h"

namespace platform::ext {
namespace {

class StoreExtension final : public Extension {
 public:
  StoreExtension(std::shared_ptr<StoreCore> core, StoreOptions options)
      : core_(std::move(core)), options_(std::move(options)) {}

  std::string_view name() const override { return "store"; }

  Result<void> init(AppHandle& app) override {
    // Must come first: the default place of the key file below is worked out from the core's
    // directory.
    core_->set_directory(app.data_dir());
    if (!options_.encrypted_files.empty()) {
      // A key source given in the options wins; the keyring one is made only without it, and
      // neither is set up when no file is to be encrypted.
      auto keys = options_.key_source;
      if (!keys) {
        // The default key file lies beside the store directory, not in it: for the directory
        // /d/app and the identifier "app" it is /d/app.keys/store.key.
        const std::filesystem::path dir = core_->directory();
        keys = make_keyring_key_source(
            {app.identifier(), app.product_name() + " store key",
             options_.key_file.value_or(dir.parent_path() / (app.identifier() + ".keys") /
                                        "store.key"),
             core_->diagnostics()});
      }
      core_->set_encryption(options_.encrypted_files, std::move(keys));
    }
    return {};
  }

  bool invoke(AppHandle&, std::string_view command, InvokeRequest& req) override {
    if (command == "load") return load(command, req);
    if (command == "get_store") return get_store(command, req);
    // Each name here needs a branch in on_store: a name without one would be taken as handled and
    // the page would never get an answer.
    static const char* const kOnStore[] = {"get",   "set",    "has",     "delete",
                                           "keys",  "values", "entries", "length",
                                           "clear", "reset",  "reload",  "save"};
    for (const char* c : kOnStore)
      if (command == c) return on_store(command, req);
    return false;
  }

 private:
  bool load(std::string_view command, InvokeRequest& req) {
    auto path = arg_string(req, "path");
    if (!path) {
      reject_argument(req, command, "path");
      return true;
    }
    // Options (auto-save, defaults) are accepted and not used: pages save explicitly.
    // An encrypted file's first load answers once its key has come (the resource table is held
    // weakly by then: an extension that has gone answers nothing).
    core_->open_async(
        *path, [table = std::weak_ptr<Resources>(resources_), page = req.window_label,
                resolve = req.resolve, reject = req.reject](Result<std::shared_ptr<Store>> store) {
          // The callback may run after invoke has returned, so it holds its own copies of the page
          // label and the answer functions, not a reference to the request. The lock keeps the
          // table alive until the answer is given.
          auto resources = table.lock();
          if (!resources) return;
          if (!store)
            reject(Json(store.error().message));
          else
            resolve(Json(resources->id_for(page, std::move(*store))));
        });
    return true;
  }

  bool get_store(std::string_view command, InvokeRequest& req) {
    auto path = arg_string(req, "path");
    if (!path) {
      reject_argument(req, command, "path");
      return true;
    }
    // A name that cannot be a store's is an error, while a good name with no store found is
    // answered with null.
    if (auto problem = StoreCore::name_problem(*path)) {
      reject_text(req, std::move(*problem));
      return true;
    }
    auto store = core_->find(*path);
    req.resolve(store ? Json(resources_->id_for(req.window_label, std::move(store)))
                      : Json(nullptr));
    return true;
  }

  bool on_store(std::string_view command, InvokeRequest& req) {
    auto rid = arg_rid(req);
    if (!rid) {
      reject_argument(req, command, "rid");
      return true;
    }
    auto it = resources_->stores.find(*rid);
    if (it == resources_->stores.end()) {
      reject_text(req, "resource id " + std::to_string(*rid) + " is invalid");
      return true;
    }
    // The table holds a shared pointer and nothing erases from it, so the reference stays good for
    // the whole command.
    Store& s = *it->second;
    std::optional<std::string> key;
    // These four commands act on one key. Checking it here is what lets their branches below use
    // *key without a test.
    if (command == "get" || command == "set" || command == "has" || command == "delete") {
      key = arg_string(req, "key");
      if (!key) {
        reject_argument(req, command, "key");
        return true;
      }
    }
    if (command == "get") {
      auto v = s.get(*key);
      // The second item tells a stored null from a missing key: [null, true] against [null,
      // false].
      req.resolve(Json::array({v ? *v : Json(nullptr), v.has_value()}));
    } else if (command == "set") {
      auto v = req.args.find("value");
      // A "set" without a value stores null and is not refused.
      s.set(*key, v == req.args.end() ? Json(nullptr) : *v);
      req.resolve(nullptr);
    } else if (command == "has") {
      req.resolve(s.has(*key));
    } else if (command == "delete") {
      req.resolve(s.erase(*key));
    } else if (command == "keys") {
      req.resolve(Json(s.keys()));
    } else if (command == "values") {
      req.resolve(s.values());
    } else if (command == "entries") {
      req.resolve(s.entries());
    } else if (command == "length") {
      req.resolve(s.length());
    } else if (command == "clear") {
      s.clear();
      req.resolve(nullptr);
    } else if (command == "reset") {
      s.reset();
      req.resolve(nullptr);
    } else if (command == "reload" || command == "save") {
      // These two can fail in the store itself, so their result decides between an answer and a
      // rejection carrying the store's message.
      auto r = command == "reload" ? s.reload() : s.save();
      if (r)
        req.resolve(nullptr);
      else
        reject_text(req, r.error().message);
    }
    return true;
  }

  // The ids handed out, one per page and store: a store lives as long as the core keeps it
  // (for good), so its id does too, and a page that loads the file again gets the same one.
  struct Resources {
    std::map<std::uint32_t, std::shared_ptr<Store>> stores;
    // The raw pointer serves only as a key. It cannot come to mean another store, since `stores`
    // owns the same object and never lets it go.
    std::map<std::pair<std::string, const Store*>, std::uint32_t> ids;
    std::uint32_t next_rid = 1;
    std::uint32_t id_for(const std::string& page, std::shared_ptr<Store> store) {
      // try_emplace uses next_rid only when the pair is new, and the number advances only then.
      // The first page to load a file gets 1 and gets 1 again on a second load; another page
      // loading the same file gets 2. The pointer is read for the key before the store is moved
      // away on the next line.
      auto [it, fresh] = ids.try_emplace({page, store.get()}, next_rid);
      if (fresh) stores[next_rid++] = std::move(store);
      return it->second;
    }
  };

  std::shared_ptr<StoreCore> core_;
  StoreOptions options_;
  // Shared only so that load's callback can watch it through a weak pointer. Storing another
  // strong pointer elsewhere would keep the table alive after the extension.
  std::shared_ptr<Resources> resources_ = std::make_shared<Resources>();
};

}  // namespace

std::unique_ptr<Extension> make_store_extension(std::shared_ptr<StoreCore> core,
                                                StoreOptions options) {
  // Without a core from the caller the extension gets one of its own, so core_ is never null.
  if (!core) core = std::make_shared<StoreCore>();
  return std::make_unique<StoreExtension>(std::move(core), std::move(options));
}

}  // namespace platform::ext
