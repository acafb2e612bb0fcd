#pragma once
// Descriptors that this process opened, kept from the processes it starts. Every descriptor the
// host opens itself is made close-on-exec where it is opened; this is for the libraries that open
// some without the flag (the page engine's random sources, for one), which a child started
// without a list of descriptors to keep (the web engine starts its processes so) would hold.
// Any thread.

namespace platform {

// Marks close-on-exec every descriptor this process has opened: all but those it was started
// with (the standard streams and whatever its parent handed on), which stay as they came.
void mark_descriptors_close_on_exec();

}  // namespace platform
