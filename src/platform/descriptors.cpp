#include "platform/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace platform {

namespace {

std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || end == e->d_name || fd == own) continue;
    out.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return out;
}

// A descriptor by its number and the file it names, so that a number reused for another file
// after the first was closed is not taken for the first.
struct Named {
  int fd;
  dev_t dev;
  ino_t ino;
};

std::optional<Named> named(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Named{fd, st.st_dev, st.st_ino};
}

// The descriptors open when the program was loaded, before any of its code or its libraries' ran.
std::vector<Named>& inherited() {
  static auto* fds = new std::vector<Named>;
  return *fds;
}

[[gnu::constructor]] void note_inherited_descriptors() {
  for (int fd : open_descriptors())
    if (auto n = named(fd)) inherited().push_back(*n);
}

bool was_inherited(int fd) {
  for (const Named& n : inherited()) {
    if (n.fd != fd) continue;
    auto now = named(fd);
    return now && now->dev == n.dev && now->ino == n.ino;
  }
  return false;
}

}  // namespace

void mark_descriptors_close_on_exec() {
  for (int fd : open_descriptors()) {
    if (was_inherited(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor closed meanwhile fails both calls; one opened again under the same number by
    // another thread is the host's too and gets the flag it should have had.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace platform
