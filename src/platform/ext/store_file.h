#pragma once
// The file side of a store: reading a store file as it lies in its folder (never through a
// symbolic link, never a directory or a device), keeping an unreadable file aside under a name
// that says so before anything can be written over it, and the store's diagnostic lines.
// Any thread; no shared state.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ext/store_crypto.h"
#include "platform/result.h"

namespace platform {

// Receives one whole diagnostic line (ending in "\n"). Empty: standard error.
using StoreDiagnostics = std::function<void(std::string_view line)>;

// Writes "[store] " + `text` + "\n" as one line; `text` goes through log_value (file names come
// from pages), with room for a few file names.
void store_diagnostic(const StoreDiagnostics& diagnostics, std::string_view text);

// The whole content of `file`, or nullopt when there is none. A symbolic link, a directory or any
// other file that is not a regular one is an error that says so, and nothing is read through it.
[[nodiscard]] Result<std::optional<SecretBytes>> read_store_file(const std::filesystem::path& file);

// Renames `file` to "<name>.unreadable-<UTC date and time>" in the same folder (with "-2", "-3", …
// up to "-999" when that name is taken; an existing file is never replaced). Returns the new path,
// or nullopt when there is no longer anything under `file` to keep.
// The most bytes that name adds to the file's: ".unreadable-", 16 for the time, "-999".
inline constexpr std::size_t kKeptAsideNameExtraBytes = 12 + 16 + 4;

[[nodiscard]] Result<std::optional<std::filesystem::path>> keep_aside(
    const std::filesystem::path& file);

}  // namespace platform
