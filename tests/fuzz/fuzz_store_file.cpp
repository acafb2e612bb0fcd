// A store file as another program, a hand edit or a disk error may leave it, read the way the
// store reads it, clear or sealed: a JSON object opens as exactly that object; anything else opens
// empty and the file stays byte for byte as it was (nothing is lost before a save keeps it aside).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/ext/store_core.h"
#include "platform/ext/store_crypto.h"

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<const platform::StoreIo> io;
  std::shared_ptr<const platform::StoreKey> key;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-store-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto quiet = std::make_shared<platform::StoreIo>();
    quiet->diagnostics = [](std::string_view) {};
    io = quiet;
    auto k = platform::StoreKey::from_bytes(std::string(platform::StoreKey::kSize, '\x5a'));
    key = std::make_shared<const platform::StoreKey>(std::move(*k));
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  if (size == 0) return -1;
  // The first byte picks the kind of store; the rest is the file. A sealed store gets the rest
  // sealed when the byte says so, so that its plaintext is fuzzed too.
  const bool encrypted = data[0] & 1, seal_it = data[0] & 2;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string name = "fuzz.json";
  std::string plain = file;
  if (encrypted && seal_it) file = platform::seal(*fx.key, name, plain);
  {
    std::ofstream out(fx.dir / name, std::ios::binary | std::ios::trunc);
    out << file;
  }

  platform::Store store(fx.dir / name, fx.io,
                        encrypted ? platform::StoreKeys::single(fx.key) : nullptr);
  if (!store.reload()) std::abort();  // a regular file: reading it never fails

  std::string text = file;
  if (encrypted && platform::looks_sealed(file)) {
    auto opened = platform::open_sealed(*fx.key, name, file);
    text = opened ? std::string(opened->view()) : std::string("\x01");  // not JSON
  }
  platform::Json expected;
  const bool object = platform::parse_json(text, expected) && expected.is_object();
  if (store.snapshot() != (object ? expected : platform::Json::object())) std::abort();
  if (read_all(fx.dir / name) != file) std::abort();  // reading changes nothing
  return 0;
}
