/*
 * Builds the display and debug texts of SessionError and BakeError by visiting the held variant
 * with an overload set of one lambda per alternative. std::visit must cover every alternative, so
 * a variant added to either error set needs a lambda in both message and debug before this
 * compiles. The timeline refusals all end with the shared kNotItsScene suffix, which tells the
 * user to re-simulate.
 */
#include "zorvane_session/session_error.hpp"

#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_session {

using zorvane_base::cat;
using zorvane_base::debug_list;
using zorvane_base::debug_str;
using zorvane_base::join;

namespace {

// Inherits every lambda and pulls their call operators into one overload set, so std::visit picks
// the lambda matching the alternative's type; it is built by aggregate initialization with class
// template argument deduction.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// What follows every refusal of a timeline against a scene.
constexpr std::string_view kNotItsScene =
    " (was the scene edited after the rollout?) \u2014 re-simulate and show it again";

}  // namespace

std::string SessionError::message() const {
  using namespace session_error;
  // Scene and Record wrap another error and forward that error's own text unchanged.
  return std::visit(
      Overloaded{
          [](const Scene& e) { return e.error.message(); },
          [](const Record& e) { return e.error.message(); },
          [](const UnknownRobot& e) {
            // Robots are joined plainly, so {"a", "b"} gives "(robots: a, b)". UnknownRobotListed
            // below writes them with debug_list instead.
            return cat("unknown robot `", zorvane_base::shown(e.name), "` (robots: ", join(e.robots, ", "), ")");
          },
          [](const UnknownRobotListed& e) {
            return cat("unknown robot `", zorvane_base::shown(e.name), "` (robots: ", debug_list(e.robots), ")");
          },
          [](const NoRobot&) { return std::string("scene has no robot; add one with add_robot"); },
          [](const SeveralRobots& e) {
            // For robots {"a", "b"}: "scene has 2 robots; pass robot=<name> (one of: a, b)".
            return cat("scene has ", e.robots.size(), " robots; pass robot=<name> (one of: ", join(e.robots, ", "),
                       ")");
          },
          [](const NoRobotAt& e) {
            // The noun follows the count: a count of 1 gives "(the scene has 1 robot)", and any
            // other count gives "robots".
            return cat("no robot at index ", e.index, " (the scene has ", e.count, e.count == 1 ? " robot)" : " robots)");
          },
          [](const BothSides& e) {
            return cat("`", e.robot,
                       "` is on both sides: this excuses a pair of *different* robots, and a robot's own links are "
                       "governed by its self-collision matrix");
          },
          [](const RobotHasNoLink& e) { return cat("robot `", e.robot, "` has no link `", e.link, "`"); },
          [](const UnknownStudioRobot& e) { return cat("unknown robot `", e.name, "`"); },
          [](const TimelineRobotCount& e) {
            // Both counts pick singular or plural on their own. For example, 2 tracks against 1
            // robot reads "timeline has 2 robot tracks, the scene 1 robot", followed by the
            // suffix.
            return cat("timeline has ", e.tracks, e.tracks == 1 ? " robot track" : " robot tracks", ", the scene ",
                       e.robots, e.robots == 1 ? " robot" : " robots", kNotItsScene);
          },
          [](const TimelineRobotName& e) {
            return cat("timeline robot track ", e.index, " is `", zorvane_base::shown(e.track), "`, the scene's robot ",
                       e.index, " is `", zorvane_base::shown(e.robot), "`", kNotItsScene);
          },
          [](const TimelineKnots& e) {
            // A zero count of knot times gets a shorter text instead of the three counts.
            if (e.times == 0) return cat("timeline robot `", zorvane_base::shown(e.robot), "` has no knots", kNotItsScene);
            return cat("timeline robot `", zorvane_base::shown(e.robot), "` has ", e.times, " knot times, ",
                       e.positions, " joint vectors and ", e.velocities, " velocity vectors", kNotItsScene);
          },
          [](const TimelineJoints& e) {
            // The dof count is the robot's joint count, set beside the number of values found at
            // that knot.
            return cat("timeline robot `", zorvane_base::shown(e.robot), "` has ", e.values, " joint values at knot ",
                       e.knot, ", the robot has ", e.dof, kNotItsScene);
          },
          [](const TimelineLink& e) {
            // Robot and link are written as indices, as the timeline stores them.
            return cat("timeline object `", zorvane_base::shown(e.object), "` rides link ", e.link, " of robot ",
                       e.robot, ", which the scene does not have", kNotItsScene);
          },
          [](const Unnamed& e) { return cat(e.what, " needs a name"); },
      },
      m_v);
}

