#include "platform/ext/updater.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ext/ext_util.h"
#include "platform/ext/http_client.h"
#include "platform/ext/minisign.h"
#include "platform/ext/semver.h"
#include "platform/ext/update_manifest.h"

namespace platform::ext {

std::string_view update_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "";
#endif
}

namespace {

// Offers kept for download_and_install: a page installs the newest one it was given, so a few
// suffice, and repeated checks cannot grow the table.
constexpr std::size_t kKeptOffers = 8;

std::string errno_text(int err) { return std::strerror(err); }

struct Offer {
  std::string version;
  std::string url;  // canonical, on the endpoint's origin
  std::string signature;
};

// Two offers of one file: an install of the one is an install of the other.
bool same_release(const Offer& a, const Offer& b) {
  return a.url == b.url && a.signature == b.signature;
}

// What the kernel of this build runs: ELF files of this class, byte order and machine.
struct MachineElf {
  unsigned char elf_class;
  unsigned char data;
  std::uint16_t machine;
  const char* name;
};

std::optional<MachineElf> this_machine_elf() {
  constexpr unsigned char data = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? ELFDATA2MSB : ELFDATA2LSB;
#if defined(__x86_64__)
  return MachineElf{ELFCLASS64, data, EM_X86_64, "x86-64"};
#elif defined(__aarch64__)
  return MachineElf{ELFCLASS64, data, EM_AARCH64, "AArch64"};
#else
  return std::nullopt;  // no update is ever offered here (update_platform() is empty)
#endif
}

// Whether the file `fd` is a program this machine runs: an ELF executable, position-independent
// or not, of this build's class, byte order and machine. A file that passed the signature check
// can still be the build of another platform, and renamed over the executable it would leave
// nothing that starts. Reads with pread: the file offset is left alone.
Result<void> runs_on_this_machine(int fd) {
  auto refused = [](const std::string& why) {
    return make_error("format", "the update was refused: " + why);
  };
  const auto machine = this_machine_elf();
  if (!machine) return refused("this machine runs no executable format known to the updater");
  unsigned char head[sizeof(Elf64_Ehdr)] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error("io", "cannot read the update: " + errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < SELFMAG || std::memcmp(head, ELFMAG, SELFMAG) != 0)
    return refused("it is not a program for this machine (not an ELF file)");
  // e_type and e_machine lie at the same offsets (16, 18) in both classes, in the file's order.
  constexpr std::size_t kIdentified = offsetof(Elf64_Ehdr, e_machine) + 2;
  if (got < kIdentified) return refused("its ELF header is cut short");
  auto half = [&](std::size_t at) {
    return head[EI_DATA] == ELFDATA2MSB ? std::uint16_t(head[at] << 8 | head[at + 1])
                                        : std::uint16_t(head[at + 1] << 8 | head[at]);
  };
  const std::uint16_t type = half(offsetof(Elf64_Ehdr, e_type));
  const std::uint16_t elf_machine = half(offsetof(Elf64_Ehdr, e_machine));
  if (head[EI_CLASS] != machine->elf_class || head[EI_DATA] != machine->data ||
      elf_machine != machine->machine) {
    return refused("it is not a program for this machine (ELF machine " +
                   std::to_string(elf_machine) + ", class " + std::to_string(head[EI_CLASS]) +
                   ", byte order " + std::to_string(head[EI_DATA]) + "; this one runs " +
                   machine->name + ")");
  }
  if (type != ET_EXEC && type != ET_DYN)
    return refused("it is not an executable (ELF type " + std::to_string(type) + ")");
  if (got < sizeof head) return refused("its ELF header is cut short");
  return {};
}

// The download's body: into the temporary file, and once complete, checked against the
// signature, made executable and synced, all before the main thread sees it. It owns the file's
// descriptor and closes it when the last of its holders (the install on the main thread, the
// transfer on the worker) lets go, so a cancelled transfer can never write into a descriptor
// that was closed and reused meanwhile. write/finish: worker thread.
class VerifiedFileSink final : public BodySink {
 public:
  VerifiedFileSink(int fd, minisign::PublicKey key, std::string signature, mode_t mode)
      : fd_(fd), out_(fd_body_sink(fd)), key_(key), signature_(std::move(signature)), mode_(mode) {}
  ~VerifiedFileSink() override { ::close(fd_); }

  Result<void> write(std::string_view bytes) override { return out_->write(bytes); }

