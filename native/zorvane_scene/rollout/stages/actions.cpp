// Step actions: a program changes the world only when it enters a step.
// `fire` hands each entry action to its family, at the rollout's clock; the
// first failing action ends the step entry. Here: the dispatch, the joint
// claims every timed move checks, the group labels of move spans and the
// Set action. Motions, ramps and toolpaths are motion.cpp's.

#include <algorithm>
#include <string>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/motion/motion.hpp"
#include "zorvane_scene/rollout/action_resolution.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/rollout_scratch.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"
#include "zorvane_scene/rollout/stages/control.hpp"
#include "zorvane_scene/rollout/stages/equipment.hpp"
#include "zorvane_scene/rollout/stages/locomotion.hpp"
#include "zorvane_scene/rollout/stages/program_scan.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_scene::detail::Overloaded;

// Builds the error through step_failed from this rollout's own model, clock and programs, so the
// message names the step of the program being scanned at the current clock.
Result<void, SeqError> Rollout::step_error(std::string message) const {
  return std::unexpected(step_failed(model(), state.clock, state.programs, std::move(message)));
}

// Dispatches on the resolved form. Each branch passes only the parts of the state its family
// changes, and uses std::get to take the matching alternative of the raw action record. A family's
// SeqError is returned unchanged, so the caller's step entry ends on the first failure.
Result<void, SeqError> fire_action(const RolloutModel& model, RolloutState& state,
                                   zorvane_physics::PhysicsBackend* engine, WarmQuery& query,
                                   std::vector<DofIndex>& owned, const seq::Action& action,
                                   const ResolvedAction& resolved) {
  using A = seq::Action;
  using R = ResolvedAction;
  RolloutState& s = state;
  // Each resolved form goes with its record's kind (resolve_action made it
  // from the record), so the record is read only where the form is known.
  return std::visit(
      Overloaded{
          [&](const R::Refused& r) -> Result<void, SeqError> {
            // A refusal found while the action was resolved becomes an error only here, when the
            // action fires, carrying the resolver's message as the step error.
            return std::unexpected(step_failed(model, s.clock, s.programs, r.message));
          },
          [&](const R::Motion& r) { return fire_motion(model, s.clock, s.equipment, s.programs, s.robots, s.poses,
                                                       r); },
          [&](const R::Ramp& r) {
            return fire_ramp(model, s.clock, s.programs, s.robots, s.poses, query, owned,
                             std::get<A::StartRamp>(action.value), r);
          },
          [&](const R::Policy& r) {
            return fire_policy(model, s, engine, &query, std::get<A::Policy>(action.value), r);
          },
          [&](const R::Attach& r) {
            return fire_attach(model, s.clock, s.programs, s.robots, s.physics, s.recording, s.poses, engine,
                               std::get<A::Attach>(action.value), r);
          },
          [&](const R::Track& r) -> Result<void, SeqError> {
            // Latching a track returns nothing, so this branch always succeeds.
            latch_track(s.clock, s.poses, s.robots, r);
            return {};
          },
          [&](const R::Untrack& r) { return fire_untrack(model, s.clock, s.programs, s.poses, s.robots,
                                                         std::get<A::Untrack>(action.value), r); },
          [&](const R::Detach& r) {
            return fire_detach(model, s.clock, s.programs, s.robots, s.physics, s.recording, s.poses, engine,
                               std::get<A::Detach>(action.value), r);
          },
          [&](const R::Set& r) -> Result<void, SeqError> {
            // The lane is taken with value(); it throws std::bad_optional_access if the resolved
            // Set carries no lane. The value is written at the clock's current time.
            set_lane(s.programs, r.lane.value(), std::get<A::Set>(action.value).value, s.clock.now);
            return {};
          },
          [&](const R::Device& r) -> Result<void, SeqError> {
            // A goto hands its route to the robots mounted on the vehicle.
            auto sent = command_device(model, s.clock, s.robots, s.physics, s.poses, s.programs, s.equipment,
                                       std::get<A::Device>(action.value), r);
            // An error from the device command is passed on unchanged as the step's error.
            if (!sent) return std::unexpected(std::move(sent.error()));
            // If the command yields no route, the action succeeds here and nothing is handed to
            // mounted robots.
            if (!*sent) return {};
            // Unwraps both layers, the Result and then the route inside it, and the return value
            // of the hand-over becomes this action's result.
            return hand_over_route(model, s.clock, s.programs, s.robots, s.equipment, s.poses, query, **sent);
          },
          [&](const R::Toolpath& r) {
            return fire_toolpath(model, s.clock, s.equipment, s.programs, s.robots, s.poses,
                                 std::get<A::StartToolpath>(action.value), r.robot);
          },
          [&](const R::Crouch& r) {
            return fire_crouch(model, s.clock, s.poses, s.programs, s.robots, std::get<A::Crouch>(action.value),
                               r.robot);
          },
      },
      resolved.value);
}

