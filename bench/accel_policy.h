// The hardware acceleration policy a bench program is told to draw with, by its name.
#pragma once

#include <webkit2/webkit2.h>

#include <cstring>

// The policy of "never", "always" or "on-demand"; false for another name.
inline bool accel_policy(const char* name, WebKitHardwareAccelerationPolicy* out) {
  if (std::strcmp(name, "never") == 0)
    *out = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  else if (std::strcmp(name, "always") == 0)
    *out = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  else if (std::strcmp(name, "on-demand") == 0)
    *out = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  else
    return false;
  return true;
}
