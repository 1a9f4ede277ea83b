// The studio server's transport: the listener, one HTTP session per
// connection and the WebSocket sessions it upgrades to. The only file that
// includes Boost.Asio and Boost.Beast; the answers themselves come from
// routes.cpp, the commands from the session library.

#include "_core/server/studio_server.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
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
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "_core/hub/scene_hub.hpp"
#include "_core/server/routes.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_session/dispatch.hpp"

namespace _core::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using zorvane_base::cat;

namespace {

void print_line(const std::string& text) {
  const std::string line = cat("zorvane: ", text, "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print_server_error(std::string_view what) { print_line(cat("studio server error: ", what)); }

// Lets other threads post to the I/O workers only while the runtime lives:
// the broadcast wakes sessions from any thread (Python, the bake stream),
// and the runtime is torn down under the gate closed.
struct PostGate {
  std::mutex mutex;
  bool open = true;
};

// What every connection of one server shares. The runtime and the pools
// belong to the server and outlive every session (sessions die with the
// handlers that hold them, while the server shuts down).
struct Context {
  Site site;
  asio::thread_pool* blocking = nullptr;  // hub answers and file reads
  asio::thread_pool* commands = nullptr;  // client commands, in order per connection
  std::shared_ptr<PostGate> gate = std::make_shared<PostGate>();
};

// One WebSocket connection: the handshake messages, then every broadcast
// text in order, while the client's commands run on the command pool.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::shared_ptr<Context> ctx)
      : m_ws(std::move(socket)), m_ctx(std::move(ctx)), m_commands(asio::make_strand(*m_ctx->commands)) {}

  void run(http::request<http::string_body> request) {
    m_upgrade = std::move(request);
    m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    m_ws.read_message_max(kMaxMessageBytes);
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
  }

  // The scene description and refresh set, the last bake's result and the
  // last recording, built off the I/O workers; broadcast texts wait behind
  // them.
  void send_handshake() {
    m_handshaking = true;
    asio::post(*m_ctx->blocking, [self = shared_from_this()] {
      std::vector<std::string> texts;
      try {
        auto& hub = *self->m_ctx->site.hub;
        texts = hub.handshake_jsons();
        if (auto result = hub.last_sequence_result_json()) texts.push_back(std::move(*result));
        if (auto recording = hub.recording()) texts.push_back(std::move(*recording));
      } catch (const std::exception& e) {
        print_server_error(e.what());
        asio::post(self->m_ws.get_executor(), [self] { self->end(); });
        return;
      }
      asio::post(self->m_ws.get_executor(), [self, texts = std::move(texts)]() mutable {
        for (std::string& t : texts) self->m_out.push_back(std::make_shared<const std::string>(std::move(t)));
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
    m_ws.text(true);
    m_ws.async_write(asio::buffer(*m_out.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->m_writing = false;
      if (ec) {
        self->end();
        return;
      }
      self->m_out.pop_front();
      self->pump();
    });
  }

  void read_next() {
    if (m_ended) return;
    m_ws.async_read(m_in, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    // A close frame, a message over the limit (answered 1009 by the
    // WebSocket layer), a broken connection: the session ends.
    if (ec) {
      end();
      return;
    }
    if (!m_ws.got_text()) {
      m_in.consume(m_in.size());
      read_next();
      return;
    }
    std::string text = beast::buffers_to_string(m_in.data());
    m_in.consume(m_in.size());
    // The next frame is read once this command has run: commands of one
    // connection run in order, and a client cannot queue unbounded work.
    asio::post(m_commands, [self = shared_from_this(), text = std::move(text)] {
      try {
        zorvane_session::handle_client_message(*self->m_ctx->site.hub, text);
      } catch (const std::exception& e) {
        print_server_error(e.what());
        asio::post(self->m_ws.get_executor(), [self] { self->end(); });
        return;
      }
      asio::post(self->m_ws.get_executor(), [self] { self->read_next(); });
    });
  }

  void end() {
    if (m_ended) return;
    m_ended = true;
    m_sub.reset();  // the hub's listener count follows at once
    beast::error_code ignored;
    beast::get_lowest_layer(m_ws).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream> m_ws;
  std::shared_ptr<Context> m_ctx;
  asio::strand<asio::thread_pool::executor_type> m_commands;
  http::request<http::string_body> m_upgrade;
  beast::flat_buffer m_in;
  std::optional<hub::Subscriber> m_sub;
  std::deque<std::shared_ptr<const std::string>> m_out;
  std::shared_ptr<std::atomic<bool>> m_woken = std::make_shared<std::atomic<bool>>(false);
  bool m_writing = false;
  bool m_handshaking = true;
  bool m_ended = false;
};

// One HTTP connection: requests in turn, each answered from the blocking
// pool, or handed over to a WebSocket session.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Context> ctx) : m_stream(std::move(socket)), m_ctx(std::move(ctx)) {}

  void run() {
    asio::dispatch(m_stream.get_executor(), beast::bind_front_handler(&HttpSession::read_next, shared_from_this()));
  }

 private:
  void read_next() {
    m_parser.emplace();
    m_parser->body_limit(kMaxBodyBytes);
    http::async_read(m_stream, m_buffer, *m_parser, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) {
      close();
      return;
    }
    if (ec == http::error::body_limit) {
      answer(Response{413, {}, {}}, 11, false, false);
      return;
    }
    if (ec) {
      // A request that does not parse is told so; a broken connection is
      // simply closed.
      if (ec.category() == http::make_error_code(http::error::bad_target).category())
        answer(Response{400, {}, {}}, 11, false, false);
      else
        close();
      return;
    }
    http::request<http::string_body> raw = m_parser->release();
    Request request;
    request.method = std::string(raw.method_string());
    request.target = std::string(raw.target());
    if (auto h = raw.find(http::field::host); h != raw.end()) request.host = std::string(h->value());
    if (auto o = raw.find(http::field::origin); o != raw.end()) request.origin = std::string(o->value());
    const bool keep = raw.keep_alive();
    const unsigned version = raw.version();
    const bool head = raw.method() == http::verb::head;

    if (websocket::is_upgrade(raw) && is_socket_route(request.target)) {
      if (auto refused = screen(m_ctx->site.guard, request, true)) {
        answer(std::move(*refused), version, false, false);
        return;
      }
      std::make_shared<WsSession>(m_stream.release_socket(), m_ctx)->run(std::move(raw));
      return;
    }
    request.body = std::move(raw.body());
    asio::post(*m_ctx->blocking, [self = shared_from_this(), request = std::move(request), keep, version, head] {
      Response response;
      try {
        response = respond(self->m_ctx->site, request);
      } catch (const std::exception& e) {
        print_server_error(e.what());
        response = Response{500, {}, {}};
      }
      asio::post(self->m_stream.get_executor(), [self, response = std::move(response), keep, version, head]() mutable {
        self->answer(std::move(response), version, keep, head);
      });
    });
  }

  void answer(Response response, unsigned version, bool keep, bool head) {
    m_response = {};
    m_response.version(version);
    m_response.result(response.status);
    for (auto& [name, value] : response.headers) m_response.set(name, value);
    m_response.keep_alive(keep);
    const std::size_t length = response.body.size();
    if (!head) m_response.body() = std::move(response.body);
    m_response.content_length(length);
    http::async_write(m_stream, m_response, [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (keep) {
        self->read_next();
      } else {
        self->drain();
      }
    });
  }

  // Before closing after an answer the request may not have been read to
  // its end (a body over the limit): the rest is read and dropped for a
  // while, so the client sees the answer rather than a reset connection.
  void drain() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.expires_after(std::chrono::seconds(5));
    m_drained = 0;
    drain_more();
  }

  void drain_more() {
    m_stream.async_read_some(asio::buffer(m_sink), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->m_drained += n;
      if (ec || self->m_drained > 4 * kMaxBodyBytes) {
        self->close();
        return;
      }
      self->drain_more();
    });
  }

  void close() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.socket().close(ignored);
  }

  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::shared_ptr<Context> m_ctx;
  std::optional<http::request_parser<http::string_body>> m_parser;
  http::response<http::string_body> m_response;
  std::array<char, 65536> m_sink{};
  std::size_t m_drained = 0;
};

}  // namespace

struct StudioServer::Impl {
  // Declared first, destroyed last: everything below posts to it.
  std::optional<asio::io_context> ioc{std::in_place, 2};
  std::optional<asio::thread_pool> blocking{std::in_place, 2};
  std::optional<asio::thread_pool> commands{std::in_place, 2};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::shared_ptr<Context> ctx = std::make_shared<Context>();
  std::promise<void> shutdown;
  std::once_flag shutdown_once;
  std::thread thread;
  std::shared_ptr<hub::SceneHub> served;  // set while counted among the hub's servers

  void accept_next() {
    acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors and the like: said once, tried again shortly.
        print_server_error(ec.message());
        retry->expires_after(std::chrono::milliseconds(100));
        retry->async_wait([this](beast::error_code wait) {
          if (!wait) accept_next();
        });
        return;
      }
      std::make_shared<HttpSession>(std::move(socket), ctx)->run();
      accept_next();
    });
  }

  void serve(std::future<void> stopped) {
    pthread_setname_np(pthread_self(), "zorvane-studio");
    {
      auto work = asio::make_work_guard(*ioc);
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
      work.reset();
      ioc->stop();
      for (std::thread& w : workers) w.join();
    }
    {
      std::lock_guard lock(ctx->gate->mutex);
      ctx->gate->open = false;
    }
    // A command still running finishes first; queued ones are dropped with
    // the sessions they hold, then the runtime with the rest.
    commands->stop();
    blocking->stop();
    commands->join();
    blocking->join();
    commands.reset();
    blocking.reset();
    retry.reset();
    acceptor.reset();
    ioc.reset();
  }

  void stop() {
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
  ctx.site.guard = Guard{new_token(), loopback, options.host, port};
  ctx.blocking = &*impl->blocking;
  ctx.commands = &*impl->commands;
  const std::string shown = options.host == "0.0.0.0" ? std::string("127.0.0.1") : options.host;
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
