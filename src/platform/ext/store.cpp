#include "platform/ext/store.h"

#include <cstdint>
#include <map>

#include "platform/ext/ext_util.h"

namespace platform::ext {
namespace {

class StoreExtension final : public Extension {
 public:
  explicit StoreExtension(std::shared_ptr<StoreCore> core) : core_(std::move(core)) {}

  std::string_view name() const override { return "store"; }

  Result<void> init(AppHandle& app) override {
    core_->set_directory(app.data_dir());
    return {};
  }

  bool invoke(AppHandle&, std::string_view command, InvokeRequest& req) override {
    if (command == "load") return load(command, req);
    if (command == "get_store") return get_store(command, req);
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
    auto store = core_->open(*path);
    if (!store) {
      reject_text(req, store.error().message);
      return true;
    }
    req.resolve(Json(add(std::move(*store))));
    return true;
  }

  bool get_store(std::string_view command, InvokeRequest& req) {
    auto path = arg_string(req, "path");
    if (!path) {
      reject_argument(req, command, "path");
      return true;
    }
    if (!StoreCore::valid_name(*path)) {
      reject_text(req, "invalid store file name");
      return true;
    }
    auto store = core_->find(*path);
    req.resolve(store ? Json(add(std::move(store))) : Json(nullptr));
    return true;
  }

  std::uint32_t add(std::shared_ptr<Store> store) {
    const std::uint32_t rid = next_rid_++;
    resources_[rid] = std::move(store);
    return rid;
  }

  bool on_store(std::string_view command, InvokeRequest& req) {
    auto rid = arg_rid(req);
    if (!rid) {
      reject_argument(req, command, "rid");
      return true;
    }
    auto it = resources_.find(*rid);
    if (it == resources_.end()) {
      reject_text(req, "resource id " + std::to_string(*rid) + " is invalid");
      return true;
    }
    Store& s = *it->second;
    std::optional<std::string> key;
    if (command == "get" || command == "set" || command == "has" || command == "delete") {
      key = arg_string(req, "key");
      if (!key) {
        reject_argument(req, command, "key");
        return true;
      }
    }
    if (command == "get") {
      auto v = s.get(*key);
      req.resolve(Json::array({v ? *v : Json(nullptr), v.has_value()}));
    } else if (command == "set") {
      auto v = req.args.find("value");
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
      auto r = command == "reload" ? s.reload() : s.save();
      if (r)
        req.resolve(nullptr);
      else
        reject_text(req, r.error().message);
    }
    return true;
  }

  std::shared_ptr<StoreCore> core_;
  std::map<std::uint32_t, std::shared_ptr<Store>> resources_;
  std::uint32_t next_rid_ = 1;
};

}  // namespace

std::unique_ptr<Extension> make_store_extension(std::shared_ptr<StoreCore> core) {
  if (!core) core = std::make_shared<StoreCore>();
  return std::make_unique<StoreExtension>(std::move(core));
}

}  // namespace platform::ext
