// The usage walk of one program and its placement on a host. The walk only
// records; the only lookups are of motions and robots, and those are the
// only ways it fails.

#include <algorithm>
#include <variant>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/iomap/derive/builder.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::iomap {

namespace {

using zorvane_base::cat;
using zorvane_scene::detail::Overloaded;
using Walked = zorvane_base::Result<void, std::string>;
using detail::Ref;
using detail::UseKind;

// Folds the device commands into command classes: Start and Stop both count as Run, and MoveTo and
// MoveToStop both count as Move. std::visit with Overloaded stops compiling if a command
// alternative has no case.
DeviceCmd command_class(const seq::DeviceCommand& command) {
  using C = seq::DeviceCommand;
  return std::visit(Overloaded{
                        [](const C::Start&) { return DeviceCmd::Run; },
                        [](const C::Stop&) { return DeviceCmd::Run; },
                        [](const C::Advance&) { return DeviceCmd::Index; },
                        [](const C::Goto&) { return DeviceCmd::Goto; },
                        [](const C::MoveTo&) { return DeviceCmd::Move; },
                        [](const C::MoveToStop&) { return DeviceCmd::Move; },
                        [](const C::SetSpeed&) { return DeviceCmd::Speed; },
                    },
                    command.value);
}

// Walks one program's steps and appends to out_ every signal and device use, robot start, driven
// robot and awaited robot. Names are interned in names_, and step names in step_names_.
class Walker {
 public:
  Walker(const Scene& scene, detail::Walk& out, std::uint32_t program, detail::Names& names, detail::Names& step_names)
      : scene_(scene), out_(out), program_(program), names_(names), step_names_(step_names) {}

  // Each step gets the next counter_ value, numbered depth-first across arms. So a branching step
  // is 0, the step of its first arm is 1, and that of its second arm is 2. The first failing
  // action or condition ends the walk with its error, leaving out_ partly filled.
  Walked steps(const std::vector<seq::Step>& steps) {
    for (const seq::Step& step : steps) {
      const Ref ref{program_, counter_++, step_names_.intern(step.name)};
      for (const seq::Action& action : step.actions) {
        if (auto ok = record(action, ref); !ok) return ok;
      }
      if (!step.select.empty()) {
        // Arm guards belong to the branching step; its own transition is
        // not walked.
        for (const seq::SelectArm& arm : step.select) {
          if (auto ok = condition(arm.condition, ref); !ok) return ok;
        }
        for (const seq::SelectArm& arm : step.select) {
          if (auto ok = steps_of(arm.steps); !ok) return ok;
        }
      } else if (auto ok = condition(step.transition, ref); !ok) {
        return ok;
      }
    }
    return {};
  }

 private:
  // Arms nest at most seq::kMaxNesting deep (the records and validation
  // hold programs to it), so this recursion is bounded.
  Walked steps_of(const std::vector<seq::Step>& list) { return steps(list); }

  // Resolves the named robot, or the default one when no name is given, through
  // seq::resolve_seq_robot; a failure keeps only its message text.
  zorvane_base::Result<std::size_t, std::string> robot(const std::optional<std::string>& name) {
    auto r = seq::resolve_seq_robot(scene_, name ? std::optional<std::string_view>(*name) : std::nullopt);
    if (!r) return std::unexpected(r.error().message());
    return r->value();
  }

  // Each start is recorded under its robot with the step's ref, and its motion or toolpath name
  // when there is one. The robot is also marked as driven.
  void start(std::size_t robot_index, const Ref& ref, const std::string* name) {
    auto& [refs, names] = out_.started[robot_index];
    refs.push_back(ref);
    if (name != nullptr) names.insert(*name);
    out_.driven.insert(robot_index);
  }

