#include "platform/ext/deep_link.h"

#include "platform/ext/ext_util.h"

namespace platform::ext {
namespace {

class DeepLinkExtension final : public Extension {
 public:
  explicit DeepLinkExtension(std::vector<std::string> args) : args_(std::move(args)) {}
  std::string_view name() const override { return "deep-link"; }

  Result<void> init(AppHandle&, const Json& settings) override {
    std::vector<std::string> schemes;
    if (settings.is_object() && settings.contains("desktop") && settings["desktop"].is_object()) {
      const Json& d = settings["desktop"];
      if (d.contains("schemes") && d["schemes"].is_array())
        for (const auto& s : d["schemes"])
          if (s.is_string()) schemes.push_back(s.get<std::string>());
    }
    for (const auto& a : args_)
      for (const auto& s : schemes)
        if (a.size() > s.size() + 1 && a.compare(0, s.size() + 1, s + ":") == 0) {
          current_.push_back(a);
          break;
        }
    return {};
  }

  bool invoke(AppHandle&, std::string_view command, InvokeRequest& req) override {
    if (command != "get_current") return false;
    req.resolve(current_.empty() ? Json(nullptr) : Json(current_));
    return true;
  }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> current_;
};

}  // namespace

std::unique_ptr<Extension> make_deep_link_extension(std::vector<std::string> start_arguments) {
  return std::make_unique<DeepLinkExtension>(std::move(start_arguments));
}

}  // namespace platform::ext
