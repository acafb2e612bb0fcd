#include "platform/ext/store_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/log_value.h"

namespace platform {
namespace {

Error io_error(std::string what, int err) {
  return make_error("io", std::move(what) + ": " + std::strerror(err));
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

void store_diagnostic(const StoreDiagnostics& diagnostics, std::string_view text) {
  // A line names a few files (each within the file system's name limit) and our own words: a
  // bound of several values' length keeps it whole while a text cannot grow without end.
  const std::string line = "[store] " + log_value(text, 4 * kLogValueCap) + "\n";
  if (diagnostics) {
    diagnostics(line);
    return;
  }
  // One write, so that the line does not interleave with other threads' lines.
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

Result<std::optional<SecretBytes>> read_store_file(const std::filesystem::path& file) {
  const std::string name = log_value(file.filename().string());
  // O_NOFOLLOW: a link planted in the data folder must not make us read (or later replace) what
  // it points to. O_NONBLOCK: opening a FIFO must not hang; regular files ignore it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<SecretBytes>();
    struct stat st {};
    if (err == ELOOP && ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return make_error("store", name + " is a symbolic link, not a store file");
    return io_error("cannot open " + name, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return io_error("cannot read " + name, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return make_error("store", name + (S_ISDIR(st.st_mode) ? " is a directory, not a store file"
                                                           : " is not a regular file"));
  }
  SecretBytes content;
  content.str().reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      sodium_memzero(buf, sizeof buf);
      ::close(fd);
      return io_error("cannot read " + name, err);
    }
    if (n == 0) break;
    content.str().append(buf, static_cast<std::size_t>(n));
  }
  sodium_memzero(buf, sizeof buf);
  ::close(fd);
  return std::optional<SecretBytes>(std::move(content));
}

Result<std::optional<std::filesystem::path>> keep_aside(const std::filesystem::path& file) {
  const std::string base = file.filename().string() + ".unreadable-" + utc_stamp();
  const std::string name = log_value(file.filename().string());
  for (int n = 1; n < 1000; ++n) {
    const std::filesystem::path aside =
        file.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return std::optional(aside);
    if (errno == ENOENT) return std::optional<std::filesystem::path>();
    if (errno == EEXIST) continue;
    if (errno == EINVAL) {
      // A file system without RENAME_NOREPLACE: a hard link never replaces either.
      if (::link(file.c_str(), aside.c_str()) == 0) {
        ::unlink(file.c_str());
        return std::optional(aside);
      }
      if (errno == EEXIST) continue;
    }
    return io_error("cannot keep " + name + " aside", errno);
  }
  return make_error("io", "cannot keep " + name + " aside: no free name");
}

}  // namespace platform
