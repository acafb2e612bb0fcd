#pragma once
// Owning pointers for GObject, GVariant and GError: every reference is owned on the line that
// acquires it.
#include <glib-object.h>

#include <memory>

namespace platform {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Owns one strong reference. A floating variant (what g_variant_new_*() and g_variant_builder_end()
// give) is sunk first with g_variant_ref_sink(): a call that takes a variant without consuming it
// leaves that reference to the caller.
struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace platform
