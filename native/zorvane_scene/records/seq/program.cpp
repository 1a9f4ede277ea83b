/*
 * Walks the nested conditions and steps of a program without recursion, each walk keeping its own
 * stack of pending nodes. It tests a condition for Done, renames robots in place, lists branching
 * steps, measures how deep conditions and select arms nest, and turns a depth beyond kMaxNesting
 * into refusal text. members_of decides for the condition walkers which conditions have members,
 * and preorder_steps drives every walk over steps. Only the nesting check ever stops that walk
 * early.
 */
#include "zorvane_scene/records/seq/program.hpp"

#include <algorithm>
#include <expected>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::seq {

using zorvane_scene::detail::Overloaded;

namespace {

// The members of a group, none for any other condition. Spelled out for
// every variant so that a new one has to say whether it nests.
const std::vector<Condition>* members_of(const Condition& condition) {
  using Members = const std::vector<Condition>*;
  // The pointer aims into the group itself, so it is valid only while that condition is neither
  // moved nor assigned.
  return std::visit(Overloaded{
                        [](const Condition::All& c) -> Members { return &c.conditions; },
                        [](const Condition::Any& c) -> Members { return &c.conditions; },
                        [](const Condition::Immediately&) -> Members { return nullptr; },
                        [](const Condition::Done&) -> Members { return nullptr; },
                        [](const Condition::RobotDone&) -> Members { return nullptr; },
                        [](const Condition::GroupDone&) -> Members { return nullptr; },
                        [](const Condition::Elapsed&) -> Members { return nullptr; },
                        [](const Condition::Signal&) -> Members { return nullptr; },
                        [](const Condition::Rising&) -> Members { return nullptr; },
                        [](const Condition::Falling&) -> Members { return nullptr; },
                        [](const Condition::DeviceDone&) -> Members { return nullptr; },
                    },
                    condition.value);
}

// The walks below never fail; preorder_steps wants an expected-like result.
using Walk = std::expected<void, int>;

// An absent robot stays absent even when `from` names the scene's only robot; only a written name
// is replaced.
void rename_opt(std::optional<std::string>& robot, std::string_view from, std::string_view to) {
  if (robot && *robot == from) *robot = std::string(to);
}

std::string too_deep(std::string_view what) {
  return zorvane_base::cat(what, " nest deeper than ", kMaxNesting, " levels");
}

}  // namespace

// Depth first over a stack of pointers, returning at the first Done found, so an All with no
// members, or one holding only signals, answers false.
bool Condition::mentions_done() const {
  // A single condition, the common case, is answered without a walk.
  if (!members_of(*this)) return std::holds_alternative<Done>(value);
  std::vector<const Condition*> pending{this};
  while (!pending.empty()) {
    const Condition* c = pending.back();
    pending.pop_back();
    if (std::holds_alternative<Done>(c->value)) return true;
    if (const auto* members = members_of(*c)) {
      for (const Condition& m : *members) pending.push_back(&m);
    }
  }
  return false;
}

// The pending pointers aim into member vectors that the walk never resizes, so they stay valid. A
// GroupDone has its robot renamed but keeps its group name, and a name that merely contains `from`
// is left alone.
void rename_in_condition(Condition& condition, std::string_view from, std::string_view to) {
  std::vector<Condition*> pending{&condition};
  while (!pending.empty()) {
    Condition* c = pending.back();
    pending.pop_back();
    std::visit(Overloaded{
                   [&](Condition::RobotDone& v) {
                     if (v.robot == from) v.robot = std::string(to);
                   },
                   [&](Condition::GroupDone& v) {
                     if (v.robot == from) v.robot = std::string(to);
                   },
                   [&](Condition::All& v) {
                     for (Condition& m : v.conditions) pending.push_back(&m);
                   },
                   [&](Condition::Any& v) {
                     for (Condition& m : v.conditions) pending.push_back(&m);
                   },
                   [](Condition::Immediately&) {},
                   [](Condition::Done&) {},
                   [](Condition::Elapsed&) {},
                   [](Condition::Signal&) {},
                   [](Condition::Rising&) {},
                   [](Condition::Falling&) {},
                   [](Condition::DeviceDone&) {},
               },
               c->value);
  }
}

