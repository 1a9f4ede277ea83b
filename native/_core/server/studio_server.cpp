// The studio server's transport: the listener, one HTTP session per
// connection and the WebSocket sessions it upgrades to. The only file that
// includes Boost.Asio and Boost.Beast; the answers themselves come from
// routes.cpp, the commands from the session library.

#include "_core/server/studio_server.hpp"

#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "_core/hub/scene_hub.hpp"
#include "_core/server/routes.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/wire/client_message.hpp"
#include "zorvane_session/dispatch.hpp"

namespace _core::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using zorvane_base::cat;
using Clock = std::chrono::steady_clock;

namespace {

// Read and dropped, at most, after answering a request whose body passed
// its limit, so the peer still sending it sees the answer rather than a
// reset connection.
constexpr std::uint64_t kDrainBytes = std::uint64_t{8} << 20;

void print_line(const std::string& text) {
  const std::string line = cat("zorvane: ", text, "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print_server_error(std::string_view what) { print_line(cat("studio server error: ", what)); }

// A file answer's body: the open file, read in chunks as the serializer
// asks for them, so a response holds one chunk in memory however large the
// file, and the next chunk is read only once the peer took the last one.
struct FileChunkBody {
  static constexpr std::size_t kChunk = 64 * 1024;

  struct value_type {
    OpenFile file;
  };

  static std::uint64_t size(const value_type& body) { return body.file.size(); }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body)
        : m_fd(body.file.fd()), m_remain(body.file.size()) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (m_remain == 0) return boost::none;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, m_remain));
      ssize_t n = 0;
      do {
        n = ::pread(m_fd, m_buffer.get(), want, static_cast<off_t>(m_offset));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        // Cut short on disk since it was opened: the length already sent
        // cannot be kept, so the connection ends.
        ec = beast::errc::make_error_code(beast::errc::io_error);
        return boost::none;
      }
      m_offset += static_cast<std::uint64_t>(n);
      m_remain -= static_cast<std::uint64_t>(n);
      return std::make_pair(asio::const_buffer(m_buffer.get(), static_cast<std::size_t>(n)), m_remain > 0);
    }

   private:
    int m_fd;
    std::uint64_t m_remain;
    std::uint64_t m_offset = 0;
    std::unique_ptr<char[]> m_buffer{new char[kChunk]};
  };
};

// Lets other threads post to the I/O workers only while the runtime lives:
// the broadcast wakes sessions from any thread (Python, the bake stream),
// and the runtime is torn down under the gate closed.
struct PostGate {
  std::mutex mutex;
  bool open = true;
};

class HttpSession;

// The open connections of one server: their count, the requests without
// the token being answered, the WebSocket sessions, and the HTTP sessions
// that may be closed to make room for a newcomer.
struct Connections {
  std::mutex mutex;
  std::size_t open = 0;              // under mutex
  std::size_t without_token = 0;     // under mutex
  std::size_t sockets = 0;           // under mutex
  std::list<HttpSession*> sessions;  // under mutex; each removes itself when destroyed
};

// Of the cap, the connections kept for HTTP requests that carry the token:
// requests without it never hold them, nor do WebSockets, so a fresh
// request of the studio's own page is answered however the rest is used.
std::size_t reserved_for_token(const ServeLimits& limits) {
  return std::min(limits.token_slots, limits.max_connections / 4);
}

// What a connection is closed for: a newcomer past the cap (an idle
// connection first, then a request or answer without the token; a token
// holder's request never), or a request without the token past its share
// (only an answer to another such request).
enum class Room { newcomer, without_token };

// Makes room by closing another connection; false when none may be
// closed. See the definition.
bool evict_one(Connections& connections, Room room);

// One counted connection: taken when it is accepted, handed from the HTTP
// session to the WebSocket one, given back when the last holder goes.
class Slot {
 public:
  explicit Slot(std::shared_ptr<Connections> c) : m_connections(std::move(c)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    std::lock_guard lock(m_connections->mutex);
    --m_connections->open;
    if (m_socket) --m_connections->sockets;
  }

  // Counts the connection among the WebSockets, unless `limit` of them
  // are open already (false then).
  bool take_socket(std::size_t limit) {
    std::lock_guard lock(m_connections->mutex);
    if (m_connections->sockets >= limit) return false;
    ++m_connections->sockets;
    m_socket = true;
    return true;
  }

 private:
  std::shared_ptr<Connections> m_connections;
  bool m_socket = false;  // under m_connections->mutex
};

// A stop of the server raised inside a running command: the command's
// long loops poll between iterations, and this server's poll unwinds out
// of them (they hold nothing an unwinding leaves half written).
struct Cancelled {};
thread_local const std::atomic<bool>* t_stopping = nullptr;
void poll_stopping() {
  if (t_stopping && t_stopping->load(std::memory_order_relaxed)) throw Cancelled{};
}

// What every connection of one server shares. The runtime and the pools
// belong to the server and outlive every session (sessions die with the
// handlers that hold them, while the server shuts down).
struct Context {
  Site site;
  ServeLimits limits;
  asio::thread_pool* blocking = nullptr;  // hub answers and file opening
  asio::thread_pool* edits = nullptr;     // quick client commands
  asio::thread_pool* work = nullptr;      // bakes, plans, scans, exports
  asio::thread_pool* uploads = nullptr;   // project uploads, one at a time
  std::shared_ptr<PostGate> gate = std::make_shared<PostGate>();
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();
  std::atomic<bool> stopping{false};
};

