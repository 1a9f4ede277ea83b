#pragma once
// The error set of gait resolution, the phase tables and the stride check.
// Each variant is a small struct; GaitError wraps the variant and renders
// the display text (message) and the debug form (debug) out of line. The
// texts carry no context: callers put their own in front ("gait: {}",
// "robot `{}` gait: {}").

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::gait {

namespace gait_error {
// "expected {expected} joint positions, got {got}"
struct WrongDof { std::size_t expected = 0; std::size_t got = 0; };
// "a gait needs at least 2 legs, got {count}"
struct TooFewLegs { std::size_t count = 0; };
// "gait {key} must be positive, got {value}"
struct NotPositive { std::string key; double value = 0; };
// "gait {key} must be non-negative, got {value}"
struct Negative { std::string key; double value = 0; };
// "unknown body link `{link}`"
struct UnknownBodyLink { std::string link; };
// "stance names unknown joint `{joint}`"
struct StanceUnknownJoint { std::string joint; };
// "stance joint `{joint}` is not actuated"
struct StanceNotActuated { std::string joint; };
// "stance value for `{joint}` is not finite"
struct StanceNotFinite { std::string joint; };
// "stance value {value} for `{joint}` is outside its limits [{lower}, {upper}]"
struct StanceOutsideLimits { double value = 0; std::string joint; double lower = 0; double upper = 0; };
// "leg `{leg}` is declared twice"
struct LegDeclaredTwice { std::string leg; };
// "leg `{leg}`: unknown foot link `{foot}`"
struct UnknownFootLink { std::string leg; std::string foot; };
// "leg `{leg}`: foot `{foot}` does not hang from body link `{body}`"
struct FootNotUnderBody { std::string leg; std::string foot; std::string body; };
// "leg `{leg}`: no actuated joint between `{body}` and `{foot}`"
struct NoLegJoint { std::string leg; std::string body; std::string foot; };
// "leg `{leg}` shares joint `{joint}` with another leg"
struct SharedJoint { std::string leg; std::string joint; };
// "stance does not name leg `{leg}`'s joint `{joint}` — the stance must place every leg joint"
struct StanceMissesLegJoint { std::string leg; std::string joint; };
// "leg `{leg}`: a sole needs 5 or 6 DOF to stay flat, this leg has {count}"
struct SoleTooFewJoints { std::string leg; std::size_t count = 0; };
// "the {pattern} pattern is for {needed} legs, got {count}"
struct PatternLegCount { std::string pattern; std::size_t needed = 0; std::size_t count = 0; };
// "duty must be in (0, 1), got {duty}"
struct DutyOutOfRange { double duty = 0; };
// "custom pattern has {phases} phases for {legs} legs"
struct PhaseCount { std::size_t phases = 0; std::size_t legs = 0; };
// "phases must be in [0, 1), got {phase}"
struct PhaseOutOfRange { double phase = 0; };
// "arm_swing names unknown joint `{joint}`"
struct ArmSwingUnknownJoint { std::string joint; };
// "arm_swing joint `{joint}` is not actuated"
struct ArmSwingNotActuated { std::string joint; };
// "arm_swing joint `{joint}` belongs to a leg"
struct ArmSwingLegJoint { std::string joint; };
// "arm_swing amplitude for `{joint}` is not finite"
struct ArmSwingNotFinite { std::string joint; };
// "leg `{leg}`: a sole's foot link must point +Z up in the stance, `{foot}`
// is tilted {tilt_deg:.1}° — give the model a level sole frame"
struct SoleTilted { std::string leg; std::string foot; double tilt_deg = 0; };
// "the stance does not stand level: foot `{leg}` sits at z = {z:.4} against
// a mean of {mean:.4} (feet must lie on one plane within 5 mm)"
struct NotLevel { std::string leg; double z = 0; double mean = 0; };
// "a vehicle speed of {speed} m/s with a gait period of {period} s asks for
// a stride of {stride:.3} m, beyond the gait's max_stride {max_stride:.3} m
// — lower the speed or shorten the period"
struct StrideTooLong { double speed = 0; double period = 0; double stride = 0; double max_stride = 0; };
// "a turn rate of {rate} rad/s swings the outer feet {swing:.3} m per gait
// period, beyond the gait's max_stride {max_stride:.3} m — lower turn_speed
// or shorten the period"
struct TurnTooFast { double rate = 0; double swing = 0; double max_stride = 0; };
}  // namespace gait_error

class GaitError : public zorvane_base::ErrorSet<
    gait_error::WrongDof, gait_error::TooFewLegs, gait_error::NotPositive, gait_error::Negative,
    gait_error::UnknownBodyLink, gait_error::StanceUnknownJoint, gait_error::StanceNotActuated,
    gait_error::StanceNotFinite, gait_error::StanceOutsideLimits, gait_error::LegDeclaredTwice,
    gait_error::UnknownFootLink, gait_error::FootNotUnderBody, gait_error::NoLegJoint, gait_error::SharedJoint,
    gait_error::StanceMissesLegJoint, gait_error::SoleTooFewJoints, gait_error::PatternLegCount,
    gait_error::DutyOutOfRange, gait_error::PhaseCount, gait_error::PhaseOutOfRange, gait_error::ArmSwingUnknownJoint,
    gait_error::ArmSwingNotActuated, gait_error::ArmSwingLegJoint, gait_error::ArmSwingNotFinite,
    gait_error::SoleTilted, gait_error::NotLevel, gait_error::StrideTooLong, gait_error::TurnTooFast> {
 public:
  // Built from any variant struct: GaitError(gait_error::TooFewLegs{1}).
  using ErrorSet::ErrorSet;

  // The display text, e.g. "a gait needs at least 2 legs, got 1".
  std::string message() const;
  // The debug form, e.g. TooFewLegs { count: 1 }.
  std::string debug() const;
};

}  // namespace zorvane_scene::gait
