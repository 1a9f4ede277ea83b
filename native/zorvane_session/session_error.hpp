#pragma once
// The session's error set: a refusal of the scene itself, or a robot that
// a call names (or leaves to be chosen) and the scene does not settle.
// Each variant is a small struct; the texts are built out of line, only
// when asked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/error_set.hpp"
#include "zorvane_scene/rollout/rollout_error.hpp"
#include "zorvane_scene/scene_error.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_session {

namespace session_error {
// The scene's own refusal, shown with its own text.
struct Scene {
  zorvane_scene::SceneError error;
};
// A name no robot has; `robots` lists the scene's robots (comma-joined).
struct UnknownRobot {
  std::string name;
  std::vector<std::string> robots;
};
// The same, with the robots written as a bracketed list of quoted names:
// the form of the inter-robot exemption.
struct UnknownRobotListed {
  std::string name;
  std::vector<std::string> robots;
};
// A name no robot has, as a studio command is told it.
struct UnknownStudioRobot {
  std::string name;
};
struct NoRobot {};
struct SeveralRobots {
  std::vector<std::string> robots;
};
// An index that names no robot (the scene changed under the caller).
struct NoRobotAt {
  std::size_t index = 0;
  std::size_t count = 0;
};
// An inter-robot exemption naming one robot twice.
struct BothSides {
  std::string robot;
};
// A record whose numbers the scene cannot hold (a non-finite position, a
// negative size or speed), shown with the record check's own text.
struct Record {
  zorvane_scene::wire::WireError error;
};
struct RobotHasNoLink {
  std::string robot;
  std::string link;
};
// A timeline handed over with a scene it was not baked from: reading it
// against that scene's robots would index past their joints and links.
struct TimelineRobotCount {
  std::size_t tracks = 0;
  std::size_t robots = 0;
};
struct TimelineRobotName {
  std::size_t index = 0;
  std::string track;
  std::string robot;
};
// Knot lists that are not parallel, or no knot at all.
struct TimelineKnots {
  std::string robot;
  std::size_t times = 0;
  std::size_t positions = 0;
  std::size_t velocities = 0;
};
struct TimelineJoints {
  std::string robot;
  std::size_t knot = 0;
  std::size_t values = 0;
  std::size_t dof = 0;
};
// An object carried on a link the scene's robot does not have.
struct TimelineLink {
  std::string object;
  std::size_t robot = 0;
  std::size_t link = 0;
};
// A record given the empty name, which nothing could look it up by again;
// `what` names the kind with its article ("a signal").
struct Unnamed {
  std::string what;
};
}  // namespace session_error

class SessionError
    : public zorvane_base::ErrorSet<session_error::Scene, session_error::UnknownRobot,
                                    session_error::UnknownRobotListed, session_error::NoRobot,
                                    session_error::SeveralRobots, session_error::NoRobotAt, session_error::BothSides,
                                    session_error::RobotHasNoLink, session_error::Record,
                                    session_error::UnknownStudioRobot, session_error::TimelineRobotCount,
                                    session_error::TimelineRobotName, session_error::TimelineKnots,
                                    session_error::TimelineJoints, session_error::TimelineLink,
                                    session_error::Unnamed> {
 public:
  using ErrorSet::ErrorSet;
  SessionError(zorvane_scene::SceneError e) : ErrorSet(session_error::Scene{std::move(e)}) {}  // NOLINT

  // The display text, e.g. "scene has no robot; add one with add_robot".
  std::string message() const;
  // The variant's name and payload, e.g. SeveralRobots(["a", "b"]).
  std::string debug() const;
};

// Why a bake failed: the scenario did not apply to the scene copy, the
// rollout refused to prepare or stopped while running, or after-bake passes
// failed on the finished timeline.
namespace bake_error {
struct Scenario {
  zorvane_scene::SceneError error;
};
struct Rollout {
  zorvane_scene::rollout::SeqError error;
};
// Each failing pass's text, in declaration order.
struct Passes {
  std::vector<std::string> failures;
};
// The host would not run the bake as asked (physics it does not have).
struct Refused {
  std::string text;
};
}  // namespace bake_error

class BakeError : public zorvane_base::ErrorSet<bake_error::Scenario, bake_error::Rollout, bake_error::Passes,
                                                 bake_error::Refused> {
 public:
  using ErrorSet::ErrorSet;

  // The scene's or the rollout's own text, or the pass failures joined by
  // "; ".
  std::string message() const;
  // Scenario(UnknownScenario("x")), Rollout(...), Passes(["..."]).
  std::string debug() const;
};

// A scene result in the session's error set.
template <class T>
zorvane_base::Result<T, SessionError> from_scene(zorvane_base::Result<T, zorvane_scene::SceneError>&& r) {
  if (!r) return std::unexpected(SessionError(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace zorvane_session