// Runs `f` on the calling pool thread with the server's stop as its
// interrupt poll: the long loops inside (a bake, a mesh being prepared)
// unwind at their next poll once the server stops. False when they did:
// the server is going away, and nobody is left to tell.
template <class F>
bool until_stopped(Context& ctx, F&& f) {
  struct Armed {
    explicit Armed(const std::atomic<bool>* flag) { t_stopping = flag; }
    ~Armed() { t_stopping = nullptr; }
  } armed(&ctx.stopping);
  const zorvane_base::InterruptScope scope(&poll_stopping);
  try {
    f();
    return true;
  } catch (const Cancelled&) {
    return false;
  }
}

// Runs one client command on the calling pool thread, cancelled when the
// server stops.
void run_command(Context& ctx, zorvane_scene::wire::ClientMessage message) {
  until_stopped(ctx, [&] {
    zorvane_session::run_client_message(*ctx.site.hub, std::move(message),
                                        zorvane_session::CommandLimits{ctx.limits.max_bake_duration});
  });
}

// Counts the bytes a connection's writes hand to the kernel, and when it
// last took any, and the bytes read from it: a WebSocket message goes out
// in a few large frames, and its send deadlines follow what the peer takes
// within them; what the peer sends is a sign of its life.
class WriteCount {
 public:
  std::uint64_t written() const { return m_written; }
  std::uint64_t read() const { return m_read; }
  Clock::time_point last_taken() const { return m_last; }

 private:
  friend class beast::rate_policy_access;
  static std::size_t available_read_bytes() noexcept { return std::numeric_limits<std::size_t>::max(); }
  static std::size_t available_write_bytes() noexcept { return std::numeric_limits<std::size_t>::max(); }
  void transfer_read_bytes(std::size_t n) noexcept { m_read += n; }
  void transfer_write_bytes(std::size_t n) noexcept {
    if (n == 0) return;
    m_written += n;
    m_last = Clock::now();
  }
  void on_timer() noexcept {}

  std::uint64_t m_written = 0;
  std::uint64_t m_read = 0;
  Clock::time_point m_last{};
};
using CountedStream = beast::basic_stream<tcp, asio::any_io_executor, WriteCount>;

// A WebSocket message is sent in frames of at most this size: few enough
// for any client (one that takes at most 4,096 frames a message takes 4
// GiB), small enough that a pong or a close goes out between two of them
// within seconds even to a slow reader.
constexpr std::size_t kFrameBytes = std::size_t{1} << 20;

// What one WebSocket client may have waiting behind its running command:
// a studio's edits during a long bake fit, a flood does not.
constexpr std::size_t kWaitingCommands = 64;
constexpr std::size_t kWaitingBytes = std::size_t{1} << 20;

