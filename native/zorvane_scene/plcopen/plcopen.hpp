#pragma once
// The cell's programs as one PLCopen TC6 XML 2.01 document (IEC 61131-3):
// one SFC program per chosen sequence, stub function blocks for the robot
// commands the programs call, global variables for the derived IO points
// (and for names the programs use that the IO map lacks), and one
// configuration whose resources run the program instances in a cyclic task.
// A pure function of the scene and the options: timestamps are fixed, so
// equal inputs give equal bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/plcopen/plcopen_error.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::plcopen {

struct PlcopenOptions {
  std::string name;                                   // the configuration's and the content header's name
  std::optional<std::vector<std::string>> sequences;  // absent: every sequence, in scene order
  std::uint32_t task_interval_ms = 10;
  bool cycle = true;  // jump back to the first step; false parks each program in a final step
};

// One variable of the configuration's global list.
struct GlobalVar {
  std::string name;
  std::string documentation;
  std::optional<std::string> address;
  std::optional<std::string> initial;
  std::string type;  // "BOOL", "INT", "REAL", "STRING", or a declared data type (a device's stops)
};

// The document text; the scene is only read.
zorvane_base::Result<std::string, PlcopenError> render_plcopen(const Scene& scene, const PlcopenOptions& options);

}  // namespace zorvane_scene::plcopen
