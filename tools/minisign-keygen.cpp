// Makes a new update-signing key pair in minisign's formats.
//
//   g++ -std=c++20 tools/minisign-keygen.cpp -lsodium -o minisign-keygen
//   ./minisign-keygen <secret-key-file> <public-key-inc>
//
// The secret key is written (mode 0600, never over an existing file) unencrypted, to a path that
// release signing keeps outside this repository; sign update packages with it in prehashed mode.
// The public key goes into <public-key-inc> as a C++ string literal: the base64 text of the
// two-line minisign public-key file, as the updater settings carry it. Keep only that file in the
// repository.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

template <class... Parts>
std::vector<unsigned char> concat(const Parts&... parts) {
  std::vector<unsigned char> out;
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <secret-key-file> <public-key-inc>\n", argv[0]);
    return 1;
  }
  if (sodium_init() < 0) return 1;

  const unsigned char sig_alg[2] = {'E', 'd'};
  const unsigned char kdf_none[2] = {0, 0};
  const unsigned char chk_alg[2] = {'B', '2'};
  unsigned char key_id[8];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(key_id, sizeof key_id);
  crypto_sign_keypair(pk, sk);

  // Checksum over algorithm, key id and secret key, as minisign checks it when it loads the key.
  unsigned char chk[crypto_generichash_BYTES];
  std::vector<unsigned char> chk_in = concat(sig_alg, key_id, sk);
  crypto_generichash(chk, sizeof chk, chk_in.data(), chk_in.size(), nullptr, 0);
  const unsigned char kdf_params[32 + 8 + 8] = {};  // salt, opslimit, memlimit: unused unencrypted
  std::vector<unsigned char> secret =
      concat(sig_alg, kdf_none, chk_alg, kdf_params, key_id, sk, chk);
  std::string secret_file =
      "untrusted comment: minisign secret key\n" + base64(secret.data(), secret.size()) + "\n";
  sodium_memzero(sk, sizeof sk);
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(chk_in.data(), chk_in.size());

  int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  bool written = ::write(fd, secret_file.data(), secret_file.size()) ==
                 static_cast<ssize_t>(secret_file.size());
  sodium_memzero(secret_file.data(), secret_file.size());
  if (::fsync(fd) != 0 || ::close(fd) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }

  // minisign shows the key id as a little-endian 64-bit number in upper-case hex.
  std::uint64_t id_number = 0;
  for (int i = 7; i >= 0; --i) id_number = (id_number << 8) | key_id[i];
  char id_hex[17];
  std::snprintf(id_hex, sizeof id_hex, "%016" PRIX64, id_number);
  std::vector<unsigned char> public_bin = concat(sig_alg, key_id, pk);
  std::string public_file = std::string("untrusted comment: minisign public key ") + id_hex + "\n" +
                            base64(public_bin.data(), public_bin.size()) + "\n";
  std::string setting =
      base64(reinterpret_cast<const unsigned char*>(public_file.data()), public_file.size());

  std::ofstream inc(argv[2], std::ios::trunc);
  inc << "// Update public key (minisign key id " << id_hex
      << "): the base64 text of the two-line\n"
      << "// minisign public-key file that verifies update packages. Made by\n"
      << "// tools/minisign-keygen.cpp; the secret half stays with release signing, never here.\n"
      << '"' << setting << "\"\n";
  if (!inc.flush()) {
    std::perror(argv[2]);
    return 1;
  }
  std::printf("key id %s\n%s", id_hex, public_file.c_str());
  return 0;
}
