// The views' drawing path: the engine's composited path, and the fall-back from it where this
// desktop cannot give it. Main thread.
//
// Why composited: on the path without compositing this WebKitGTK blends each partial repaint of a
// transparent view over the pixels already there, so removed content leaves ghosts and
// translucent areas darken with every repaint. The composited path replaces what it repaints.
// It needs GL in the web process; a GL driver that cannot do it leaves every page blank and the
// engine says nothing, but no animation frame of a shown page ever completes. That is what the
// frame check looks for.
#include <cstdio>

#include "platform/engine_env.h"
#include "platform/gtk.app.impl.h"

namespace platform {

namespace {

// How long a shown, loaded page may take to complete its first animation frame. A frame comes
// within a display frame or two of the load; the first one also waits for the web process to set
// up GL, which takes up to a few hundred milliseconds with software GL on a busy machine.
constexpr guint kFirstFrameBoundMs = 8000;

constexpr const char* kNextFrame =
    "return await new Promise((resolve) => requestAnimationFrame(() => resolve(true)));";
// The check runs in a world of its own, so nothing a page defines can answer it.
constexpr const char* kCheckWorld = "drawing-check";

}  // namespace

DrawingPath::DrawingPath(WebKitSettings* settings) : settings_(settings) {
  // With painting threads, the engine rasters a partial repaint of a tile otherwise than a whole
  // one: the edges of rounded boxes and paths come out up to a few dozen levels apart, so a view
  // whose content came and went no longer equals a fresh paint of what it shows. Painting on the
  // engine's own thread keeps the two equal. Set before the first web process starts (it reads
  // the variable); a value of the rider's own stays.
  set_engine_variable("WEBKIT_SKIA_GPU_PAINTING_THREADS", "0");
  webkit_settings_set_hardware_acceleration_policy(settings_,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  // The engine keeps its own policy where it cannot composite here (its environment switches,
  // or no GL display): the setting reads back as it really is.
  composited_ = webkit_settings_get_hardware_acceleration_policy(settings_) ==
                WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  if (!composited_) {
    std::fprintf(stderr,
                 "[webview] the page engine gives no composited drawing on this desktop; the "
                 "views draw without it, where a transparent window can keep traces of what it "
                 "showed\n");
  }
}

DrawingPath::~DrawingPath() {
  if (timeout_) g_source_remove(timeout_);
  if (cancel_) g_cancellable_cancel(cancel_.get());
}

void DrawingPath::check_frames(WebKitWebView* view, std::function<bool()> still_shown,
                               std::function<void()> fall_back) {
  if (!composited_ || state_ != State::Unchecked) return;
  state_ = State::Checking;
  still_shown_ = std::move(still_shown);
  fall_back_ = std::move(fall_back);
  cancel_.reset(g_cancellable_new());
  webkit_web_view_call_async_javascript_function(
      view, kNextFrame, -1, nullptr, kCheckWorld, nullptr, cancel_.get(),
      [](GObject* source, GAsyncResult* result, gpointer self_ptr) {
        GErrorPtr err;
        GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, out(err)));
        // Cancelled: the application is going away, or the check ended another way; `self`
        // may be gone.
        if (err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        static_cast<DrawingPath*>(self_ptr)->frame_answered(!err);
      },
      this);
  timeout_ = g_timeout_add(
      kFirstFrameBoundMs,
      [](gpointer self_ptr) {
        auto* self = static_cast<DrawingPath*>(self_ptr);
        self->timeout_ = 0;
        self->no_frame_in_time();
        return gboolean(G_SOURCE_REMOVE);
      },
      this);
}

void DrawingPath::frame_answered(bool drawn) {
  if (state_ != State::Checking) return;
  end_check();
  // The page went away before its frame (a reload): the next load checks again.
  state_ = drawn ? State::Drawn : State::Unchecked;
}

void DrawingPath::no_frame_in_time() {
  if (state_ != State::Checking) return;
  const bool shown = still_shown_ && still_shown_();
  auto fall_back = std::move(fall_back_);
  end_check();
  if (!shown) {  // a hidden page draws no frames: check again when it shows
    state_ = State::Unchecked;
    return;
  }
  state_ = State::FellBack;
  composited_ = false;
  std::fprintf(stderr,
               "[webview] a shown page drew no frame on the composited path within %u s (a GL "
               "driver that cannot do it); the views draw without it from now on, where a "
               "transparent window can keep traces of what it showed\n",
               kFirstFrameBoundMs / 1000);
  webkit_settings_set_hardware_acceleration_policy(settings_,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (fall_back) fall_back();
}

void DrawingPath::end_check() {
  if (timeout_) g_source_remove(timeout_);
  timeout_ = 0;
  if (cancel_) g_cancellable_cancel(cancel_.get());
  cancel_.reset();
  still_shown_ = nullptr;
  fall_back_ = nullptr;
}

}  // namespace platform
