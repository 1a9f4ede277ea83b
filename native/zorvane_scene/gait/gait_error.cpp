/*
 * Renders each gait error alternative in two forms. message() builds the sentence a user reads
 * with cat, and debug() builds a named-field form with struct_form. Both call std::visit on the
 * stored variant m_v with an Overloaded set that holds one lambda per alternative. Because of
 * that, every alternative added to GaitError's ErrorSet list needs a matching lambda in both
 * visits, or the visit fails to compile. Text fields pass through debug_str and numeric fields
 * through num, so every debug field value reaches struct_form as a string.
 */
#include "zorvane_scene/gait/gait_error.hpp"

#include <string>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/debug_form.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::gait {

using detail::Overloaded;
using detail::struct_form;
using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_base::fmt_fixed;

namespace {

// struct_form takes string values, so the double and size_t fields are first turned into text with
// cat. Overload resolution picks by field type: a size_t count and a double value each choose
// their own version.
std::string num(double v) { return cat(v); }
std::string num(std::size_t v) { return cat(v); }

}  // namespace

// The returned text has no prefix naming the gait or robot. Callers put their own context in
// front, so no lambda here should add one.
std::string GaitError::message() const {
  using namespace gait_error;
  return std::visit(
      Overloaded{
          [](const WrongDof& e) { return cat("expected ", e.expected, " joint positions, got ", e.got); },
          [](const TooFewLegs& e) { return cat("a gait needs at least 2 legs, got ", e.count); },
          [](const NotPositive& e) { return cat("gait ", e.key, " must be positive, got ", e.value); },
          [](const Negative& e) { return cat("gait ", e.key, " must be non-negative, got ", e.value); },
          [](const UnknownBodyLink& e) { return cat("unknown body link `", e.link, "`"); },
          [](const StanceUnknownJoint& e) { return cat("stance names unknown joint `", e.joint, "`"); },
          [](const StanceNotActuated& e) { return cat("stance joint `", e.joint, "` is not actuated"); },
          [](const StanceNotFinite& e) { return cat("stance value for `", e.joint, "` is not finite"); },
          [](const StanceOutsideLimits& e) {
            // The limits print as a closed interval after the value, e.g. value 3.5 with limits
            // -3.14 and 3.14 gives "stance value 3.5 for `j` is outside its limits [-3.14, 3.14]".
            return cat("stance value ", e.value, " for `", e.joint, "` is outside its limits [", e.lower, ", ",
                       e.upper, "]");
          },
          [](const LegDeclaredTwice& e) { return cat("leg `", e.leg, "` is declared twice"); },
          [](const UnknownFootLink& e) { return cat("leg `", e.leg, "`: unknown foot link `", e.foot, "`"); },
          [](const FootNotUnderBody& e) {
            return cat("leg `", e.leg, "`: foot `", e.foot, "` does not hang from body link `", e.body, "`");
          },
          [](const NoLegJoint& e) {
            return cat("leg `", e.leg, "`: no actuated joint between `", e.body, "` and `", e.foot, "`");
          },
          [](const SharedJoint& e) { return cat("leg `", e.leg, "` shares joint `", e.joint, "` with another leg"); },
          [](const StanceMissesLegJoint& e) {
            // The text contains a literal em dash. It passes through cat unchanged, so the message
            // stays non-ASCII.
            return cat("stance does not name leg `", e.leg, "`'s joint `", e.joint,
                       "` — the stance must place every leg joint");
          },
          [](const SoleTooFewJoints& e) {
            // The count is the leg's joint count found by the caller. This only states the 5-or-6
            // rule and never checks it.
            return cat("leg `", e.leg, "`: a sole needs 5 or 6 DOF to stay flat, this leg has ", e.count);
          },
          [](const PatternLegCount& e) {
            return cat("the ", e.pattern, " pattern is for ", e.needed, " legs, got ", e.count);
          },
          [](const DutyOutOfRange& e) { return cat("duty must be in (0, 1), got ", e.duty); },
          [](const PhaseCount& e) { return cat("custom pattern has ", e.phases, " phases for ", e.legs, " legs"); },
          [](const PhaseOutOfRange& e) { return cat("phases must be in [0, 1), got ", e.phase); },
          [](const ArmSwingUnknownJoint& e) { return cat("arm_swing names unknown joint `", e.joint, "`"); },
          [](const ArmSwingNotActuated& e) { return cat("arm_swing joint `", e.joint, "` is not actuated"); },
          [](const ArmSwingLegJoint& e) { return cat("arm_swing joint `", e.joint, "` belongs to a leg"); },
          [](const ArmSwingNotFinite& e) { return cat("arm_swing amplitude for `", e.joint, "` is not finite"); },
          [](const SoleTilted& e) {
            // Only the tilt goes through fmt_fixed, to one decimal, so a raw angle with many
            // digits prints short. The leg and foot names print as given.
            return cat("leg `", e.leg, "`: a sole's foot link must point +Z up in the stance, `", e.foot,
                       "` is tilted ", fmt_fixed(e.tilt_deg, 1), "° — give the model a level sole frame");
          },
          [](const NotLevel& e) {
            // z and mean are both printed to four decimals, so a millimetre offset such as 0.0052
            // stays visible next to the 5 mm tolerance named in the text.
            return cat("the stance does not stand level: foot `", e.leg, "` sits at z = ", fmt_fixed(e.z, 4),
                       " against a mean of ", fmt_fixed(e.mean, 4), " (feet must lie on one plane within 5 mm)");
          },
          [](const StrideTooLong& e) {
            // speed and period print through plain cat while stride and max_stride are fixed to
            // three decimals. The stride the text reports is the value the caller stored, not one
            // worked out here.
            return cat("a vehicle speed of ", e.speed, " m/s with a gait period of ", e.period,
                       " s asks for a stride of ", fmt_fixed(e.stride, 3), " m, beyond the gait's max_stride ",
                       fmt_fixed(e.max_stride, 3), " m — lower the speed or shorten the period");
          },
          [](const TurnTooFast& e) {
            // rate prints through plain cat, and swing and max_stride are fixed to three decimals,
            // matching StrideTooLong's style.
            return cat("a turn rate of ", e.rate, " rad/s swings the outer feet ", fmt_fixed(e.swing, 3),
                       " m per gait period, beyond the gait's max_stride ", fmt_fixed(e.max_stride, 3),
                       " m — lower turn_speed or shorten the period");
          },
      },
      m_v);
}

