// The native half of the machining-program readers: G-code and APT/CL text
// read into toolpath moves and warnings, handed to Python as one compact
// JSON text that `zv.toolpath.from_gcode` and `from_apt` turn into a
// toolpath dict.

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/apt/apt.hpp"
#include "zorvane_scene/gcode/gcode.hpp"
#include "zorvane_scene/records/toolpath/toolpath.hpp"

namespace _core {

namespace nc_readers_file {
namespace {

namespace json = zorvane_base::json;

// {"moves": [...], "warnings": [...]}: the moves in the toolpath record's
// form with every object's keys sorted. The fields below are declared in
// that order and written straight to text: a program of a million lines
// would otherwise pass through an in-memory JSON tree many times its size.
struct TargetOut {
  std::array<double, 3> position{};
  std::optional<double> spin;
  std::array<double, 3> tool_axis{};
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<TargetOut>("TargetOut", [](auto& r) {
      r.field("position", &TargetOut::position);
      r.field("spin", &TargetOut::spin).write_null();
      r.field("tool_axis", &TargetOut::tool_axis);
    });
    return d;
  }
};

struct MoveOut {
  std::optional<double> feed;  // left out of rapid moves
  std::vector<TargetOut> targets;
  std::string type;
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<MoveOut>("MoveOut", [](auto& r) {
      r.field("feed", &MoveOut::feed);
      r.field("targets", &MoveOut::targets);
      r.field("type", &MoveOut::type);
    });
    return d;
  }
};

struct ProgramOut {
  std::vector<MoveOut> moves;
  std::vector<std::string> warnings;
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<ProgramOut>("ProgramOut", [](auto& r) {
      r.field("moves", &ProgramOut::moves);
      r.field("warnings", &ProgramOut::warnings);
    });
    return d;
  }
};

std::string program_json(std::vector<zorvane_scene::toolpath::ToolMove> moves, std::vector<std::string> warnings) {
  const auto arr = [](const Eigen::Vector3d& v) { return std::array<double, 3>{v.x(), v.y(), v.z()}; };
  ProgramOut out;
  out.moves.reserve(moves.size());
  for (auto& move : moves) {
    MoveOut m;
    if (const auto* feed = std::get_if<zorvane_scene::toolpath::Feed>(&move.kind)) {
      m.feed = feed->speed;
      m.type = "feed";
    } else {
      m.type = "rapid";
    }
    m.targets.reserve(move.targets.size());
    for (const auto& t : move.targets) m.targets.push_back({arr(t.position), t.spin, arr(t.tool_axis)});
    move.targets = {};  // the answer is built as the moves are let go
    out.moves.push_back(std::move(m));
  }
  out.warnings = std::move(warnings);
  return json::to_compact(out);
}

constexpr Callable kParseGcode{"_parse_gcode_json", "(text, chord_tol=1e-4)", ""};
nb::object parse_gcode_json(Args& a) {
  // Read in place: a program text may be hundreds of megabytes, refused
  // by its size before anything is copied.
  const std::string_view text = a.text_view("text");
  const double chord_tol = a.number("chord_tol", 1e-4);
  auto program = zorvane_scene::gcode::parse_gcode(text, chord_tol);
  if (!program) raise_value(program.error().message());
  return text_to_py(program_json(std::move(program->moves), std::move(program->warnings)));
}

constexpr Callable kParseApt{"_parse_apt_json", "(text)",
                             "Parses an APT/CL subset (GOTO, FROM, RAPID, FEDRAT, UNITS, ...) into\n"
                             "toolpath-move JSON: {\"moves\": [...], \"warnings\": [...]}.\n"
                             "`zv.toolpath.from_apt` wraps it and is the function to call."};
nb::object parse_apt_json(Args& a) {
  const std::string_view text = a.text_view("text");
  auto program = zorvane_scene::apt::parse_apt(text);
  if (!program) raise_value(program.error().message());
  return text_to_py(program_json(std::move(program->moves), std::move(program->warnings)));
}

}  // namespace
}  // namespace nc_readers_file

void register_nc_readers(nb::module_& m) {
  def_function<nc_readers_file::kParseGcode, nc_readers_file::parse_gcode_json>(m);
  def_function<nc_readers_file::kParseApt, nc_readers_file::parse_apt_json>(m);
}

}  // namespace _core
