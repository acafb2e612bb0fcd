#pragma once
// libcurl, opened when the HTTP client first needs it rather than when the program starts.
//
// Why: linked in, libcurl and what it brings (two TLS stacks, LDAP, SSH, RTMP: thirteen libraries)
// were loaded and relocated before main() on every start, 20-25 ms before the first window could
// be built, while the first request of a run comes after the pages have loaded. Opened here with
// RTLD_LOCAL, its symbols also stay out of the scope that every later symbol lookup of the
// process walks.
//
// The program names the library by its soname, which has stayed libcurl.so.4 across the whole
// 7.x and 8.x series; the types and the signatures come from the headers it is built with.
//
// Threads: any. The first call opens the library and runs its global initialisation; calls made
// meanwhile wait for it; the library stays open until the process ends.
#include <curl/curl.h>

#include "platform/result.h"

namespace platform::ext {

struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
};

// The opened library (the same one for every caller), or why it cannot be had: the library
// missing, a function it lacks, or its global initialisation failing. A failure is final for the
// run, as the library's own initialisation is.
Result<const CurlLibrary*> curl_library();

}  // namespace platform::ext
