/*
 * Describes the toolpath JSON records to the json library and converts between them and the
 * in-memory Toolpath. Each json_desc builds its descriptor once, in a function-local static on the
 * first call, and returns that same reference afterwards. toolpath_from_msg walks the moves and
 * their targets in order, returns the first bad feed or target as an error, and normalises each
 * tool axis through unit_axis. toolpath_msg goes back the other way without checks.
 */
#include "zorvane_scene/records/toolpath/toolpath_msg.hpp"

#include <cmath>
#include <utility>

namespace zorvane_scene::toolpath {

namespace json = zorvane_base::json;

const json::RecordDesc& PathTargetMsg::json_desc() {
  // A function-local static is initialised once even under concurrent first calls, so every caller
  // shares one descriptor.
  static const auto d = json::record<PathTargetMsg>("PathTargetMsg", [](auto& r) {
    r.doc("Serialized form (project files, Python boundary). Positions and axes in\nthe part frame; `spin` optional.");
    r.field("position", &PathTargetMsg::position);
    // A record without tool_axis reads as +Z, which matches the struct's default.
    r.field("tool_axis", &PathTargetMsg::tool_axis).defaulted(std::array<double, 3>{0.0, 0.0, 1.0});
    r.field("spin", &PathTargetMsg::spin).write_null();
  });
  return d;
}

const json::UnionDesc& ToolMoveMsg::json_desc() {
  static const auto d = json::tagged_union<ToolMoveMsg>("ToolMoveMsg", "type", [](auto& u) {
    u.template variant<Rapid>("rapid", "Rapid", [](auto& r) { r.field("targets", &Rapid::targets); });
    u.template variant<Feed>("feed", "Feed", [](auto& r) {
      r.field("feed", &Feed::feed);
      r.field("targets", &Feed::targets);
      r.field("brush", &Feed::brush)
          .doc("Brush name (absent in files written before brushes existed,\nwhich is the same as none).");
    });
  });
  return d;
}

const json::RecordDesc& ToolpathMsg::json_desc() {
  static const auto d = json::record<ToolpathMsg>("ToolpathMsg", [](auto& r) {
    // A record without a name reads as an empty name.
    r.field("name", &ToolpathMsg::name)
        .defaulted()
        .doc("Defaults to empty: the Python boundary passes the name separately\n(`scene.add_toolpath(name, tp)`) and "
             "overrides this field.");
    r.field("frame", &ToolpathMsg::frame).write_null();
    r.field("moves", &ToolpathMsg::moves);
  });
  return d;
}

namespace {

bool finite3(const std::array<double, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

Eigen::Vector3d vec(const std::array<double, 3>& v) { return Eigen::Vector3d(v[0], v[1], v[2]); }
std::array<double, 3> arr(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

}  // namespace

zorvane_base::Result<Toolpath, ToolpathError> toolpath_from_msg(const ToolpathMsg& msg) {
  // Name and frame are copied as given; the frame is not resolved against the scene here, so this
  // conversion accepts any frame name.
  Toolpath out{msg.name, msg.frame, {}};
  out.moves.reserve(msg.moves.size());
  std::size_t counter = 0;  // a target's index among all targets of the toolpath
  for (std::size_t m = 0; m < msg.moves.size(); ++m) {
    const ToolMoveMsg& move = msg.moves[m];
    // feed is null for a rapid move; that is why the targets come from the Rapid alternative in
    // that case.
    const auto* feed = std::get_if<ToolMoveMsg::Feed>(&move);
    // The feed is judged before the move's targets; NaN and infinity are
    // no feed a tool can hold.
    if (feed && !(feed->feed > 0 && std::isfinite(feed->feed)))
      return std::unexpected(ToolpathError(toolpath_error::BadFeed{msg.name, m}));
    // The variant has only two alternatives, so when feed is null the move holds Rapid and
    // std::get finds it.
    const auto& targets = feed ? feed->targets : std::get<ToolMoveMsg::Rapid>(move).targets;
    ToolMove built;
    built.targets.reserve(targets.size());
    for (const PathTargetMsg& t : targets) {
      // Every position and axis component and any spin are checked before the axis is normalised.
      // An infinite component therefore reports NonFiniteTarget and never reaches unit_axis's
      // overflow path.
      if (!finite3(t.position) || !finite3(t.tool_axis) || (t.spin && !std::isfinite(*t.spin)))
        return std::unexpected(ToolpathError(toolpath_error::NonFiniteTarget{msg.name, counter}));
      const UnitAxis axis = unit_axis(vec(t.tool_axis));
      // 1e-9 m is the cutoff: an axis of (0, 0, 1e-10) is refused, while (0, 0, 1e-8) is stored as
      // (0, 0, 1).
      if (axis.length < 1e-9) return std::unexpected(ToolpathError(toolpath_error::ZeroLengthAxis{msg.name, counter}));
      // Only the unit direction is kept; the given length is dropped, so toolpath_msg later writes
      // the axis back at length one.
      built.targets.push_back(PathTarget{vec(t.position), axis.unit, t.spin});
      // The counter advances only after a target is accepted, and any refusal returns at once, so
      // it equals the failing target's index across all moves. With moves of 3 and 2 targets, the
      // second target of move 1 is index 4.
      ++counter;
    }
    // A rapid keeps the default Rapid kind and no brush, since only the Feed record carries one.
    if (feed) {
      built.kind = Feed{feed->feed};
      built.brush = feed->brush;
    }
    out.moves.push_back(std::move(built));
  }
  // Reached only after every move and target has passed.
  return out;
}

UnitAxis unit_axis(const Eigen::Vector3d& axis) {
  const double length = axis.norm();
  // This is the usual case. A zero vector returns length 0 and a zero unit, which
  // toolpath_from_msg's 1e-9 check then refuses.
  if (std::isfinite(length)) return {length, length > 0 ? Eigen::Vector3d(axis / length) : Eigen::Vector3d::Zero()};
  // The norm is not finite here. Dividing by the largest absolute component brings every component
  // into [-1, 1]: (1e200, 1e200, 1e200) scales to (1, 1, 1), whose norm is about 1.732, giving
  // length 1.732e200 and unit (0.577, 0.577, 0.577).
  const double largest = axis.cwiseAbs().maxCoeff();
  // An infinite component cannot be scaled down, so the direction is given up and the unit is
  // zero.
  if (!std::isfinite(largest)) return {length, Eigen::Vector3d::Zero()};
  const Eigen::Vector3d scaled = axis / largest;
  const double scaled_length = scaled.norm();
  // largest times scaled_length may itself overflow to infinity near the double limit, but the
  // unit direction stays finite.
  return {largest * scaled_length, scaled / scaled_length};
}

ToolpathMsg toolpath_msg(const Toolpath& path) {
  ToolpathMsg out{path.name, path.frame, {}};
  out.moves.reserve(path.moves.size());
  for (const ToolMove& move : path.moves) {
    std::vector<PathTargetMsg> targets;
    targets.reserve(move.targets.size());
    // Each target is written with its stored position, unit axis and spin.
    for (const PathTarget& t : move.targets) targets.push_back({arr(t.position), arr(t.tool_axis), t.spin});
    if (const auto* feed = std::get_if<Feed>(&move.kind)) {
      // Only feed moves carry the brush; the Rapid record has no field for it.
      out.moves.emplace_back(ToolMoveMsg::Feed{feed->speed, std::move(targets), move.brush});
    } else {
      out.moves.emplace_back(ToolMoveMsg::Rapid{std::move(targets)});
    }
  }
  return out;
}

}  // namespace zorvane_scene::toolpath
