/*
 * Turns the rollout's error variants into text. SeqError::message and LiftError::message give a
 * user-facing sentence for each variant, usually ending with a suggested remedy. The two debug()
 * methods give a struct-like form such as `Name { field: value, ... }`. Each method runs
 * std::visit over m_v with an Overloaded set of lambdas, one per alternative, so the variant
 * itself picks the wording. The file-local helpers are stateless formatters: secs3 and f3 round to
 * three decimals, forced_note appends forced lanes, and DebugFields builds the debug form field by
 * field.
 */
#include "zorvane_scene/rollout/rollout_error.hpp"

#include <cmath>
#include <string_view>

#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::rollout {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_base::fmt_fixed_signed;
using zorvane_scene::detail::Overloaded;

namespace {

// "{:.3}s"
std::string secs3(double t) { return cat(fmt_fixed(t, 3), "s"); }
// "{:.3}"
std::string f3(double v) { return fmt_fixed(v, 3); }

// " — forced: a=true, b=false", or nothing without forced lanes.
std::string forced_note(const ForcedLanes& forced) {
  // With no forced lanes the message ends right after its last part, with no dash or trailing
  // separator.
  if (forced.empty()) return {};
  // Example: forced = {("a", true), ("b", false)} gives " — forced: a=true, b=false". The comma
  // goes only before the second and later entries.
  std::string out = " — forced: ";
  for (std::size_t i = 0; i < forced.size(); ++i) {
    if (i) out += ", ";
    out += cat(forced[i].first, "=", forced[i].second ? "true" : "false");
  }
  return out;
}

// The debug form of a struct variant: Name { field: value, ... }.
class DebugFields {
 public:
  // Opens with "Name { ", and done() closes with " }". Every variant below adds at least one
  // field, so the result always has a body between the braces.
  explicit DebugFields(std::string_view name) : m_out(name) { m_out += " { "; }
  // Text values go through debug_str, and numbers (next line) through fmt_num_debug rather than
  // the three-decimal f3 that message() uses. A debug value and its message value can therefore
  // print differently.
  DebugFields& text(std::string_view field, std::string_view v) { return put(field, zorvane_base::debug_str(v)); }
  DebugFields& num(std::string_view field, double v) { return put(field, zorvane_base::fmt_num_debug(v)); }
  DebugFields& index(std::string_view field, std::size_t v) { return put(field, cat(v)); }
  // Optional indices print as "Some(4)" or "None", so an absent step is not confused with step 0.
  DebugFields& maybe_index(std::string_view field, const std::optional<std::size_t>& v) {
    return put(field, v ? cat("Some(", *v, ")") : std::string("None"));
  }
  // max_step of FootInTread is the only optional number shown, printed as "Some(<number>)" or
  // "None".
  DebugFields& maybe_num(std::string_view field, const std::optional<double>& v) {
    return put(field, v ? cat("Some(", zorvane_base::fmt_num_debug(*v), ")") : std::string("None"));
  }
  // Example: {("a", true)} becomes `[(<debug_str of a>, true)]`. An empty list prints "[]", not
  // "None".
  DebugFields& lanes(std::string_view field, const ForcedLanes& v) {
    std::string list = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) list += ", ";
      list += cat("(", zorvane_base::debug_str(v[i].first), ", ", v[i].second ? "true" : "false", ")");
    }
    return put(field, list + "]");
  }
  // Returns a copy with the closing brace and leaves m_out unchanged.
  std::string done() { return m_out + " }"; }

 private:
  // m_any puts ", " only between fields. For example, DebugFields("X").index("step",
  // 3).num("time", t) gives "X { step: 3, time: ... }". The first put writes no separator, and
  // each later one prefixes one.
  DebugFields& put(std::string_view field, const std::string& value) {
    if (m_any) m_out += ", ";
    m_any = true;
    m_out += cat(field, ": ", value);
    return *this;
  }
  std::string m_out;
  bool m_any = false;
};

}  // namespace

