/*
 * Picks the links out of the start arguments once, at construction, and answers each query from
 * that fixed list.
 */
#include "platform/ext/deep_link.h"

#include "platform/ext/ext_util.h"

namespace platform::ext {
namespace {

class DeepLinkExtension final : public Extension {
 public:
  explicit DeepLinkExtension(const DeepLinkOptions& options) {
    // Case-sensitive, and something must follow the colon: for "myapp", "myapp:x" passes (7 > 6)
    // but "myapp:" does not (6 > 6).
    for (const auto& a : options.start_arguments)
      for (const auto& s : options.schemes)
        if (a.size() > s.size() + 1 && a.compare(0, s.size() + 1, s + ":") == 0) {
          // Stopping at the first match keeps a scheme configured twice from listing the link
          // twice.
          current_.push_back(a);
          break;
        }
  }
  std::string_view name() const override { return "deep-link"; }

  bool invoke(AppHandle&, std::string_view command, InvokeRequest& req) override {
    if (command != "get_current") return false;
    // The list is not consumed, so a repeated call gets the same answer.
    req.resolve(current_.empty() ? Json(nullptr) : Json(current_));
    return true;
  }

 private:
  std::vector<std::string> current_;
};

}  // namespace

std::unique_ptr<Extension> make_deep_link_extension(DeepLinkOptions options) {
  return std::make_unique<DeepLinkExtension>(options);
}

}  // namespace platform::ext
