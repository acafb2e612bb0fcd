// The link task on Boost.Beast. Kept in this one translation unit: Beast compiles slowly.
//
// Shape: one strand; every on_<step> handler first checks the abort flag (then whether the task
// has already ended) and does nothing when set. While the link is open one read is outstanding at
// a time, beside a window timer that every incoming frame restarts (control frames through the
// control callback). A window that passes without a frame sends a ping; the next one ends the link.
#include "websocket/ws_link_task.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/log_value.h"
#include "websocket/link_state.h"
#include "websocket/ws_frames.h"

namespace ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kSpawned = "[connect_ws] spawned task; state=connecting\n";
constexpr std::string_view kConnectOk = "[connect_ws] connect_async OK\n";
constexpr std::string_view kAuthSent = "[connect_ws] auth sent; state=open\n";
constexpr std::string_view kReadEnded = "[connect_ws] read loop terminated\n";
constexpr std::string_view kDead =
    "[connect_ws] no frames or pong for ~10s \xe2\x80\x94 declaring link dead\n";
constexpr std::string_view kPingFailed = "[connect_ws] ping send failed \xe2\x80\x94 link dead\n";
constexpr std::string_view kEnding = "[connect_ws] task ending; state=closed\n";

// The link's socket as the WebSocket stream sees it: a TCP socket whose teardown does not wait
// for the phone. When the stream fails the link (a message above its size limit, a text that is
// not UTF-8, a malformed frame) it sends its Close frame with the reason's code and then tears the
// connection down before the read fails. The standard teardown of a client reads until the phone
// closes its end, which a phone still sending, or one that keeps its socket open, never does: the
// read's failure, and with it the end of the task and its "closed", would wait for the
// keep-alive. This one ends our sending half after the Close frame and completes at once; the
// task then closes the socket.
class LinkSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit LinkSocket(const executor_type& ex) : socket_(ex) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  tcp::socket socket_;
};

