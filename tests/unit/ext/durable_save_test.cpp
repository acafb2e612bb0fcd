// Saves reach the disk before they replace the old file: the new bytes are synced while they are
// still in the temporary, and a sync that fails (a full or failing file system) fails the save,
// which the page hears of, and leaves the old file whole.
//
// The file layer's sync is this executable's own: fsync and fdatasync of every code linked here
// come to the definitions below (the executable's symbols come before the C library's), which pass
// each call to the kernel and note what it synced, unless a test has armed a fault.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "ext_harness.h"
#include "platform/ext/store.h"
#include "platform/ext/store_core.h"

namespace {

struct Synced {
  dev_t dev;
  ino_t ino;
  off_t size;  // the file's size when it was synced
};

// The state of the sync layer, for every thread of the process.
struct SyncLayer {
  std::mutex mu;
  int fault = 0;  // when set, every sync fails with this errno
  std::vector<Synced> synced;
};

SyncLayer& sync_layer() {
  static SyncLayer layer;
  return layer;
}

int sync_through(int fd, long call) {
  SyncLayer& layer = sync_layer();
  std::lock_guard lock(layer.mu);
  if (layer.fault != 0) {
    errno = layer.fault;
    return -1;
  }
  const long r = ::syscall(call, fd);
  struct stat st {};
  if (r == 0 && ::fstat(fd, &st) == 0) layer.synced.push_back({st.st_dev, st.st_ino, st.st_size});
  return static_cast<int>(r);
}

// Every sync fails with `err` while one lives.
class SyncFault {
 public:
  explicit SyncFault(int err) { set(err); }
  ~SyncFault() { set(0); }
  SyncFault(const SyncFault&) = delete;
  SyncFault& operator=(const SyncFault&) = delete;

 private:
  static void set(int err) {
    std::lock_guard lock(sync_layer().mu);
    sync_layer().fault = err;
  }
};

bool was_synced_whole(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  std::lock_guard lock(sync_layer().mu);
  for (const Synced& s : sync_layer().synced)
    if (s.dev == st.st_dev && s.ino == st.st_ino && s.size == st.st_size) return true;
  return false;
}

}  // namespace

extern "C" int fsync(int fd) { return sync_through(fd, SYS_fsync); }
extern "C" int fdatasync(int fd) { return sync_through(fd, SYS_fdatasync); }

namespace {

using ext_test::call;
using ext_test::read_file;
using platform::Json;
namespace fs = std::filesystem;

constexpr const char* kFile = "hud-prefs.json";

class DurableSaveTest : public ::testing::Test {
 protected:
  ext_test::TempDir tmp;
  fs::path data = tmp.path() / "data" / "app.id";
  fs::path target = data / kFile;
  ext_test::App app{data};
  std::shared_ptr<platform::StoreCore> core = std::make_shared<platform::StoreCore>();
  std::unique_ptr<platform::Extension> ext = platform::ext::make_store_extension(core);
  Json rid;
  std::string before;               // the file as the first save left it
  std::function<void()> at_rename;  // runs right before a save's rename

  void SetUp() override {
    core->set_write_hooks({[this] {
      if (at_rename) at_rename();
    }});
    ASSERT_TRUE(ext->init(app));
    rid = call(*ext, app, "load", {{"path", kFile}}).value;
    ASSERT_TRUE(rid.is_number()) << rid;
    ASSERT_TRUE(set_and_save({{"power", true}}).ok);
    before = read_file(target);
  }

  ext_test::Answer set_and_save(const Json& visibility) {
    EXPECT_TRUE(
        call(*ext, app, "set", {{"rid", rid}, {"key", "visibility"}, {"value", visibility}}).ok);
    return call(*ext, app, "save", {{"rid", rid}});
  }

  // The files of the folder other than the target: temporaries a save left behind.
  std::vector<std::string> others() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path() != target) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(DurableSaveTest, TheNewBytesAreOnDiskBeforeTheyReplaceTheOldFile) {
  bool checked = false;
  at_rename = [&] {
    // The temporary holds the whole new file and has been synced whole; the old file is still
    // in place.
    auto temps = others();
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_TRUE(was_synced_whole(data / temps[0])) << temps[0];
    EXPECT_EQ(read_file(target), before);
    checked = true;
  };
  ASSERT_TRUE(set_and_save({{"power", false}}).ok);
  EXPECT_TRUE(checked);
  EXPECT_EQ(Json::parse(read_file(target)), (Json{{"visibility", {{"power", false}}}}));
  EXPECT_TRUE(others().empty());
}

TEST_F(DurableSaveTest, AFailedSyncFailsTheSaveAndLeavesTheOldFileWhole) {
  for (int err : {ENOSPC, EIO}) {  // a full file system; a failing one
    SCOPED_TRACE(std::strerror(err));
    ext_test::Answer saved;
    {
      SyncFault fault(err);
      saved = set_and_save({{"power", false}});
    }
    EXPECT_FALSE(saved.ok);
    ASSERT_TRUE(saved.value.is_string()) << saved.value;
    EXPECT_NE(saved.value.get<std::string>().find(std::strerror(err)), std::string::npos)
        << saved.value;
    EXPECT_EQ(read_file(target), before);
    EXPECT_TRUE(others().empty());
  }
  // The file system mended, the same store saves again.
  ASSERT_TRUE(set_and_save({{"power", false}}).ok);
  EXPECT_EQ(Json::parse(read_file(target)), (Json{{"visibility", {{"power", false}}}}));
}

}  // namespace
