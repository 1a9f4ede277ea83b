// The native half of the machining-program readers: G-code and APT/CL text
// read into toolpath moves and warnings, handed to Python as the lists of
// move dicts `zv.toolpath.from_gcode` and `from_apt` put in a toolpath
// dict, or as one compact JSON text.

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
#include "zorvane_base/interrupt.hpp"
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
  zorvane_base::InterruptPoller interrupts;
  for (auto& move : moves) {
    interrupts.tick();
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

// The moves as `zv.toolpath` hands them on: a list of move dicts ("type",
// then "feed" on feed moves, then "targets"), each target a dict
// ("position", "tool_axis", "spin"), with the warnings beside them. Made
// here object by object: a JSON answer parsed again in Python cost three
// times the reading itself. The moves are let go as they are turned.
class MovesToPy {
 public:
  struct CollectorPaused {
    CollectorPaused() : was_on(PyGC_Disable() != 0) {}
    ~CollectorPaused() {
      if (was_on) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;
    bool was_on;
  };

  nb::object operator()(std::vector<zorvane_scene::toolpath::ToolMove> moves, std::vector<std::string> warnings) {
    // The answer holds no cycles, and a million targets are three million
    // containers: the collector would walk them all, again and again, for
    // twice the time it takes to make them.
    const CollectorPaused paused;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(moves.size()));
    if (!list) throw nb::python_error();
    nb::object out = nb::steal(list);
    for (std::size_t m = 0; m < moves.size(); ++m) {
      m_interrupts.tick();
      PyList_SetItem(list, static_cast<Py_ssize_t>(m), move(moves[m]).release().ptr());
      moves[m].targets = {};
    }
    return nb::make_tuple(out, text_list(warnings));
  }

 private:
  static nb::object checked(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
  }
  static void put(const nb::object& dict, const nb::str& key, const nb::object& value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
  }
  static nb::object three(const Eigen::Vector3d& v) {
    nb::object list = checked(PyList_New(3));
    for (Py_ssize_t i = 0; i < 3; ++i) PyList_SetItem(list.ptr(), i, checked(PyFloat_FromDouble(v[i])).release().ptr());
    PyObject_GC_UnTrack(list.ptr());  // numbers only: see `move`
    return list;
  }
  nb::object move(const zorvane_scene::toolpath::ToolMove& m) {
    nb::object d = checked(PyDict_New());
    const auto* feed = std::get_if<zorvane_scene::toolpath::Feed>(&m.kind);
    put(d, m_type, feed ? m_feed : m_rapid);
    if (feed) put(d, m_feed, checked(PyFloat_FromDouble(feed->speed)));
    if (m.brush) put(d, m_brush, text_to_py(*m.brush));
    nb::object targets = checked(PyList_New(static_cast<Py_ssize_t>(m.targets.size())));
    for (std::size_t i = 0; i < m.targets.size(); ++i) {
      m_interrupts.tick();
      const auto& t = m.targets[i];
      nb::object target = checked(PyDict_New());
      put(target, m_position, three(t.position));
      put(target, m_tool_axis, three(t.tool_axis));
      put(target, m_spin, t.spin ? checked(PyFloat_FromDouble(*t.spin)) : nb::none());
      // A target holds numbers and lists of numbers: it can close no cycle,
      // so the collector is spared it (as Python spares a dict of numbers).
      // Tracked, the millions of them made the first collection after the
      // answer a second or more that Ctrl-C could not cut short.
      PyObject_GC_UnTrack(target.ptr());
      PyList_SetItem(targets.ptr(), static_cast<Py_ssize_t>(i), target.release().ptr());
    }
    put(d, m_targets, targets);
    return d;
  }

  // A move may hold millions of targets: Ctrl-C is looked at between two.
  zorvane_base::InterruptPoller m_interrupts;
  // One key object each, shared by every dict of the answer.
  nb::str m_type{"type"}, m_feed{"feed"}, m_rapid{"rapid"}, m_brush{"brush"}, m_targets{"targets"};
  nb::str m_position{"position"}, m_tool_axis{"tool_axis"}, m_spin{"spin"};
};

// The program read (the text in place: it may be hundreds of megabytes,
// refused by its size before anything is copied), or the reader's error as
// a ValueError.
zorvane_scene::gcode::Program gcode_program(Args& a) {
  const std::string_view text = a.text_view("text");
  const double chord_tol = a.number("chord_tol", 1e-4);
  auto program = zorvane_scene::gcode::parse_gcode(text, chord_tol);
  if (!program) raise_value(program.error().message());
  return std::move(*program);
}
zorvane_scene::apt::Program apt_program(Args& a) {
  auto program = zorvane_scene::apt::parse_apt(a.text_view("text"));
  if (!program) raise_value(program.error().message());
  return std::move(*program);
}

constexpr Callable kParseGcodeMoves{"_parse_gcode_moves", "(text, chord_tol=1e-4)",
                                    "The moves and warnings of `_parse_gcode_json` as Python lists:\n"
                                    "(moves, warnings). `zv.toolpath.from_gcode` wraps it and is the\n"
                                    "function to call."};
nb::object parse_gcode_moves(Args& a) {
  // Long programs are read, and answered, within reach of Ctrl-C.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  auto program = gcode_program(a);
  return MovesToPy{}(std::move(program.moves), std::move(program.warnings));
}

constexpr Callable kParseAptMoves{"_parse_apt_moves", "(text)",
                                  "The moves and warnings of `_parse_apt_json` as Python lists:\n"
                                  "(moves, warnings). `zv.toolpath.from_apt` wraps it and is the\n"
                                  "function to call."};
nb::object parse_apt_moves(Args& a) {
  // Long programs are read, and answered, within reach of Ctrl-C.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  auto program = apt_program(a);
  return MovesToPy{}(std::move(program.moves), std::move(program.warnings));
}

constexpr Callable kParseGcode{"_parse_gcode_json", "(text, chord_tol=1e-4)", ""};
nb::object parse_gcode_json(Args& a) {
  // Long programs are read, and answered, within reach of Ctrl-C.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  auto program = gcode_program(a);
  return text_to_py(program_json(std::move(program.moves), std::move(program.warnings)));
}

constexpr Callable kParseApt{"_parse_apt_json", "(text)",
                             "Parses an APT/CL subset (GOTO, FROM, RAPID, FEDRAT, UNITS, ...) into\n"
                             "toolpath-move JSON: {\"moves\": [...], \"warnings\": [...]}.\n"
                             "`zv.toolpath.from_apt` wraps it and is the function to call."};
nb::object parse_apt_json(Args& a) {
  // Long programs are read, and answered, within reach of Ctrl-C.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  auto program = apt_program(a);
  return text_to_py(program_json(std::move(program.moves), std::move(program.warnings)));
}

}  // namespace
}  // namespace nc_readers_file

void register_nc_readers(nb::module_& m) {
  def_function<nc_readers_file::kParseGcode, nc_readers_file::parse_gcode_json>(m);
  def_function<nc_readers_file::kParseApt, nc_readers_file::parse_apt_json>(m);
  def_function<nc_readers_file::kParseGcodeMoves, nc_readers_file::parse_gcode_moves>(m);
  def_function<nc_readers_file::kParseAptMoves, nc_readers_file::parse_apt_moves>(m);
}

}  // namespace _core
