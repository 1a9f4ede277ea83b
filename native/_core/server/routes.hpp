#pragma once
// The studio server's routes as plain functions from a request to its
// answer, apart from the transport: who may ask (the per-server token, the
// Host and Origin checks), the route table, the simple routes over the
// hub, the asset routes and the studio client's own files. The WebSocket
// route only passes the screen here; its session is the transport's.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace _core::hub {
class SceneHub;
}

namespace _core::server {

// The largest request body the server reads (a posted project).
inline constexpr std::uint64_t kMaxBodyBytes = 2'097'152;
// The largest WebSocket message a client may send.
inline constexpr std::uint64_t kMaxMessageBytes = std::uint64_t{4} << 20;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::string body;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // content-length aside
  std::string body;
};

// Who may use the server. The token is a secret of this server, handed out
// in its URL only; the Host check keeps a foreign web page from reaching a
// loopback server through a name of its own (DNS rebinding).
struct Guard {
  std::string token;  // 32 hex digits
  bool loopback = true;
  std::string host;  // the host text the server was bound with
  std::uint16_t port = 0;
};

struct Site {
  std::shared_ptr<hub::SceneHub> hub;
  std::filesystem::path studio_dir;
  Guard guard;
};

// 32 lower-case hex digits of 128 bits from the operating system's random
// source.
std::string new_token();

// Whether the request's path is the WebSocket route.
bool is_socket_route(std::string_view target);

// The 403 answer for a request the guard turns away, or none: a Host that
// is not this server's (loopback servers), an Origin that is not this
// server's on a POST or an upgrade, a missing or wrong token on the
// WebSocket and "/api/" routes.
std::optional<Response> screen(const Guard& guard, const Request& request, bool upgrade);

// The answer to any request but a WebSocket upgrade, screened first. May
// wait on the scene lock and reads files: not for an I/O thread.
Response respond(const Site& site, const Request& request);

}  // namespace _core::server
