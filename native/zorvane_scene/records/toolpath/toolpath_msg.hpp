#pragma once
// The JSON record of a toolpath: the project file's `toolpaths` entries,
// toolpaths handed in from Python and the output of the G-code and APT/CL
// readers. Reading checks only the JSON's shape; toolpath_from_msg is the
// one place where targets and feeds are checked, so everything downstream
// relies on unit tool axes, finite numbers and positive feeds. Metres,
// radians, m/s.

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/toolpath/toolpath.hpp"
#include "zorvane_scene/records/toolpath/toolpath_error.hpp"

namespace zorvane_scene::toolpath {

struct PathTargetMsg {
  std::array<double, 3> position{};
  std::array<double, 3> tool_axis{0.0, 0.0, 1.0};  // any non-zero length
  std::optional<double> spin;
  bool operator==(const PathTargetMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

namespace move_msgs {
struct Rapid {
  std::vector<PathTargetMsg> targets;
  bool operator==(const Rapid&) const = default;
};
struct Feed {
  double feed = 0;  // m/s
  std::vector<PathTargetMsg> targets;
  std::optional<std::string> brush;
  bool operator==(const Feed&) const = default;
};
}  // namespace move_msgs

// Tagged by `type`: "rapid" or "feed".
struct ToolMoveMsg : std::variant<move_msgs::Rapid, move_msgs::Feed> {
  using variant::variant;
  using Rapid = move_msgs::Rapid;
  using Feed = move_msgs::Feed;
  static const zorvane_base::json::UnionDesc& json_desc();
};

struct ToolpathMsg {
  std::string name;                  // callers that pass the name separately override it
  std::optional<std::string> frame;  // absent: world
  std::vector<ToolMoveMsg> moves;
  bool operator==(const ToolpathMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The in-memory toolpath: axes normalised, the first bad feed or target
// refused (BadFeed before the move's targets; ZeroLengthAxis and
// NonFiniteTarget count targets across moves). Nothing partial.
zorvane_base::Result<Toolpath, ToolpathError> toolpath_from_msg(const ToolpathMsg& msg);
// The record form, unchecked.
ToolpathMsg toolpath_msg(const Toolpath& path);

}  // namespace zorvane_scene::toolpath
