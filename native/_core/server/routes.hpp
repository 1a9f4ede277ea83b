#pragma once
// The studio server's routes as plain functions from a request to its
// answer, apart from the transport: who may ask (the per-server token, the
// Host and Origin checks), the route table, the simple routes over the
// hub, the asset routes and the studio client's own files. The WebSocket
// route only passes the screen here; its session is the transport's.
//
// The security model: every route but the studio client's own files asks
// for the server's token, from the query or from the cookie the page
// receives when it is opened with the token; every request must name this
// server in its Host (so a foreign site cannot reach it through a name of
// its own), and a page of another origin can neither post, upgrade, nor
// use the cookie.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "_core/server/asset_files.hpp"

namespace _core::hub {
class SceneHub;
}

namespace _core::server {

// The largest request body the server reads, but for a project upload by
// a token holder (whose cap is a setting of the server).
inline constexpr std::uint64_t kMaxBodyBytes = 2'097'152;
// The largest WebSocket message a client may send.
inline constexpr std::uint64_t kMaxMessageBytes = std::uint64_t{4} << 20;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::string body;
  // A Host or Origin header sent more than once: which copy counts would
  // be anybody's guess, so the request is refused (400).
  bool repeated_header = false;
  std::optional<std::string> cookie;      // the Cookie header, when sent
  std::optional<std::string> fetch_site;  // Sec-Fetch-Site, when the browser sent it
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // content-length aside
  std::string body;
  // A file answer: its content is streamed from here instead of `body`.
  std::optional<OpenFile> file;
};

// Who may use the server. The token is a secret of this server, handed out
// in its URL only; the Host check keeps a foreign web page from reaching
// the server through a name of its own (DNS rebinding), on every bind.
struct Guard {
  std::string token;  // 32 hex digits
  std::uint16_t port = 0;
  // The names (lower case; IPv6 addresses in brackets) a Host header may
  // give with the port: the loopback names, the bound host, on a wildcard
  // bind the machine's own addresses and name, and the names the user
  // passed.
  std::vector<std::string> names;
};

// The names of `Guard::names` for a server bound to `host` (a wildcard
// bind adds the machine's addresses and name) with `extra` names.
std::vector<std::string> own_names(std::string_view host, const std::vector<std::string>& extra);

// The cookie the token travels in for this server's port: one name per
// port, since browsers share cookies between the ports of one host.
std::string cookie_name(std::uint16_t port);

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

// The answer for a request the guard turns away, or none: 400 for a
// repeated Host or Origin; 403 for a Host that is not this server's, an
// Origin that is not this server's on a POST or an upgrade, a missing or
// wrong token on every route but the studio client's own files, and a
// token that came only in the cookie on a request the browser marks as
// sent by another site.
std::optional<Response> screen(const Guard& guard, const Request& request, bool upgrade);

// Whether the request carries this server's token, in its query or in the
// cookie; what else `screen` asks of it aside. The transport keeps a few
// connections for such requests.
bool carries_token(const Guard& guard, const Request& request);

// Whether the request uploads a project: applying one prepares the meshes
// it names, which may take seconds, so it is answered apart from the
// quick requests.
bool is_upload(const Request& request);

// The answer to any request but a WebSocket upgrade, screened first. May
// wait on the scene lock and reads files: not for an I/O thread.
Response respond(const Site& site, const Request& request);

}  // namespace _core::server