  // Set writes a signal and Device commands a device; Attach, Track and Untrack only mark a robot
  // driven, with no step ref; Detach records nothing.
  Walked record(const seq::Action& action, const Ref& ref) {
    using A = seq::Action;
    return std::visit(
        Overloaded{
            [&](const A::StartMotion& a) -> Walked {
              // The motion's owner is started, whatever robot the action names.
              const auto it = std::find_if(scene_.motions.begin(), scene_.motions.end(),
                                           [&](const motion::Motion& m) { return m.name == a.motion; });
              if (it == scene_.motions.end()) return std::unexpected(cat("unknown motion `", a.motion, "`"));
              start(it->robot.value(), ref, &a.motion);
              return {};
            },
            [&](const A::StartToolpath& a) -> Walked {
              auto r = robot(a.robot);
              if (!r) return std::unexpected(std::move(r.error()));
              start(*r, ref, &a.toolpath);
              return {};
            },
            [&](const A::StartRamp& a) -> Walked { return started_without_name(a.robot, ref); },
            [&](const A::Policy& a) -> Walked { return started_without_name(a.robot, ref); },
            [&](const A::Crouch& a) -> Walked { return started_without_name(a.robot, ref); },
            [&](const A::Attach& a) -> Walked { return drives(a.robot); },
            [&](const A::Track& a) -> Walked { return drives(a.robot); },
            [&](const A::Untrack& a) -> Walked { return drives(a.robot); },
            [&](const A::Detach&) -> Walked { return {}; },
            [&](const A::Set& a) -> Walked {
              use(UseKind::Write, DeviceCmd::Run, a.signal, ref);
              return {};
            },
            [&](const A::Device& a) -> Walked {
              use(UseKind::Command, command_class(a.command), a.device, ref);
              return {};
            },
        },
        action.value);
  }

  Walked started_without_name(const std::optional<std::string>& name, const Ref& ref) {
    auto r = robot(name);
    if (!r) return std::unexpected(std::move(r.error()));
    start(*r, ref, nullptr);
    return {};
  }

  Walked drives(const std::optional<std::string>& name) {
    auto r = robot(name);
    if (!r) return std::unexpected(std::move(r.error()));
    out_.driven.insert(*r);
    return {};
  }

  // Looks the robot up by exact name in the scene, so an unknown name fails the whole walk.
  Walked awaited_robot(const std::string& name, const Ref& ref) {
    const auto index = scene_.robot_index(name);
    if (!index) return std::unexpected(cat("unknown robot `", name, "`"));
    out_.awaited_robots[index->value()].push_back(ref);
    return {};
  }

  // Signal, Rising and Falling each count as one read of the name; DeviceDone awaits the device;
  // All and Any record every nested condition.
  Walked condition(const seq::Condition& c, const Ref& ref) {
    using C = seq::Condition;
    return std::visit(Overloaded{
                          [&](const C::Signal& s) -> Walked {
                            use(UseKind::Read, DeviceCmd::Run, s.name, ref);
                            return {};
                          },
                          [&](const C::Rising& s) -> Walked {
                            use(UseKind::Read, DeviceCmd::Run, s.name, ref);
                            return {};
                          },
                          [&](const C::Falling& s) -> Walked {
                            use(UseKind::Read, DeviceCmd::Run, s.name, ref);
                            return {};
                          },
                          [&](const C::DeviceDone& d) -> Walked {
                            use(UseKind::Awaited, DeviceCmd::Run, d.device, ref);
                            return {};
                          },
                          [&](const C::RobotDone& r) -> Walked { return awaited_robot(r.robot, ref); },
                          [&](const C::GroupDone& g) -> Walked { return awaited_robot(g.robot, ref); },
                          [&](const C::All& g) -> Walked { return conditions(g.conditions, ref); },
                          [&](const C::Any& g) -> Walked { return conditions(g.conditions, ref); },
                          [&](const C::Immediately&) -> Walked { return {}; },
                          [&](const C::Done&) -> Walked { return {}; },
                          [&](const C::Elapsed&) -> Walked { return {}; },
                      },
                      c.value);
  }

  Walked conditions(const std::vector<seq::Condition>& list, const Ref& ref) {
    for (const seq::Condition& c : list) {
      if (auto ok = condition(c, ref); !ok) return ok;
    }
    return {};
  }

  // Uses that are not commands carry DeviceCmd::Run only as a filler; usage() reads cmd only for
  // commands.
  void use(UseKind kind, DeviceCmd cmd, const std::string& name, const Ref& ref) {
    out_.uses.push_back(detail::Use{kind, cmd, names_.intern(name), ref});
  }