// The overload set must cover every SeqError alternative, or the std::visit call does not compile.
// Every branch returns the std::string that cat builds, so all branches share one return type.
std::string SeqError::message() const {
  using namespace seq_error;
  return std::visit(
      Overloaded{
          [](const UnknownSequence& e) { return cat("unknown sequence `", zorvane_base::shown(e.name), "`"); },
          [](const Invalid& e) { return cat("step ", e.step ? cat(*e.step) : std::string("-"), ": ", e.message); },
          [](const PlanningFailed& e) {
            // The step index and its name both appear, so a reader can find the step even when
            // names repeat.
            return cat("step ", e.step, " (`", e.step_name, "`): planning failed: ", e.message);
          },
          [](const StepFailed& e) { return cat("step ", e.step, " (`", e.step_name, "`): ", e.message); },
          [](const TimedOut& e) {
            // seconds goes into cat as it is, not through secs3. The timeout figure is therefore
            // not rounded to three decimals the way collision times are.
            return cat("timed out after ", e.seconds, "s waiting in step ", e.step, " (`", e.step_name, "`)",
                       forced_note(e.forced));
          },
          [](const TimedOutMany& e) {
            // waiting is already a finished list of programs, so it is inserted as it is, followed
            // by the same forced-lane note as TimedOut.
            return cat("timed out after ", e.seconds, "s; programs waiting at: ", e.waiting, forced_note(e.forced));
          },
          [](const TooManySteps& e) {
            // The ">" before the limit gives, for example, "step 3 (`s`): >100 instantaneous steps
            // in one scan tick". The step count went past the limit in a single tick.
            return cat("step ", e.step, " (`", e.step_name, "`): >", e.limit,
                       " instantaneous steps in one scan tick (immediate loop?)");
          },
          [](const RobotsCollide& e) {
            // Times go through secs3, so t = 1.5 prints "t = 1.500s". The two colliding parts are
            // joined by "×" in the same order as the robots.
            return cat("robots `", e.robot, "` and `", e.other, "` collide at t = ", secs3(e.time), " (", e.part, " × ",
                       e.other_part, "); add an interlock (zone sensor / robot_done) so one waits for the other");
          },
          [](const ArmsCollide& e) {
            return cat("arms `", e.arm, "` and `", e.other_arm, "` of `", e.robot, "` collide at t = ", secs3(e.time),
                       " (", e.detail,
                       "); add an interlock (robot_done(group=) / a zone sensor on one arm) so one arm waits for the "
                       "other");
          },
          [](const VehicleCollides& e) {
            // VehicleCollides names one body part of the vehicle, while RiderCollides below names
            // a link of the robot riding it.
            return cat("vehicle `", e.vehicle, "` collides with `", e.obstacle, "` at t = ", secs3(e.time),
                       " (body part `", e.body_part, "`); widen the aisle or re-teach the path");
          },
          [](const TrayStack& e) {
            // This variant has no numbers other than the time. It names the stacked object, the
            // part it rests on and the vehicle whose tray box is too low.
            return cat("vehicle `", e.vehicle, "`: `", e.obstacle, "` is stacked on `", e.part,
                       "` above the tray box at t = ", secs3(e.time),
                       "; the tray carries only what has its origin inside the box, so it does not hold the stack — "
                       "make tray_size tall enough for the whole stack");
          },
          [](const RiderCollides& e) {
            return cat("robot `", e.robot, "` riding `", e.vehicle, "` collides with `", e.obstacle, "` at t = ",
                       secs3(e.time), " (`", e.link, "`); widen the aisle or re-teach the path");
          },
          [](const FootfallOutOfReach& e) {
            // foot_height goes through fmt_fixed_signed, while hip distance and stride go through
            // f3. All three print with three decimals.
            return cat("robot `", e.robot, "`: leg `", e.leg, "` cannot reach its footfall at t = ", secs3(e.time),
                       " — ", f3(e.hip_distance), " m from the hip to a foot ", fmt_fixed_signed(e.foot_height, 3),
                       " m below the body, on a ", f3(e.stride), " m stride (", e.reason,
                       "); lower the vehicle speed, shorten the gait period, or take the grade in smaller steps");
          },
          [](const CrouchFootSlips& e) {
            // depth is in metres and lean in radians, matching the engine's units.
            return cat("robot `", e.robot, "`: leg `", e.leg, "` cannot keep its foot planted crouching to ", f3(e.depth),
                       " m (lean ", f3(e.lean), " rad) at t = ", secs3(e.time), " (", e.reason,
                       "); crouch less deep or lean less");
          },
          [](const CrouchCollides& e) {
            return cat("robot `", e.robot, "` crouching to ", f3(e.depth), " m meets `", e.obstacle, "` at t = ",
                       secs3(e.time), " (`", e.link,
                       "`); stand it further back, crouch less, or move the obstacle");
          },
          [](const FloorStepTooHigh& e) {
            // The raw string literal lets the text carry the double quotes around auto without
            // escaping them. cat joins it with the ordinary literal that follows.
            return cat("vehicle `", e.vehicle, "`: robot `", e.robot, "` rolls, and the floor steps ", f3(e.step_height),
                       " m at (", f3(e.x), ", ", f3(e.y), ", ", f3(e.z), ") on the route dispatched at t = ",
                       secs3(e.dispatch_time), ", over the wheels' max_step ", f3(e.max_step),
                       R"( m; let the machine walk it (mode "auto"), route round the step, or state a max_step the )"
                       "wheels are rated for");
          },
          [](const StepTooHigh& e) {
            // x, y and z locate the riser. dispatch_time is when the walk was dispatched, not when
            // the foot would land.
            return cat("robot `", e.robot, "`: leg `", e.leg, "` would step ", f3(e.step_height), " m at (", f3(e.x), ", ",
                       f3(e.y), ", ", f3(e.z), ") on the walk dispatched at t = ", secs3(e.dispatch_time),
                       ", over the gait's max_step ", f3(e.max_step), " m; smaller risers, or a machine that climbs higher");
          },
          [](const FootOffTread& e) {
            // inset is how far inside the edge the foot lands, and needed is the margin the foot
            // requires. Both print with three decimals.
            return cat("robot `", e.robot, "`: leg `", e.leg, "` lands ", f3(e.inset), " m inside the edge of `", e.tread,
                       "` at t = ", secs3(e.time), " (the foot needs ", f3(e.needed),
                       " m); move the path, the stride or the stairs so the foot is on the tread");
          },
          [](const FootInTread& e) {
            // The limit names max_step when the gait has one, for example "the gait's max_step
            // 0.200 m". Otherwise it names reach, the step-up of a walker without a max_step.
            const std::string limit = e.max_step ? cat("the gait's max_step ", f3(*e.max_step), " m")
                                                 : cat("the ", f3(e.reach), " m a walker without a max_step steps up");
            return cat("robot `", e.robot, "`: leg `", e.leg, "` would land inside `", e.tread, "` at (", f3(e.x), ", ",
                       f3(e.y), ", ", f3(e.z), ") on the walk dispatched at t = ", secs3(e.dispatch_time),
                       ": its top stands ", f3(e.height), " m above the foot, over ", limit,
                       "; route round it, or smaller risers");
          },
          [](const SwingOverEdge& e) {
            // The limit is twice the step's own swing height: the gait's
            // lift alone on the level, plus half the rise on a step.
            const std::string basis =
                std::abs(e.rise) <= 1e-9
                    ? cat("twice the gait's lift of ", f3(e.lift), " m")
                    : cat("twice this step's swing of ", f3(e.most / 2), " m: the gait's lift of ", f3(e.lift),
                          " m and half its ", f3(std::abs(e.rise)), " m ", e.rise > 0 ? "rise" : "drop");
            // A rise of 1e-9 or less in magnitude counts as level ground. Otherwise the sign of
            // rise picks the word: for example, rise = -0.1 gives "half its 0.100 m drop", and the
            // absolute value is printed.
            return cat("robot `", e.robot, "`: leg `", e.leg, "` cannot swing over the edge of `", e.tread,
                       "` lifting off at t = ", secs3(e.time), ": its foot would have to rise ", f3(e.height),
                       " m, over the ", f3(e.most), " m a swing may rise (", basis,
                       "); move the path, the stride or the stairs so the feet stand clear of the riser");
          },
          [](const LegJointTooFast& e) {
            // The same unit text follows both rate and limit, so the two figures are always stated
            // in one unit.
            return cat("robot `", e.robot, "`: leg `", e.leg, "` would drive joint `", e.joint, "` at ", f3(e.rate), " ",
                       e.unit, " at t = ", secs3(e.time), ", over its velocity limit ", f3(e.limit), " ", e.unit,
                       "; lengthen the gait period, lower its lift, or take the climb in smaller risers");
          },
          [](const DeviceCollision& e) {
            // The device moves an object into a robot link. The message names all four, so the
            // user can tell which pose or lane to hold.
            return cat("device `", e.device, "` moves `", e.object, "` into robot `", e.robot, "` (link `", e.link,
                       "`) at t = ", secs3(e.time),
                       "; hold the device until the robot is clear (wait on its lanes) or re-teach the pose");
          },
          [](const VehicleHitsRobot& e) {
            // Same shape as DeviceCollision, but the mover is a vehicle while it drives.
            return cat("vehicle `", e.vehicle, "`: `", e.object, "` hits robot `", e.robot, "` (link `", e.link,
                       "`) at t = ", secs3(e.time),
                       " while driving; hold the robot clear with an interlock or re-teach the path");
          },
      },
      m_v);
}

