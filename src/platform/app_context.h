#pragma once
// The application context: the one constant record from which the application is built.
// Built once on the context-creation thread (see host start-up), then moved into the framework.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/assets.h"
#include "platform/permissions.h"

namespace platform {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
};

struct Image {
  std::span<const std::uint8_t> rgba;  // not owned: constant data of the program
  std::uint32_t width = 0, height = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain; names the data directory and the D-Bus name
};

struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetProvider> assets;
  std::optional<Image> default_window_icon;
  PackageInfo package;
  PermissionAuthority permissions;
};

}  // namespace platform