  const Scene& scene_;
  detail::Walk& out_;
  std::uint32_t program_;
  detail::Names& names_;
  detail::Names& step_names_;
  // Runs across nested arms, so it numbers every step of the program exactly once.
  std::uint32_t counter_ = 0;
};

// The first robot_controller node driving the robot, else "<robot>".
std::string place_of_robot(const IoMap& map, const std::string& robot) {
  // A robot that no controller lists is placed on "<r1>" for robot r1.
  for (const IoNode& n : map.nodes) {
    const auto* rc = std::get_if<IoNodeKind::RobotController>(&n.kind);
    if (rc != nullptr && std::find(rc->robots.begin(), rc->robots.end(), robot) != rc->robots.end()) return n.name;
  }
  return cat("<", robot, ">");
}

}  // namespace

namespace detail {

zorvane_base::Result<Walk, std::string> walk(const Scene& scene, const IoMap& map, const seq::Sequence& sequence,
                                             std::uint32_t program, Names& names, Names& steps) {
  Walk out;
  out.sequence = &sequence;
  // A step mostly sets or commands one name and tests one: room for that
  // saves the list's growth in most programs.
  out.uses.reserve(2 * sequence.steps.size());
  Walker walker(scene, out, program, names, steps);
  if (auto ok = walker.steps(sequence.steps); !ok) return std::unexpected(std::move(ok.error()));
  // The host comes first from the map's listing of the program. Failing that, a program that
  // drives exactly one robot goes on that robot's controller. Otherwise it goes on "<cell>".
  if (const auto listing = map.program_nodes(sequence.name); !listing.empty()) {
    out.host = listing.front()->name;
  } else if (out.driven.size() == 1) {
    out.host = place_of_robot(map, scene.robots[*out.driven.begin()].name);
  } else {
    out.host = "<cell>";
  }
  return out;
}

}  // namespace detail

// Runs a walk as program 0 with fresh name tables, then turns each Ref's step index into the
// interned step's StepName. It groups the uses by name; commands are grouped by name and command
// class together.
zorvane_base::Result<ProgramUsage, std::string> usage(const Scene& scene, const IoMap& map,
                                                      const seq::Sequence& sequence) {
  detail::Names names, steps;
  auto w = detail::walk(scene, map, sequence, 0, names, steps);
  if (!w) return std::unexpected(std::move(w.error()));
  const StepName program(sequence.name);
  std::vector<std::string_view> step_texts(steps.size());
  for (std::uint32_t i = 0; i < steps.size(); ++i) step_texts[i] = steps.text(i);
  // Built once from all step texts, in intern order, so a Ref's step number indexes straight into
  // it.
  const std::vector<StepName> step_names = StepName::of_all(step_texts);
  const auto ref = [&](const Ref& r) { return StepRef{program, r.index, step_names[r.step]}; };
  const auto refs = [&](const std::vector<Ref>& list) {
    std::vector<StepRef> out;
    out.reserve(list.size());
    for (const Ref& r : list) out.push_back(ref(r));
    return out;
  };
  ProgramUsage out;
  out.sequence = sequence.name;
  out.host = std::move(w->host);
  for (const detail::Use& u : w->uses) {
    std::string name(names.text(u.name));
    switch (u.kind) {
      case UseKind::Write: out.writes[std::move(name)].push_back(ref(u.ref)); break;
      case UseKind::Read: out.reads[std::move(name)].push_back(ref(u.ref)); break;
      case UseKind::Awaited: out.awaited_devices[std::move(name)].push_back(ref(u.ref)); break;
      case UseKind::Command: out.commands[{std::move(name), u.cmd}].push_back(ref(u.ref)); break;
    }
  }
  // Each started robot keeps its refs and the motion and toolpath names started on it.
  for (const auto& [robot, entry] : w->started) out.started[robot] = {refs(entry.first), entry.second};
  out.driven = std::move(w->driven);
  for (const auto& [robot, list] : w->awaited_robots) out.awaited_robots[robot] = refs(list);
  return out;
}

}  // namespace zorvane_scene::iomap