// Each lambda names its variant and lists its fields one by one. A field added to a variant shows
// up in debug output only once it is added here as well.
std::string SeqError::debug() const {
  using namespace seq_error;
  return std::visit(
      Overloaded{
          [](const UnknownSequence& e) { return DebugFields("UnknownSequence").text("name", e.name).done(); },
          [](const Invalid& e) {
            // Invalid is the only SeqError whose step is optional, so only it uses maybe_index,
            // giving "step: Some(2)" or "step: None".
            return DebugFields("Invalid").maybe_index("step", e.step).text("message", e.message).done();
          },
          [](const PlanningFailed& e) {
            return DebugFields("PlanningFailed")
                .index("step", e.step)
                .text("step_name", e.step_name)
                .text("message", e.message)
                .done();
          },
          [](const StepFailed& e) {
            return DebugFields("StepFailed")
                .index("step", e.step)
                .text("step_name", e.step_name)
                .text("message", e.message)
                .done();
          },
          [](const TimedOut& e) {
            // TimedOut and TimedOutMany both print their forced lanes as a list, which is "[]"
            // when none were forced.
            return DebugFields("TimedOut")
                .num("seconds", e.seconds)
                .index("step", e.step)
                .text("step_name", e.step_name)
                .lanes("forced", e.forced)
                .done();
          },
          [](const TimedOutMany& e) {
            return DebugFields("TimedOutMany")
                .num("seconds", e.seconds)
                .text("waiting", e.waiting)
                .lanes("forced", e.forced)
                .done();
          },
          [](const TooManySteps& e) {
            // limit is printed with the index formatter, as a plain integer.
            return DebugFields("TooManySteps")
                .index("step", e.step)
                .index("limit", e.limit)
                .text("step_name", e.step_name)
                .done();
          },
          [](const RobotsCollide& e) {
            return DebugFields("RobotsCollide")
                .text("robot", e.robot)
                .text("other", e.other)
                .num("time", e.time)
                .text("part", e.part)
                .text("other_part", e.other_part)
                .done();
          },
          [](const ArmsCollide& e) {
            return DebugFields("ArmsCollide")
                .text("arm", e.arm)
                .text("other_arm", e.other_arm)
                .text("robot", e.robot)
                .num("time", e.time)
                .text("detail", e.detail)
                .done();
          },
          [](const VehicleCollides& e) {
            return DebugFields("VehicleCollides")
                .text("vehicle", e.vehicle)
                .text("obstacle", e.obstacle)
                .num("time", e.time)
                .text("body_part", e.body_part)
                .done();
          },
          [](const TrayStack& e) {
            return DebugFields("TrayStack")
                .text("vehicle", e.vehicle)
                .text("obstacle", e.obstacle)
                .num("time", e.time)
                .text("part", e.part)
                .done();
          },
          [](const RiderCollides& e) {
            return DebugFields("RiderCollides")
                .text("robot", e.robot)
                .text("vehicle", e.vehicle)
                .text("obstacle", e.obstacle)
                .num("time", e.time)
                .text("link", e.link)
                .done();
          },
          [](const FootfallOutOfReach& e) {
            // Every length and time here uses num, so debug keeps full precision where message()
            // rounds to three decimals.
            return DebugFields("FootfallOutOfReach")
                .text("robot", e.robot)
                .text("leg", e.leg)
                .num("time", e.time)
                .num("hip_distance", e.hip_distance)
                .num("foot_height", e.foot_height)
                .num("stride", e.stride)
                .text("reason", e.reason)
                .done();
          },
          [](const CrouchFootSlips& e) {
            return DebugFields("CrouchFootSlips")
                .text("robot", e.robot)
                .text("leg", e.leg)
                .num("depth", e.depth)
                .num("lean", e.lean)
                .num("time", e.time)
                .text("reason", e.reason)
                .done();
          },
          [](const CrouchCollides& e) {
            return DebugFields("CrouchCollides")
                .text("robot", e.robot)
                .num("depth", e.depth)
                .text("obstacle", e.obstacle)
                .num("time", e.time)
                .text("link", e.link)
                .done();
          },
          [](const FloorStepTooHigh& e) {
            return DebugFields("FloorStepTooHigh")
                .text("vehicle", e.vehicle)
                .text("robot", e.robot)
                .num("step_height", e.step_height)
                .num("x", e.x)
                .num("y", e.y)
                .num("z", e.z)
                .num("dispatch_time", e.dispatch_time)
                .num("max_step", e.max_step)
                .done();
          },
          [](const StepTooHigh& e) {
            return DebugFields("StepTooHigh")
                .text("robot", e.robot)
                .text("leg", e.leg)
                .num("step_height", e.step_height)
                .num("x", e.x)
                .num("y", e.y)
                .num("z", e.z)
                .num("dispatch_time", e.dispatch_time)
                .num("max_step", e.max_step)
                .done();
          },
          [](const FootOffTread& e) {
            return DebugFields("FootOffTread")
                .text("robot", e.robot)
                .text("leg", e.leg)
                .num("inset", e.inset)
                .text("tread", e.tread)
                .num("time", e.time)
                .num("needed", e.needed)
                .done();
          },
          [](const FootInTread& e) {
            // max_step is optional here, unlike in StepTooHigh and FloorStepTooHigh, so it uses
            // maybe_num. reach is always printed, even when max_step is set.
            return DebugFields("FootInTread")
                .text("robot", e.robot)
                .text("leg", e.leg)
                .text("tread", e.tread)
                .num("x", e.x)
                .num("y", e.y)
                .num("z", e.z)
                .num("dispatch_time", e.dispatch_time)
                .num("height", e.height)
                .maybe_num("max_step", e.max_step)
                .num("reach", e.reach)
                .done();
          },
          [](const SwingOverEdge& e) {
            // rise keeps its sign here, while message() prints its absolute value with "rise" or
            // "drop".
            return DebugFields("SwingOverEdge")
                .text("robot", e.robot)
                .text("leg", e.leg)
                .text("tread", e.tread)
                .num("time", e.time)
                .num("height", e.height)
                .num("most", e.most)
                .num("lift", e.lift)
                .num("rise", e.rise)
                .done();
          },
          [](const LegJointTooFast& e) {
            // unit is printed as a text field, so debug shows exactly the string the message
            // attaches to rate and limit.
            return DebugFields("LegJointTooFast")
                .text("robot", e.robot)
                .text("leg", e.leg)
                .text("joint", e.joint)
                .num("time", e.time)
                .num("rate", e.rate)
                .num("limit", e.limit)
                .text("unit", e.unit)
                .done();
          },
          [](const DeviceCollision& e) {
            return DebugFields("DeviceCollision")
                .text("device", e.device)
                .text("object", e.object)
                .text("robot", e.robot)
                .text("link", e.link)
                .num("time", e.time)
                .done();
          },
          [](const VehicleHitsRobot& e) {
            return DebugFields("VehicleHitsRobot")
                .text("vehicle", e.vehicle)
                .text("object", e.object)
                .text("robot", e.robot)
                .text("link", e.link)
                .num("time", e.time)
                .done();
          },
      },
      m_v);
}

