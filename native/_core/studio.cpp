// serve_studio and its handle: the physics the studio's toggle bakes
// under, stored on the hub before the bind, then the server of
// native/_core/server/ started for the scene's hub.

#include "_core/studio.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/hub/scene_hub.hpp"
#include "_core/physics.hpp"
#include "_core/registry.hpp"
#include "_core/scene.hpp"
#include "_core/server/studio_server.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/rollout/options/physics_options.hpp"

namespace _core {

namespace studio_file {
namespace {

using zorvane_scene::rollout::PhysicsOptions;

// Waiting for the server's threads never holds the interpreter lock: a
// running command may take until its next poll to unwind, and other Python
// threads keep running meanwhile.
void stop_without_gil(server::StudioServer& server) {
  nb::gil_scoped_release released;
  server.stop();
}

struct StudioServerHandle {
  StudioServerHandle(std::unique_ptr<server::StudioServer> s, std::string u) : server(std::move(s)), url(std::move(u)) {}
  StudioServerHandle(StudioServerHandle&&) = default;
  StudioServerHandle& operator=(StudioServerHandle&&) = default;
  ~StudioServerHandle() {
    // Dropped with the interpreter lock held (from Python) or by
    // nanobind at exit: the lock is released only when this thread has it.
    if (server && PyGILState_Check()) stop_without_gil(*server);
  }
  std::unique_ptr<server::StudioServer> server;
  std::string url;
};

constexpr const char* kStudioServerDoc =
    "Handle to a running studio server. Dropping it (or calling `stop`)\nshuts the server down.";

constexpr Callable kStop{"StudioServer.stop", "()", "Stops the server and waits for its thread."};
nb::object stop(StudioServerHandle& self, Args&) {
  if (self.server) stop_without_gil(*self.server);
  return nb::none();
}

nb::object url(const StudioServerHandle& self) { return text_to_py(self.url); }

std::string studio_repr(const StudioServerHandle& self) { return zorvane_base::cat("StudioServer(url='", self.url, "')"); }

// `physics=`: None or True the whole cell, False none, a Physics exactly;
// anything else (the integer 1 included) refused.
std::optional<PhysicsOptions> studio_physics(const Args& a) {
  PyObject* o = a.get("physics");
  if (!o || o == Py_None || o == Py_True) return PhysicsOptions::whole_cell();
  if (o == Py_False) return std::nullopt;
  if (nb::isinstance<Physics>(nb::handle(o))) return physics_options_of(nb::cast<const Physics&>(nb::handle(o)));
  raise_value("physics must be a bool or zv.Physics(...)");
}

constexpr Callable kServeStudio{
    "serve_studio",
    "(scene, studio_dir, host='127.0.0.1', port=0, physics=None, *, hosts=None, request_timeout=10.0, "
    "idle_timeout=60.0, send_timeout=30.0, min_send_rate=131072.0, max_connections=256, max_bake_duration=600.0, "
    "max_upload_bytes=33554432)",
    "Starts the studio server on a background thread and returns immediately.\n`port = 0` picks a free port. "
    "`physics` is what the studio's physics\ntoggle bakes under: `None`/`True` the whole cell "
    "(`zv.Physics(world=True)`),\na `zv.Physics(...)` exactly that, `False` no physics on this host.\n"
    "`hosts` adds names the server answers to (beside its loopback names, its\nbound address and, on a "
    "wildcard bind, the machine's addresses and name).\nA request must arrive within `request_timeout` s, "
    "an idle connection\ncloses after `idle_timeout` s, a client that reads nothing is dropped after\n"
    "`send_timeout` s and one that reads an answer or a WebSocket message\nslower than `min_send_rate` "
    "bytes/s (after its first `send_timeout` s) too,\nat most `max_connections` are open (a few of them kept "
    "for HTTP requests\nthat carry the token, which WebSockets never take), a studio may bake\nno longer "
    "than `max_bake_duration` s, and a project upload (`POST /api/project`)\nmay be at most `max_upload_bytes` "
    "(32 MiB: the studio's own download of a\ncell of 6,000 boxes is 2.7 MB); every other request body at most 2 MiB.\n"
    "The routes and the WebSocket's commands and messages are listed in the\nsource's docs/studio-protocol.md."};

// A limit in seconds: finite and above zero.
std::chrono::milliseconds seconds_limit(const Args& a, std::string_view name, double fallback) {
  const double s = a.number(name, fallback);
  if (!(s > 0.0) || !std::isfinite(s) || s > 1e9)
    raise_value(zorvane_base::cat(name, " must be a finite positive number of seconds, got ", zorvane_base::fmt_num(s)));
  return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::llround(s * 1000.0))));
}