// The visitor always succeeds, so the walk covers every step and its result is dropped. Both the
// step's transition and every arm guard are renamed.
void rename_in_steps(std::vector<Step>& steps, std::string_view from, std::string_view to) {
  (void)zorvane_scene::detail::preorder_steps(std::span<Step>(steps), [&](Step& step) -> Walk {
    for (Action& action : step.actions) {
      std::visit(Overloaded{
                     [&](Action::StartRamp& a) { rename_opt(a.robot, from, to); },
                     [&](Action::Policy& a) { rename_opt(a.robot, from, to); },
                     [&](Action::Attach& a) { rename_opt(a.robot, from, to); },
                     [&](Action::Track& a) { rename_opt(a.robot, from, to); },
                     [&](Action::Untrack& a) { rename_opt(a.robot, from, to); },
                     [&](Action::StartToolpath& a) { rename_opt(a.robot, from, to); },
                     [&](Action::Crouch& a) { rename_opt(a.robot, from, to); },
                     // A motion carries its own robot; these name none.
                     [](Action::StartMotion&) {},
                     [](Action::Detach&) {},
                     [](Action::Set&) {},
                     [](Action::Device&) {},
                 },
                 action.value);
    }
    rename_in_condition(step.transition, from, to);
    for (SelectArm& arm : step.select) rename_in_condition(arm.condition, from, to);
    return {};
  });
}

// The pointers aim into `steps` and its arms, so they are good only while that list is not
// changed.
std::vector<const Step*> enumerate_selects(std::span<const Step> steps) {
  std::vector<const Step*> out;
  (void)zorvane_scene::detail::preorder_steps(steps, [&](const Step& step) -> Walk {
    if (!step.select.empty()) out.push_back(&step);
    return {};
  });
  return out;
}

// Each condition is pushed with its level, and the highest level popped wins. For All{Any{Done},
// Signal}, All is 1, Any and Signal 2, Done 3: depth 3. An empty All is 1.
std::size_t condition_depth(const Condition& condition) {
  if (!members_of(condition)) return 1;
  std::size_t deepest = 0;
  std::vector<std::pair<const Condition*, std::size_t>> pending{{&condition, 1}};
  while (!pending.empty()) {
    const auto [c, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (const auto* members = members_of(*c)) {
      for (const Condition& m : *members) pending.emplace_back(&m, depth + 1);
    }
  }
  return deepest;
}

std::size_t select_depth(std::span<const Step> steps) {
  // Arms exist only under a branching step, so a list whose top steps do not branch nests nothing
  // deeper.
  if (std::all_of(steps.begin(), steps.end(), [](const Step& s) { return s.select.empty(); })) return 0;
  std::size_t deepest = 0;
  std::vector<std::pair<const Step*, std::size_t>> pending;  // a step and the arm depth of its list
  for (const Step& s : steps) pending.emplace_back(&s, 0);
  while (!pending.empty()) {
    const auto [step, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const SelectArm& arm : step->select) {
      // An arm counts as a level even when it has no steps: a step with one empty arm gives depth
      // 1.
      deepest = std::max(deepest, depth + 1);
      for (const Step& s : arm.steps) pending.emplace_back(&s, depth + 1);
    }
  }
  return deepest;
}

std::optional<std::string> nesting_fault(const Condition& condition) {
  if (condition_depth(condition) > kMaxNesting) return too_deep("conditions");
  return std::nullopt;
}

std::optional<std::string> nesting_fault(const Step& step) {
  // Arms first: a program nested too deep in its arms is refused as such,
  // whatever its conditions.
  if (select_depth(std::span<const Step>(&step, 1)) > kMaxNesting) return too_deep("select arms");
  // A plain step nests nothing but its transition.
  if (step.select.empty()) return nesting_fault(step.transition);
  std::optional<std::string> fault;
  (void)zorvane_scene::detail::preorder_steps(std::span<const Step>(&step, 1), [&](const Step& s) -> Walk {
    // Each step's transition is checked before its arm guards. Once one fails the walk stops, so
    // the first fault in program order is kept and never overwritten.
    fault = nesting_fault(s.transition);
    for (const SelectArm& arm : s.select) {
      if (!fault) fault = nesting_fault(arm.condition);
    }
    if (fault) return std::unexpected(0);
    return {};
  });
  return fault;
}

}  // namespace zorvane_scene::seq