// Every lambda passes the alternative's own struct name as the first argument and lists its fields
// under their member names. The debug output therefore shows which alternative was raised, even
// when two alternatives' messages read alike.
std::string GaitError::debug() const {
  using namespace gait_error;
  return std::visit(
      Overloaded{
          [](const WrongDof& e) { return struct_form("WrongDof", {{"expected", num(e.expected)}, {"got", num(e.got)}}); },
          [](const TooFewLegs& e) { return struct_form("TooFewLegs", {{"count", num(e.count)}}); },
          [](const NotPositive& e) {
            return struct_form("NotPositive", {{"key", debug_str(e.key)}, {"value", num(e.value)}});
          },
          [](const Negative& e) { return struct_form("Negative", {{"key", debug_str(e.key)}, {"value", num(e.value)}}); },
          [](const UnknownBodyLink& e) { return struct_form("UnknownBodyLink", {{"link", debug_str(e.link)}}); },
          [](const StanceUnknownJoint& e) { return struct_form("StanceUnknownJoint", {{"joint", debug_str(e.joint)}}); },
          [](const StanceNotActuated& e) { return struct_form("StanceNotActuated", {{"joint", debug_str(e.joint)}}); },
          [](const StanceNotFinite& e) { return struct_form("StanceNotFinite", {{"joint", debug_str(e.joint)}}); },
          [](const StanceOutsideLimits& e) {
            // Fields are listed in the struct's declaration order (value, joint, lower, upper),
            // not in the order the display message uses.
            return struct_form("StanceOutsideLimits", {{"value", num(e.value)},
                                                       {"joint", debug_str(e.joint)},
                                                       {"lower", num(e.lower)},
                                                       {"upper", num(e.upper)}});
          },
          [](const LegDeclaredTwice& e) { return struct_form("LegDeclaredTwice", {{"leg", debug_str(e.leg)}}); },
          [](const UnknownFootLink& e) {
            return struct_form("UnknownFootLink", {{"leg", debug_str(e.leg)}, {"foot", debug_str(e.foot)}});
          },
          [](const FootNotUnderBody& e) {
            // FootNotUnderBody lists leg, foot, body, while NoLegJoint just below lists leg, body,
            // foot. Each one follows its own struct's member order.
            return struct_form("FootNotUnderBody",
                               {{"leg", debug_str(e.leg)}, {"foot", debug_str(e.foot)}, {"body", debug_str(e.body)}});
          },
          [](const NoLegJoint& e) {
            return struct_form("NoLegJoint",
                               {{"leg", debug_str(e.leg)}, {"body", debug_str(e.body)}, {"foot", debug_str(e.foot)}});
          },
          [](const SharedJoint& e) {
            return struct_form("SharedJoint", {{"leg", debug_str(e.leg)}, {"joint", debug_str(e.joint)}});
          },
          [](const StanceMissesLegJoint& e) {
            return struct_form("StanceMissesLegJoint", {{"leg", debug_str(e.leg)}, {"joint", debug_str(e.joint)}});
          },
          [](const SoleTooFewJoints& e) {
            return struct_form("SoleTooFewJoints", {{"leg", debug_str(e.leg)}, {"count", num(e.count)}});
          },
          [](const PatternLegCount& e) {
            // pattern is text and goes through debug_str, while needed and count are counts and go
            // through num.
            return struct_form("PatternLegCount",
                               {{"pattern", debug_str(e.pattern)}, {"needed", num(e.needed)}, {"count", num(e.count)}});
          },
          [](const DutyOutOfRange& e) { return struct_form("DutyOutOfRange", {{"duty", num(e.duty)}}); },
          [](const PhaseCount& e) {
            return struct_form("PhaseCount", {{"phases", num(e.phases)}, {"legs", num(e.legs)}});
          },
          [](const PhaseOutOfRange& e) { return struct_form("PhaseOutOfRange", {{"phase", num(e.phase)}}); },
          [](const ArmSwingUnknownJoint& e) {
            return struct_form("ArmSwingUnknownJoint", {{"joint", debug_str(e.joint)}});
          },
          [](const ArmSwingNotActuated& e) { return struct_form("ArmSwingNotActuated", {{"joint", debug_str(e.joint)}}); },
          [](const ArmSwingLegJoint& e) { return struct_form("ArmSwingLegJoint", {{"joint", debug_str(e.joint)}}); },
          [](const ArmSwingNotFinite& e) { return struct_form("ArmSwingNotFinite", {{"joint", debug_str(e.joint)}}); },
          [](const SoleTilted& e) {
            // tilt_deg passes through num at full precision, unlike message(), which rounds it to
            // one decimal.
            return struct_form("SoleTilted",
                               {{"leg", debug_str(e.leg)}, {"foot", debug_str(e.foot)}, {"tilt_deg", num(e.tilt_deg)}});
          },
          [](const NotLevel& e) {
            // z and mean keep full precision here, while the display text fixes them to four
            // decimals.
            return struct_form("NotLevel", {{"leg", debug_str(e.leg)}, {"z", num(e.z)}, {"mean", num(e.mean)}});
          },
          [](const StrideTooLong& e) {
            // All four numbers print at full precision, so the debug form can show a stride that
            // message() rounds to three decimals.
            return struct_form("StrideTooLong", {{"speed", num(e.speed)},
                                                 {"period", num(e.period)},
                                                 {"stride", num(e.stride)},
                                                 {"max_stride", num(e.max_stride)}});
          },
          [](const TurnTooFast& e) {
            // TurnTooFast has no period field, so its debug form carries only rate, swing and
            // max_stride.
            return struct_form("TurnTooFast",
                               {{"rate", num(e.rate)}, {"swing", num(e.swing)}, {"max_stride", num(e.max_stride)}});
          },
      },
      m_v);
}

}  // namespace zorvane_scene::gait
