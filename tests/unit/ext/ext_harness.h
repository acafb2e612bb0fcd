#pragma once
// Test harness for extensions: a fake application with a data directory of its own, a temporary
// directory per test, and a call helper that invokes one command the way the page bridge does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fakes/fake_app.h"
#include "platform/app_handle.h"

namespace ext_test {

using platform::Json;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ext-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class App : public fakes::FakeApp {
 public:
  explicit App(std::filesystem::path data_dir) : FakeApp(1), data_dir_(std::move(data_dir)) {}
  std::filesystem::path data_dir() const override { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
};

// What a page call got back; `done` stays false while the command has not answered.
struct Answer {
  bool done = false;
  bool ok = false;
  Json value;
  bool handled = true;  // the extension took the command
};

// Invokes `command` (the part after "|") on `ext` from the page of window `label`; the answer
// may arrive later through app.drain_until(...).
inline std::shared_ptr<Answer> invoke(platform::Extension& ext, platform::AppHandle& app,
                                      std::string command, Json args = Json::object(),
                                      Json scope_allow = Json::array(),
                                      std::string label = "settings") {
  auto answer = std::make_shared<Answer>();
  platform::InvokeRequest req;
  req.command = "plugin:" + std::string(ext.name()) + "|" + command;
  req.args = std::move(args);
  req.window_label = std::move(label);
  req.scope_allow = std::move(scope_allow);
  req.resolve = [answer](Json v) {
    EXPECT_FALSE(answer->done) << "answered twice";
    answer->done = true;
    answer->ok = true;
    answer->value = std::move(v);
  };
  req.reject = [answer](Json v) {
    EXPECT_FALSE(answer->done) << "answered twice";
    answer->done = true;
    answer->ok = false;
    answer->value = std::move(v);
  };
  answer->handled = ext.invoke(app, command, req);
  return answer;
}

// Invokes and expects an answer at once (synchronous commands).
inline Answer call(platform::Extension& ext, platform::AppHandle& app, std::string command,
                   Json args = Json::object(), std::string label = "settings") {
  auto a = invoke(ext, app, std::move(command), std::move(args), Json::array(), std::move(label));
  EXPECT_TRUE(a->done) << "no immediate answer";
  return *a;
}

// The whole content of a file (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ext_test
