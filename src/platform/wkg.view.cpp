// The web views: the context and settings they share, their creation, the rule that they show our
// pages only, and scripts run in them. Main thread.
#include <cstdio>

#include "platform/engine_env.h"
#include "platform/gtk.app.impl.h"

namespace platform {

namespace {

// Engine features the pages are better without, each turned off when this engine names it
// (WebKitGTK >= 2.42 lists them); one it does not name is reported once, at start.
struct FeatureOff {
  const char* id;
  const char* what;  // for the report
};
constexpr FeatureOff kFeaturesOff[] = {
    // WebKit throttles timers of hidden pages; the settings page keeps the ride controller's
    // time while its window is hidden.
    {"HiddenPageDOMTimerThrottling", "hidden-page timer throttling"},
    // The script engine's collections wait for the idle time after a drawing, and are put off
    // again while more drawing is due. The HUD draws each snapshot as it comes: in a burst of
    // them (a 3-hour sparkline sent at fifty times its pace) the heap had young collections
    // only, each keeping for good what was alive at that moment, and grew to 150 MiB before a
    // full one came; the web process held 70-115 MiB more than before the burst. On the
    // engine's own collection timers the heap stayed under 10 MiB through the same burst, at
    // no cost to the ride's CPU that could be told from run-to-run noise.
    {"OpportunisticSweepingAndGarbageCollection", "the collector's wait for idle time"},
};

void turn_off_features(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (const FeatureOff& off : kFeaturesOff) {
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* f = webkit_feature_list_get(features, i);
      if (g_strcmp0(webkit_feature_get_identifier(f), off.id) == 0) {
        webkit_settings_set_feature_enabled(settings, f, FALSE);
        found = true;
      }
    }
    if (!found) std::fprintf(stderr, "[webview] %s cannot be turned off\n", off.what);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

WebShared make_web_shared(const AssetProvider* assets) {
  WebShared web;
  // The engine's memory-pressure watch (a thread of this process that reads /proc/meminfo,
  // /proc/zoneinfo and the cgroup's memory files every one to five seconds, and the web
  // processes' handlers that it feeds) is nearly all of the tree's CPU while the HUD is hidden,
  // and its seven descriptors, opened without close-on-exec, would be held by a web process
  // started meanwhile. Two small pages gain little from it; the kernel's own reclaim stays.
  // Read when the first context is made.
  set_engine_variable("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  // The script engine marks its heap with a helper thread per core and wakes them all at each
  // collection. The two pages' heaps are small, and on a ride those helpers' wake-ups came to
  // about half a point of a core; one marker (the collector's own thread) does the marking.
  // Read by each web process when it starts.
  set_engine_variable("JSC_numberOfGCMarkers", "1");
  // Once the C library's allocator has freed a large block, it serves blocks up to that size from
  // its heap instead of pages of their own, and keeps that memory when they are freed: after a
  // burst of changes (a 3-hour sparkline sent at fifty times its pace) the tree held 3-6 MiB more
  // anonymous memory than with the threshold fixed, where each block above it gets its own pages
  // and gives them back when freed. Fixed at 1 MiB, not at the 128 KiB default: with the default
  // every block of the start's many between the two took pages of its own and gave them back,
  // 20-35 ms more before both pages had loaded, while the memory after the burst came out the
  // same (two runs of each). Read by each engine process when it starts.
  set_engine_variable("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=1048576");
  // Ephemeral: the pages' web storage (local storage, IndexedDB, cookies, caches) stays in memory
  // and never reaches the disk; what the pages keep goes through the store extension.
  web.context.reset(webkit_web_context_new_ephemeral());
  register_app_scheme(web.context.get(), assets);

  web.settings.reset(webkit_settings_new());
  web.drawing = std::make_unique<DrawingPath>(web.settings.get());
  webkit_settings_set_enable_developer_extras(web.settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(web.settings.get(), FALSE);
  turn_off_features(web.settings.get());
  return web;
}

WebKitWebView* new_web_view(const WebShared& web, WebKitWebView* related) {
  GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());  // the view refs it
  if (related) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                        web.settings.get(), "user-content-manager", ucm.get(),
                                        nullptr));
  }
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.context.get(),
                                      "settings", web.settings.get(), "user-content-manager",
                                      ucm.get(), nullptr));
}

SignalConnection keep_to_local_pages(WebKitWebView* view) {
  return connect<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
      view, "decide-policy",
      [](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t) -> gboolean {
        if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          webkit_policy_decision_ignore(d);
          return TRUE;
        }
        if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(d));
        WebKitURIRequest* r = webkit_navigation_action_get_request(a);
        const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
        if (!Bridge::is_local_page(uri ? uri : "")) {
          webkit_policy_decision_ignore(d);
          return TRUE;
        }
        return FALSE;
      });
}

bool shows_local_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return Bridge::is_local_page(uri ? uri : "");
}

void evaluate_in_local_page(WebKitWebView* view, const std::string& script) {
  if (!shows_local_page(view)) return;
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace platform
