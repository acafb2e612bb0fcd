#pragma once
// The updater extension ("updater"): finds, downloads, verifies and installs a new release of the
// running executable.
//
// "check" fetches the release manifest (update_manifest.h) at the configured endpoint and answers
// null unless it offers, for this platform, a version of strictly higher precedence than the
// application's (SemVer 2.0.0); an offer answers {rid, version, currentVersion, notes, pubDate},
// and the page names it by its rid, never by an address. An offer that cannot be installed here
// whatever it holds (the executable's folder takes no new files, as in a system-wide install)
// carries "cannotInstall": a text that says why, as the install would fail with it.
// "download_and_install" {rid} downloads that release into a temporary file in the executable's
// folder, checks its minisign signature against the configured key before anything else touches
// the file, refuses a file that is not an ELF executable for this machine, makes it executable,
// syncs it and renames it over the executable; nothing restarts here (the process extension
// does). One install runs at a time: a call for the release being installed joins it (answered
// with its outcome), a call for another release starts once the running one has ended.
//
// The temporary file is named ".<executable's name>.update-XXXXXX" and locked while an install
// writes it; at start (init), such files of this user that no install holds any more (left by a
// process that ended mid-download) are removed.
//
// Every address the updater asks, the manifest's download address and each redirect included,
// must lie on the endpoint's origin (scheme, host and port, a default port written out or not:
// origin_of of http_rules.h), so a manifest cannot send the download elsewhere, to plain http or
// to another host. TLS certificates and host names are always verified (http_client.h).
//
// Every refusal rejects the page's call with a text that says what failed. A refused or failed
// install deletes its temporary file and leaves the executable as it was. "download" and
// "install" are granted but not offered: they answer "… is not available in this build".
//
// Threads: commands and answers on the main thread; transfers, the signature check and the sync
// on the worker thread of the extension's own HttpClient, which starts with the first request and
// is joined when the extension is destroyed (an install still running then is abandoned and its
// temporary file deleted).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/app_handle.h"

namespace platform::ext {

// The manifest is fetched with the limits of the pages' HTTP requests; the download has its own.
struct UpdaterLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds manifest_timeout{30'000};       // the whole manifest request
  std::size_t manifest_cap = 16u << 20;                     // bytes
  std::chrono::milliseconds download_timeout{10 * 60'000};  // the whole download
  std::size_t download_cap = 128u << 20;                    // bytes
  int max_redirects = 5;
};

struct UpdaterOptions {
  std::string endpoint;    // address of the update manifest
  std::string public_key;  // the release-signing public key (base64 text of a minisign key file)
  // The executable that an update replaces, as resolved when the process started
  // (running_executable() of process.h). Empty: nothing can be installed.
  std::filesystem::path executable{};
  UpdaterLimits limits{};
  // The certificate authorities (a PEM file) that the endpoint's server is verified against in
  // place of the system's (HttpRequest::ca_file). Only tests set it.
  std::string test_ca_file{};
};

// The manifest's platform key of this build ("linux-x86_64"); empty on an architecture that has
// none, which is then never offered an update.
std::string_view update_platform();

std::unique_ptr<Extension> make_updater_extension(UpdaterOptions options = {});

}  // namespace platform::ext
