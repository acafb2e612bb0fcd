#pragma once
// Update-signing key pairs for tests, made by the minisign tool (a test dependency that setup
// installs) in a test's temporary folder: no secret key lives in the repository.
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ext_harness.h"

extern char** environ;

namespace ext_test {

// Runs argv[0] from PATH with stdin, stdout and stderr on /dev/null; its exit status, or -1.
inline int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::string base64_of(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class MinisignKeys {
 public:
  // Makes a new unencrypted key pair under `dir` (named `name`.pub / `name`.key).
  MinisignKeys(const std::filesystem::path& dir, const std::string& name)
      : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
    if (run_quietly({"minisign", "-G", "-W", "-f", "-p", pub_, "-s", sec_}) != 0)
      throw std::runtime_error("minisign -G failed (is minisign installed?)");
  }

  // The text of the public-key file, and the updater setting made from it.
  std::string public_file() const { return read_file(pub_); }
  std::string setting() const { return base64_of(public_file()); }

  // Signs `file` (prehashed unless `legacy`) and returns the .minisig text.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "release") const {
    std::filesystem::path out = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec_, "-m",
                                     file,       "-x", out,  "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    if (run_quietly(argv) != 0) throw std::runtime_error("minisign -S failed");
    std::string text = read_file(out);
    std::filesystem::remove(out);
    return text;
  }

 private:
  std::filesystem::path pub_, sec_;
};

}  // namespace ext_test