// One WebSocket connection: the handshake messages, then every broadcast
// text in order, while the client's commands run on the command pools.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<Context> ctx, std::unique_ptr<Slot> slot)
      : m_ws(std::move(socket)),
        m_ctx(std::move(ctx)),
        m_slot(std::move(slot)),
        m_edits(asio::make_strand(*m_ctx->edits)),
        m_write_timer(m_ws.get_executor()),
        m_idle_timer(m_ws.get_executor()) {}

  void run(http::request<http::string_body> request) {
    m_upgrade = std::move(request);
    // A command's broadcast is a few small messages written one after the
    // other: without this the second would wait for the peer to
    // acknowledge the first (up to its delayed acknowledgement, ~40 ms).
    beast::error_code no_delay;
    beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true), no_delay);
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = m_ctx->limits.request_timeout;
    // Silence is watched by watch_idle, not by the WebSocket layer, whose
    // pings wait behind the frames being sent: a slow reader taking a long
    // message at the minimum rate would hear them too late and be closed.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    m_ws.set_option(timeout);
    m_ws.read_message_max(kMaxMessageBytes);
    // Frames are cut by write_frame, not by the layer's small buffer.
    m_ws.auto_fragment(false);
    m_ws.async_accept(m_upgrade, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    // Subscribed before the handshake is built, so no change is lost.
    m_sub.emplace(m_ctx->site.hub->subscribe());
    std::weak_ptr<WsSession> weak = weak_from_this();
    m_sub->set_waker([weak, woken = m_woken, gate = m_ctx->gate, exec = m_ws.get_executor()] {
      if (woken->exchange(true)) return;
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      asio::post(exec, [weak] {
        if (auto self = weak.lock()) self->pump();
      });
    });
    send_handshake();
    read_next();
    watch_idle();
  }

  // A peer gone silent is closed: one that has sent nothing for half the
  // idle deadline is sent a ping, and closed when its answer (or anything
  // else from it) has not come within the other half, plus the time the
  // bytes queued ahead of the ping take at the minimum rate. A slow reader
  // of a long message hears a ping only once it has read what was sent
  // before it: at the rate every message is held to, it answers in time.
  // Anything the peer sends counts, read or still waiting to be read
  // behind a running command's backlog.
  void watch_idle(std::optional<Clock::time_point> at = std::nullopt) {
    m_idle_timer.expires_at(at.value_or(Clock::now() + m_ctx->limits.idle_timeout / 2));
    m_idle_timer.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->m_ended) return;
      self->look_for_life();
    });
  }

  void look_for_life() {
    auto& socket = beast::get_lowest_layer(m_ws).socket();
    beast::error_code ignored;
    const std::uint64_t heard = counted().read() + socket.available(ignored);
    if (heard != m_heard) {
      m_heard = heard;
      m_answer_due.reset();
      watch_idle();
      return;
    }
    const auto now = Clock::now();
    if (m_answer_due) {
      if (now >= *m_answer_due) {
        end();
        return;
      }
      watch_idle(m_answer_due);
      return;
    }
    // Ahead of the ping: what the kernel still holds of this connection's
    // writes, and the rest of the frame being written.
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) queued = 0;
    std::uint64_t ahead = static_cast<std::uint64_t>(std::max(queued, 0));
    if (m_writing && m_frame_end > counted().written()) ahead += m_frame_end - counted().written();
    Clock::duration wait = m_ctx->limits.idle_timeout / 2;
    if (m_ctx->limits.min_send_rate > 0)
      wait += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(ahead) / static_cast<double>(m_ctx->limits.min_send_rate)));
    m_answer_due = now + wait;
    if (!m_pinging) {
      m_pinging = true;
      m_ws.async_ping({}, [self = shared_from_this()](beast::error_code) { self->m_pinging = false; });
    }
    watch_idle(m_answer_due);
  }

  // The scene description and refresh set, the last bake's result and the
  // last recording, built off the I/O workers; broadcast texts wait behind
  // them.
  void send_handshake() {
    m_handshaking = true;
    asio::post(*m_ctx->blocking, [self = shared_from_this()] {
      // Texts shared with every other connection sent them: a client that
      // reads slowly holds references, not copies.
      std::vector<hub::SceneHub::SharedText> texts;
      try {
        auto& hub = *self->m_ctx->site.hub;
        texts = hub.handshake_texts();
        if (auto result = hub.last_sequence_result_text()) texts.push_back(std::move(result));
        if (auto recording = hub.recording_text()) texts.push_back(std::move(recording));
      } catch (const std::exception& e) {
        print_server_error(e.what());
        asio::post(self->m_ws.get_executor(), [self] { self->end(); });
        return;
      }
      asio::post(self->m_ws.get_executor(), [self, texts = std::move(texts)]() mutable {
        for (auto& t : texts) self->m_out.push_back(std::move(t));
        self->m_handshaking = false;
        self->pump();
      });
    });
  }

  // Writes the next text: handshake texts first, then the broadcast, one
  // at a time, so a client that stops reading holds back only itself.
  void pump() {
    if (m_ended || m_writing) return;
    if (m_out.empty()) {
      if (m_handshaking || !m_sub) return;
      m_woken->store(false);
      auto item = m_sub->try_recv();
      if (!item) return;
      if (auto* text = std::get_if<hub::Text>(&*item)) {
        m_out.push_back(std::move(*text));
      } else if (std::holds_alternative<hub::Lagged>(*item)) {
        // Too far behind to catch up text by text: start again from the
        // whole cell at the newest position.
        m_sub->skip_to_newest();
        send_handshake();
        return;
      } else {
        end();
        return;
      }
    }
    m_writing = true;
    ++m_message;
    m_offset = 0;
    m_message_start = Clock::now();
    m_message_base = counted().written();
    watch_message(m_message);
    m_ws.text(true);
    write_frame();
  }

  WriteCount& counted() { return beast::get_lowest_layer(m_ws).rate_policy(); }

  // A message is held to the rule of every answer: a write that the peer
  // takes nothing of for the send deadline ends the session, and so does
  // one taken, after its first send deadline, slower than the minimum
  // rate on average, so a message of n bytes ends within
  // send_timeout + n / min_send_rate.
  Clock::time_point message_due() {
    const ServeLimits& limits = m_ctx->limits;
    const Clock::time_point taken = std::max(m_message_start, counted().last_taken());
    Clock::time_point due = taken + limits.send_timeout;
    if (limits.min_send_rate > 0) {
      const std::chrono::duration<double> earned(static_cast<double>(counted().written() - m_message_base) /
                                                 static_cast<double>(limits.min_send_rate));
      if (earned < std::chrono::hours(24 * 365))
        due = std::min(due, m_message_start + limits.send_timeout +
                                std::chrono::duration_cast<Clock::duration>(earned));
    }
    return due;
  }

  void watch_message(std::uint64_t message) {
    m_write_timer.expires_at(message_due());
    m_write_timer.async_wait([weak = weak_from_this(), message](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->m_message != message || !self->m_writing) return;
      if (Clock::now() >= self->message_due()) {
        self->end();
        return;
      }
      self->watch_message(message);
    });
  }

  // The front text's next frame, at most kFrameBytes long.
  void write_frame() {
    const std::string& text = *m_out.front();
    const std::size_t n = std::min(kFrameBytes, text.size() - m_offset);
    const bool fin = m_offset + n == text.size();
    // The frame's header is at most 10 bytes (a server's frames are not masked).
    m_frame_end = counted().written() + n + 10;
    m_ws.async_write_some(fin, asio::buffer(text.data() + m_offset, n),
                          [self = shared_from_this(), fin](beast::error_code ec, std::size_t sent) {
                            if (ec) {
                              self->m_writing = false;
                              self->end();
                              return;
                            }
                            self->m_offset += sent;
                            if (!fin) {
                              self->write_frame();
                              return;
                            }
                            self->m_writing = false;
                            self->m_write_timer.cancel();
                            self->m_out.pop_front();
                            self->pump();
                          });
  }

  // The connection is read while a command runs, so a client waiting on a
  // long bake has its pings answered and its pongs heard, and is not taken
  // for a dead one (by the idle deadline here, or by its own keep-alive).
  // What it sends meanwhile waits its turn; past kWaitingCommands commands
  // or kWaitingBytes of their text, reading pauses until they are run, so a
  // client cannot queue unbounded work.
  void read_next() {
    if (m_ended || m_reading || m_waiting.size() >= kWaitingCommands || m_waiting_bytes >= kWaitingBytes) return;
    m_reading = true;
    m_ws.async_read(m_in, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    m_reading = false;
    // A close frame, a message over the limit (answered 1009 by the
    // WebSocket layer), a broken connection: the session ends.
    if (ec) {
      end();
      return;
    }
    if (!m_ws.got_text()) {
      // Dropped, and said as every other unreadable frame is.
      m_in.consume(m_in.size());
      zorvane_session::print_problem("unparseable client message: a binary frame (client messages are JSON text)");
      read_next();
      return;
    }
    std::string text = beast::buffers_to_string(m_in.data());
    m_in.consume(m_in.size());
    auto message = zorvane_scene::wire::read_client_message(text);
    if (!message) {
      zorvane_session::print_problem(cat("unparseable client message: ", message.error().message()));
      read_next();
      return;
    }
    m_waiting.emplace_back(std::move(*message), text.size());
    m_waiting_bytes += text.size();
    run_next();
    read_next();
  }

  // Runs the oldest waiting command once the one before it has run:
  // commands of one connection run in order. Bakes and plans run on their
  // own pool, so they never hold up the quick edits of other clients.
  // Once the server stops, what still waits is dropped with the session.
  void run_next() {
    if (m_ended || m_running || m_waiting.empty() || m_ctx->stopping.load()) return;
    auto [message, bytes] = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_waiting_bytes -= bytes;
    m_running = true;
    const bool long_work = zorvane_session::runs_long(message);
    auto run = [self = shared_from_this(), message = std::move(message)]() mutable {
      try {
        run_command(*self->m_ctx, std::move(message));
      } catch (const std::exception& e) {
        print_server_error(e.what());
        asio::post(self->m_ws.get_executor(), [self] { self->end(); });
        return;
      }
      asio::post(self->m_ws.get_executor(), [self] {
        self->m_running = false;
        self->run_next();
        self->read_next();
      });
    };
    if (long_work)
      asio::post(*m_ctx->work, std::move(run));
    else
      asio::post(m_edits, std::move(run));
  }

  void end() {
    if (m_ended) return;
    m_ended = true;
    m_sub.reset();  // the hub's listener count follows at once
    m_write_timer.cancel();
    m_idle_timer.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().close(ignored);
  }

  websocket::stream<CountedStream> m_ws;
  std::shared_ptr<Context> m_ctx;
  std::unique_ptr<Slot> m_slot;
  asio::strand<asio::thread_pool::executor_type> m_edits;
  asio::steady_timer m_write_timer;
  asio::steady_timer m_idle_timer;
  http::request<http::string_body> m_upgrade;
  beast::flat_buffer m_in;
  std::optional<hub::Subscriber> m_sub;
  std::deque<std::shared_ptr<const std::string>> m_out;
  std::shared_ptr<std::atomic<bool>> m_woken = std::make_shared<std::atomic<bool>>(false);
  // The message being written: its number (the deadline's watch follows
  // one message), the bytes of its text sent so far, when it began and
  // the count of bytes written before it.
  std::uint64_t m_message = 0;
  std::size_t m_offset = 0;
  Clock::time_point m_message_start;
  std::uint64_t m_message_base = 0;
  bool m_writing = false;
  bool m_handshaking = true;
  bool m_ended = false;
  // What look_for_life last heard from the peer (bytes read and waiting
  // to be read), and by when it must hear more once a ping is out.
  std::uint64_t m_heard = 0;
  std::optional<Clock::time_point> m_answer_due;
  bool m_pinging = false;
  // Where the frame being written ends, in bytes written.
  std::uint64_t m_frame_end = 0;
  // The commands read and not yet run, with the length of their text; a
  // read pending, a command running.
  std::deque<std::pair<zorvane_scene::wire::ClientMessage, std::size_t>> m_waiting;
  std::size_t m_waiting_bytes = 0;
  bool m_reading = false;
  bool m_running = false;
};

