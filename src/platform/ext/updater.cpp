#include "platform/ext/updater.h"

#include "platform/ext/ext_util.h"

namespace platform::ext {
namespace {

class UpdaterExtension final : public Extension {
 public:
  explicit UpdaterExtension(UpdaterOptions options) : options_(std::move(options)) {}
  std::string_view name() const override { return "updater"; }
  bool invoke(AppHandle&, std::string_view command, InvokeRequest& req) override {
    for (std::string_view c : {"check", "download", "install", "download_and_install"})
      if (command == c) {
        reject_not_available(req, name(), command);
        return true;
      }
    return false;
  }

 private:
  UpdaterOptions options_;
};

}  // namespace

std::unique_ptr<Extension> make_updater_extension(UpdaterOptions options) {
  return std::make_unique<UpdaterExtension>(std::move(options));
}

}  // namespace platform::ext
