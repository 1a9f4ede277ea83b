/*
 * Turns sequence conditions into commands a robot controller runs alone, using only the IO binding
 * and the condition. digital_test builds a side-effect-free boolean test for guards and compound
 * waits and rejects timers and edges. lower_condition appends the commands of one step transition:
 * sleeps, single-input waits, edge pairs, or a compound test through push_wait, falling back to
 * member-by-member waits for a conjunction. Both look keys up through input() and apply each
 * port's inversion. own_robot_idle covers the exported robot by testing its other arms' idle
 * contacts. Failures are messages that start with the label, and a warning is added when `moved`
 * is set.
 */
#include "zorvane_scene/script/waits.hpp"

#include <utility>
#include <variant>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_scene::script {

using zorvane_base::cat;
using zorvane_base::unexpected;
using C = seq::Condition;

namespace {

// Each message builder starts with the label, names the key the binding lacks and gives both ways
// to supply it.
std::string no_signal_port(std::string_view label, std::string_view signal) {
  return cat(label, ": signal `", signal,
             "` has no input port \u2014 bind it on the robot controller node (bind_input) or pass inputs={\"",
             signal, "\": <port>}");
}
std::string no_device_input(std::string_view label, std::string_view device) {
  return cat(label, ": device `", device,
             "` has no in-position input \u2014 bind it (bind_input) or pass inputs={\"", device, "\": <port>}");
}
std::string no_robot_idle(std::string_view label, std::string_view robot) {
  return cat(label, ": `robot_done(", robot,
             ")` needs the partner controller's idle contact on an input \u2014 bind `", robot,
             ".done` (bind_input) or pass inputs={\"", robot, "\": <port>}");
}
std::string timer_in_test(std::string_view label) {
  return cat(label,
             ": a timer cannot guard a branch or compound wait in a script \u2014 give it its own step, or latch it "
             "into a signal");
}
std::string edge_in_test(std::string_view label) {
  return cat(label,
             ": an edge cannot guard a branch or compound wait in a script \u2014 latch the edge into a signal "
             "first, or wait for it in its own step");
}

// Null when the key is unbound, so each caller can choose its own message.
const IoPort* input(const SequenceIo& io, std::string_view key) {
  const auto it = io.inputs.find(key);
  return it == io.inputs.end() ? nullptr : &it->second;
}

// True only when the binding names an exported robot with exactly this name; with no robot set,
// every robot counts as a partner.
bool own_robot(const SequenceIo& io, std::string_view robot) { return io.robot && *io.robot == robot; }

// The members' tests in order; the first failure ends the conversion.
Result<std::vector<DigitalTest>, std::string> member_tests(const std::vector<C>& members, const SequenceIo& io,
                                                           std::string_view label) {
  // Reserving keeps push_back from reallocating, since there is at most one test per member.
  std::vector<DigitalTest> tests;
  tests.reserve(members.size());
  for (const C& m : members) {
    auto t = digital_test(m, io, label);
    if (!t) return unexpected(std::move(t.error()));
    tests.push_back(std::move(*t));
  }
  return tests;
}

void warn_beside(std::string_view label, std::string_view kind, bool moved, std::vector<std::string>& warnings) {
  // A warning is added only after a move, because only then does the wait follow the move instead
  // of running beside it.
  if (!moved) return;
  warnings.push_back(cat(label, ": ", kind,
                         " runs beside the move in simulation but after it in the script \u2014 the cycle can run "
                         "slower than the simulated takt"));
}

// The waits for the exported robot's own idleness: a test goes through
// push_wait and warns, nothing appends nothing.
Result<void, std::string> own_idle_wait(const SequenceIo& io, std::string_view robot,
                                        std::optional<std::string_view> arm, std::string_view label, bool moved,
                                        std::vector<Command>& commands, std::vector<std::string>& warnings) {
  auto test = own_robot_idle(io, robot, arm, label);
  if (!test) return unexpected(std::move(test.error()));
  // An empty optional means nothing to wait on, so no command and no warning are appended.
  if (!*test) return {};
  warn_beside(label, "the partner wait", moved, warnings);
  push_wait(std::move(**test), commands);
  return {};
}

}  // namespace

SequenceIo SequenceIo::from_ports(const std::map<std::string, std::uint32_t, std::less<>>& inputs,
                                  const std::map<std::string, std::uint32_t, std::less<>>& outputs) {
  SequenceIo io;
  // Every port starts uninverted, and robot, group and other_arms stay empty, so own_robot is
  // false for any robot in the result.
  for (const auto& [key, port] : inputs) io.inputs.emplace(key, IoPort{port, false});
  for (const auto& [key, port] : outputs) io.outputs.emplace(key, IoPort{port, false});
  return io;
}