// An answer on its way out: the message and the serializer that writes it
// a piece at a time.
template <class Body>
struct Outgoing {
  explicit Outgoing(http::response<Body> m) : message(std::move(m)) {}
  http::response<Body> message;
  http::response_serializer<Body> serializer{message};
};

// One HTTP connection: requests in turn, each answered from the blocking
// pool, or handed over to a WebSocket session.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Context> ctx, std::unique_ptr<Slot> slot)
      : m_stream(std::move(socket)), m_ctx(std::move(ctx)), m_slot(std::move(slot)) {
    std::lock_guard lock(m_ctx->connections->mutex);
    m_entry = m_ctx->connections->sessions.insert(m_ctx->connections->sessions.end(), this);
  }
  ~HttpSession() {
    std::lock_guard lock(m_ctx->connections->mutex);
    m_ctx->connections->sessions.erase(m_entry);
    if (m_without_token.load(std::memory_order_relaxed)) --m_ctx->connections->without_token;
  }

  void run() {
    asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] {
      self->read_request(self->m_ctx->limits.request_timeout);
    });
  }

  // Where the connection stands, for the choice of one to close for a
  // newcomer (read by evict_one from other threads, while the session
  // moves on): waiting for a request's first byte, reading a request,
  // writing an answer, or busy otherwise (its request handled on a pool,
  // or closed).
  enum class Phase : std::uint8_t { busy, idle, reading, answering };
  struct Standing {
    Phase phase = Phase::busy;
    std::int64_t since = 0;    // steady clock: when the phase began
    std::uint64_t sent = 0;    // answering: the bytes the peer has taken
    bool token = false;        // the request's head, read, carries the token
    std::uint64_t epoch = 0;   // changes with every change of the above
  };
  Standing standing() const {
    Standing s;
    s.epoch = m_epoch.load(std::memory_order_acquire);
    s.phase = m_evicted.load(std::memory_order_relaxed) ? Phase::busy : m_phase.load(std::memory_order_relaxed);
    s.since = m_since.load(std::memory_order_relaxed);
    s.sent = m_sent.load(std::memory_order_relaxed);
    s.token = m_token.load(std::memory_order_relaxed);
    return s;
  }

  // Closes the connection to make room for another (from any thread),
  // unless it has moved on since it was chosen (a first byte came, its
  // head showed the token, its answer ended): then it stays.
  void evict(std::uint64_t epoch) {
    m_evicted.store(true, std::memory_order_relaxed);
    asio::post(m_stream.get_executor(), [self = shared_from_this(), epoch] {
      if (self->m_epoch.load(std::memory_order_acquire) == epoch)
        self->close();
      else
        self->m_evicted.store(false, std::memory_order_relaxed);
    });
  }

 private:
  // Every change of phase or token is made on the connection's strand.
  void enter(Phase phase, std::int64_t since = Clock::now().time_since_epoch().count()) {
    m_phase.store(phase, std::memory_order_relaxed);
    m_since.store(since, std::memory_order_relaxed);
    m_epoch.fetch_add(1, std::memory_order_acq_rel);
  }

  // The next request: its first byte within `first_byte` (the request
  // deadline on a new connection, the idle one between requests), then the
  // whole of it within the request deadline.
  void read_request(std::chrono::milliseconds first_byte) {
    m_token.store(false, std::memory_order_relaxed);
    if (m_buffer.size() > 0) {
      read_head();
      return;
    }
    enter(Phase::idle);
    m_stream.expires_after(first_byte);
    m_stream.async_read_some(m_buffer.prepare(4096),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                               if (ec) {
                                 self->close();
                                 return;
                               }
                               self->m_buffer.commit(n);
                               self->read_head();
                             });
  }

  // The request's head first: once it shows the token, the connection is
  // a token holder's, which a newcomer never closes while its body comes.
  void read_head() {
    enter(Phase::reading);
    m_parser.emplace();
    // The parser compares a declared length with its limit as it ends the
    // head, before the route is known: the larger limit there, the
    // route's own below.
    m_parser->body_limit(std::max(kMaxBodyBytes, m_ctx->limits.max_upload_bytes));
    m_stream.expires_after(m_ctx->limits.request_timeout);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) {
                                self->on_read(ec, n);
                                return;
                              }
                              const bool token = self->head_carries_token();
                              self->m_token.store(token, std::memory_order_relaxed);
                              self->m_epoch.fetch_add(1, std::memory_order_acq_rel);
                              const std::uint64_t allowed = self->body_allowance();
                              if (auto length = self->m_parser->content_length(); length && *length > allowed) {
                                self->on_read(http::error::body_limit, n);
                                return;
                              }
                              // A chunked body is counted as it comes.
                              self->m_parser->body_limit(allowed);
                              // The body, if any, within the same deadline.
                              http::async_read(self->m_stream, self->m_buffer, *self->m_parser,
                                               beast::bind_front_handler(&HttpSession::on_read, self));
                            });
  }

  // The head as far as the guard and the route table need it before the
  // body: its method, target and cookie.
  Request head_request() const {
    const auto& head = m_parser->get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    if (auto c = head.find(http::field::cookie); c != head.end()) request.cookie = std::string(c->value());
    return request;
  }

  bool head_carries_token() const { return carries_token(m_ctx->site.guard, head_request()); }

  // A token holder's project upload may be as large as the server allows
  // uploads; any other body (one that would be refused unread, or that no
  // route reads) is held to the small limit.
  bool upload_allowed() const {
    const Request request = head_request();
    return is_upload(request) && carries_token(m_ctx->site.guard, request);
  }
  std::uint64_t body_allowance() const {
    return upload_allowed() ? m_ctx->limits.max_upload_bytes : kMaxBodyBytes;
  }

  // 413, saying which limit the body passed.
  void answer_too_large() {
    Response r;
    r.status = 413;
    r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    if (upload_allowed())
      r.body = cat("a project upload may be at most ", m_ctx->limits.max_upload_bytes,
                   " bytes on this studio server (serve_studio's max_upload_bytes)");
    else
      r.body = cat("a request body may be at most ", kMaxBodyBytes, " bytes on this studio server");
    answer(std::move(r), 11, false, false);
  }

  void on_read(beast::error_code ec, std::size_t) {
    enter(Phase::busy);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout) {
      close();
      return;
    }
    if (ec == http::error::body_limit) {
      answer_too_large();
      return;
    }
    if (ec) {
      // A request that does not parse is told so; a broken connection is
      // simply closed.
      if (ec.category() == http::make_error_code(http::error::bad_target).category())
        answer_status(400, 11);
      else
        close();
      return;
    }
    m_stream.expires_never();
    http::request<http::string_body> raw = m_parser->release();
    Request request;
    request.method = std::string(raw.method_string());
    request.target = std::string(raw.target());
    if (auto h = raw.find(http::field::host); h != raw.end()) request.host = std::string(h->value());
    if (auto o = raw.find(http::field::origin); o != raw.end()) request.origin = std::string(o->value());
    request.repeated_header = raw.count(http::field::host) > 1 || raw.count(http::field::origin) > 1;
    if (auto c = raw.find(http::field::cookie); c != raw.end()) request.cookie = std::string(c->value());
    if (auto f = raw.find("sec-fetch-site"); f != raw.end()) request.fetch_site = std::string(f->value());
    const bool keep = raw.keep_alive();
    const unsigned version = raw.version();
    const bool head = raw.method() == http::verb::head;

    if (websocket::is_upgrade(raw) && is_socket_route(request.target)) {
      if (auto refused = screen(m_ctx->site.guard, request, true)) {
        answer(std::move(*refused), version, false, false);
        return;
      }
      // WebSockets never take the connections kept for token requests: a
      // script that opens as many as it may still gets its page answered.
      const std::size_t limit = m_ctx->limits.max_connections - reserved_for_token(m_ctx->limits);
      if (!m_slot->take_socket(limit)) {
        Response busy;
        busy.status = 503;
        busy.headers.emplace_back("content-type", "text/plain; charset=utf-8");
        busy.body = cat("this studio server keeps at most ", limit, " WebSocket connections open");
        answer(std::move(busy), version, false, false);
        return;
      }
      std::make_shared<WsSession>(m_stream.release_socket(), m_ctx, std::move(m_slot))->run(std::move(raw));
      return;
    }
    request.body = std::move(raw.body());
    if (!carries_token(m_ctx->site.guard, request) && !hold_without_token()) {
      answer_status(503, version);
      return;
    }
    // An upload may prepare meshes for seconds: it runs apart, so the
    // quick answers (the scene, files) never wait behind one.
    asio::thread_pool& pool = is_upload(request) ? *m_ctx->uploads : *m_ctx->blocking;
    asio::post(pool, [self = shared_from_this(), request = std::move(request), keep, version, head] {
      auto response = std::make_shared<Response>();
      try {
        if (!until_stopped(*self->m_ctx, [&] { *response = respond(self->m_ctx->site, request); })) return;
      } catch (const std::exception& e) {
        print_server_error(e.what());
        *response = Response{500, {}, {}, {}};
      }
      asio::post(self->m_stream.get_executor(), [self, response, keep, version, head] {
        self->answer(std::move(*response), version, keep, head);
      });
    });
  }

  // Counts this request among those without the token. Past their share
  // of the connections, the slowest answer to another of them is closed to
  // make room; false when there is none (the request is refused).
  bool hold_without_token() {
    Connections& c = *m_ctx->connections;
    const ServeLimits& limits = m_ctx->limits;
    const std::size_t share = limits.max_connections - reserved_for_token(limits);
    bool room = false;
    {
      std::lock_guard lock(c.mutex);
      room = c.without_token < share;
    }
    if (!room && !evict_one(c, Room::without_token)) return false;
    std::lock_guard lock(c.mutex);
    ++c.without_token;
    m_without_token.store(true, std::memory_order_relaxed);
    return true;
  }

  void release_without_token() {
    Connections& c = *m_ctx->connections;
    std::lock_guard lock(c.mutex);
    if (m_without_token.exchange(false, std::memory_order_relaxed)) --c.without_token;
  }

  void answer_status(unsigned status, unsigned version) {
    Response r;
    r.status = status;
    answer(std::move(r), version, false, false);
  }

  template <class Body>
  void fill(http::response<Body>& m, const Response& response, unsigned version, bool keep) {
    m.version(version);
    m.result(response.status);
    for (const auto& [name, value] : response.headers) m.insert(name, value);
    m.set("X-Content-Type-Options", "nosniff");
    m.set("Cross-Origin-Resource-Policy", "same-origin");
    m.keep_alive(keep);
  }

  void answer(Response response, unsigned version, bool keep, bool head) {
    m_answer_start = Clock::now();
    m_sent.store(0, std::memory_order_relaxed);
    enter(Phase::answering, m_answer_start.time_since_epoch().count());
    if (response.file && !head) {
      http::response<FileChunkBody> m;
      fill(m, response, version, keep);
      m.content_length(response.file->size());
      m.body().file = std::move(*response.file);
      send(std::make_shared<Outgoing<FileChunkBody>>(std::move(m)), keep);
      return;
    }
    http::response<http::string_body> m;
    fill(m, response, version, keep);
    const std::uint64_t length = response.file ? response.file->size() : response.body.size();
    if (!head) m.body() = std::move(response.body);
    m.content_length(length);
    send(std::make_shared<Outgoing<http::string_body>>(std::move(m)), keep);
  }

  // Writes the answer a piece at a time, each piece within the send
  // deadline, the whole at the minimum rate: a peer that stops reading or
  // reads a trickle is dropped, and a file is read from disk no faster
  // than the peer takes it.
  template <class Body>
  void send(std::shared_ptr<Outgoing<Body>> out, bool keep) {
    const ServeLimits& limits = m_ctx->limits;
    Clock::time_point due = Clock::now() + limits.send_timeout;
    if (limits.min_send_rate > 0) {
      // The moment the bytes taken so far fall below the rate, counted
      // from the first send deadline on.
      const std::chrono::duration<double> earned(static_cast<double>(m_sent.load(std::memory_order_relaxed)) /
                                                 static_cast<double>(limits.min_send_rate));
      if (earned < std::chrono::hours(24 * 365))
        due = std::min(due, m_answer_start + limits.send_timeout + std::chrono::duration_cast<Clock::duration>(earned));
    }
    m_stream.expires_at(due);
    http::async_write_some(m_stream, out->serializer,
                           [self = shared_from_this(), out, keep](beast::error_code ec, std::size_t n) {
                             if (ec) {
                               self->close();
                               return;
                             }
                             self->m_sent.fetch_add(n, std::memory_order_relaxed);
                             if (!out->serializer.is_done()) {
                               self->send(out, keep);
                               return;
                             }
                             self->enter(Phase::busy);
                             self->release_without_token();
                             if (keep) {
                               self->read_request(self->m_ctx->limits.idle_timeout);
                             } else {
                               self->drain();
                             }
                           });
  }

  // Before closing after an answer the request may not have been read to
  // its end (a body over the limit): the rest is read and dropped for a
  // while, so the client sees the answer rather than a reset connection.
  void drain() {
    // Only waiting on the peer now: the first to close for a newcomer.
    enter(Phase::idle);
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.expires_after(std::min<std::chrono::milliseconds>(m_ctx->limits.request_timeout, std::chrono::seconds(5)));
    m_drained = 0;
    drain_more();
  }

  void drain_more() {
    m_stream.async_read_some(asio::buffer(m_sink), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->m_drained += n;
      if (ec || self->m_drained > kDrainBytes) {
        self->close();
        return;
      }
      self->drain_more();
    });
  }

  void close() {
    enter(Phase::busy);
    release_without_token();
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.socket().close(ignored);
  }

  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::shared_ptr<Context> m_ctx;
  std::unique_ptr<Slot> m_slot;
  std::list<HttpSession*>::iterator m_entry;
  // Where the connection stands (read by evict_one from other threads).
  std::atomic<Phase> m_phase{Phase::busy};
  std::atomic<std::int64_t> m_since{0};
  std::atomic<bool> m_token{false};
  std::atomic<std::uint64_t> m_epoch{0};
  std::atomic<bool> m_evicted{false};
  // When the answer being written began, and the bytes the peer has taken
  // of it.
  Clock::time_point m_answer_start;
  std::atomic<std::uint64_t> m_sent{0};
  // Counted in Connections::without_token (changed under its mutex).
  std::atomic<bool> m_without_token{false};
  std::optional<http::request_parser<http::string_body>> m_parser;
  std::array<char, 65536> m_sink{};
  std::size_t m_drained = 0;
};

