/*
 * Stands in for the framework's windows and monitors in command tests. A test sets up the app with
 * add_window, monitor_list or fail_create, runs a command on it, then reads what was recorded:
 * calls on each window, and created, scripts and monitor_queries on the app. The app owns its
 * windows by label, and the pointers and references it hands out are good until that label is
 * created or added again.
 */
#pragma once
// A FakeApp with windows, monitors and scripts: windows record the requests made on them, in order,
// so tests can check what a command asked of the framework.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_app.h"

namespace testing_support {

// Requests that change the window go into calls by name, with an on/off argument folded into the
// name, such as "click_through" or "clickable". Reading the label or visibility leaves no trace,
// so tests can query freely.
class RecordingWindow : public platform::WindowHandle {
 public:
  explicit RecordingWindow(platform::WindowSpec spec) : spec_(std::move(spec)) {}
  const std::string& label() const override { return spec_.label; }
  void show() override {
    calls.push_back("show");
    visible = true;
  }
  void hide() override {
    calls.push_back("hide");
    visible = false;
  }
  void set_focus() override { calls.push_back("focus"); }
  bool is_visible() const override { return visible; }
  void set_position(double x, double y) override {
    calls.push_back("position");
    position = {x, y};
  }
  void set_size(double w, double h) override {
    calls.push_back("size");
    size = {w, h};
  }
  void set_always_on_top(bool on) override { calls.push_back(on ? "on_top" : "not_on_top"); }
  void set_ignore_cursor_events(bool on) override {
    calls.push_back(on ? "click_through" : "clickable");
  }
  // Keeps only the latest handler and adds nothing to calls; a test can invoke handler itself to
  // play an event.
  void on_event(std::function<void(platform::WindowEvent&)> h) override { handler = std::move(h); }

  platform::WindowSpec spec_;
  std::vector<std::string> calls;
  bool visible = false;
  // The -1 values stand until the first request, so an unplaced window differs from one placed at
  // 0, 0.
  std::pair<double, double> position{-1, -1}, size{-1, -1};
  std::function<void(platform::WindowEvent&)> handler;
};

class RecordingApp : public fakes::FakeApp {
 public:
  platform::WindowHandle* window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second.get();
  }
  platform::WindowHandle* create_window(const platform::WindowSpec& spec) override {
    // Noted before the failure check, so an attempt that returns null still counts in created.
    created.push_back(spec);
    if (fail_create) return nullptr;
    auto& w = windows[spec.label];
    // Creating a label that exists destroys the former window along with its recorded calls.
    w = std::make_unique<RecordingWindow>(spec);
    w->visible = spec.visible;
    return w.get();
  }
  std::vector<platform::MonitorInfo> monitors() override {
    ++monitor_queries;
    return monitor_list;
  }
  void eval_script(std::string_view label, std::string script) override {
    scripts.emplace_back(std::string(label), std::move(script));
  }
  // Same lookup as window(), but with the concrete type, so tests reach the recorded fields
  // without a cast.
  RecordingWindow* win(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  // Puts a window in place without touching created, which therefore lists only windows the tested
  // command asked for. Adding other labels later does not invalidate the returned reference.
  RecordingWindow& add_window(const std::string& label, bool visible = false) {
    platform::WindowSpec spec;
    spec.label = label;
    auto& w = windows[label];
    w = std::make_unique<RecordingWindow>(spec);
    w->visible = visible;
    return *w;
  }

  std::map<std::string, std::unique_ptr<RecordingWindow>> windows;
  std::vector<platform::WindowSpec> created;
  bool fail_create = false;
  std::vector<platform::MonitorInfo> monitor_list;
  int monitor_queries = 0;
  std::vector<std::pair<std::string, std::string>> scripts;
};

}  // namespace testing_support
