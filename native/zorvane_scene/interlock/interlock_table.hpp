#pragma once
// The interlock table: for every output a step of the cell's programs
// switches, the condition that admits the step, the steps it follows and
// the inputs that condition reads, each traced to its writers and wiring.
// A static reading of the programs, the equipment and the IO derivation;
// nothing is simulated. Its Markdown, CSV and JSON texts keep row order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::interlock {

enum class OutputKind : std::uint8_t { Signal, Device, Motion, Ramp, Toolpath, Grasp, Release };
enum class InputKind : std::uint8_t { Sensor, Signal, DeviceLane, Device, Robot, Unknown };

struct InputRef {
  std::string name;
  InputKind kind = InputKind::Unknown;
  std::vector<std::string> written_by;  // "sequence/step"
  std::optional<std::string> address;

  // "name (kind; written by a/b, c/d; node.channel [address])".
  std::string describe() const;
};

struct InterlockRow {
  std::string program;
  std::string host;
  std::string step;
  OutputKind kind = OutputKind::Signal;
  std::string target;
  std::string output;
  std::string condition;
  std::vector<std::string> after;
  std::vector<InputRef> inputs;
};

struct InterlockTable {
  std::vector<std::string> sequences;
  std::vector<InterlockRow> rows;
  std::optional<std::string> io_error;  // why hosts and addresses are missing

  std::string to_markdown() const;
  std::string to_csv() const;
  std::string to_json() const;
};

std::string_view word(OutputKind kind);
std::string_view word(InputKind kind);  // JSON words: "device_lane"

// Every sequence in scene order without a list, else the listed ones in
// order. "the scene has no sequences" for an empty selection, "unknown
// sequence `{}`" for the first name the scene lacks.
zorvane_base::Result<InterlockTable, std::string> interlock_table(
    const Scene& scene, const std::optional<std::vector<std::string>>& sequences);

}  // namespace zorvane_scene::interlock
