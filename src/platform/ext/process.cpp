#include "platform/ext/process.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/ext/ext_util.h"

namespace platform::ext {

int exec_program(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  // The new image starts clean: no socket or file of this process survives the exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(path.c_str(), args.data());
  return errno;
}

namespace {

constexpr const char* kSelf = "/proc/self/exe";

class ProcessExtension final : public Extension {
 public:
  explicit ProcessExtension(ExecFn exec) : exec_(std::move(exec)) {}
  std::string_view name() const override { return "process"; }

  bool invoke(AppHandle&, std::string_view command, InvokeRequest& req) override {
    if (command != "restart") return false;
    // argv[0] is the executable's own path, so the new process looks like a plain start; the
    // original arguments are dropped on purpose.
    std::error_code ec;
    std::string argv0 = std::filesystem::read_symlink(kSelf, ec).string();
    if (ec || argv0.empty()) argv0 = kSelf;
    int err = exec_(kSelf, {argv0});
    reject_text(req, std::string("cannot restart: ") + std::strerror(err));
    return true;
  }

 private:
  ExecFn exec_;
};

}  // namespace

std::unique_ptr<Extension> make_process_extension(ExecFn exec) {
  return std::make_unique<ProcessExtension>(std::move(exec));
}

}  // namespace platform::ext