nb::object serve_studio(Args& a) {
  Scene& scene = a.instance<Scene>("scene");
  server::ServeOptions options;
  options.studio_dir = a.path("studio_dir");
  options.host = a.text("host", "127.0.0.1");
  const std::uint64_t port = a.unsigned_whole("port", 0);
  if (port > 65535) raise_overflow("Python int too large for C unsigned short");
  options.port = static_cast<std::uint16_t>(port);
  const auto physics = studio_physics(a);
  if (auto hosts = a.opt_texts("hosts")) options.hosts = std::move(*hosts);
  options.limits.request_timeout = seconds_limit(a, "request_timeout", 10.0);
  options.limits.idle_timeout = seconds_limit(a, "idle_timeout", 60.0);
  options.limits.send_timeout = seconds_limit(a, "send_timeout", 30.0);
  const double rate = a.number("min_send_rate", 131072.0);
  if (!(rate >= 1.0) || !std::isfinite(rate))
    raise_value(zorvane_base::cat("min_send_rate must be a finite number of bytes per second, at least 1, got ",
                                  zorvane_base::fmt_num(rate)));
  options.limits.min_send_rate = static_cast<std::uint64_t>(std::min(rate, 1e18));
  const std::uint64_t cap = a.unsigned_whole("max_connections", 256);
  if (cap == 0) raise_value("max_connections must be at least 1");
  options.limits.max_connections = static_cast<std::size_t>(cap);
  const std::uint64_t upload = a.unsigned_whole("max_upload_bytes", std::uint64_t{32} << 20);
  if (upload == 0) raise_value("max_upload_bytes must be at least 1");
  options.limits.max_upload_bytes = upload;
  options.limits.max_bake_duration = a.number("max_bake_duration", 600.0);
  if (!(options.limits.max_bake_duration > 0.0) || !std::isfinite(options.limits.max_bake_duration))
    raise_value(zorvane_base::cat("max_bake_duration must be a finite positive number of seconds, got ",
                                  zorvane_base::fmt_num(options.limits.max_bake_duration)));
  // Refused before anything changes: the physics setting stays as it was.
  if (auto problem = server::studio_dir_problem(options.studio_dir)) raise_io(*problem);
  scene.hub->set_studio_physics(physics);
  auto started = server::StudioServer::start(scene.hub, std::move(options));
  if (!started) raise_io(started.error());
  std::string url = (*started)->url();
  return nb::cast(StudioServerHandle{std::move(*started), std::move(url)});
}

}  // namespace
}  // namespace studio_file

void register_studio_server(nb::module_& m) {
  using namespace studio_file;
  ClassDef<StudioServerHandle>(m, "StudioServer", kStudioServerDoc)
      .method<kStop, stop>()
      .property<url>("url", "The server's address, with its access token.")
      .repr<studio_repr>()
      .finish();
}

void register_serve_studio(nb::module_& m) {
  using namespace studio_file;
  def_function<kServeStudio, serve_studio>(m);
  // A studio's bake stream runs on a thread of its own: it is stopped and
  // joined before the interpreter goes away. The hook goes to atexit alone,
  // so the module keeps exactly its public attributes. A stream thread never
  // takes the interpreter lock, but its hub's last handle may go here.
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
    nb::gil_scoped_release released;
    hub::join_all_bake_streams();
  }));
}

}  // namespace _core
