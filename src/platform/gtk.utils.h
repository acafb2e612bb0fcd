#pragma once
// GLib helpers shared by the gtk.*/wkg.* files: a typed signal connection that disconnects when it
// is destroyed, and the one conversion of a GError into an Error.
//
// Thread: the GLib main thread, where our signals are connected, emitted and disconnected.
#include <glib-object.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/gobject_ptr.h"
#include "platform/log_value.h"
#include "platform/result.h"

namespace platform {

// ---- GError

// Fills a GErrorPtr through a GError** out-parameter, for the length of one call:
//   GErrorPtr err;
//   if (!g_something(..., out(err))) return to_error(err, "io", "cannot do it");
class GErrorOut {
 public:
  explicit GErrorOut(GErrorPtr& target) : target_(target) {}
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;
  ~GErrorOut() { target_.reset(raw_); }
  operator GError**() { return &raw_; }

 private:
  GErrorPtr& target_;
  GError* raw_ = nullptr;
};
inline GErrorOut out(GErrorPtr& target) { return GErrorOut(target); }

// The error GLib reported, or `fallback` as its message when it reported none.
inline Error to_error(const GErrorPtr& error, std::string category, std::string_view fallback) {
  return make_error(std::move(category),
                    error && error->message ? std::string(error->message) : std::string(fallback));
}

// ---- signals

// One signal handler. Destroying (or reassigning) it disconnects the handler unless the instance
// has been finalised already. Move-only.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong handler_id) {
    if (!instance || handler_id == 0) return;
    slot_ = std::make_unique<Slot>(Slot{G_OBJECT(instance), handler_id});
    // Cleared by GLib when the instance is finalised; the slot's address never changes.
    g_object_add_weak_pointer(slot_->instance, reinterpret_cast<gpointer*>(&slot_->instance));
  }
  SignalConnection(SignalConnection&&) noexcept = default;
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~SignalConnection() { disconnect(); }

  bool connected() const { return slot_ && slot_->instance; }
  void disconnect() {
    if (!slot_) return;
    if (slot_->instance) {
      g_object_remove_weak_pointer(slot_->instance, reinterpret_cast<gpointer*>(&slot_->instance));
      g_signal_handler_disconnect(slot_->instance, slot_->id);
    }
    slot_.reset();
  }

 private:
  struct Slot {
    GObject* instance;
    gulong id;
  };
  std::unique_ptr<Slot> slot_;
};

namespace detail {
inline void report_handler_failure(const char* what) {
  std::fprintf(stderr, "[signal] handler failed: %s\n", log_value(what).c_str());
}

template <class Sig>
struct SignalThunk;

template <class R, class... A>
struct SignalThunk<R(A...)> {
  template <class F>
  static R call(A... args, gpointer data) {
    try {
      return (*static_cast<F*>(data))(args...);
    } catch (const std::exception& e) {
      report_handler_failure(e.what());
    } catch (...) {
      report_handler_failure("unknown exception");
    }
    if constexpr (!std::is_void_v<R>) return R{};
  }
  template <class F>
  static void destroy(gpointer data, GClosure*) {
    delete static_cast<F*>(data);
  }
};
}  // namespace detail

// Connects `fn` to `signal` of `instance`. `Sig` is the handler's C signature without the trailing
// user-data pointer, e.g. connect<gboolean(GtkWidget*, GdkEvent*)>(window, "delete-event", ...).
// An exception thrown by `fn` ends in one line on standard error, never in GLib; the handler then
// returns a value-initialised result (FALSE: "not handled"). `fn` is destroyed when the handler is
// disconnected or the instance finalised.
template <class Sig, class F>
[[nodiscard]] SignalConnection connect(gpointer instance, const char* signal, F&& fn) {
  using Fn = std::decay_t<F>;
  using Thunk = detail::SignalThunk<Sig>;
  auto* data = new Fn(std::forward<F>(fn));
  const gulong id = g_signal_connect_data(instance, signal,
                                          reinterpret_cast<GCallback>(&Thunk::template call<Fn>),
                                          data, &Thunk::template destroy<Fn>, GConnectFlags(0));
  if (id == 0) delete data;  // no such signal: GLib kept nothing
  return SignalConnection(instance, id);
}

}  // namespace platform
