#pragma once
// The application context: the one constant record from which the application is built.
// Built once on the context-creation thread (see host start-up), then moved into the framework.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/assets.h"
#include "platform/json.h"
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
  std::optional<std::string> main_binary_name;
  std::string version;
  std::string identifier;           // reverse-domain; names the data directory
  std::string dev_url;              // development server address (parsed at build_context)
  std::string frontend_dist;        // "../dist"
  bool with_global_bridge = false;  // never a global bridge object; the internal one always
  std::optional<std::string> csp;   // none: pages are served without a policy
  std::map<std::string, Json> extension_settings;  // extension name -> its JSON object
  std::vector<std::string> bundle_icons;
  bool bundle_active = true;
  std::string bundle_targets = "all";
};

struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetProvider> assets;
  std::optional<Image> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon_bytes;
  std::optional<Image> tray_icon;
  PackageInfo package;
  PermissionAuthority permissions;
  std::optional<std::vector<std::string>> global_scripts;
};

}  // namespace platform