// The checks run in a fixed order: wheels of the mount, then legs under a crouch, then each active
// move. The first conflict returns at once, so a joint that is both a wheel and held by a move is
// reported as a wheel.
Result<void, SeqError> claim_joints(const RolloutModel& model, const ClockState& clock, const ProgramsState& programs,
                                    const RobotsState& robots, RobotIndex robot, std::span<const DofIndex> joints,
                                    std::string_view label) {
  // Both the runtimes vector and the cell are indexed by `robot` with no bounds check, so the
  // index must be valid for both.
  const RobotRuntime& rt = robots.runtimes[robot.value()];
  const SceneRobot& sr = model.cell->robot_at(robot);
  auto step_error = [&](std::string message) -> Result<void, SeqError> {
    return std::unexpected(step_failed(model, clock, programs, std::move(message)));
  };
  auto joint_name = [&](DofIndex d) -> const std::string& {
    // Maps an actuated DOF index through `actuated` to the model's joint index, and from there to
    // the joint's name.
    return sr.model->joints[sr.model->actuated[d.value()].value()].name;
  };
  // The first requested joint (in the order given) that `held` holds.
  auto first_held = [&](std::span<const DofIndex> held) -> std::optional<DofIndex> {
    // Requested joints form the outer loop, so the result follows the request order. For example,
    // requesting {3, 1} against held {1, 3} returns 3.
    for (DofIndex j : joints) {
      if (std::find(held.begin(), held.end(), j) != held.end()) return j;
    }
    return std::nullopt;
  };
  // Wheel joints are refused whenever the mount has wheels, whether or not the vehicle is moving.
  if (rt.mount && rt.mount->wheels) {
    if (auto j = first_held(rt.mount->wheels->joints)) {
      return step_error(cat("`", label, "` cannot start: joint `", joint_name(*j), "` of `", sr.name,
                            "` is a wheel of its mount — it turns by what `", rt.mount->vehicle,
                            "` drives; leave it out (a motion names a group without the wheels)"));
    }
  }
  if (rt.mount && rt.mount->gait) {
    // Legs are refused only while the crouch is in its Crouching state; in any other crouch state
    // the leg joints can be claimed.
    if (const auto* c = std::get_if<CrouchState::Crouching>(&rt.mount->crouch.value)) {
      if (auto j = first_held(rt.mount->gait->leg_joints())) {
        return step_error(cat("`", label, "` cannot start: joint `", joint_name(*j), "` of `", sr.name,
                              "` is a leg, driven by a crouch until t = ", fmt_fixed(c->end, 2),
                              "s; wait for it first (done, or robot_done)"));
      }
    }
  }
  // Moves are checked in rt.active order. A move holding none of the requested joints is skipped.
  for (const ActiveMove& m : rt.active) {
    const auto j = first_held(m.joints);
    if (!j) continue;
    // A DriveMove gets a message with no end time; only the other branch reads *m.end_time().
    if (std::holds_alternative<DriveMove>(m.kind)) {
      return step_error(cat("`", label, "` cannot start: joint `", joint_name(*j), "` of `", sr.name,
                            "` is driven externally by `", m.label,
                            "`; wait for it to finish (done) or undrive it first"));
    }
    return step_error(cat("`", label, "` cannot start: joint `", joint_name(*j), "` of `", sr.name,
                          "` is driven by `", m.label, "` until t = ", fmt_fixed(*m.end_time(), 2),
                          "s; wait for it first (done, or robot_done with group=)"));
  }
  // No conflict was found, so the caller may start the move on these joints.
  return {};
}

}  // namespace zorvane_scene::rollout
