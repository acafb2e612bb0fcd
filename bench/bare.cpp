// The yardstick for `make bench`: a bare GTK program with two WebKit views sharing one web process
// and one settings object (as the app does), one of them in a shown 440x560 window. It prints
// "ready <monotonic seconds>" on standard output once both pages have loaded and the window is
// mapped, then idles.
//   bench_bare [--accel never|always|on-demand] [--calls MS]
// The views draw with that hardware acceleration policy (default never); `make bench` passes the
// app's, so both programs draw alike. With --calls, once ready the shown page makes round trips
// to this process back to back for MS milliseconds, each as small as a bridge call of the app's
// can be (its message posted as JSON text to a script-message handler with reply, answered here
// with a constant JSON text that the page parses), and "calls N" is printed after them: the
// engine's own cost of a call, without the app's bridge, permissions or command.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "accel_policy.h"

static int loaded = 0;
static bool mapped = false;
static bool reported = false;
static gint64 last_at = 0;
static int calls_ms = 0;
static WebKitWebView* shown_view = nullptr;

static const char kCallsScript[] =
    "const t0 = performance.now(); let n = 0;"
    "while (performance.now() - t0 < ms) {"
    "  const r = await window.webkit.messageHandlers.echo.postMessage("
    "    JSON.stringify({cmd: 'plugin:app|version', args: {}, token: 't'}));"
    "  JSON.parse(r); n++;"
    "}"
    "return n;";

static void on_calls_done(GObject* src, GAsyncResult* res, gpointer) {
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
  std::printf("calls %d\n", v && jsc_value_is_number(v) ? jsc_value_to_int32(v) : -1);
  std::fflush(stdout);
  if (v) g_object_unref(v);
}

static void run_calls() {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "ms", "d", double(calls_ms));
  webkit_web_view_call_async_javascript_function(shown_view, kCallsScript, -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, on_calls_done, nullptr);
}

static void maybe_report() {
  if (!reported && loaded >= 2 && mapped) {
    reported = true;
    std::printf("ready %.6f\n", double(last_at) / 1e6);
    std::fflush(stdout);
    if (calls_ms > 0) run_calls();
  }
}

// The page's load event end, by the page's clock, carried over to the monotonic clock.
static void on_load_event(GObject* src, GAsyncResult* res, gpointer) {
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
  if (!v) return;
  if (jsc_value_is_number(v)) {
    gint64 ago = g_get_real_time() - gint64(jsc_value_to_double(v) * 1000.0);
    last_at = std::max(last_at, g_get_monotonic_time() - std::max<gint64>(ago, 0));
    ++loaded;
    maybe_report();
  }
  g_object_unref(v);
}

static const char kLoadEventScript[] =
    "if (document.readyState !== 'complete')"
    "  await new Promise((r) => addEventListener('load', r, { once: true }));"
    "await new Promise((r) => setTimeout(r, 0));"
    "const n = performance.getEntriesByType('navigation')[0];"
    "return performance.timeOrigin + (n && n.loadEventEnd > 0 ? n.loadEventEnd : "
    "performance.now());";

static const char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head>"
    "<body style='margin:0;background:#16213a;color:#fff;font-family:sans-serif'>"
    "<div id=root><h1>Settings</h1></div></body></html>";

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  bool ok = true;
  for (int i = 1; ok && i < argc; i += 2) {
    if (i + 1 >= argc)
      ok = false;
    else if (std::strcmp(argv[i], "--accel") == 0)
      ok = accel_policy(argv[i + 1], &policy);
    else if (std::strcmp(argv[i], "--calls") == 0)
      ok = (calls_ms = std::atoi(argv[i + 1])) > 0;
    else
      ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "usage: bench_bare [--accel never|always|on-demand] [--calls MS]\n");
    return 2;
  }
  // Composited, the app paints on the engine's own thread (its drawing path sets this before its
  // first web process): so does this program, to draw exactly as the app does.
  if (policy != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
    g_setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0", FALSE);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, policy);
  WebKitWebContext* ctx = webkit_web_context_new();

  auto on_load = +[](WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
    if (ev == WEBKIT_LOAD_FINISHED)
      webkit_web_view_call_async_javascript_function(view, kLoadEventScript, -1, nullptr, nullptr,
                                                     nullptr, nullptr, on_load_event, nullptr);
  };

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare");
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  auto* v1 = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, nullptr));
  gtk_widget_set_size_request(GTK_WIDGET(v1), 440, 560);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(v1));
  g_signal_connect(v1, "load-changed", G_CALLBACK(on_load), nullptr);
  shown_view = v1;
  if (calls_ms > 0) {
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(v1);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "echo", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::echo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer) {
                       char* text = jsc_value_to_string(value);  // the host reads the message
                       g_free(text);
                       JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value),
                                                               "{\"ok\":true,\"value\":\"0\"}");
                       webkit_script_message_reply_return_value(reply, answer);
                       g_object_unref(answer);
                       return gboolean(TRUE);
                     }),
                     nullptr);
  }
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                     mapped = true;
                     last_at = std::max(last_at, g_get_monotonic_time());
                     maybe_report();
                     return gboolean(FALSE);
                   }),
                   nullptr);

  GtkWidget* hidden = gtk_window_new(GTK_WINDOW_POPUP);
  auto* v2 = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", v1, "settings", settings, nullptr));
  gtk_container_add(GTK_CONTAINER(hidden), GTK_WIDGET(v2));
  g_signal_connect(v2, "load-changed", G_CALLBACK(on_load), nullptr);

  webkit_web_view_load_html(v1, kPage, "about:blank");
  webkit_web_view_load_html(v2, kPage, "about:blank");
  gtk_widget_show_all(win);
  gtk_widget_realize(hidden);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
