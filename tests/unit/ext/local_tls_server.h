#pragma once
// An https server on 127.0.0.1 for the tests of certificate checks, and the certificates it shows,
// made by the test itself: a certificate authority of its own and a certificate for 127.0.0.1
// that it issues. No key is ever written to disk; only a CA's certificate is, for the client.
//
// Each connection is handed the certificate set last (use()), reads one request and gets the
// bytes given for its path (404 otherwise), then closes. Sessions are never resumed, so every
// connection shows its certificate anew. A request is recorded only once its connection got
// through the handshake. stop() (and the destructor) closes every socket and joins the threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ext_test {

struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// A certificate for 127.0.0.1 with its key.
struct ServerIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& name) : key_(new_key()) {
    cert_ = new_cert(key_.get(), name, nullptr, key_.get());
  }

  // A certificate for the address 127.0.0.1, issued by this authority.
  ServerIdentity issue_for_loopback() const {
    std::shared_ptr<EVP_PKEY> key(new_key().release(), OpenSslFree{});
    std::shared_ptr<X509> cert(new_cert(key.get(), "127.0.0.1", cert_.get(), key_.get()).release(),
                               OpenSslFree{});
    return {key, cert};
  }

  // Writes this authority's certificate (never its key) to `path` as PEM.
  void write_certificate(const std::filesystem::path& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || PEM_write_X509(f, cert_.get()) != 1) throw std::runtime_error("cannot write the CA");
    std::fclose(f);
  }

 private:
  static OpenSslPtr<EVP_PKEY> new_key() {
    OpenSslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot make a key");
    return key;
  }

  static void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || X509_add_ext(cert, ext, -1) != 1) throw std::runtime_error("bad extension");
    X509_EXTENSION_free(ext);
  }

  // Self-signed (an authority) when `issuer` is null, else a server certificate it signs.
  static OpenSslPtr<X509> new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                   EVP_PKEY* signer) {
    static std::atomic<long> serial{1};
    OpenSslPtr<X509> cert(X509_new());
    X509* c = cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    if (!issuer) {
      add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
      add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_extension(c, c, NID_subject_key_identifier, "hash");
    } else {
      add_extension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
      add_extension(c, issuer, NID_key_usage, "critical,digitalSignature");
      add_extension(c, issuer, NID_ext_key_usage, "serverAuth");
      add_extension(c, issuer, NID_subject_alt_name, "IP:127.0.0.1");
      add_extension(c, issuer, NID_authority_key_identifier, "keyid:always");
    }
    if (X509_sign(c, signer, EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
    return cert;
  }

  OpenSslPtr<EVP_PKEY> key_;
  OpenSslPtr<X509> cert_;
};

class LocalTlsServer {
 public:
  explicit LocalTlsServer(const ServerIdentity& identity) {
    use(identity);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LocalTlsServer() { stop(); }
  LocalTlsServer(const LocalTlsServer&) = delete;
  LocalTlsServer& operator=(const LocalTlsServer&) = delete;

  // The certificate that connections from now on are shown.
  void use(const ServerIdentity& identity) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), OpenSslFree{});
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), identity.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), identity.key.get()) != 1)
      throw std::runtime_error("cannot set up the TLS server");
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
  }

  // Answers requests for `path` (without its query) with `response`, raw bytes.
  void route(const std::string& path, std::string response) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(response);
  }

  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  // The paths of the requests read, in order.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, ctx = ctx_] { serve(fd, ctx.get()); });
    }
  }

  void serve(int fd, SSL_CTX* ctx) {
    timeval limit{10, 0};  // a client that stalls does not hold the test up
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    OpenSslPtr<SSL> ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      std::string data;
      char buf[4096];
      while (data.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      if (data.find("\r\n\r\n") != std::string::npos) {
        std::size_t sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
        std::string path = data.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        {
          std::lock_guard lock(mu_);
          paths_.push_back(path);
          if (auto it = routes_.find(path.substr(0, path.find('?'))); it != routes_.end())
            answer = it->second;
        }
        std::size_t done = 0;
        while (done < answer.size()) {
          int n =
              SSL_write(ssl.get(), answer.data() + done, static_cast<int>(answer.size() - done));
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        SSL_shutdown(ssl.get());
      }
    }
    ERR_clear_error();
    {
      std::lock_guard lock(mu_);
      std::erase(open_fds_, fd);
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::map<std::string, std::string> routes_;
  std::vector<std::string> paths_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace ext_test
