/*
 * Replaces a file by way of a temporary beside it, and prepares private directories. The order of
 * write, sync, close and rename keeps partial content from the final name; a reported failure
 * removes the temporary and leaves the target as it was. errno is copied before cleanup calls,
 * which may overwrite it.
 */
#include "platform/ext/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace platform {
namespace {

Error io_error(std::string what, int err) {
  return make_error("io", std::move(what) + ": " + std::strerror(err));
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const AtomicWriteHooks& hooks) {
  const std::filesystem::path dir = target.parent_path();
  // A rename works only within one filesystem, hence the same directory. "a.json" gives
  // ".a.json.XXXXXX", whose six X's mkostemp overwrites in place.
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file 0600 and gives each writer its own temporary.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return io_error("cannot create a temporary file", errno);
  auto fail = [&](std::string what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return io_error(std::move(what), err);
  };
  std::size_t done = 0;
  // write may take less than it was offered: if 4 of 10 bytes go, the next turn offers 6 from
  // offset 4. Empty input skips the loop and gives an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the temporary file");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot sync the temporary file");
  // `fail` is not used from here on: it would close the descriptor again, and another thread may
  // already have been given that number.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return io_error("cannot close the temporary file", err);
  }
  if (hooks.before_rename) hooks.before_rename();
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return io_error("cannot replace " + target.filename().string(), err);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> ensure_private_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error("io", "cannot create " + dir.string() + ": " + ec.message());
  // Runs for a directory that already existed too, so a looser mode is tightened.
  if (::chmod(dir.c_str(), 0700) != 0) return io_error("cannot restrict " + dir.string(), errno);
  return {};
}

}  // namespace platform
