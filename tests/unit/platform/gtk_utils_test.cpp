// The typed signal connection and the GError conversion, on a real GObject signal.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/gtk.utils.h"

namespace {

using platform::connect;
using platform::GErrorPtr;
using platform::GObjectPtr;

TEST(SignalConnection, HandlerRunsUntilTheConnectionOrTheInstanceGoes) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new("ride", nullptr));
  int calls = 0;
  {
    // The inner scope bounds the handler's life: whichever object holds the connection at the
    // closing brace has to disconnect it there, while the action lives on.
    auto c = connect<void(GSimpleAction*, GVariant*)>(action.get(), "activate",
                                                      [&](GSimpleAction*, GVariant*) { ++calls; });
    EXPECT_TRUE(c.connected());
    g_action_activate(G_ACTION(action.get()), nullptr);
    platform::SignalConnection moved = std::move(c);  // the handler stays through a move
    g_action_activate(G_ACTION(action.get()), nullptr);
  }
  // The third activation finds no handler, so the count stays at 2: one call before the move and
  // one after it.
  g_action_activate(G_ACTION(action.get()), nullptr);
  EXPECT_EQ(calls, 2);

  // A connection that outlives its instance does nothing when it goes.
  auto late = connect<void(GSimpleAction*, GVariant*)>(action.get(), "activate",
                                                       [&](GSimpleAction*, GVariant*) { ++calls; });
  // Without this reset `late` would go first, since locals are destroyed in reverse order, and the
  // case under test would not arise.
  action.reset();
  EXPECT_FALSE(late.connected());
}

TEST(SignalConnection, AThrowingHandlerStopsInsideTheThunk) {
  GObjectPtr<GSimpleAction> action(g_simple_action_new("ride", nullptr));
  // The handler is called from GLib's C code, which a C++ exception must not unwind through. `c`
  // is kept in a variable because a discarded connection would leave nothing to throw.
  auto c = connect<void(GSimpleAction*, GVariant*)>(
      action.get(), "activate",
      [](GSimpleAction*, GVariant*) { throw std::runtime_error("handler fault"); });
  EXPECT_NO_THROW(g_action_activate(G_ACTION(action.get()), nullptr));
}

TEST(GError, ConvertsTheReportedErrorOrTheFallback) {
  GErrorPtr err;
  gchar* contents = nullptr;
  EXPECT_FALSE(
      g_file_get_contents("/nonexistent/velmor-test", &contents, nullptr, platform::out(err)));
  ASSERT_TRUE(err);
  platform::Error e = platform::to_error(err, "io", "fallback");
  EXPECT_EQ(e.category, "io");
  EXPECT_NE(e.message.find("No such file"), std::string::npos) << e.message;
  // An empty pointer carries no message to take, so the third argument becomes the message.
  EXPECT_EQ(platform::to_error(GErrorPtr(), "io", "fallback").message, "fallback");
}

}  // namespace
