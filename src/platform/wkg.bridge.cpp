// The WebKit side of the page bridge: the user script that defines the page's bridge object, the
// script-message handler through which the page calls the host, and the delivery of events.
// Main thread.
#include "platform/gtk.app.impl.h"

namespace platform {

namespace {

constexpr const char* kMessageHandler = "__host_ipc";

// Keeps a page's pending reply (and the script context its answer is made in) until the answer
// goes back, or until the call is dropped unanswered.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* jsc;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), jsc(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  }
  // The page parses {"ok": true, "value": v} or {"ok": false, "error": e} out of a string.
  void answer(bool ok, const Json& v) {
    Json wrapped = Json::object();
    wrapped["ok"] = ok;
    wrapped[ok ? "value" : "error"] = v;
    std::string text = to_wire(wrapped);
    GObjectPtr<JSCValue> result(jsc_value_new_string(jsc, text.c_str()));
    webkit_script_message_reply_return_value(reply, result.get());
  }
};

}  // namespace

void WebPageBridge::attach(Bridge& bridge, const std::string& label, WebKitWebView* view,
                           const Json& values) {
  auto page = std::make_unique<Page>();
  page->label = label;
  page->view = view;
  page->bridge = &bridge;

  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  std::string script = bridge.page_script(label, values);
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler,
                                                                         nullptr);
  Page* p = page.get();
  page->message =
      connect<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>(
          ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
          [this, p](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply) {
            on_message(*p, value, reply);
            return gboolean(TRUE);
          });
  page->load = connect<void(WebKitWebView*, WebKitLoadEvent)>(
      view, "load-changed", [p](WebKitWebView*, WebKitLoadEvent ev) {
        if (ev == WEBKIT_LOAD_STARTED) p->bridge->page_reset(p->label);
      });
  pages_[label] = std::move(page);
}

void WebPageBridge::on_message(Page& page, JSCValue* value, WebKitScriptMessageReply* reply) {
  char* text = jsc_value_to_string(value);
  std::string body = text ? text : "";
  g_free(text);
  const char* uri = webkit_web_view_get_uri(page.view);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // The bridge answers exactly once, whatever happens inside.
  page.bridge->handle_message(page.label, uri ? uri : "", body,
                              [pending](bool ok, const Json& v) { pending->answer(ok, v); });
}

void WebPageBridge::deliver(std::string_view label, std::int64_t handler,
                            const std::string& message_text) {
  auto it = pages_.find(label);
  if (it == pages_.end() || !shows_local_page(it->second->view)) return;
  // The message is parsed in the page from a string, never written as an object literal (far
  // dearer for large snapshots). It goes as the string argument of one function whose source
  // never changes: the engine keeps the compiled code of every distinct script source it runs
  // for a while, so a script per message (the text written into it) held the web process's
  // memory about 13 MiB higher after 20,000 deliveries, and more as a long ride went on.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "h", g_variant_new_int64(handler));
  // A string argument must be UTF-8 (the texts are JSON written so); one that is not is made so
  // rather than dropped.
  std::string valid;
  const char* text = message_text.c_str();
  if (!g_utf8_validate_len(text, message_text.size(), nullptr)) {
    char* made = g_utf8_make_valid(text, static_cast<gssize>(message_text.size()));
    valid = made;
    g_free(made);
    text = valid.c_str();
  }
  g_variant_builder_add(&b, "{sv}", "t", g_variant_new_string(text));
  // The call reads the arguments and leaves them to the caller: without this reference, each
  // delivery's arguments (the message text twice) stayed in the host's heap for good.
  GVariantPtr args(g_variant_ref_sink(g_variant_builder_end(&b)));
  static constexpr char kBody[] = "window.__HOST_IPC__ && window.__HOST_IPC__.__deliver(h, t)";
  webkit_web_view_call_async_javascript_function(it->second->view, kBody, -1, args.get(), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

}  // namespace platform
