#pragma once
// Diagnostic lines of the phone link ("[connect_ws] ..."), written to standard error or, in tests,
// to an injected writer. Values from outside go into a line through platform::log_value.
//
// Lines are best effort: a line is written whole by one call, never fails the caller and is
// dropped silently when there is no standard error or the write fails. Callable from any thread.
#include <functional>
#include <string>
#include <string_view>

namespace ws {

// Receives one whole line (ending in "\n") per call; may be called from several threads at once,
// so it must do its own locking. Must not throw.
using DiagWriter = std::function<void(std::string_view line)>;

// Writes `line` to file descriptor 2 under a process-wide lock, so lines of our threads never cut
// into each other. Errors (no descriptor 2, a closed pipe) are ignored and raise no SIGPIPE.
// Blocks while standard error is a full pipe.
void write_stderr_line(std::string_view line);

// `writer` when set, else standard error.
void write_diag(const DiagWriter& writer, std::string_view line);

}  // namespace ws
