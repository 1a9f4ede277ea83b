// The rollout errors' display texts: every variant once with its fields in
// place, the hyphen of an absent step, the shortest seconds of the timeout
// texts with their forced note, the fixed and signed forms; and the debug
// forms.

#include <string>

#include <gtest/gtest.h>

#include "zorvane_scene/rollout/rollout_error.hpp"

namespace rollout_error_test_file {
namespace {

using namespace zorvane_scene::rollout;
using namespace zorvane_scene::rollout::seq_error;

TEST(SeqError, EveryVariantsText) {
  // One row of the table: a label for the trace, the error built from a single variant, and the
  // exact text it must display.
  struct Case {
    // Printed by the trace when this row fails.
    const char* name;
    // Holds any variant, since the array mixes all of them.
    SeqError error;
    const char* message;
  };
  // The footfall pair differs only in the sign of the foot height: -0.3 prints as `-0.300` and 0.3
  // as `+0.300`. The swing pair shows the drop rule. With a drop of 0.0 the text names twice the
  // gait's lift. With a drop of -0.14 the step's swing is 0.08 + 0.14 / 2 = 0.150, and the drop is
  // printed as its size, 0.140. The two tread cases show that an absent max_step switches the text
  // to the walker's 0.300 m reach.
  const Case cases[] = {
      {"unknown sequence", UnknownSequence{"main"}, "unknown sequence `main`"},
      {"invalid without a step", Invalid{std::nullopt, "no sequences to simulate"}, "step -: no sequences to simulate"},
      {"invalid at a step", Invalid{3, "ramp has no target joints"}, "step 3: ramp has no target joints"},
      {"planning failed", PlanningFailed{2, "pick", "no plan found within 5000 iterations"},
       "step 2 (`pick`): planning failed: no plan found within 5000 iterations"},
      {"step failed, empty step name", StepFailed{0, "", "boom"}, "step 0 (``): boom"},
      {"timed out, nothing forced", TimedOut{120.0, 4, "wait", {}}, "timed out after 120s waiting in step 4 (`wait`)"},
      {"timed out with forced lanes", TimedOut{0.5, 1, "main/wait", {{"a", true}, {"b", false}}},
       "timed out after 0.5s waiting in step 1 (`main/wait`) — forced: a=true, b=false"},
      {"timed out, several programs", TimedOutMany{2.25, "main/wait, aux/idle", {{"gate", true}}},
       "timed out after 2.25s; programs waiting at: main/wait, aux/idle — forced: gate=true"},
      {"too many steps", TooManySteps{7, 1000, "loop"},
       "step 7 (`loop`): >1000 instantaneous steps in one scan tick (immediate loop?)"},
      {"robots collide", RobotsCollide{"a", "b", 1.23456, "a/link3", "b/link5"},
       "robots `a` and `b` collide at t = 1.235s (a/link3 × b/link5); add an interlock (zone sensor / robot_done) so "
       "one waits for the other"},
      {"arms collide", ArmsCollide{"left", "right", "duo", 0.5, "left_fore × right_fore"},
       "arms `left` and `right` of `duo` collide at t = 0.500s (left_fore × right_fore); add an interlock "
       "(robot_done(group=) / a zone sensor on one arm) so one arm waits for the other"},
      {"vehicle collides", VehicleCollides{"agv", "pillar", 12.0, "chassis"},
       "vehicle `agv` collides with `pillar` at t = 12.000s (body part `chassis`); widen the aisle or re-teach the "
       "path"},
      {"stack above the tray", TrayStack{"cart", "top", 0.01, "middle"},
       "vehicle `cart`: `top` is stacked on `middle` above the tray box at t = 0.010s; the tray carries only what has "
       "its origin inside the box, so it does not hold the stack — make tray_size tall enough for the whole stack"},
      {"rider collides", RiderCollides{"arm", "agv", "shelf", 3.0006, "link_6"},
       "robot `arm` riding `agv` collides with `shelf` at t = 3.001s (`link_6`); widen the aisle or re-teach the path"},
      {"footfall out of reach, foot below", FootfallOutOfReach{"dog", "FL", 1.5, 0.41, -0.3, 0.25, "too far"},
       "robot `dog`: leg `FL` cannot reach its footfall at t = 1.500s — 0.410 m from the hip to a foot -0.300 m below "
       "the body, on a 0.250 m stride (too far); lower the vehicle speed, shorten the gait period, or take the grade "
       "in smaller steps"},
      {"footfall out of reach, foot above", FootfallOutOfReach{"dog", "FL", 1.5, 0.41, 0.3, 0.25, "too far"},
       "robot `dog`: leg `FL` cannot reach its footfall at t = 1.500s — 0.410 m from the hip to a foot +0.300 m below "
       "the body, on a 0.250 m stride (too far); lower the vehicle speed, shorten the gait period, or take the grade "
       "in smaller steps"},
      {"crouch foot slips", CrouchFootSlips{"dog", "RR", 0.1, 0.2, 4.0, "no solution"},
       "robot `dog`: leg `RR` cannot keep its foot planted crouching to 0.100 m (lean 0.200 rad) at t = 4.000s (no "
       "solution); crouch less deep or lean less"},
      {"crouch collides", CrouchCollides{"dog", 0.15, "table", 4.25, "trunk"},
       "robot `dog` crouching to 0.150 m meets `table` at t = 4.250s (`trunk`); stand it further back, crouch less, "
       "or move the obstacle"},
      {"floor step too high", FloorStepTooHigh{"agv", "dog", 0.12, 1, 2, 0.12, 3.5, 0.05},
       "vehicle `agv`: robot `dog` rolls, and the floor steps 0.120 m at (1.000, 2.000, 0.120) on the route "
       "dispatched at t = 3.500s, over the wheels' max_step 0.050 m; let the machine walk it (mode \"auto\"), route "
       "round the step, or state a max_step the wheels are rated for"},
      {"step too high", StepTooHigh{"dog", "FR", 0.3, -1, 0, 0.3, 2, 0.2},
       "robot `dog`: leg `FR` would step 0.300 m at (-1.000, 0.000, 0.300) on the walk dispatched at t = 2.000s, over "
       "the gait's max_step 0.200 m; smaller risers, or a machine that climbs higher"},
      {"foot off the tread", FootOffTread{"dog", "RL", 0.01, "stair_3", 5, 0.03},
       "robot `dog`: leg `RL` lands 0.010 m inside the edge of `stair_3` at t = 5.000s (the foot needs 0.030 m); move "
       "the path, the stride or the stairs so the foot is on the tread"},
      {"foot in a tread over max_step", FootInTread{"dog", "FL", "platform", 1.2, 0.3, 0.02, 0, 0.5, 0.1, 0.3},
       "robot `dog`: leg `FL` would land inside `platform` at (1.200, 0.300, 0.020) on the walk dispatched at t = "
       "0.000s: its top stands 0.500 m above the foot, over the gait's max_step 0.100 m; route round it, or smaller "
       "risers"},
      {"foot in a tread beyond reach", FootInTread{"dog", "FL", "platform", 1.2, 0.3, 0.02, 0, 0.5, std::nullopt, 0.3},
       "robot `dog`: leg `FL` would land inside `platform` at (1.200, 0.300, 0.020) on the walk dispatched at t = "
       "0.000s: its top stands 0.500 m above the foot, over the 0.300 m a walker without a max_step steps up; route "
       "round it, or smaller risers"},
      {"swing over an edge on the level", SwingOverEdge{"dog", "fl", "step", 2.6, 0.5912, 0.2, 0.1, 0.0},
       "robot `dog`: leg `fl` cannot swing over the edge of `step` lifting off at t = 2.600s: its foot would have to "
       "rise 0.591 m, over the 0.200 m a swing may rise (twice the gait's lift of 0.100 m); move the path, the stride "
       "or the stairs so the feet stand clear of the riser"},
      {"swing over an edge down a step", SwingOverEdge{"dog", "fl", "step", 2.6, 0.5912, 0.3, 0.08, -0.14},
       "robot `dog`: leg `fl` cannot swing over the edge of `step` lifting off at t = 2.600s: its foot would have to "
       "rise 0.591 m, over the 0.300 m a swing may rise (twice this step's swing of 0.150 m: the gait's lift of "
       "0.080 m and half its 0.140 m drop); move the path, the stride or the stairs so the feet stand clear of the "
       "riser"},
      {"leg joint too fast", LegJointTooFast{"dog", "LF", "LF_KFE", 1.51, 9.9413, 7.5, "rad/s"},
       "robot `dog`: leg `LF` would drive joint `LF_KFE` at 9.941 rad/s at t = 1.510s, over its velocity limit 7.500 "
       "rad/s; lengthen the gait period, lower its lift, or take the climb in smaller risers"},
      {"device collision", DeviceCollision{"door", "panel", "arm", "link_4", 0.75},
       "device `door` moves `panel` into robot `arm` (link `link_4`) at t = 0.750s; hold the device until the robot "
       "is clear (wait on its lanes) or re-teach the pose"},
      {"vehicle hits robot", VehicleHitsRobot{"agv", "tote", "arm", "link_2", 9.9999},
       "vehicle `agv`: `tote` hits robot `arm` (link `link_2`) at t = 10.000s while driving; hold the robot clear with "
       "an interlock or re-teach the path"},
  };
  // Walks every row. A failure does not stop the loop, so one run reports every wrong text.
  for (const Case& c : cases) {
    // Labels any failure with the case name; otherwise every row would fail on the same source
    // line.
    SCOPED_TRACE(c.name);
    // An exact string match, so any change in a dash, a backtick, spacing or decimal places fails
    // the row.
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// The debug form has the shape `Variant { field: value, ... }`. Strings are quoted, optional steps
// print as None or Some(n), and pair lists print as bracketed tuples. Kinds are queried with is<>.
TEST(SeqError, DebugFormsAndKinds) {
  // Stored as a SeqError, so the checks below go through the wrapper and not the bare struct.
  const SeqError timed = TimedOut{0.5, 1, "w", {{"a", true}}};
  // is<> reports which variant the error holds.
  EXPECT_TRUE(timed.is<seq_error::TimedOut>());
  // A raw string keeps the quotes inside the expected text without escapes. The seconds 0.5 print
  // unchanged here, while the display text would print them as `0.5s`.
  EXPECT_EQ(timed.debug(), R"(TimedOut { seconds: 0.5, step: 1, step_name: "w", forced: [("a", true)] })");
  // An absent step prints as None in the debug form, where the display text would show `-`.
  EXPECT_EQ(SeqError(Invalid{std::nullopt, "x"}).debug(), R"(Invalid { step: None, message: "x" })");
  // A present step is wrapped, so 3 becomes Some(3).
  EXPECT_EQ(SeqError(Invalid{3, "x"}).debug(), R"(Invalid { step: Some(3), message: "x" })");
  // The time was given as the integer 2 but prints as `2.0`. Doubles keep a fractional part in the
  // debug form, unlike the three-decimal display text.
  EXPECT_EQ(SeqError(VehicleHitsRobot{"v", "o", "r", "l", 2}).debug(),
            R"(VehicleHitsRobot { vehicle: "v", object: "o", robot: "r", link: "l", time: 2.0 })");
  // A second variant checks that is<> follows the held value, not a fixed type.
  EXPECT_TRUE(SeqError(VehicleHitsRobot{"v", "o", "r", "l", 2}).is<seq_error::VehicleHitsRobot>());
  // An absent max_step prints as None, and the whole numbers 1, 2 and 0 print as 1.0, 2.0 and 0.0.
  // The two raw strings join into one expected text, split only for line length.
  EXPECT_EQ(SeqError(FootInTread{"d", "FL", "p", 1, 2, 0, 0.5, 0.5, std::nullopt, 0.3}).debug(),
            R"(FootInTread { robot: "d", leg: "FL", tread: "p", x: 1.0, y: 2.0, z: 0.0, dispatch_time: 0.5, )"
            R"(height: 0.5, max_step: None, reach: 0.3 })");
}

}  // namespace
}  // namespace rollout_error_test_file
