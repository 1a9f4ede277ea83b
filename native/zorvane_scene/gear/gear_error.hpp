#pragma once
// The running gear's error set. Each variant is a small struct; GearError
// wraps the variant and renders the display text (message) and the debug
// form (debug) out of line. The complaint texts are whole sentences written
// where the check fails; the variant says which part of the gear they
// concern, and so the prefix of the display text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"
#include "zorvane_scene/gait/gait_error.hpp"

namespace zorvane_scene::gear {

namespace gear_error {
struct Gait { gait::GaitError error; };          // "gait: {error}"
struct Wheels { std::string detail; };           // "wheels: {detail}"
struct WheelsAtStance { std::string detail; };   // "wheels (at the stance): {detail}"
struct WheelsAsMounted { std::string detail; };  // "wheels (as mounted, to roll): {detail}"
struct WrongDof { std::size_t expected = 0; std::size_t got = 0; };
}  // namespace gear_error

class GearError : public zorvane_base::ErrorSet<
    gear_error::Gait, gear_error::Wheels, gear_error::WheelsAtStance, gear_error::WheelsAsMounted,
    gear_error::WrongDof> {
 public:
  using ErrorSet::ErrorSet;

  // The display text, e.g. "gait: a gait needs at least 2 legs, got 1".
  std::string message() const;
  // The debug form, e.g. Gait(TooFewLegs { count: 1 }).
  std::string debug() const;
};


// Why a wheel drive does not resolve against its robot model
// (resolve_wheel_drive, wheel_drive.hpp).
namespace wheel_drive_error {
// q does not have one value per DOF.
struct WrongDof { std::size_t expected = 0; std::size_t got = 0; };
// A wheel joint the model lacks, or one that carries no DOF.
struct NotAJoint { std::string joint; };
struct NoDof { std::string joint; };
// A wheel the checks refuse; `complaint` is the whole sentence.
struct BadWheel { std::string joint; std::string complaint; };
struct UnknownBaseFrame { std::string frame; };
// The base frame hangs under a moving joint.
struct BaseFrameNotFixed { std::string frame; std::string joint; std::string root; };
// Without a base frame: a wheel whose contact point is `above` m over the
// lowest wheel's.
struct WheelAboveFloor { std::string joint; double above = 0; };
}  // namespace wheel_drive_error

class WheelDriveError
    : public zorvane_base::ErrorSet<wheel_drive_error::WrongDof, wheel_drive_error::NotAJoint,
                                    wheel_drive_error::NoDof, wheel_drive_error::BadWheel,
                                    wheel_drive_error::UnknownBaseFrame, wheel_drive_error::BaseFrameNotFixed,
                                    wheel_drive_error::WheelAboveFloor> {
 public:
  using ErrorSet::ErrorSet;

  // One sentence, e.g. "wheel `fl`: the axle must be level, it points
  // (0.000, 0.000, 1.000)"; mount errors show it after "wheels: ".
  std::string message() const;
  // The debug form, e.g. NotAJoint("fl").
  std::string debug() const;
};

}  // namespace zorvane_scene::gear