// An answer younger than this is no candidate for the slowest: it has
// barely had the time to be taken at all.
constexpr std::chrono::milliseconds kDrainGrace{250};

// Makes room for one more connection by closing an HTTP connection, in
// this order: for a newcomer, the one that has waited longest for a
// request's first byte, else the oldest request still being read whose
// head has not shown the token, else the answer without the token that
// the peer has taken at the lowest average rate so far; for a request
// without the token past its share, only such an answer. A token holder's
// request, being read or answered, is never closed for another: a slow
// upload keeps its place however many peers come and go. WebSockets are
// never closed either. False when there is nothing to close.
bool evict_one(Connections& connections, Room room) {
  using Phase = HttpSession::Phase;
  std::shared_ptr<HttpSession> chosen;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(connections.mutex);
    const std::int64_t now = Clock::now().time_since_epoch().count();
    const std::int64_t grace = std::chrono::duration_cast<Clock::duration>(kDrainGrace).count();
    // The choice so far: its rank (lower goes first), then its key within
    // the rank (lower goes first: a waiting time's start, or a rate).
    int best_rank = 3;
    double best_key = 0;
    for (HttpSession* s : connections.sessions) {
      const HttpSession::Standing st = s->standing();
      int rank = 0;
      double key = 0;
      if (st.phase == Phase::idle && room == Room::newcomer) {
        rank = 0;
        key = static_cast<double>(st.since);
      } else if (st.phase == Phase::reading && !st.token && room == Room::newcomer) {
        rank = 1;
        key = static_cast<double>(st.since);
      } else if (st.phase == Phase::answering && !st.token && now - st.since >= grace) {
        rank = 2;
        key = static_cast<double>(st.sent) / static_cast<double>(now - st.since);
      } else {
        continue;
      }
      if (rank > best_rank || (rank == best_rank && key >= best_key)) continue;
      // A session whose destructor waits on the lock is no candidate.
      if (auto held = s->weak_from_this().lock()) {
        chosen = std::move(held);
        epoch = st.epoch;
        best_rank = rank;
        best_key = key;
      }
    }
  }
  if (!chosen) return false;
  chosen->evict(epoch);
  return true;
}

