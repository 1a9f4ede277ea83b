// The native half of the machining-program readers: G-code and APT/CL text
// read into toolpath moves and warnings, handed to Python as one compact
// JSON text that `zv.toolpath.from_gcode` and `from_apt` turn into a
// toolpath dict.

#include <string>
#include <utility>
#include <vector>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/value.hpp"
#include "zorvane_scene/apt/apt.hpp"
#include "zorvane_scene/gcode/gcode.hpp"
#include "zorvane_scene/toolpath/toolpath_msg.hpp"

namespace _core {

namespace nc_readers_file {
namespace {

namespace json = zorvane_base::json;

// {"moves": [...], "warnings": [...]}: the moves in their record form,
// every object's keys sorted.
std::string program_json(std::vector<zorvane_scene::toolpath::ToolMove> moves, const std::vector<std::string>& warnings) {
  const zorvane_scene::toolpath::Toolpath path{"", std::nullopt, std::move(moves)};
  json::Value record = json::to_value(zorvane_scene::toolpath::toolpath_msg(path));
  json::Value out = json::Value::object();
  out.set("moves", std::move(*record.find("moves")));
  json::Value::Array texts;
  texts.reserve(warnings.size());
  for (const std::string& w : warnings) texts.emplace_back(w);
  out.set("warnings", json::Value(std::move(texts)));
  json::sort_keys(out);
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
  return text_to_py(program_json(std::move(program->moves), program->warnings));
}

constexpr Callable kParseApt{"_parse_apt_json", "(text)",
                             "Parses an APT/CL subset (GOTO, FROM, RAPID, FEDRAT, UNITS, ...) into\n"
                             "toolpath-move JSON: {\"moves\": [...], \"warnings\": [...]}.\n"
                             "`zv.toolpath.from_apt` wraps it and is the function to call."};
nb::object parse_apt_json(Args& a) {
  const std::string_view text = a.text_view("text");
  auto program = zorvane_scene::apt::parse_apt(text);
  if (!program) raise_value(program.error().message());
  return text_to_py(program_json(std::move(program->moves), program->warnings));
}

}  // namespace
}  // namespace nc_readers_file

void register_nc_readers(nb::module_& m) {
  def_function<nc_readers_file::kParseGcode, nc_readers_file::parse_gcode_json>(m);
  def_function<nc_readers_file::kParseApt, nc_readers_file::parse_apt_json>(m);
}

}  // namespace _core
