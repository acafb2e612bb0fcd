/*
 * Loads libcurl at run time and hands out one shared table of its functions. curl_library runs
 * open_library once and stores the outcome, success or failure. open_library opens the library,
 * fills the table by name and runs the global initialisation last. The table has static storage,
 * so callers do not free it.
 */
#include "platform/ext/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace platform::ext {

namespace {

constexpr const char* kSoname = "libcurl.so.4";

Error load_error(std::string why) { return make_error("http", "cannot open libcurl: " + why); }

// Fn is deduced from the variable to fill, so the cast takes its signature from curl's own header.
// The first name not found is kept in `missing`, which lets the caller look up everything and
// check once.
template <class Fn>
bool bind(void* handle, const char* name, Fn& out, std::string& missing) {
  out = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (!out && missing.empty()) missing = name;
  return out != nullptr;
}

Result<const CurlLibrary*> open_library() {
  // RTLD_NOW: a function missing from the library shows here, not at its first call.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror may return null, and a std::string must not be built from that, hence the soname as
    // a fallback.
    const char* why = ::dlerror();
    return load_error(why ? why : kSoname);
  }
  static CurlLibrary lib;
  std::string missing;
  bind(handle, "curl_easy_init", lib.easy_init, missing);
  bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  bind(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  bind(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  bind(handle, "curl_slist_append", lib.slist_append, missing);
  bind(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  bind(handle, "curl_multi_init", lib.multi_init, missing);
  bind(handle, "curl_multi_cleanup", lib.multi_cleanup, missing);
  bind(handle, "curl_multi_add_handle", lib.multi_add_handle, missing);
  bind(handle, "curl_multi_remove_handle", lib.multi_remove_handle, missing);
  bind(handle, "curl_multi_perform", lib.multi_perform, missing);
  bind(handle, "curl_multi_info_read", lib.multi_info_read, missing);
  bind(handle, "curl_multi_poll", lib.multi_poll, missing);
  bind(handle, "curl_multi_wakeup", lib.multi_wakeup, missing);
  // Needed for a single call below, so it stays a local and out of the table.
  decltype(&::curl_global_init) global_init = nullptr;
  bind(handle, "curl_global_init", global_init, missing);
  // The handle is never closed: the functions above stay in use until the process ends.
  if (!missing.empty()) return load_error(std::string(kSoname) + " has no " + missing);
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return load_error("its global initialisation failed");
  return static_cast<const CurlLibrary*>(&lib);
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static std::once_flag once;
  static std::optional<Result<const CurlLibrary*>> opened;
  // Concurrent callers wait here until the result is stored. Nothing writes it afterwards, so the
  // return below reads it without a lock.
  std::call_once(once, [] { opened.emplace(open_library()); });
  return *opened;
}

}  // namespace platform::ext
