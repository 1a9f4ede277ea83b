#pragma once
// The export-neutral robot program: a name, the joint names and a list of
// commands that every controller dialect renders in its own script language.
// Joint targets are in radians (metres for prismatic joints), tool speeds in
// m/s, accelerations per second squared, blend radii in metres.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane_export {

// A condition over digital inputs, evaluated by the controller.
struct DigitalTest {
  struct Input {
    std::uint32_t port = 0;
    bool high = true;  // holds when the input has this level
    bool operator==(const Input&) const = default;
  };
  struct Always {
    bool operator==(const Always&) const = default;
  };
  struct All {
    std::vector<DigitalTest> members;  // holds when every member holds
    bool operator==(const All&) const = default;
  };
  struct Any {
    std::vector<DigitalTest> members;  // holds when one member holds
    bool operator==(const Any&) const = default;
  };
  using Node = std::variant<Input, Always, All, Any>;

  Node node;

  template <class T>
    requires std::is_constructible_v<Node, T&&>
  DigitalTest(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit by design

  bool is_always() const { return std::holds_alternative<Always>(node); }

  // Removes `Always` members from conjunctions and collapses trivial
  // groups: All over nothing or only Always is Always; any Always member
  // makes Any Always; a group of one is that member.
  DigitalTest simplified() &&;

  bool operator==(const DigitalTest&) const = default;
};

struct SelectArm;

namespace detail {
// Command::Move, declared outside Command: clang cannot build an aggregate
// of a member template of a class that is still incomplete where the
// template is used (the variant below).
template <class Shape>
struct CommandMove {
  double velocity = 0;
  double acceleration = 0;
  double blend = 0;
  std::vector<double> target;
  bool operator==(const CommandMove&) const = default;
};
}  // namespace detail

// One command of a program.
struct Command {
  // A move to a configuration; both moves carry the same fields, `Shape`
  // only keeps them apart as types.
  template <class Shape>
  using Move = detail::CommandMove<Shape>;
  struct JointShape;
  struct LinearShape;
  // Joint-space move to a configuration.
  using MoveJoint = Move<JointShape>;
  // Straight-line tool move to the pose of a configuration.
  using MoveLinear = Move<LinearShape>;
  struct SetOutput {
    std::uint32_t port = 0;
    bool high = false;
    bool operator==(const SetOutput&) const = default;
  };
  // Wait until a digital input has the given level.
  struct WaitInput {
    std::uint32_t port = 0;
    bool high = false;
    bool operator==(const WaitInput&) const = default;
  };
  struct Sleep {
    double seconds = 0;
    bool operator==(const Sleep&) const = default;
  };
  struct Comment {
    std::string text;
    bool operator==(const Comment&) const = default;
  };
  // Wait until a test holds.
  struct WaitTest {
    DigitalTest test;
    bool operator==(const WaitTest&) const = default;
  };
  // Wait until one arm's test holds, then run that arm (the first in order).
  struct Select {
    std::vector<SelectArm> arms;
    bool operator==(const Select&) const;
  };
  using Kind = std::variant<MoveJoint, MoveLinear, SetOutput, WaitInput, Sleep, Comment, WaitTest, Select>;

  Kind kind;

  template <class T>
    requires std::is_constructible_v<Kind, T&&>
  Command(T&& k) : kind(std::forward<T>(k)) {}  // NOLINT: implicit by design

  bool operator==(const Command&) const = default;
};

struct SelectArm {
  std::vector<Command> commands;
  DigitalTest test;
  bool operator==(const SelectArm&) const = default;
};

inline bool Command::Select::operator==(const Select& o) const { return arms == o.arms; }

struct Program {
  std::string name;                      // before the dialect makes it an identifier
  std::vector<std::string> joint_names;  // one per joint, in joint-vector order
  std::vector<Command> commands;         // in execution order
};

}  // namespace zorvane_export
