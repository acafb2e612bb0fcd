// The app's URI scheme: every request is answered from the embedded assets, decompressed here
// (WebKit does not decode Brotli on custom schemes) and typed by the provider. Main thread.
#include "platform/gtk.app.impl.h"

namespace platform {

namespace {

// Answers one request: a null path is looked up as an empty one, and a missing provider or an
// unknown path both end in the same not-found error.
void serve(WebKitURISchemeRequest* request, const AssetProvider* assets) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> served;
  if (assets) served = serve_request(*assets, path ? path : "");
  if (!served) {
    GErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found"));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  // The bytes move to the heap because the stream may be read after this function has returned,
  // when `served` is gone. GBytes points into the vector without copying and deletes it with its
  // last reference, so the vector must not be touched from here on.
  auto* bytes_vec = new std::vector<std::uint8_t>(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      bytes_vec->data(), bytes_vec->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes_vec);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  g_bytes_unref(bytes);  // the stream holds it
  webkit_uri_scheme_response_set_content_type(response.get(), served->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// `assets` is handed over as a bare pointer with no destroy notify, so the provider must outlive
// every request the context can still make. The const_cast only fits it to gpointer; the handler
// casts it back to const.
void register_app_scheme(WebKitWebContext* context, const AssetProvider* assets) {
  webkit_web_context_register_uri_scheme(
      context, kAppScheme,
      [](WebKitURISchemeRequest* request, gpointer data) {
        serve(request, static_cast<const AssetProvider*>(data));
      },
      const_cast<AssetProvider*>(assets), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  // Pages of the scheme count as a secure context, and the next call lets cross-origin requests
  // reach it under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme);
}

}  // namespace platform
