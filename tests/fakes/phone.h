#pragma once
// A fake phone: a WebSocket server on 127.0.0.1 at a port the system picks, for one connection.
//
// After the opening handshake it speaks raw frames, so a test can send anything (bad UTF-8,
// binary, ping, Close) and sees every frame the client sends exactly as written, pings included.
// It answers the client's pings with pongs unless told not to. Modes without a handshake: an HTTP
// error answer to the upgrade, and a peer that accepts and never answers.
//
// Threads: the phone serves on a thread of its own; every public call is safe from any thread.
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

enum Opcode : std::uint8_t {
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

struct PhoneFrame {
  std::uint8_t opcode = 0;
  bool fin = true;
  bool masked = false;
  std::string payload;  // unmasked
};

class FakePhone {
 public:
  enum class Mode { kWebSocket, kHttpError, kSilent };
  using Clock = std::chrono::steady_clock;

  explicit FakePhone(Mode mode = Mode::kWebSocket, bool answer_pings = true)
      : mode_(mode), answer_pings_(answer_pings), acceptor_(io_) {
    namespace net = boost::asio;
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  ~FakePhone() { stop(); }

  // Ends serving: wakes the blocked accept or read and joins the thread. The connection, if any,
  // is closed without a Close frame.
  void stop() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(write_mu_);
      stop_requested_ = true;
      if (socket_) ::shutdown(socket_->native_handle(), SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }

  // Runs on the phone's thread for each frame of the client, after it is recorded (and after the
  // automatic pong). Set before the client connects.
  void on_frame(std::function<void(FakePhone&, const PhoneFrame&)> fn) {
    on_frame_ = std::move(fn);
  }

  // ---- what the phone saw
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  std::vector<PhoneFrame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<PhoneFrame> frames_of(std::uint8_t opcode) {
    std::vector<PhoneFrame> out;
    for (auto& f : frames())
      if (f.opcode == opcode) out.push_back(f);
    return out;
  }
  // Bytes of the upgrade request (HTTP error and silent modes).
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }
  // The client dropped the TCP connection (end of stream or reset).
  bool peer_closed() {
    std::lock_guard lock(mu_);
    return peer_closed_;
  }
  bool handshake_done() {
    std::lock_guard lock(mu_);
    return handshake_done_;
  }

  bool wait(const std::function<bool(FakePhone&)>& pred,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The predicate takes the lock itself, so a notify can fall between its check and our
    // wait: wake up every few milliseconds rather than lose it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      const bool ok = pred(*this);
      lock.lock();
      if (ok) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                             std::chrono::milliseconds(20), deadline - now));
    }
  }
  bool wait_frames(std::uint8_t opcode, std::size_t n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait([&](FakePhone& p) { return p.frames_of(opcode).size() >= n; }, timeout);
  }
  bool wait_peer_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait([](FakePhone& p) { return p.peer_closed(); }, timeout);
  }

  // ---- what the phone sends (WebSocket mode, after the handshake)
  void send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    if (payload.size() < 126) {
      f += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xffff) {
      f += static_cast<char>(126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    } else {
      f += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    f.append(payload);
    send_raw(f);
  }
  void send_text(std::string_view text) { send_frame(kText, text); }
  void send_binary(std::string_view data) { send_frame(kBinary, data); }
  void send_ping(std::string_view data = {}) { send_frame(kPing, data); }
  // A Close frame with a status code (1000: normal closure) and a reason.
  void send_close(std::uint16_t code = 1000, std::string_view reason = {}) {
    std::string p;
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xff);
    p.append(reason);
    send_frame(kClose, p);
  }
  void send_raw(std::string_view bytes) {
    std::lock_guard lock(write_mu_);
    if (!socket_) return;
    boost::system::error_code ec;
    boost::asio::write(*socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // Closes the TCP connection without a Close frame.
  void drop() {
    std::lock_guard lock(write_mu_);
    if (socket_) ::shutdown(socket_->native_handle(), SHUT_RDWR);
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void serve() {
    boost::system::error_code ec;
    tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    cv_.notify_all();
    {
      // stop() wakes a blocked read through socket_; one that came first is seen here.
      std::lock_guard lock(write_mu_);
      if (stop_requested_) return;
      socket_ = &sock;
    }
    serve_connection(sock);
    forget_socket();
  }

  void serve_connection(tcp::socket& sock) {
    boost::system::error_code ec;
    if (mode_ != Mode::kWebSocket) {
      boost::asio::streambuf buf;
      boost::asio::read_until(sock, buf, "\r\n\r\n", ec);
      set_request(buf);
      if (mode_ == Mode::kHttpError) {
        static constexpr std::string_view kAnswer =
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        send_raw(kAnswer);
      }
      read_until_closed(sock);
      return;
    }
    boost::beast::websocket::stream<tcp::socket&> ws(sock);
    ws.accept(ec);
    if (ec) return mark_closed();
    {
      std::lock_guard lock(mu_);
      handshake_done_ = true;
    }
    cv_.notify_all();
    read_frames(sock);
  }

  void forget_socket() {
    std::lock_guard lock(write_mu_);
    socket_ = nullptr;
  }

  void set_request(boost::asio::streambuf& buf) {
    {
      std::lock_guard lock(mu_);
      request_.assign(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    }
    cv_.notify_all();
  }

  void read_until_closed(tcp::socket& sock) {
    char tmp[512];
    boost::system::error_code ec;
    while (!ec) sock.read_some(boost::asio::buffer(tmp), ec);
    mark_closed();
  }

  void mark_closed() {
    {
      std::lock_guard lock(mu_);
      peer_closed_ = true;
    }
    cv_.notify_all();
  }

  void read_frames(tcp::socket& sock) {
    boost::system::error_code ec;
    auto read_n = [&](std::size_t n) {
      std::string out(n, '\0');
      if (n) boost::asio::read(sock, boost::asio::buffer(out.data(), n), ec);
      return out;
    };
    for (;;) {
      std::string head = read_n(2);
      if (ec) break;
      PhoneFrame f;
      f.fin = (head[0] & 0x80) != 0;
      f.opcode = head[0] & 0x0f;
      f.masked = (head[1] & 0x80) != 0;
      std::uint64_t len = head[1] & 0x7f;
      if (len >= 126) {
        std::string ext = read_n(len == 126 ? 2 : 8);
        if (ec) break;
        len = 0;
        for (unsigned char c : ext) len = (len << 8) | c;
      }
      std::string key = f.masked ? read_n(4) : std::string();
      if (ec) break;
      f.payload = read_n(len);
      if (ec) break;
      if (f.masked)
        for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
      {
        std::lock_guard lock(mu_);
        frames_.push_back(f);
      }
      cv_.notify_all();
      if (f.opcode == kPing && answer_pings_) send_frame(kPong, f.payload);
      if (on_frame_) on_frame_(*this, f);
    }
    mark_closed();
  }

  const Mode mode_;
  const bool answer_pings_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::function<void(FakePhone&, const PhoneFrame&)> on_frame_;

  std::mutex write_mu_;
  tcp::socket* socket_ = nullptr;  // guarded by write_mu_
  bool stop_requested_ = false;    // guarded by write_mu_

  std::mutex mu_;
  std::condition_variable cv_;
  int connections_ = 0;
  bool handshake_done_ = false;
  bool peer_closed_ = false;
  std::string request_;
  std::vector<PhoneFrame> frames_;

  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace fakes