template <class Handler>
void async_teardown(beast::role_type, LinkSocket& socket, Handler&& handler) {
  error_code ignored;
  socket.next_layer().shutdown(net::socket_base::shutdown_send, ignored);
  // Never completed from within this call.
  net::post(socket.get_executor(),
            beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

class LinkTask : public std::enable_shared_from_this<LinkTask> {
 public:
  LinkTask(platform::AppHandle& app, platform::Strand strand,
           std::shared_ptr<platform::AbortToken> token, std::string ip, std::uint16_t port,
           std::string code, const WsOptions& options)
      : app_(app),
        token_(std::move(token)),
        ip_(std::move(ip)),
        port_(port),
        code_(std::move(code)),
        report_to_(options.report_to),
        window_(options.silent_window),
        diag_(options.diag),
        resolver_(strand),
        ws_(strand),
        timer_(strand) {}

  // First run, on the strand.
  void start() {
    if (token_->aborted()) return;  // aborted before it ran: nothing at all
    emit_ws_state(app_, token_, report_to_, "connecting");
    line(kSpawned);
    url_ = "ws://" + ip_ + ":" + std::to_string(port_);
    line("[connect_ws] connect_async(" + platform::log_value(url_) + ") about to await\n");
    auto target = parse_link_url(url_, port_);
    if (!target) return fail_connect(target.error().message);
    host_header_ = std::move(target->host_header);
    resolver_.async_resolve(target->host, target->service,
                            beast::bind_front_handler(&LinkTask::on_resolve, shared_from_this()));
  }

  // The abort's cancel, on the strand. The flag is already set, so no handler runs a step after
  // this; closing the socket drops the connection without a Close frame. A name lookup under
  // way finishes on its own and its result is discarded.
  void cancel() {
    error_code ec;
    resolver_.cancel();
    timer_.cancel();
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  bool gone() const { return token_->aborted() || ended_; }
  void line(std::string_view text) { write_diag(diag_, text); }

  void on_resolve(error_code ec, tcp::resolver::results_type results) {
    if (gone()) return;
    if (ec) return fail_connect(ec.message());
    endpoints_.assign(results.begin(), results.end());
    next_endpoint_ = 0;
    connect_next(net::error::host_not_found);
  }

  // Tries the endpoints in turn, each on a socket of our own opening: Asio opens its sockets
  // without close-on-exec, and a process started meanwhile (a new web process) would keep the
  // phone's connection open after we close it.
  void connect_next(error_code last) {
    auto& socket = beast::get_lowest_layer(ws_);
    error_code ignored;
    socket.close(ignored);
    if (next_endpoint_ >= endpoints_.size()) return fail_connect(last.message());
    const tcp::endpoint endpoint = endpoints_[next_endpoint_++];
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC,
                            endpoint.protocol().protocol());
    if (fd < 0) return connect_next(error_code(errno, boost::system::system_category()));
    error_code ec;
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return connect_next(ec);
    }
    socket.async_connect(endpoint,
                         beast::bind_front_handler(&LinkTask::on_connect, shared_from_this()));
  }

  void on_connect(error_code ec) {
    if (gone()) return;
    if (ec) return connect_next(ec);
    endpoints_.clear();
    ws_.async_handshake(host_header_, "/",
                        beast::bind_front_handler(&LinkTask::on_handshake, shared_from_this()));
  }

  void on_handshake(error_code ec) {
    if (gone()) return;
    if (ec) return fail_connect(ec.message());
    line(kConnectOk);
    auth_ = auth_message(code_);
    // One text frame whatever the code's length: the client would otherwise cut a long message
    // into fragments, which a phone reading single frames does not put together.
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.async_write(net::buffer(auth_),
                    beast::bind_front_handler(&LinkTask::on_auth_sent, shared_from_this()));
  }

  void on_auth_sent(error_code ec, std::size_t) {
    if (gone()) return;
    auth_.clear();
    auth_.shrink_to_fit();
    if (ec) {
      ended_ = true;
      line("[connect_ws] auth send ERR: " + platform::log_value(ec.message()) + "\n");
      emit_ws_state(app_, token_, report_to_, "closed");
      drop_connection();
      return;
    }
    line(kAuthSent);
    emit_ws_state(app_, token_, report_to_, "open");
    silent_windows_ = 0;
    // Pings and pongs of the phone count as frames. A Close ends the loop at once: the socket is
    // closed under the read, so no Close goes back and a phone that keeps its socket open
    // cannot hold the read. Its code and reason go into the trace.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (gone()) return;
      if (kind == websocket::frame_type::close) {
        closed_by_phone_ = true;
        const auto& why = ws_.reason();
        std::string text = "[connect_ws] close frame from the phone";
        if (why.code != websocket::close_code::none) text += ": " + std::to_string(why.code);
        if (!why.reason.empty())
          text += " " + platform::log_value({why.reason.data(), why.reason.size()});
        line(text + "\n");
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
        return;
      }
      on_incoming_frame();
    });
    arm_window();
    read_next();
  }

  void read_next() {
    ws_.async_read(buffer_, beast::bind_front_handler(&LinkTask::on_read, shared_from_this()));
  }

  void on_read(error_code ec, std::size_t) {
    if (gone()) return;
    // A Close frame, the end of the stream or a protocol error. On a protocol error the client
    // itself sends a Close frame before the read fails: 1007 for a text that is not UTF-8, 1002
    // for a malformed frame, 1009 for a message above its size limit (its own, 16 MiB). The task
    // builds no Close frame of its own. Why the read ended goes into the trace first.
    if (ec) {
      if (!closed_by_phone_)
        line("[connect_ws] read ERR: " + platform::log_value(ec.message()) + "\n");
      return end_relay(kReadEnded);
    }
    on_incoming_frame();
    if (ws_.got_text()) {
      platform::Json value;
      if (parse_frame_json(beast::buffers_to_string(buffer_.data()), value)) {
        platform::post_event(app_, token_, report_to_, "ws-message", std::move(value));
      }
    }
    buffer_.consume(buffer_.size());
    read_next();
  }

  void on_incoming_frame() {
    silent_windows_ = 0;
    if (!pinging_) arm_window();  // during a ping the next window starts when it is written
  }

  // Starts a fresh window; a pending one is superseded (its handler sees an old generation).
  void arm_window() {
    ++window_generation_;
    timer_.expires_after(window_);
    timer_.async_wait(
        beast::bind_front_handler(&LinkTask::on_window, shared_from_this(), window_generation_));
  }

  void on_window(std::uint64_t generation, error_code ec) {
    if (gone() || ec || generation != window_generation_) return;
    // A Close from the phone (or a failing link) leaves the client closing the connection; a
    // phone that keeps the socket open would hold that read forever.
    if (!ws_.is_open()) return end_relay(kReadEnded);
    if (++silent_windows_ > 1) return end_relay(kDead);
    pinging_ = true;
    ws_.async_ping({}, beast::bind_front_handler(&LinkTask::on_ping_sent, shared_from_this()));
  }

  void on_ping_sent(error_code ec) {
    if (gone()) return;
    pinging_ = false;
    if (ec) return end_relay(kPingFailed);
    arm_window();
  }

  void fail_connect(const std::string& description) {
    ended_ = true;
    line("[connect_ws] connect_async ERR: " + platform::log_value(description) + "\n");
    emit_ws_state(app_, token_, report_to_, "closed");
    drop_connection();
  }

  void end_relay(std::string_view why) {
    ended_ = true;
    line(why);
    line(kEnding);
    emit_ws_state(app_, token_, report_to_, "closed");
    drop_connection();
  }

  void drop_connection() {
    error_code ec;
    timer_.cancel();
    beast::get_lowest_layer(ws_).close(ec);
  }

  platform::AppHandle& app_;
  std::shared_ptr<platform::AbortToken> token_;
  std::string ip_;
  std::uint16_t port_;
  std::string code_;
  std::string report_to_;  // the window label of the link's events
  std::chrono::milliseconds window_;
  DiagWriter diag_;

  std::string url_;
  std::string host_header_;
  std::string auth_;
  tcp::resolver resolver_;
  std::vector<tcp::endpoint> endpoints_;  // what the name gave, tried in order
  std::size_t next_endpoint_ = 0;
  websocket::stream<LinkSocket> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::uint8_t silent_windows_ = 0;
  std::uint64_t window_generation_ = 0;
  bool pinging_ = false;
  bool closed_by_phone_ = false;
  bool ended_ = false;
};

}  // namespace

platform::TaskHandle spawn_ws_link_task(platform::AppHandle& app, std::string ip,
                                        std::uint16_t port, std::string code,
                                        const WsOptions& options) {
  auto strand = app.tasks().make_strand();
  auto token = std::make_shared<platform::AbortToken>();
  auto task =
      std::make_shared<LinkTask>(app, strand, token, std::move(ip), port, std::move(code), options);
  std::weak_ptr<LinkTask> weak = task;
  net::post(strand, [task = std::move(task)] { task->start(); });
  // The handle holds the task only weakly: an ended task's handle may sit in the slot for long.
  return platform::TaskHandle(std::move(token), strand, [weak] {
    if (auto t = weak.lock()) t->cancel();
  });
}

}  // namespace ws
