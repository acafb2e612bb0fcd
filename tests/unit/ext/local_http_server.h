#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the fetch tests: one thread per connection, one
// handler per path, every request recorded. Handlers write raw bytes, so they can stall, split a
// body or never answer. stop() (and the destructor) closes every socket and joins the threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ext_test {

struct HttpRequestSeen {
  std::string method, path, head, body;
};

class LocalHttpServer {
 public:
  struct Conn {
    int fd;
    LocalHttpServer* server;
    void send(const std::string& bytes) const {
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
    // Blocks until the client closes the connection (or the server stops); true for a close
    // by the client.
    bool wait_closed() const {
      char buf[256];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return !server->stopping_;
        if (n < 0) return false;
      }
    }
  };
  using Handler = std::function<void(const Conn&, const HttpRequestSeen&)>;

  LocalHttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LocalHttpServer() { stop(); }

  void route(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(h);
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  std::vector<HttpRequestSeen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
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

  std::atomic<bool> stopping_{false};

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
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string data;
    char buf[4096];
    for (;;) {
      std::size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        HttpRequestSeen req;
        req.head = data.substr(0, end + 2);
        std::size_t sp1 = req.head.find(' '), sp2 = req.head.find(' ', sp1 + 1);
        req.method = req.head.substr(0, sp1);
        req.path = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        std::string lower = req.head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
          length = std::stoul(lower.substr(p + 17));
        while (data.size() < end + 4 + length) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          data.append(buf, static_cast<std::size_t>(n));
        }
        req.body = data.substr(end + 4, length);
        data.erase(0, std::min(data.size(), end + 4 + length));
        Handler h;
        {
          std::lock_guard lock(mu_);
          seen_.push_back(req);
          auto q = req.path.find('?');
          auto it = routes_.find(req.path.substr(0, q));
          if (it != routes_.end()) h = it->second;
        }
        Conn conn{fd, this};
        if (h)
          h(conn, req);
        else
          conn.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      std::erase(open_fds_, fd);
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<HttpRequestSeen> seen_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

// A gate a handler waits on until the test opens it (or the wait times out). A test's gate goes
// before the server that joins the handlers' threads, so its destructor opens it and waits until
// every handler has left wait(): one woken late would take a destroyed mutex again.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    std::unique_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return waiters_ == 0; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    ++waiters_;
    const bool opened = cv_.wait_for(lock, limit, [&] { return open_; });
    if (--waiters_ == 0) cv_.notify_all();
    return opened;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiters_ = 0;
};

}  // namespace ext_test