// The answer to a connection past the cap: a fixed 503, written within a
// short deadline, then the connection closed.
void refuse_busy(tcp::socket&& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nx-content-type-options: nosniff\r\n"
      "cross-origin-resource-policy: same-origin\r\n"
      "connection: close\r\n\r\n";
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  stream->expires_after(std::chrono::seconds(1));
  stream->async_write_some(asio::buffer(kBusy.data(), kBusy.size()), [stream](beast::error_code, std::size_t) {
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
  });
}

}  // namespace

std::optional<std::string> studio_dir_problem(const std::filesystem::path& studio_dir) {
  std::error_code ec;
  const std::string expects =
      "serve_studio expects the directory of the studio client's files, with its index.html";
  if (!std::filesystem::is_directory(studio_dir, ec))
    return cat("studio_dir `", studio_dir.string(), "` is not a directory: ", expects);
  if (!std::filesystem::is_regular_file(studio_dir / "index.html", ec))
    return cat("studio_dir `", studio_dir.string(), "` has no index.html: ", expects);
  return std::nullopt;
}

struct StudioServer::Impl {
  // Declared first, destroyed last: everything below posts to it.
  std::optional<asio::io_context> ioc{std::in_place, 2};
  std::optional<asio::thread_pool> blocking{std::in_place, 2};
  std::optional<asio::thread_pool> edits{std::in_place, 2};
  std::optional<asio::thread_pool> work{std::in_place, 2};
  std::optional<asio::thread_pool> uploads{std::in_place, 1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::shared_ptr<Context> ctx = std::make_shared<Context>();
  std::promise<void> shutdown;
  std::once_flag shutdown_once;
  std::thread thread;
  std::shared_ptr<hub::SceneHub> served;  // set while counted among the hub's servers
  // When an accept last failed (on the I/O workers only, one accept at a
  // time): failures closer together than a second are one burst, said once.
  std::optional<Clock::time_point> accept_failed;

  void accept_next() {
    acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors and the like: said once for the whole burst,
        // room made where connections only wait, tried again shortly (the
        // waiting peers queue in the kernel meanwhile, holding nothing here).
        const auto now = Clock::now();
        if (!accept_failed || now - *accept_failed > std::chrono::seconds(1)) print_server_error(ec.message());
        accept_failed = now;
        bool evicted = false;
        for (int i = 0; i < 4; ++i) evicted = evict_one(*ctx->connections, Room::newcomer) || evicted;
        retry->expires_after(std::chrono::milliseconds(evicted ? 10 : 100));
        retry->async_wait([this](beast::error_code wait) {
          if (!wait) accept_next();
        });
        return;
      }
      admit(std::move(socket));
      accept_next();
    });
  }

  void admit(tcp::socket socket) {
    Connections& c = *ctx->connections;
    bool full = false;
    {
      std::lock_guard lock(c.mutex);
      full = c.open >= ctx->limits.max_connections;
    }
    if (full && !evict_one(c, Room::newcomer)) {
      refuse_busy(std::move(socket));
      return;
    }
    {
      std::lock_guard lock(c.mutex);
      ++c.open;
    }
    auto slot = std::make_unique<Slot>(ctx->connections);
    std::make_shared<HttpSession>(std::move(socket), ctx, std::move(slot))->run();
  }

  void serve(std::future<void> stopped) {
    pthread_setname_np(pthread_self(), "zorvane-studio");
    {
      auto work_guard = asio::make_work_guard(*ioc);
      retry.emplace(*ioc);
      accept_next();
      std::vector<std::thread> workers;
      for (int i = 0; i < 2; ++i) {
        workers.emplace_back([this] {
          for (;;) {
            try {
              ioc->run();
              return;
            } catch (const std::exception& e) {
              print_server_error(e.what());
            }
          }
        });
      }
      stopped.wait();
      // No new connection; open ones are dropped with the runtime below.
      asio::post(*ioc, [this] {
        beast::error_code ignored;
        acceptor->close(ignored);
        retry->cancel();
      });
      work_guard.reset();
      ioc->stop();
      for (std::thread& w : workers) w.join();
    }
    {
      std::lock_guard lock(ctx->gate->mutex);
      ctx->gate->open = false;
    }
    // Running commands unwind at their next poll (ctx->stopping is set);
    // queued ones are dropped with the sessions they hold, then the
    // runtime with the rest.
    edits->stop();
    work->stop();
    uploads->stop();
    blocking->stop();
    edits->join();
    work->join();
    uploads->join();
    blocking->join();
    edits.reset();
    work.reset();
    uploads.reset();
    blocking.reset();
    retry.reset();
    acceptor.reset();
    ioc.reset();
  }

  void stop() {
    ctx->stopping.store(true);
    std::call_once(shutdown_once, [this] { shutdown.set_value(); });
    if (thread.joinable()) thread.join();
    // A bake stream ends with the last server of its hub.
    if (auto hub = std::exchange(served, nullptr)) hub->server_stopped();
  }
};

