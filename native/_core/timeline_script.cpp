/*
 * Turns a baked timeline into a controller script. script_args reads the call's arguments, and
 * project_io builds the sequence's port binding from the caller's ports plus those derived for the
 * IO node that hosts the sequence. runs_script then lowers the runs into one merged program,
 * issues its warnings and renders text in the chosen dialect. to_script and export_script both go
 * through script_of, which wraps the timeline as a single run. An IoMap passed as `io` is applied
 * to a copy of the scene, never to the timeline's own.
 */
#include "_core/timeline_script.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/export_file.hpp"
#include "_core/io_map.hpp"
#include "_core/script_export.hpp"
#include "_core/timeline.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/iomap/derive/sequence_io.hpp"
#include "zorvane_scene/scene_error.hpp"
#include "zorvane_scene/script/program_export.hpp"

namespace _core {

namespace script = zorvane_scene::script;
namespace iomap = zorvane_scene::iomap;
using zorvane_base::cat;

namespace timeline_script_file {
namespace {

// The node that runs the sequence: the named one, or the first robot
// controller listing the robot the sequence drives; none without one.
const iomap::IoNode* chosen_node(const zorvane_scene::Scene& scene,
                                 const zorvane_scene::rollout::SequenceTimeline& timeline,
                                 const std::optional<std::string>& sequence, const std::optional<std::string>& node) {
  const iomap::IoMap& map = scene.io_map;
  // A named node must exist in the map; an unknown name raises ValueError with no fallback to the
  // robot search.
  if (node) {
    if (const iomap::IoNode* n = map.node(*node)) return n;
    raise_value(cat("unknown I/O node `", *node, "`"));
  }
  auto robot = script::driven_robot_name(scene, timeline, sequence);
  // driven_robot_name's error, for example when the driven robot cannot be determined, is raised
  // as ValueError.
  if (!robot) raise_value(robot.error());
  // The first robot controller in map order that lists the driven robot hosts the sequence; with
  // none, the result is nullptr.
  for (const iomap::IoNode& n : map.nodes) {
    const auto* rc = std::get_if<iomap::IoNodeKind::RobotController>(&n.kind);
    if (rc && std::find(rc->robots.begin(), rc->robots.end(), *robot) != rc->robots.end()) return &n;
  }
  return nullptr;
}

}  // namespace
}  // namespace timeline_script_file

script::SequenceIo project_io(const zorvane_scene::Scene& scene, const zorvane_scene::rollout::SequenceTimeline& timeline,
                              const std::optional<std::string>& sequence, const std::optional<std::string>& node,
                              const iomap::IoMap* io, const PortMap& inputs, const PortMap& outputs) {
  using namespace timeline_script_file;
  // The caller's ports are placed first, so the derived ports merged below can only add keys.
  script::SequenceIo binding = script::SequenceIo::from_ports(inputs, outputs);
  // Another assignment is projected onto a copy; the timeline's scene stays.
  std::optional<zorvane_scene::Scene> replaced;
  if (io) {
    replaced.emplace(scene);
    // A map the scene refuses raises with its message before any node is chosen.
    if (auto r = replaced->set_io_map(*io); !r) raise_value(r.error().message());
  }
  const zorvane_scene::Scene& cell = replaced ? *replaced : scene;
  const iomap::IoNode* host = chosen_node(cell, timeline, sequence, node);
  // With no hosting node, the binding is only the caller's ports and no IO is derived.
  if (!host) return binding;
  auto derived = iomap::derive(cell, timeline.sequences);
  if (!derived) raise_value(derived.error().message());
  // Narrows the IO derived for all the timeline's sequences to the ports on the host node's name.
  auto ports = iomap::sequence_io(*derived, cell.io_map, host->name);
  if (!ports) raise_value(ports.error());
  // The caller's ports win: emplace keeps an entry that is there.
  for (auto& [key, port] : ports->inputs) binding.inputs.emplace(key, port);
  for (auto& [key, port] : ports->outputs) binding.outputs.emplace(key, port);
  return binding;
}

PortMap script_ports(const Args& a, std::string_view name) {
  // An argument that was not given gives an empty map, not an error.
  if (!a.given(name)) return {};
  // Each port value goes through to_unsigned32, so a port must convert to a 32-bit unsigned
  // number.
  const auto entries = a.convert(name, [](nb::handle o) { return to_map(o.ptr(), to_unsigned32); });
  PortMap out;
  // A dict holds each key once.
  for (const auto& [key, port] : entries) out.insert_or_assign(key, port);
  return out;
}

ScriptArgs script_args(Args& a, bool with_primary) {
  ScriptArgs out;
  out.sequence = a.opt_text("sequence");
  out.dialect = a.text("dialect", "urscript");
  out.name = a.opt_text("name");
  // Only callers that pass with_primary read `primary`; script_of passes false, so the timeline
  // methods never read it.
  if (with_primary) out.primary = a.opt_text("primary");
  out.inputs = script_ports(a, "inputs");
  out.outputs = script_ports(a, "outputs");
  out.options = script_options(a);
  out.node = a.opt_text("node");
  out.io = a.opt_instance<IoMap>("io");
  out.group = a.opt_text("group");
  return out;
}

std::string runs_script(const zorvane_scene::Scene& scene, const ScriptArgs& args,
                        const zorvane_export::ScriptBackend& backend, const std::vector<script::Run>& runs) {
  // runs must not be empty: only the first run's timeline chooses the host node and derives the
  // binding shared by every run.
  const script::SequenceIo binding = project_io(scene, *runs.front().timeline, args.sequence, args.node,
                                                args.io ? &args.io->map : nullptr, args.inputs, args.outputs);
  auto exported = script::merged_sequence_program(scene, runs, args.sequence, binding, args.options, args.group);
  if (!exported) raise_value(exported.error());
  // Approximations are issued as warnings before the text is rendered, so they appear even when
  // only the text is wanted.
  warn_approximations(exported->warnings);
  return script_text(backend, std::move(exported->program), args.name);
}

namespace timeline_script_file {
namespace {

// Both methods: the arguments in signature order, the dialect, the
// binding, the lowering, its warnings, the name and the text.
std::string script_of(const SequenceTimeline& self, Args& a) {
  const ScriptArgs args = script_args(a, false);
  const auto& backend = script_backend(args.dialect);
  // The timeline becomes one run labelled with its scenario name, or "baseline" when it has none.
  return runs_script(self.scene(), args, backend, {{self.timeline.scenario.value_or("baseline"), &self.timeline}});
}

}  // namespace
}  // namespace timeline_script_file

const Callable kTimelineToScript{
    "SequenceTimeline.to_script",
    "(sequence=None, dialect=\"urscript\", name=None, inputs=None, outputs=None, speed_scale=1.0, "
    "blend_radius=0.0, tcp_speed=0.25, tcp_accel=1.2, move_to_start=True, node=None, io=None, group=None)",
    "One robot's program of this cycle as a controller script: the moves the bake\n"
    "planned, waits on the controller's inputs and writes on its outputs. Ports\n"
    "given in `inputs` and `outputs` win over those bound on the controller's IO\n"
    "node (`node`, or the robot controller listing the robot); `io` replaces the\n"
    "stored IO map for this export. Approximations are issued as UserWarning.\n"
    "URScript drives 6-axis arms only: another joint count is refused."};
// Returns the script text as a Python string; export_script writes the same text.
nb::object timeline_to_script(const SequenceTimeline& self, Args& a) { return text_to_py(timeline_script_file::script_of(self, a)); }

const Callable kTimelineExportScript{
    "SequenceTimeline.export_script",
    "(path, sequence=None, dialect=\"urscript\", name=None, inputs=None, outputs=None, speed_scale=1.0, "
    "blend_radius=0.0, tcp_speed=0.25, tcp_accel=1.2, move_to_start=True, node=None, io=None, group=None)",
    "Writes `to_script`'s text to `path` as it is; the program keeps the\n"
    "sequence's name unless `name` is given."};
nb::object timeline_export_script(const SequenceTimeline& self, Args& a) {
  using namespace timeline_script_file;
  const std::string path = a.path("path");
  const std::string text = script_of(self, a);
  // The file is written only after the script has been built, so any export error raises before
  // `path` is touched.
  write_export(path, text);
  return nb::none();
}

}  // namespace _core