// Writes the alternative's name with its payload. Strings go through debug_str and lists through
// debug_list; alternatives with several fields are written with field names, such as "NoRobotAt {
// index: 3, count: 2 }".
std::string SessionError::debug() const {
  using namespace session_error;
  return std::visit(
      Overloaded{
          [](const Scene& e) { return cat("Scene(", e.error.debug(), ")"); },
          [](const Record& e) { return cat("Record(", e.error.debug(), ")"); },
          [](const UnknownRobot& e) { return cat("UnknownRobot(", debug_str(e.name), ", ", debug_list(e.robots), ")"); },
          [](const UnknownRobotListed& e) {
            return cat("UnknownRobotListed(", debug_str(e.name), ", ", debug_list(e.robots), ")");
          },
          [](const NoRobot&) { return std::string("NoRobot"); },
          [](const SeveralRobots& e) { return cat("SeveralRobots(", debug_list(e.robots), ")"); },
          [](const NoRobotAt& e) { return cat("NoRobotAt { index: ", e.index, ", count: ", e.count, " }"); },
          [](const BothSides& e) { return cat("BothSides(", debug_str(e.robot), ")"); },
          [](const RobotHasNoLink& e) {
            // The same field-named form as NoRobotAt, here with the two quoted strings.
            return cat("RobotHasNoLink { robot: ", debug_str(e.robot), ", link: ", debug_str(e.link), " }");
          },
          [](const UnknownStudioRobot& e) { return cat("UnknownStudioRobot(", debug_str(e.name), ")"); },
          [](const TimelineRobotCount& e) {
            return cat("TimelineRobotCount { tracks: ", e.tracks, ", robots: ", e.robots, " }");
          },
          [](const TimelineRobotName& e) {
            return cat("TimelineRobotName { index: ", e.index, ", track: ", debug_str(e.track),
                       ", robot: ", debug_str(e.robot), " }");
          },
          [](const TimelineKnots& e) {
            return cat("TimelineKnots { robot: ", debug_str(e.robot), ", times: ", e.times,
                       ", positions: ", e.positions, ", velocities: ", e.velocities, " }");
          },
          [](const TimelineJoints& e) {
            return cat("TimelineJoints { robot: ", debug_str(e.robot), ", knot: ", e.knot, ", values: ", e.values,
                       ", dof: ", e.dof, " }");
          },
          [](const TimelineLink& e) {
            return cat("TimelineLink { object: ", debug_str(e.object), ", robot: ", e.robot, ", link: ", e.link, " }");
          },
          [](const Unnamed& e) { return cat("Unnamed(", debug_str(e.what), ")"); },
      },
      m_v);
}

// The Scenario and Rollout texts are the wrapped errors' own texts; a Refused text is returned as
// stored.
std::string BakeError::message() const {
  using namespace bake_error;
  return std::visit(Overloaded{
                        [](const Scenario& e) { return e.error.message(); },
                        [](const Rollout& e) { return e.error.message(); },
                        [](const Passes& e) { return join(e.failures, "; "); },
                        [](const Refused& e) { return e.text; },
                    },
                    m_v);
}

// Refused is the only alternative whose text goes through debug_shown.
std::string BakeError::debug() const {
  using namespace bake_error;
  return std::visit(Overloaded{
                        [](const Scenario& e) { return cat("Scenario(", e.error.debug(), ")"); },
                        [](const Rollout& e) { return cat("Rollout(", e.error.debug(), ")"); },
                        [](const Passes& e) { return cat("Passes(", debug_list(e.failures), ")"); },
                        [](const Refused& e) { return cat("Refused(", zorvane_base::debug_shown(e.text), ")"); },
                    },
                    m_v);
}

}  // namespace zorvane_session