Result<DigitalTest, std::string> arm_idle_test(const SequenceIo& io, std::string_view robot, std::string_view arm,
                                               std::string_view label) {
  // For example, robot "r1" and arm "a2" give the key "r1/a2".
  const std::string key = cat(robot, "/", arm);
  // The idle contact is logically high, so the wire level waited for is true exclusive-or invert.
  if (const IoPort* p = input(io, key)) return DigitalTest::Input{p->port, !p->invert};
  return unexpected(cat(label, ": `robot_done(", robot, ", group=", arm,
                        ")` needs that arm's controller's idle contact on an input \u2014 bind `", key,
                        ".done` (bind_input) or pass inputs={\"", key, "\": <port>}"));
}

Result<std::optional<DigitalTest>, std::string> own_robot_idle(const SequenceIo& io, std::string_view robot,
                                                              std::optional<std::string_view> arm,
                                                              std::string_view label) {
  // With no exported arm the whole robot is exported, and its own moves already block the script.
  if (!io.group) return std::optional<DigitalTest>{};
  std::vector<std::string_view> arms;
  if (arm) {
    // Asking about the exported arm itself needs no test; with group "a1" and arm "a2", only "a2"
    // is tested.
    if (*arm != *io.group) arms.push_back(*arm);
  } else {
    // A whole-robot wait covers every other arm in group order; the exported arm is left out
    // because its own moves block.
    for (const std::string& other : io.other_arms) arms.push_back(other);
  }
  std::vector<DigitalTest> tests;
  for (std::string_view a : arms) {
    auto t = arm_idle_test(io, robot, a, label);
    if (!t) return unexpected(std::move(t.error()));
    tests.push_back(std::move(*t));
  }
  // No tests gives an empty optional, one gives that test bare, and several give an All;
  // other_arms {"a2","a3"} gives All{r1/a2, r1/a3}.
  if (tests.empty()) return std::optional<DigitalTest>{};
  if (tests.size() == 1) return std::optional<DigitalTest>{std::move(tests.front())};
  return std::optional<DigitalTest>{DigitalTest::All{std::move(tests)}};
}

Result<DigitalTest, std::string> digital_test(const C& condition, const SequenceIo& io, std::string_view label) {
  using R = Result<DigitalTest, std::string>;
  return std::visit(
      zorvane_base::Overload{
          [](const C::Immediately&) -> R { return DigitalTest::Always{}; },
          [](const C::Done&) -> R { return DigitalTest::Always{}; },
          [&](const C::RobotDone& r) -> R {
            // For the exported robot, an empty idle result becomes Always, so the guard holds at
            // once.
            if (own_robot(io, r.robot)) {
              auto t = own_robot_idle(io, r.robot, std::nullopt, label);
              if (!t) return unexpected(std::move(t.error()));
              return *t ? std::move(**t) : DigitalTest::Always{};
            }
            // A partner robot's idle contact is keyed by its bare name.
            if (const IoPort* p = input(io, r.robot)) return DigitalTest::Input{p->port, !p->invert};
            return unexpected(no_robot_idle(label, r.robot));
          },
          [&](const C::GroupDone& g) -> R {
            if (own_robot(io, g.robot)) {
              auto t = own_robot_idle(io, g.robot, std::string_view(g.group), label);
              if (!t) return unexpected(std::move(t.error()));
              return *t ? std::move(**t) : DigitalTest::Always{};
            }
            // A partner arm always needs its "robot/arm" contact.
            return arm_idle_test(io, g.robot, g.group, label);
          },
          [&](const C::Elapsed&) -> R { return unexpected(timer_in_test(label)); },
          [&](const C::Signal& s) -> R {
            // Waiting for false on an inverted port gives level true (false != true).
            if (const IoPort* p = input(io, s.name)) return DigitalTest::Input{p->port, s.value != p->invert};
            return unexpected(no_signal_port(label, s.name));
          },
          [&](const C::Rising&) -> R { return unexpected(edge_in_test(label)); },
          [&](const C::Falling&) -> R { return unexpected(edge_in_test(label)); },
          [&](const C::DeviceDone& d) -> R {
            if (const IoPort* p = input(io, d.device)) return DigitalTest::Input{p->port, !p->invert};
            return unexpected(no_device_input(label, d.device));
          },
          [&](const C::All& g) -> R {
            // Members convert in order and the first failure aborts the group; nothing is
            // simplified here.
            auto members = member_tests(g.conditions, io, label);
            if (!members) return unexpected(std::move(members.error()));
            return DigitalTest::All{std::move(*members)};
          },
          [&](const C::Any& g) -> R {
            auto members = member_tests(g.conditions, io, label);
            if (!members) return unexpected(std::move(members.error()));
            return DigitalTest::Any{std::move(*members)};
          },
      },
      condition.value);
}

