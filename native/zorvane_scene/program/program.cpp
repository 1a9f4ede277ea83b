/*
 * Renames one robot in place throughout a program: every step's actions, its transition condition,
 * and each select arm's guard and steps. Only robot-name fields change, namely RobotDone and
 * GroupDone conditions and the optional robot of the motion-style actions. Groups, objects,
 * signals and devices keep their names. Recursion goes one level per nested All or Any and per
 * arm, which the records bound by kMaxNesting.
 */
#include "zorvane_scene/program/program.hpp"

#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::seq {

namespace {

// An absent robot stays absent: it already means the scene's only robot, so a rename never fills
// it in.
void rename_opt(std::optional<std::string>& robot, std::string_view from, std::string_view to) {
  if (robot && *robot == from) *robot = std::string(to);
}

}  // namespace

void rename_in_condition(Condition& condition, std::string_view from, std::string_view to) {
  std::visit(detail::Overloaded{
                 [&](Condition::RobotDone& c) {
                   // Names must match whole: renaming "arm" to "left" changes RobotDone{"arm"} but
                   // leaves RobotDone{"arm2"} as it is.
                   if (c.robot == from) c.robot = std::string(to);
                 },
                 [&](Condition::GroupDone& c) {
                   // Only the robot is renamed; the group name is kept even if it equals `from`.
                   if (c.robot == from) c.robot = std::string(to);
                 },
                 [&](Condition::All& c) {
                   for (Condition& member : c.conditions) rename_in_condition(member, from, to);
                 },
                 [&](Condition::Any& c) {
                   for (Condition& member : c.conditions) rename_in_condition(member, from, to);
                 },
                 [](auto&) {},
             },
             condition.value);
}

void rename_in_steps(std::vector<Step>& steps, std::string_view from, std::string_view to) {
  for (Step& step : steps) {
    for (Action& action : step.actions) {
      // A motion carries its own robot; Detach, Set and Device name none.
      std::visit(detail::Overloaded{
                     [&](Action::StartRamp& a) { rename_opt(a.robot, from, to); },
                     [&](Action::Policy& a) { rename_opt(a.robot, from, to); },
                     [&](Action::Attach& a) { rename_opt(a.robot, from, to); },
                     [&](Action::Track& a) { rename_opt(a.robot, from, to); },
                     [&](Action::Untrack& a) { rename_opt(a.robot, from, to); },
                     [&](Action::StartToolpath& a) { rename_opt(a.robot, from, to); },
                     [&](Action::Crouch& a) { rename_opt(a.robot, from, to); },
                     [](auto&) {},
                 },
                 action.value);
    }
    rename_in_condition(step.transition, from, to);
    // A branching step's arms are renamed too, guard first and then the arm's own steps, recursing
    // into any arms nested there.
    for (SelectArm& arm : step.select) {
      rename_in_condition(arm.condition, from, to);
      rename_in_steps(arm.steps, from, to);
    }
  }
}

}  // namespace zorvane_scene::seq
