#pragma once
// The rollout engine's one error set: every failure of preparing, starting,
// ticking, running or driving a rollout. Each variant is a small struct;
// SeqError renders the display text (message), which is what the user sees,
// and the debug form (debug) out of line, only when asked.
//
// Steps are flat step indices of their program; times are seconds of the
// rollout clock, printed "{:.3}s" where a message says "at t = ", and in
// their shortest form in the timeout texts (120 s prints "120", 0.5 s
// "0.5"); heights, depths and coordinates are metres, leans radians.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::rollout {

// Lanes a scenario forces: (lane name, level), in the order they were forced.
using ForcedLanes = std::vector<std::pair<std::string, bool>>;

namespace seq_error {
// "unknown sequence `{name}`"
struct UnknownSequence {
  std::string name;
  friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
};
// "step {step}: {message}", an absent step printed "-"
struct Invalid {
  std::optional<std::size_t> step;
  std::string message;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
// "step {step} (`{step_name}`): planning failed: {message}"
struct PlanningFailed {
  std::size_t step = 0;
  std::string step_name;
  std::string message;
  friend bool operator==(const PlanningFailed&, const PlanningFailed&) = default;
};
// "step {step} (`{step_name}`): {message}"
struct StepFailed {
  std::size_t step = 0;
  std::string step_name;
  std::string message;
  friend bool operator==(const StepFailed&, const StepFailed&) = default;
};
// "timed out after {seconds}s waiting in step {step} (`{step_name}`){forced note}"
struct TimedOut {
  double seconds = 0;
  std::size_t step = 0;
  std::string step_name;
  ForcedLanes forced;
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
// "timed out after {seconds}s; programs waiting at: {waiting}{forced note}"
struct TimedOutMany {
  double seconds = 0;
  std::string waiting;  // already joined
  ForcedLanes forced;
  friend bool operator==(const TimedOutMany&, const TimedOutMany&) = default;
};
// "step {step} (`{step_name}`): >{limit} instantaneous steps in one scan tick (immediate loop?)"
struct TooManySteps {
  std::size_t step = 0;
  std::size_t limit = 0;
  std::string step_name;
  friend bool operator==(const TooManySteps&, const TooManySteps&) = default;
};
struct RobotsCollide {
  std::string robot;
  std::string other;
  double time = 0;
  std::string part;
  std::string other_part;
  friend bool operator==(const RobotsCollide&, const RobotsCollide&) = default;
};
struct ArmsCollide {
  std::string arm;
  std::string other_arm;
  std::string robot;
  double time = 0;
  std::string detail;
  friend bool operator==(const ArmsCollide&, const ArmsCollide&) = default;
};
struct VehicleCollides {
  std::string vehicle;
  std::string obstacle;
  double time = 0;
  std::string body_part;
  friend bool operator==(const VehicleCollides&, const VehicleCollides&) = default;
};
// A part of a vehicle's tray load meets an obstacle stacked on it whose
// origin stands above the tray box: the tray carries only what has its
// origin in the box, so the stack is torn apart.
struct TrayStack {
  std::string vehicle;
  std::string obstacle;  // the part left above the box
  double time = 0;
  std::string part;  // the tray load it stands on
  friend bool operator==(const TrayStack&, const TrayStack&) = default;
};
struct RiderCollides {
  std::string robot;
  std::string vehicle;
  std::string obstacle;
  double time = 0;
  std::string link;
  friend bool operator==(const RiderCollides&, const RiderCollides&) = default;
};
struct FootfallOutOfReach {
  std::string robot;
  std::string leg;
  double time = 0;
  double hip_distance = 0;  // m
  double foot_height = 0;   // m, signed: below the body is negative
  double stride = 0;        // m
  std::string reason;
  friend bool operator==(const FootfallOutOfReach&, const FootfallOutOfReach&) = default;
};
struct CrouchFootSlips {
  std::string robot;
  std::string leg;
  double depth = 0;  // m
  double lean = 0;   // rad
  double time = 0;
  std::string reason;
  friend bool operator==(const CrouchFootSlips&, const CrouchFootSlips&) = default;
};
struct CrouchCollides {
  std::string robot;
  double depth = 0;  // m
  std::string obstacle;
  double time = 0;
  std::string link;
  friend bool operator==(const CrouchCollides&, const CrouchCollides&) = default;
};
struct FloorStepTooHigh {
  std::string vehicle;
  std::string robot;
  double step_height = 0;  // m
  double x = 0;
  double y = 0;
  double z = 0;
  double dispatch_time = 0;
  double max_step = 0;  // m
  friend bool operator==(const FloorStepTooHigh&, const FloorStepTooHigh&) = default;
};
struct StepTooHigh {
  std::string robot;
  std::string leg;
  double step_height = 0;  // m
  double x = 0;
  double y = 0;
  double z = 0;
  double dispatch_time = 0;
  double max_step = 0;  // m
  friend bool operator==(const StepTooHigh&, const StepTooHigh&) = default;
};
struct FootOffTread {
  std::string robot;
  std::string leg;
  double inset = 0;  // m
  std::string tread;
  double time = 0;    // the landing
  double needed = 0;  // m
  friend bool operator==(const FootOffTread&, const FootOffTread&) = default;
};
// A foothold inside a walkable box too tall to be stepped onto: its top
// stands `height` above the sole, over the gait's max_step (or, without
// one, over the `reach` a foothold is looked for within).
struct FootInTread {
  std::string robot;
  std::string leg;
  std::string tread;
  double x = 0;
  double y = 0;
  double z = 0;
  double dispatch_time = 0;
  double height = 0;  // m
  std::optional<double> max_step;  // m
  double reach = 0;   // m
  friend bool operator==(const FootInTread&, const FootInTread&) = default;
};
// A swing that would have to rise `height` to clear a tread's edge, over
// the `most` a swing may rise: twice the step's own swing height, which is
// the gait's lift plus half the step's rise.
struct SwingOverEdge {
  std::string robot;
  std::string leg;
  std::string tread;
  double time = 0;    // the lift-off
  double height = 0;  // m
  double most = 0;    // m
  double lift = 0;    // m, the gait's
  double rise = 0;    // m, the step's, signed
  friend bool operator==(const SwingOverEdge&, const SwingOverEdge&) = default;
};
// A walking leg's joint driven faster than its velocity limit.
struct LegJointTooFast {
  std::string robot;
  std::string leg;
  std::string joint;
  double time = 0;
  double rate = 0;   // per second, in the joint's unit
  double limit = 0;  // likewise
  std::string unit;  // "rad/s" or "m/s"
  friend bool operator==(const LegJointTooFast&, const LegJointTooFast&) = default;
};
struct DeviceCollision {
  std::string device;
  std::string object;
  std::string robot;
  std::string link;
  double time = 0;
  friend bool operator==(const DeviceCollision&, const DeviceCollision&) = default;
};
struct VehicleHitsRobot {
  std::string vehicle;
  std::string object;
  std::string robot;
  std::string link;
  double time = 0;
  friend bool operator==(const VehicleHitsRobot&, const VehicleHitsRobot&) = default;
};
}  // namespace seq_error

class SeqError : public zorvane_base::ErrorSet<
    seq_error::UnknownSequence, seq_error::Invalid, seq_error::PlanningFailed, seq_error::StepFailed,
    seq_error::TimedOut, seq_error::TimedOutMany, seq_error::TooManySteps, seq_error::RobotsCollide,
    seq_error::ArmsCollide, seq_error::VehicleCollides, seq_error::TrayStack, seq_error::RiderCollides, seq_error::FootfallOutOfReach,
    seq_error::CrouchFootSlips, seq_error::CrouchCollides, seq_error::FloorStepTooHigh, seq_error::StepTooHigh,
    seq_error::FootOffTread, seq_error::FootInTread, seq_error::SwingOverEdge, seq_error::LegJointTooFast,
    seq_error::DeviceCollision, seq_error::VehicleHitsRobot> {
 public:
  // Built from any variant struct: SeqError(seq_error::UnknownSequence{"main"}).
  using ErrorSet::ErrorSet;

  // The display text, e.g. "step 2 (`pick`): planning failed: no plan found
  // within 5000 iterations".
  std::string message() const;
  // The debug form, e.g. StepFailed { step: 2, step_name: "pick", message: "…" }.
  std::string debug() const;
};

// Why a lift cannot board what stands in its capture zone
// (capture_lift); a step that moves the lift fails with the text.
namespace lift_error {
struct UnknownLift { std::string lift; };
// A vehicle in the zone still has legs to drive.
struct Travelling { std::string vehicle; std::string lift; };
// A vehicle in the zone whose body or load reaches out of it.
struct HalfOut { std::string vehicle; std::string lift; std::string object; };
}  // namespace lift_error

class LiftError : public zorvane_base::ErrorSet<lift_error::UnknownLift, lift_error::Travelling, lift_error::HalfOut> {
 public:
  using ErrorSet::ErrorSet;

  // The display text, e.g. "unknown lift `hoist`".
  std::string message() const;
  // The debug form, e.g. UnknownLift("hoist").
  std::string debug() const;
};

}  // namespace zorvane_scene::rollout
