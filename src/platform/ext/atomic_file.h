#pragma once
// Whole-file replacement that never leaves a half-written file under the final name: the bytes go
// to a temporary file in the same directory (mode 0600), are synced, and the temporary is renamed
// over the target; the directory is synced afterwards. Any thread; no shared state.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/result.h"

namespace platform {

struct AtomicWriteHooks {
  // Runs after the temporary file is written and synced, before the rename (tests use it to stop
  // the process at that point).
  std::function<void()> before_rename;
};

// The bytes that the temporary's name adds to the target's: a "." before it, ".XXXXXX" after.
inline constexpr std::size_t kTemporaryNameExtraBytes = 8;

[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 const AtomicWriteHooks& hooks = {});

// Creates `dir` (and missing parents) and makes `dir` itself mode 0700.
[[nodiscard]] Result<void> ensure_private_directory(const std::filesystem::path& dir);

}  // namespace platform
