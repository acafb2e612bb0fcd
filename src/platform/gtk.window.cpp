// The window handle: a GtkWindow built from a WindowSpec, holding one web view. Main thread.
#include <gdk/gdkx.h>

#include <cstdio>

#include "platform/gtk.app.impl.h"
#include "platform/log_value.h"
#include "platform/startup_id.h"

namespace platform {

namespace {

// The toplevel (or, for an override-redirect WindowSpec, popup) window with the WindowSpec's
// properties.
GtkWidget* new_window(const WindowSpec& spec, const Image* icon) {
  GtkWidget* widget = gtk_window_new(spec.popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  if (!widget) return nullptr;
  GtkWindow* win = GTK_WINDOW(widget);
  // An empty title is left unset.
  if (!spec.title.empty()) gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_decorated(win, spec.decorations);
  // These are requests to the window manager, which may ignore them.
  gtk_window_set_keep_above(win, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
  // Two settings are needed: the first refuses input focus altogether, the second keeps the window
  // from asking for it when it maps.
  if (!spec.focusable) {
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
  }
  // The visual has to be chosen before the widget is realized, since its GdkWindow is created with
  // it. A screen without an alpha visual keeps the default one. App-paintable stops GTK from
  // drawing the theme background over the see-through area.
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  if (icon) {
    // The pixbuf borrows the pixels: there is no copy and no destroy callback, so icon->rgba must
    // outlive it, and the window keeps its own reference. Rows are tightly packed RGBA, so a
    // 32-pixel-wide icon has a 128-byte stride.
    GObjectPtr<GdkPixbuf> pb(gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE,
                                                      8, int(icon->width), int(icon->height),
                                                      int(icon->width) * 4, nullptr, nullptr));
    if (pb) gtk_window_set_icon(win, pb.get());
  }
  return widget;
}

}  // namespace

// The signal connections go before the widget, because their handlers capture this and destroying
// a window can still emit signals.
GtkWindowHandle::~GtkWindowHandle() {
  signals_.clear();
  if (window_) gtk_widget_destroy(window_);
}

// Fails only when the window cannot be created. On success the window is still hidden and holds a
// view with no page requested: load() and show() are separate steps.
bool GtkWindowHandle::build(const WebShared& web, WebKitWebView* related, const Image* icon) {
  window_ = new_window(spec_, icon);
  if (!window_) return false;
  GtkWindow* win = GTK_WINDOW(window_);

  // Borrowed from web, which must keep it alive as long as this handle uses it; null turns
  // check_drawing() off.
  drawing_ = web.drawing.get();
  view_ = new_web_view(web, related);
  // The view paints its own background, which would otherwise cover the transparent window.
  if (spec_.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  // A non-resizable window takes its size from its child's request and not from the default size,
  // so both are set.
  gtk_widget_set_size_request(GTK_WIDGET(view_), round_half_up(spec_.width),
                              round_half_up(spec_.height));
  gtk_window_set_default_size(win, round_half_up(spec_.width), round_half_up(spec_.height));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  // Both coordinates are needed: with x alone, the position is ignored and centring applies if
  // asked for.
  if (spec_.x && spec_.y) {
    gtk_window_move(win, round_half_up(*spec_.x), round_half_up(*spec_.y));
  } else if (spec_.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  connect_signals();
  return true;
}

void GtkWindowHandle::connect_signals() {
  // Links open in the browser through the shell extension instead.
  signals_.push_back(keep_to_local_pages(view_));
  signals_.push_back(connect<gboolean(GtkWidget*, GdkEvent*)>(
      window_, "delete-event", [this](GtkWidget*, GdkEvent*) {
        // Returning TRUE stops GTK from destroying the window. With no handler set, veto stays
        // false and the close goes ahead.
        bool veto = false;
        fire(WindowEventKind::CloseRequested, &veto);
        return gboolean(veto);
      }));
  signals_.push_back(connect<gboolean(GtkWidget*, GdkEvent*)>(window_, "focus-in-event",
                                                              [this](GtkWidget*, GdkEvent*) {
                                                                fire(WindowEventKind::Focused);
                                                                // FALSE lets GTK's own focus handling run as well.
                                                                return gboolean(FALSE);
                                                              }));
  signals_.push_back(connect<gboolean(GtkWidget*, GdkEvent*)>(window_, "focus-out-event",
                                                              [this](GtkWidget*, GdkEvent*) {
                                                                fire(WindowEventKind::Blurred);
                                                                return gboolean(FALSE);
                                                              }));
  // The input shape belongs to the GdkWindow, which does not exist before this signal.
  signals_.push_back(
      connect<void(GtkWidget*)>(window_, "realize", [this](GtkWidget*) { apply_input_shape(); }));
  signals_.push_back(connect<void(WebKitWebView*, WebKitWebProcessTerminationReason)>(
      view_, "web-process-terminated",
      [this](WebKitWebView*, WebKitWebProcessTerminationReason) { app_.schedule_reload(); }));
  signals_.push_back(connect<void(WebKitWebView*, WebKitLoadEvent)>(
      view_, "load-changed", [this](WebKitWebView*, WebKitLoadEvent ev) {
        // A new navigation clears the flag with its first event, so the check waits for the new
        // page to finish.
        page_loaded_ = ev == WEBKIT_LOAD_FINISHED;
        check_drawing();
      }));
}

// Called both when a load event arrives and from show(), so whichever of "loaded" and "visible"
// comes last starts the check. Visibility is passed as a function so that it can be asked again
// later.
void GtkWindowHandle::check_drawing() {
  if (!drawing_ || !page_loaded_ || !is_visible()) return;
  drawing_->check_frames(
      view_, [this] { return is_visible(); }, [this] { app_.schedule_reload(); });
}

void GtkWindowHandle::fire(WindowEventKind kind, bool* veto) {
  // The bridge hears of focus changes even when no handler is set.
  if (kind == WindowEventKind::Focused || kind == WindowEventKind::Blurred)
    app_.bridge().window_focus_changed(spec_.label, kind == WindowEventKind::Focused);
  if (!handler_) return;
  WindowEvent e{kind, veto};
  // Handlers run inside GTK's C signal emission, which an exception must not unwind through.
  try {
    handler_(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[window] event handler failed: %s\n", log_value(ex.what()).c_str());
  }
}

// Does nothing before the window is realized; the realize handler calls it again then, reading the
// setting from spec_.
void GtkWindowHandle::apply_input_shape() {
  if (!window_) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw) return;
  if (spec_.click_through) {
    // An empty region leaves no pixel that takes input, so clicks reach what lies below. A null
    // region is the opposite: it removes the shape and the whole window takes input again.
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gw, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
  }
}

// 0 means there is no X window yet, as before the window is realized.
unsigned long GtkWindowHandle::xid() const {
  if (!window_) return 0;
  GdkWindow* gw = gtk_widget_get_window(window_);
  return gw ? GDK_WINDOW_XID(gw) : 0;
}

void GtkWindowHandle::load() {
  // The path is appended as it stands, with no separator or escaping added.
  std::string uri = std::string(kAppOrigin) + spec_.path;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkWindowHandle::show() {
  if (!window_) return;
  // Answering a second launch: the window maps with that launch's id and user time, which a window
  // manager that prevents focus stealing compares with the user's last action elsewhere.
  if (spec_.focusable && !spec_.popup && !app_.launch_startup_id().empty())
    gtk_window_set_startup_id(GTK_WINDOW(window_), app_.launch_startup_id().c_str());
  gtk_widget_show(window_);
  apply_input_shape();
  // The window manager does not stack override-redirect windows, so the popup raises itself.
  // Showing it has realized it, so its GdkWindow exists.
  if (spec_.popup) gdk_window_raise(gtk_widget_get_window(window_));
  check_drawing();
}

void GtkWindowHandle::hide() {
  if (window_) gtk_widget_hide(window_);
}

void GtkWindowHandle::set_focus() {
  if (!window_ || !spec_.focusable) return;
  // With the time of the second launch being answered, when it came with one; else the latest
  // user time this display has seen.
  if (auto time = startup_id_time(app_.launch_startup_id())) {
    gtk_window_set_startup_id(GTK_WINDOW(window_), app_.launch_startup_id().c_str());
    gtk_window_present_with_time(GTK_WINDOW(window_), *time);
  } else {
    gtk_window_present(GTK_WINDOW(window_));
  }
}

void GtkWindowHandle::set_position(double x, double y) {
  if (window_) gtk_window_move(GTK_WINDOW(window_), round_half_up(x), round_half_up(y));
}

void GtkWindowHandle::set_size(double width, double height) {
  if (!window_) return;
  spec_.width = width;
  spec_.height = height;
  // The request is also the view's minimum size: going from 800x600 to 400x300, the old request
  // would hold the window at 800x600.
  gtk_widget_set_size_request(GTK_WIDGET(view_), round_half_up(width), round_half_up(height));
  gtk_window_resize(GTK_WINDOW(window_), round_half_up(width), round_half_up(height));
}

void GtkWindowHandle::set_always_on_top(bool on) {
  if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_), on);
}

void GtkWindowHandle::set_ignore_cursor_events(bool on) {
  // Stored first, so a window not yet realized picks it up later.
  spec_.click_through = on;
  apply_input_shape();
}

}  // namespace platform