// LiftError has three alternatives, and each message names the lift. A travelling vehicle must
// reach its device_done before the lift may move.
std::string LiftError::message() const {
  using namespace lift_error;
  return std::visit(Overloaded{
                        [](const UnknownLift& e) { return cat("unknown lift `", e.lift, "`"); },
                        [](const Travelling& e) {
                          return cat("vehicle `", e.vehicle, "` is still travelling; wait for its device_done before ",
                                     "moving lift `", e.lift, "`");
                        },
                        [](const HalfOut& e) {
                          // The object named is the first one the check found outside the capture
                          // zone while the vehicle was boarding.
                          return cat("vehicle `", e.vehicle, "` is boarding lift `", e.lift, "` half out: `", e.object,
                                     "` stands outside the capture zone");
                        },
                    },
                    m_v);
}

// This debug form is written out by hand instead of with DebugFields. UnknownLift prints in tuple
// form, "UnknownLift(<lift>)", and the other two in brace form.
std::string LiftError::debug() const {
  using namespace lift_error;
  using zorvane_base::debug_str;
  return std::visit(Overloaded{
                        [](const UnknownLift& e) { return cat("UnknownLift(", debug_str(e.lift), ")"); },
                        [](const Travelling& e) {
                          // Each value goes through debug_str, as in DebugFields::text, so lift
                          // names look the same in both error kinds.
                          return cat("Travelling { vehicle: ", debug_str(e.vehicle), ", lift: ", debug_str(e.lift),
                                     " }");
                        },
                        [](const HalfOut& e) {
                          return cat("HalfOut { vehicle: ", debug_str(e.vehicle), ", lift: ", debug_str(e.lift),
                                     ", object: ", debug_str(e.object), " }");
                        },
                    },
                    m_v);
}

}  // namespace zorvane_scene::rollout