void push_wait(DigitalTest test, std::vector<Command>& commands) {
  // After simplification an Input becomes a WaitInput, Always appends nothing and anything else
  // becomes a WaitTest.
  DigitalTest simple = std::move(test).simplified();
  if (const auto* in = std::get_if<DigitalTest::Input>(&simple.node)) {
    commands.push_back(Command::WaitInput{in->port, in->high});
  } else if (!simple.is_always()) {
    commands.push_back(Command::WaitTest{std::move(simple)});
  }
}

Result<void, std::string> lower_condition(const C& condition, const SequenceIo& io, std::string_view label,
                                          bool moved, std::vector<Command>& commands,
                                          std::vector<std::string>& warnings) {
  using R = Result<void, std::string>;
  // A wait on one input at the logical level `value`.
  auto wait_input = [&](std::string_view key, bool value, std::string_view kind,
                        std::string (*missing)(std::string_view, std::string_view)) -> R {
    const IoPort* p = input(io, key);
    // The port is checked before the warning, so a failed lookup appends neither a warning nor a
    // command.
    if (!p) return unexpected(missing(label, key));
    warn_beside(label, kind, moved, warnings);
    commands.push_back(Command::WaitInput{p->port, value != p->invert});
    return {};
  };
  // Low then high for a rising edge, high then low for a falling one.
  auto edge = [&](std::string_view signal, bool rising) -> R {
    const IoPort* p = input(io, signal);
    if (!p) return unexpected(no_signal_port(label, signal));
    warn_beside(label, "the edge wait", moved, warnings);
    commands.push_back(Command::Comment{cat(rising ? "rising" : "falling", " edge of ", signal, ": wait ",
                                            rising ? "low" : "high", ", then ", rising ? "high" : "low")});
    // Rising on an uninverted port waits for level false, then true; on an inverted port, true
    // then false.
    commands.push_back(Command::WaitInput{p->port, !rising != p->invert});
    commands.push_back(Command::WaitInput{p->port, rising != p->invert});
    return {};
  };
  // The whole condition as one test, or its message.
  auto compound = [&]() -> R {
    auto test = digital_test(condition, io, label);
    if (!test) return unexpected(std::move(test.error()));
    warn_beside(label, "the compound wait", moved, warnings);
    push_wait(std::move(*test), commands);
    return {};
  };
  return std::visit(
      zorvane_base::Overload{
          [](const C::Immediately&) -> R { return {}; },
          [](const C::Done&) -> R { return {}; },
          [&](const C::RobotDone& r) -> R {
            // The exported robot waits on its other arms; a partner waits for its contact at
            // logical true.
            if (own_robot(io, r.robot)) return own_idle_wait(io, r.robot, std::nullopt, label, moved, commands, warnings);
            return wait_input(r.robot, true, "the partner wait", no_robot_idle);
          },
          [&](const C::GroupDone& g) -> R {
            if (own_robot(io, g.robot))
              return own_idle_wait(io, g.robot, std::string_view(g.group), label, moved, commands, warnings);
            // arm_idle_test yields a test, not a port, so it goes through push_wait like a
            // compound wait.
            auto test = arm_idle_test(io, g.robot, g.group, label);
            if (!test) return unexpected(std::move(test.error()));
            warn_beside(label, "the partner wait", moved, warnings);
            push_wait(std::move(*test), commands);
            return {};
          },
          [&](const C::Elapsed& e) -> R {
            // A timer as its own step becomes a plain sleep of e.seconds.
            warn_beside(label, "the timer", moved, warnings);
            commands.push_back(Command::Sleep{e.seconds});
            return {};
          },
          [&](const C::Signal& s) -> R { return wait_input(s.name, s.value, "the signal wait", no_signal_port); },
          [&](const C::Rising& s) -> R { return edge(s.name, true); },
          [&](const C::Falling& s) -> R { return edge(s.name, false); },
          [&](const C::DeviceDone& d) -> R {
            return wait_input(d.device, true, "the in-position wait", no_device_input);
          },
          [&](const C::All& g) -> R {
            // The conjunction is tried as one test first; if that fails, the error is dropped and
            // the members are lowered one by one below.
            if (auto test = digital_test(condition, io, label)) {
              warn_beside(label, "the compound wait", moved, warnings);
              push_wait(std::move(*test), commands);
              return {};
            }
            // Not expressible as one test (a timer or an edge inside): the
            // members wait one after the other, which a conjunction allows.
            for (const C& member : g.conditions) {
              // A member that fails on its own returns its message; commands already appended by
              // earlier members remain in the vector.
              if (R r = lower_condition(member, io, label, moved, commands, warnings); !r) return r;
            }
            return {};
          },
          [&](const C::Any& g) -> R {
            // An Any of one member is lowered as that member, so a lone timer or edge still works;
            // with several members a timer or edge cannot be tested, and compound() fails.
            if (g.conditions.size() == 1) return lower_condition(g.conditions.front(), io, label, moved, commands, warnings);
            return compound();
          },
      },
      condition.value);
}

}  // namespace zorvane_scene::script
