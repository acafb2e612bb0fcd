#pragma once
// Keeps the display and the machine awake for as long as this process lives: meant to run in a
// helper process of its own, whose end (killed, or its parent gone) gives back everything taken,
// since each hold lives in a connection or a descriptor that closes with the process:
// - the X server's screen saver (and its display power saving) suspended: MIT-SCREEN-SAVER's
//   suspend, which the server holds per client until that client's connection closes;
// - the session's idle inhibit, on the session bus: org.gnome.SessionManager and
//   org.freedesktop.ScreenSaver, each that has an owner, or the desktop portal's Inhibit where
//   neither has; each releases an inhibit when its caller's connection goes;
// - logind's lock against idle and sleep (org.freedesktop.login1 on the system bus, mode
//   "block"), held by the descriptor logind hands out.
// What cannot be held is said on standard error, one line per part, naming what is not held off
// and why as far as it is known.
//
// Threads: the calling thread blocks; GLib's D-Bus worker runs beside it.
#include <string>

namespace platform {

struct KeepAwakeOptions {
  std::string tag;          // the bracketed tag of every diagnostic line, as "[name]"
  std::string application;  // the application id shown with the session manager's inhibit
  std::string who;          // the application's name shown with the other inhibits
  std::string why;          // the reason shown with every inhibit
};

// Takes every hold that it can, then waits until `lifeline` hangs up (every copy of the pipe's
// other end is closed: the parent ended or let go) and ends the process with code 0. Never
// returns.
[[noreturn]] void keep_awake_until_hangup(int lifeline, const KeepAwakeOptions& options);

}  // namespace platform
