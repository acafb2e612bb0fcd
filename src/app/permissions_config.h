#pragma once
// The compiled-in command permissions of the application: the framework's permission manifests
// and the application's one capability, resolved into the permission authority.
#include "app/service_origins.h"
#include "platform/permissions.h"

namespace velmor {

// Builds the authority from constants and the service's origins (the HTTP fetch scope is the API
// origin); no side effect. Called once on the context-creation thread; the result is read-only
// afterwards.
platform::PermissionAuthority build_permissions(const ServiceOrigins& origins);

}  // namespace velmor