StudioServer::StudioServer(std::unique_ptr<Impl> impl, std::string url, std::uint16_t port)
    : m_impl(std::move(impl)), m_url(std::move(url)), m_port(port) {}

StudioServer::~StudioServer() { stop(); }

void StudioServer::stop() {
  if (m_impl) m_impl->stop();
}

zorvane_base::Result<std::unique_ptr<StudioServer>, std::string> StudioServer::start(
    std::shared_ptr<hub::SceneHub> hub, ServeOptions options) {
  if (auto problem = studio_dir_problem(options.studio_dir)) return std::unexpected(std::move(*problem));
  auto impl = std::make_unique<Impl>();
  const auto failed = [&](const beast::error_code& ec) {
    return std::unexpected(cat("failed to bind ", options.host, ":", static_cast<unsigned>(options.port), ": ",
                               ec.message()));
  };
  beast::error_code ec;
  tcp::resolver resolver(*impl->ioc);
  const auto addresses = resolver.resolve(options.host, std::to_string(options.port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return failed(ec);
  beast::error_code last = asio::error::host_not_found;
  for (const auto& entry : addresses) {
    tcp::acceptor acceptor(*impl->ioc);
    if (acceptor.open(entry.endpoint().protocol(), ec) ||
        acceptor.set_option(asio::socket_base::reuse_address(true), ec) || acceptor.bind(entry.endpoint(), ec) ||
        acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
      last = ec;
      continue;
    }
    impl->acceptor.emplace(std::move(acceptor));
    break;
  }
  if (!impl->acceptor) return failed(last);
  const tcp::endpoint local = impl->acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());

  const bool loopback = local.address().is_loopback();
  const std::uint16_t port = local.port();
  if (!loopback)
    print_line(cat("studio server ", options.host, ":", static_cast<unsigned>(port),
                   " is reachable from other machines; anyone with its URL can edit this cell"));
  Context& ctx = *impl->ctx;
  ctx.site.hub = std::move(hub);
  ctx.site.studio_dir = std::move(options.studio_dir);
  ctx.site.guard = Guard{new_token(), port, own_names(options.host, options.hosts)};
  ctx.limits = options.limits;
  ctx.blocking = &*impl->blocking;
  ctx.edits = &*impl->edits;
  ctx.work = &*impl->work;
  ctx.uploads = &*impl->uploads;
  std::string shown = options.host;
  if (shown == "0.0.0.0") shown = "127.0.0.1";
  if (shown == "::") shown = "::1";
  if (shown.find(':') != std::string::npos && !shown.starts_with('[')) shown = cat("[", shown, "]");
  std::string url = cat("http://", shown, ":", static_cast<unsigned>(port), "/?token=", ctx.site.guard.token);

  Impl* raw = impl.get();
  try {
    raw->thread = std::thread([raw, stopped = raw->shutdown.get_future()]() mutable { raw->serve(std::move(stopped)); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.code().message()));
  }
  raw->served = ctx.site.hub;
  raw->served->server_started();
  return std::unique_ptr<StudioServer>(new StudioServer(std::move(impl), std::move(url), port));
}

}  // namespace _core::server