  Result<void> finish() override {
    if (auto r = minisign::verify_file(key_, signature_, fd_); !r)
      return make_error("signature", "the update was refused: " + r.error().message);
    if (auto r = runs_on_this_machine(fd_); !r) return r;
    if (::fchmod(fd_, mode_) != 0)
      return make_error("io", "cannot make the update executable: " + errno_text(errno));
    if (::fsync(fd_) != 0)
      return make_error("io", "cannot write the update to disk: " + errno_text(errno));
    return {};
  }

 private:
  int fd_;
  std::shared_ptr<BodySink> out_;
  minisign::PublicKey key_;
  std::string signature_;
  mode_t mode_;
};

// A page's call of download_and_install, answered when its release is installed or has failed.
struct Waiter {
  std::function<void(Json)> resolve, reject;
};

// The one install that runs, with every call waiting for its release. Main thread.
struct Install {
  std::uint64_t serial = 0;  // which install a transfer's callback belongs to
  Offer offer;
  std::vector<Waiter> waiters;
  std::shared_ptr<VerifiedFileSink> file;
  std::filesystem::path temp;
  HttpClient::RequestId request = 0;
  long status = 0;
};

// Calls for another release than the running install's, in their order, one entry per release.
struct Pending {
  Offer offer;
  std::vector<Waiter> waiters;
};

// The name of an install's temporary file next to `executable` is this prefix and the six
// characters that mkostemp puts in place of "XXXXXX".
std::string temp_prefix(const std::filesystem::path& executable) {
  return "." + executable.filename().string() + ".update-";
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (unsigned char c : name.substr(prefix.size()))
    if (!std::isalnum(c)) return false;
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The temporary file of an install, made in the executable's folder and locked (flock) for as
// long as it is open: the lock tells a starting instance that the file is still being written
// (remove_stale_temporaries). A file that such a cleaner took between its creation and our lock
// goes, and another is made. The descriptor, or -1 with errno set.
int create_locked_temp(const std::filesystem::path& executable, std::string& path) {
  const std::string pattern =
      (executable.parent_path() / (temp_prefix(executable) + "XXXXXX")).string();
  for (int attempt = 0; attempt < 4; ++attempt) {
    path = pattern;
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    // A file system without locks cannot tell, and a cleaner there never removes the file.
    const bool locked_by_other = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    struct stat mine {};
    struct stat named {};
    if (!locked_by_other && ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        same_file(mine, named))
      return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

class UpdaterExtension final : public Extension {
 public:
  explicit UpdaterExtension(UpdaterOptions options) : options_(std::move(options)) {
    if (auto url = canonical_url(options_.endpoint)) {
      endpoint_ = *url;
      origin_ = origin_of(endpoint_);
    }
    if (auto key = minisign::parse_public_key_setting(options_.public_key))
      key_ = *key;
    else
      key_error_ = key.error().message;
  }

  ~UpdaterExtension() override {
    client_.reset();  // joins the worker: the sink is done with the file
    if (install_) ::unlink(install_->temp.c_str());
  }

  std::string_view name() const override { return "updater"; }

  Result<void> init(AppHandle&) override {
    remove_stale_temporaries();
    return {};
  }

  bool invoke(AppHandle& app, std::string_view command, InvokeRequest& req) override {
    if (command == "check") {
      check(app, req);
    } else if (command == "download_and_install") {
      download_and_install(app, command, req);
    } else if (command == "download" || command == "install") {
      reject_not_available(req, name(), command);
    } else {
      return false;
    }
    return true;
  }

 private:
  // ---- start

  // Removes the temporary files that installs of ended processes left next to the executable
  // (a crash or a restart mid-download). Only regular files of this user named as ours go, and
  // only those whose lock can be taken: an install that is still writing one, in another
  // instance, holds its lock. Failures leave the file; nothing is reported.
  void remove_stale_temporaries() {
    if (options_.executable.empty()) return;
    const std::filesystem::path dir = options_.executable.parent_path();
    const std::string prefix = temp_prefix(options_.executable);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_temp_name(name, prefix)) continue;
      const int fd =
          ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      struct stat named {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
          ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
          ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, named))
        ::unlinkat(dfd, name.c_str(), 0);
      ::close(fd);
    }
    ::close(dfd);
  }

  // ---- check

  void check(AppHandle& app, InvokeRequest& req) {
    if (endpoint_.empty()) return reject_text(req, "the update endpoint is not an http(s) address");
    HttpRequest request;
    request.url = endpoint_;
    request.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
    request.limits = {options_.limits.connect_timeout, options_.limits.manifest_timeout,
                      options_.limits.manifest_cap, options_.limits.max_redirects};
    request.check_redirect = same_origin_check();
    request.ca_file = options_.test_ca_file;
    auto body = std::make_shared<MemoryBodySink>();
    request.body_sink = body;
    auto status = std::make_shared<long>(0);
    // The client runs no callback after its destruction, which comes first in ours.
    client(app).start(
        std::move(request),
        {.on_head = [status](HttpHead head) { *status = head.status; },
         .on_done =
             [this, a = &app, body, status, resolve = req.resolve, reject = req.reject] {
               auto answer = offer_from(*a, *status, body->bytes);
               if (answer)
                 resolve(std::move(*answer));
               else
                 reject(Json(answer.error().message));
             },
         .on_fail =
             [reject = req.reject](Error error) {
               reject(Json("the update check failed: " + error.message));
             }});
  }

  // The check's answer for a complete manifest response: null, or the offer (now kept).
  Result<Json> offer_from(AppHandle& app, long status, const std::string& body) {
    if (status != 200)
      return make_error("http", "the update manifest answered HTTP " + std::to_string(status));
    auto parsed = parse_update_manifest(body, update_platform());
    if (!parsed) return parsed.error();
    if (!*parsed) return Json(nullptr);  // nothing for this platform
    const UpdateManifest& m = **parsed;
    auto current = parse_semver(app.version());
    if (!current)
      return make_error("semver",
                        "the running version is not a semantic version: " + app.version());
    if (compare_precedence(m.version, *current) <= 0) return Json(nullptr);
    auto url = canonical_url(m.url);
    if (!url || origin_of(*url) != origin_)
      return make_error("manifest", "the update's download address is not on " + origin_);
    const std::uint32_t rid = next_rid_++;
    offers_[rid] = Offer{m.version_text, *url, m.signature};
    while (offers_.size() > kKeptOffers) offers_.erase(offers_.begin());
    Json offer{{"rid", rid},
               {"version", m.version_text},
               {"currentVersion", app.version()},
               {"notes", m.notes},
               {"pubDate", m.pub_date}};
    if (auto why = install_blocker(); !why.empty()) offer["cannotInstall"] = why;
    return offer;
  }

  // Why no install can succeed here, whatever the release; empty when nothing stands in the
  // way. A folder that takes no new files (a system-wide install, a read-only mount) is seen at
  // each check, so an offer that can never install says so before anything is downloaded.
  std::string install_blocker() const {
    if (!key_) return "the update key is not valid: " + key_error_;
    if (options_.executable.empty()) return "cannot find the running executable";
    const std::filesystem::path dir = options_.executable.parent_path();
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return cannot_write_folder(errno);
    return {};
  }

  std::string cannot_write_folder(int err) const {
    return "cannot write to the folder of the executable (" +
           options_.executable.parent_path().string() + "): " + errno_text(err);
  }

  // ---- install

  // One install runs at a time. A call for the release being installed joins it and gets its
  // outcome; a call for another release follows: it starts once the running one has ended. No
  // call is refused because another one runs.
  void download_and_install(AppHandle& app, std::string_view command, InvokeRequest& req) {
    auto rid = arg_rid(req);
    if (!rid) return reject_argument(req, command, "rid");
    auto it = offers_.find(*rid);
    if (it == offers_.end())
      return reject_text(req, "resource id " + std::to_string(*rid) + " is invalid");
    if (!key_) return reject_text(req, "the update key is not valid: " + key_error_);
    if (options_.executable.empty()) return reject_text(req, "cannot find the running executable");
    const Offer& offer = it->second;
    Waiter waiter{req.resolve, req.reject};
    if (install_ && same_release(install_->offer, offer))
      return install_->waiters.push_back(std::move(waiter));
    for (auto& p : pending_)
      if (same_release(p.offer, offer)) return p.waiters.push_back(std::move(waiter));
    pending_.push_back({offer, {std::move(waiter)}});
    start_next(app);
  }

  // Starts the first pending release unless an install runs.
  void start_next(AppHandle& app) {
    while (!install_ && !pending_.empty()) {
      Pending next = std::move(pending_.front());
      pending_.erase(pending_.begin());
      start_install(app, std::move(next));
    }
  }

  // Either the install runs afterwards, or its waiters have been answered with the failure.
  void start_install(AppHandle& app, Pending p) {
    // The temporary file lies next to the executable, so the final rename stays within one
    // file system; a folder we cannot write fails here, before anything is downloaded.
    std::string temp;
    const int fd = create_locked_temp(options_.executable, temp);
    if (fd < 0) {
      const std::string text = cannot_write_folder(errno);
      for (auto& w : p.waiters) w.reject(Json(text));
      return;
    }
    auto file = std::make_shared<VerifiedFileSink>(fd, *key_, p.offer.signature, executable_mode());
    const std::uint64_t serial = ++installs_;
    install_ = Install{serial, p.offer, std::move(p.waiters), file, temp, 0, 0};
    HttpRequest request;
    request.url = p.offer.url;
    request.limits = {options_.limits.connect_timeout, options_.limits.download_timeout,
                      options_.limits.download_cap, options_.limits.max_redirects};
    request.check_redirect = same_origin_check();
    request.ca_file = options_.test_ca_file;
    request.body_sink = std::move(file);
    // Each callback acts only for the install it was made for.
    AppHandle* a = &app;
    auto mine = [this, serial] { return install_ && install_->serial == serial; };
    HttpCallbacks calls;
    calls.on_head = [this, a, mine](HttpHead h) {
      if (mine()) on_head(*a, h);
    };
    calls.on_done = [this, a, mine] {
      if (mine()) on_done(*a);
    };
    calls.on_fail = [this, a, mine](Error e) {
      if (mine()) fail(*a, "the update download failed: " + e.message);
    };
    install_->request = client(app).start(std::move(request), std::move(calls));
  }

  void on_head(AppHandle& app, const HttpHead& head) {
    if (!install_) return;
    install_->status = head.status;
    if (head.status == 200) return;
    client_->cancel(install_->request);
    fail(app, "the update download answered HTTP " + std::to_string(head.status));
  }

  // The file is complete, verified, a program for this machine, executable and synced: it
  // replaces the executable.
  void on_done(AppHandle& app) {
    if (!install_) return;
    if (install_->status != 200)
      return fail(app, "the update download answered HTTP " + std::to_string(install_->status));
    if (::rename(install_->temp.c_str(), options_.executable.c_str()) != 0)
      return fail(app, "cannot replace the executable: " + errno_text(errno));
    // Make the rename itself durable; the new file is in place either way.
    int dfd = ::open(options_.executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    finish(app, std::nullopt);
  }

  void fail(AppHandle& app, std::string text) {
    if (!install_) return;
    ::unlink(install_->temp.c_str());
    finish(app, std::move(text));
  }

  // Answers every call waiting for the install that ended (an error text: it failed), then
  // starts the next pending release.
  void finish(AppHandle& app, std::optional<std::string> error) {
    std::vector<Waiter> waiters = std::move(install_->waiters);
    install_.reset();
    for (auto& w : waiters) {
      if (error)
        w.reject(Json(*error));
      else
        w.resolve(Json(nullptr));
    }
    start_next(app);
  }

  // The executable's own permission bits, at least readable and runnable by its owner.
  mode_t executable_mode() const {
    struct stat st {};
    if (::stat(options_.executable.c_str(), &st) != 0) return 0755;
    return (st.st_mode & 0777) | S_IRUSR | S_IXUSR;
  }

  std::function<Result<void>(const std::string&)> same_origin_check() const {
    return [origin = origin_](const std::string& target) -> Result<void> {
      if (origin_of(target) == origin) return {};
      return make_error("scope", "the update server redirected away from " + origin);
    };
  }

  HttpClient& client(AppHandle& app) {
    if (!client_) {
      AppHandle* a = &app;
      client_ = std::make_unique<HttpClient>(
          [a](std::function<void()> fn) { a->post_to_main(std::move(fn)); });
    }
    return *client_;
  }

  UpdaterOptions options_;
  std::string endpoint_;  // canonical; empty when the setting is not an http(s) URL
  std::string origin_;
  std::optional<minisign::PublicKey> key_;
  std::string key_error_;
  std::map<std::uint32_t, Offer> offers_;
  std::uint32_t next_rid_ = 1;
  std::optional<Install> install_;
  std::uint64_t installs_ = 0;
  std::vector<Pending> pending_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace

std::unique_ptr<Extension> make_updater_extension(UpdaterOptions options) {
  return std::make_unique<UpdaterExtension>(std::move(options));
}

}  // namespace platform::ext
