#pragma once
// `SequenceTimeline.to_script` and `export_script`: one robot's program of a
// baked cycle as a controller script, its waits on the controller's real
// inputs and its writes on the bound outputs. The methods are registered
// with the rest of the class (timeline.cpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "_core/args.hpp"
#include "_core/registry.hpp"
#include "_core/script_export.hpp"
#include "zorvane_scene/script/waits.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::iomap {
struct IoMap;
}
namespace zorvane_scene::rollout {
struct SequenceTimeline;
}
namespace zorvane_scene::script {
struct Run;
}

namespace _core {

struct SequenceTimeline;
struct IoMap;

using PortMap = std::map<std::string, std::uint32_t, std::less<>>;

// The IO binding of one sequence for a program export: the caller's ports,
// then for every key the caller did not give, the port bound on the node
// that runs the sequence (`node`, or the robot controller listing the robot
// it drives) under the IO map `io` or the scene's. ValueError on an unknown
// node, a sequence that drives no robot, a failed derivation or a bound
// channel without a port.
zorvane_scene::script::SequenceIo project_io(const zorvane_scene::Scene& scene,
                                             const zorvane_scene::rollout::SequenceTimeline& timeline,
                                             const std::optional<std::string>& sequence,
                                             const std::optional<std::string>& node,
                                             const zorvane_scene::iomap::IoMap* io, const PortMap& inputs,
                                             const PortMap& outputs);

// The `inputs=` or `outputs=` argument: a dict of str to a port below 2**32;
// empty when omitted or None.
PortMap script_ports(const Args& a, std::string_view name);

// The arguments of a program export, converted in signature order; a
// sweep's `primary` stands between `name` and `inputs`.
struct ScriptArgs {
  std::optional<std::string> sequence;
  std::string dialect;
  std::optional<std::string> name;
  std::optional<std::string> primary;
  PortMap inputs;
  PortMap outputs;
  zorvane_export::ExportOptions options;
  std::optional<std::string> node;
  const IoMap* io = nullptr;
  std::optional<std::string> group;
};
ScriptArgs script_args(Args& a, bool with_primary);

// One program from baked runs, the first of them the run the IO binding is
// read from: the binding, the merged program, its approximations as
// warnings, the name and the text.
std::string runs_script(const zorvane_scene::Scene& scene, const ScriptArgs& args,
                        const zorvane_export::ScriptBackend& backend,
                        const std::vector<zorvane_scene::script::Run>& runs);

extern const Callable kTimelineToScript;
extern const Callable kTimelineExportScript;
nanobind::object timeline_to_script(const SequenceTimeline& self, Args& a);
nanobind::object timeline_export_script(const SequenceTimeline& self, Args& a);

}  // namespace _core
