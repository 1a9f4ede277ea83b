// serve_studio and its handle: the physics the studio's toggle bakes
// under, stored on the hub before the bind, then the server of
// native/_core/server/ started for the scene's hub.

#include "_core/studio.hpp"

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
#include "zorvane_scene/rollout/options/physics_options.hpp"

namespace _core {

namespace studio_file {
namespace {

using zorvane_scene::rollout::PhysicsOptions;

struct StudioServerHandle {
  std::unique_ptr<server::StudioServer> server;
  std::string url;
};

constexpr const char* kStudioServerDoc =
    "Handle to a running studio server. Dropping it (or calling `stop`)\nshuts the server down.";

constexpr Callable kStop{"StudioServer.stop", "()", "Stops the server and waits for its thread."};
nb::object stop(StudioServerHandle& self, Args&) {
  // The server's threads never take the interpreter lock, so it stays held.
  if (self.server) self.server->stop();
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
    "serve_studio", "(scene, studio_dir, host='127.0.0.1', port=0, physics=None)",
    "Starts the studio server on a background thread and returns immediately.\n`port = 0` picks a free port. "
    "`physics` is what the studio's physics\ntoggle bakes under: `None`/`True` the whole cell "
    "(`zv.Physics(world=True)`),\na `zv.Physics(...)` exactly that, `False` no physics on this host."};
nb::object serve_studio(Args& a) {
  Scene& scene = a.instance<Scene>("scene");
  server::ServeOptions options;
  options.studio_dir = a.path("studio_dir");
  options.host = a.text("host", "127.0.0.1");
  const std::uint64_t port = a.unsigned_whole("port", 0);
  if (port > 65535) raise_overflow("Python int too large for C unsigned short");
  options.port = static_cast<std::uint16_t>(port);
  scene.hub->set_studio_physics(studio_physics(a));
  auto started = server::StudioServer::start(scene.hub, std::move(options));
  if (!started) raise_io(started.error());
  StudioServerHandle handle{std::move(*started), {}};
  handle.url = handle.server->url();
  return nb::cast(std::move(handle));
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
