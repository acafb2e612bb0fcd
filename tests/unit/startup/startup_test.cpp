// Start-up failures end the process with exit code 101 and exactly one line on standard error.
#include <gtest/gtest.h>

#include <string>

#include "app/run.h"

namespace {

TEST(StartupDeathTest, ContextFailureExits101WithOneLine) {
  auto failing = [](platform::EmbeddedAssetTable) -> platform::Result<platform::AppContext> {
    return platform::make_error("context", "version constant did not parse");
  };
  // The statement runs in a child process, so the exit does not end the test run. With both
  // anchors the pattern has to cover all of standard error, which rules out a second line.
  EXPECT_EXIT(velmor::create_context({}, failing), ::testing::ExitedWithCode(101),
              "^the generated context failed during creation: version constant did not parse\n$");
}

TEST(StartupDeathTest, ThrowingBodyCountsAsFailure) {
  // The return type has to be spelled out: a body that only throws would be deduced as returning
  // void.
  auto throwing = [](platform::EmbeddedAssetTable) -> platform::Result<platform::AppContext> {
    throw std::runtime_error("out of memory");
  };
  EXPECT_EXIT(velmor::create_context({}, throwing), ::testing::ExitedWithCode(101),
              "^the generated context failed during creation: out of memory\n$");
}

// The detail may quote anything (a file, a value): it stays one line of bounded length.
TEST(StartupDeathTest, ADetailStaysOneBoundedLine) {
  auto failing = [](platform::EmbeddedAssetTable) -> platform::Result<platform::AppContext> {
    // 5000 letters, a line feed and the four bytes of the escape sequence make the 5005 bytes
    // named below. The controls lie past the 256-byte cut, so neither they nor their escapes
    // appear.
    return platform::make_error("context", std::string(5000, 'x') + "\n\x1b[2J");
  };
  EXPECT_EXIT(
      velmor::create_context({}, failing), ::testing::ExitedWithCode(101),
      "^the generated context failed during creation: x{256}\xe2\x80\xa6\\(5005 bytes\\)\n$");
}

TEST(Startup, ContextIsBuiltOnANamedThreadWithAnEightMebibyteStack) {
  // Written on the thread that runs the builder and read here afterwards, so create_context must
  // not return before the builder is done.
  std::size_t stack = 0;
  // Linux limits a thread name to 16 bytes with its terminator; the expected name needs 15.
  char name[16] = {};
  auto probe = [&](platform::EmbeddedAssetTable) -> platform::Result<platform::AppContext> {
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return platform::AppContext{};
  };
  velmor::create_context({}, probe);
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "create-context");
}

}  // namespace
