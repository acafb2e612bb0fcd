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

// Messages up to this size go as a string literal inside a script; larger ones as a function
// argument (see deliver()).
constexpr std::size_t kMaxLiteralMessage = 32 * 1024;

// The script that hands `message_text` (JSON text) to the page's callback `handler`, the text
// written as a script string literal whose value is exactly that text.
std::string delivery_script(std::int64_t handler, const std::string& message_text) {
  return "window.__HOST_IPC__ && window.__HOST_IPC__.__deliver(" + std::to_string(handler) + ", " +
         script_string_literal(message_text) + ")";
}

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
  // dearer for large snapshots). A small one, as every phone frame and snapshot change is, goes
  // as a string literal in a script: that skips the conversion of the arguments into script
  // values in this process and the asynchronous function's promise in the page (measured: about
  // 0.1 ms of CPU less per delivery over both processes). A large one goes as a function's
  // string argument, which keeps the big script source out of the page's parser.
  if (message_text.size() <= kMaxLiteralMessage) {
    const std::string script = delivery_script(handler, message_text);
    webkit_web_view_evaluate_javascript(it->second->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return;
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "h", g_variant_new_int64(handler));
  g_variant_builder_add(&b, "{sv}", "t", g_variant_new_string(message_text.c_str()));
  // The call reads the arguments and leaves them to the caller: without this reference, each
  // delivery's arguments (the message text twice) stayed in the host's heap for good.
  GVariantPtr args(g_variant_ref_sink(g_variant_builder_end(&b)));
  static constexpr char kBody[] = "window.__HOST_IPC__ && window.__HOST_IPC__.__deliver(h, t)";
  webkit_web_view_call_async_javascript_function(it->second->view, kBody, -1, args.get(), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

}  // namespace platform
