#pragma once
// The studio server: HTTP and WebSocket for one scene hub on a thread of
// its own ("zorvane-studio", with two I/O workers), the studio client's
// files served from a directory. Client commands run on pools of their
// own, in order per connection, so the I/O workers keep forwarding while a
// bake or a plan runs, and quick edits on another pool than bakes and
// plans, so one client's bake never holds up another's edit; file opening
// and hub answers run on a third pool, and project uploads (which prepare
// the meshes they name) on a fourth, one at a time, so the cell is
// answered while one is applied. Nothing here takes the Python
// interpreter lock.
//
// A peer is not trusted to behave: every request must arrive within a
// deadline, idle connections close, a peer that reads nothing or reads
// too slowly is dropped, open connections are capped (idle ones and
// requests without the token making room for a newcomer) with a few kept
// for HTTP requests carrying the token, files are streamed in chunks as
// the peer reads them, and a stop cancels running commands at their next
// poll.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"

namespace _core::hub {
class SceneHub;
}

namespace _core::server {

// What the server allows a peer.
struct ServeLimits {
  // From the first byte of a request to the end of its body; a new
  // connection must also send its first byte within it.
  std::chrono::milliseconds request_timeout{10'000};
  // A keep-alive connection waiting for its next request; a WebSocket
  // whose peer sends nothing (a ping is sent at half of it, and its answer
  // awaited for the other half plus the time the bytes queued ahead of it
  // take at `min_send_rate`).
  std::chrono::milliseconds idle_timeout{60'000};
  // A write that makes no progress for this long: the peer reads nothing.
  std::chrono::milliseconds send_timeout{30'000};
  // The slowest an answer or a WebSocket message may be taken, bytes/s:
  // after its first `send_timeout` each must keep up this average, so one
  // of n bytes ends within send_timeout + n / min_send_rate. A peer reading a trickle
  // (enough for every write to make some progress) cannot hold its
  // connection for hours.
  std::uint64_t min_send_rate = 131'072;
  // Open connections; past it, for the newcomer, the connection that has
  // waited longest for a request's first byte is closed, else the oldest
  // request whose head has not shown the token, else the answer without
  // the token being taken at the lowest average rate; a token holder's
  // request (read or answered) and a WebSocket are never closed for it,
  // and without a candidate the newcomer is answered 503.
  std::size_t max_connections = 256;
  // Of `max_connections`, how many are kept for HTTP requests that carry
  // the token (at most a quarter of them): past the rest, a request without
  // it closes the slowest answer to another such request, or is answered
  // 503; an upgrade past the rest is answered 503.
  std::size_t token_slots = 16;
  // The longest bake a studio may ask for, s.
  double max_bake_duration = 600.0;
  // The largest project a token holder may upload, bytes: well above what
  // the studio's own download of a large cell comes to (a cell of 6,000
  // boxes is 2.7 MB), so a cell goes back in as it came out. Every other
  // request body is held to kMaxBodyBytes.
  std::uint64_t max_upload_bytes = std::uint64_t{32} << 20;
};

struct ServeOptions {
  std::filesystem::path studio_dir;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port
  // Further names a Host header may give (a DNS name of the machine).
  std::vector<std::string> hosts;
  ServeLimits limits;
};

// Refuses a studio directory that does not exist or holds no index.html,
// with a text saying what serve_studio expects; none when it will do.
std::optional<std::string> studio_dir_problem(const std::filesystem::path& studio_dir);

class StudioServer {
 public:
  // Binds (the host's addresses in turn, the first that binds wins) and
  // starts the server thread. Refusals: "failed to bind {}:{}: {}" with
  // the host and port as given and the system's text; the system's text
  // alone when the thread cannot start. A bind that other machines can
  // reach is announced on standard error.
  static zorvane_base::Result<std::unique_ptr<StudioServer>, std::string> start(std::shared_ptr<hub::SceneHub> hub,
                                                                              ServeOptions options);
  StudioServer(const StudioServer&) = delete;
  StudioServer& operator=(const StudioServer&) = delete;
  // Stops the server, as stop() does.
  ~StudioServer();

  // "http://{host}:{port}/?token={token}": the host as given ("0.0.0.0"
  // shown as "127.0.0.1", "::" as "[::1]", an IPv6 address in brackets),
  // the bound port, and the secret every route but the client's files asks
  // for.
  const std::string& url() const { return m_url; }
  std::uint16_t port() const { return m_port; }
  // Stops accepting, closes every connection, cancels running commands at
  // their next poll and waits for the server's threads. Idempotent.
  void stop();

  struct Impl;

 private:
  StudioServer(std::unique_ptr<Impl> impl, std::string url, std::uint16_t port);
  std::unique_ptr<Impl> m_impl;
  std::string m_url;
  std::uint16_t m_port = 0;
};

}  // namespace _core::server
