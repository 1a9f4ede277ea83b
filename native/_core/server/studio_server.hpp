#pragma once
// The studio server: HTTP and WebSocket for one scene hub on a thread of
// its own ("zorvane-studio", with two I/O workers), the studio client's
// files served from a directory. Client commands run on a small pool of
// their own, in order per connection, so the I/O workers keep forwarding
// while a bake or a plan runs; file reads and hub answers run on a second
// pool. Nothing here takes the Python interpreter lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "zorvane_base/error.hpp"

namespace _core::hub {
class SceneHub;
}

namespace _core::server {

struct ServeOptions {
  std::filesystem::path studio_dir;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port
};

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
  // shown as "127.0.0.1"), the bound port, and the secret the WebSocket
  // and "/api/" routes ask for.
  const std::string& url() const { return m_url; }
  std::uint16_t port() const { return m_port; }
  // Stops accepting, closes every connection and waits for the server's
  // threads (a command running on the pool is let finish). Idempotent.
  void stop();

  struct Impl;

 private:
  StudioServer(std::unique_ptr<Impl> impl, std::string url, std::uint16_t port);
  std::unique_ptr<Impl> m_impl;
  std::string m_url;
  std::uint16_t m_port = 0;
};

}  // namespace _core::server
