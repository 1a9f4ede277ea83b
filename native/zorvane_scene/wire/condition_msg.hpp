#pragma once
// The condition record: a step's transition or a branch arm's guard, tagged
// by `type` with eleven variants in the model's order, nested through `all`
// and `any` (at most seq::kMaxNesting levels when read). Every field is
// required; names are taken as they are, never looked up. Seconds.

#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/seq/program.hpp"

namespace zorvane_scene::wire {

struct ConditionMsg;

namespace conditions {
struct Immediately {
  bool operator==(const Immediately&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct RobotDone {
  std::string robot;
  bool operator==(const RobotDone&) const = default;
};
struct GroupDone {
  std::string robot;
  std::string group;
  bool operator==(const GroupDone&) const = default;
};
struct Elapsed {
  double seconds = 0;
  bool operator==(const Elapsed&) const = default;
};
struct Signal {
  std::string name;
  bool value = false;
  bool operator==(const Signal&) const = default;
};
struct Rising {
  std::string name;
  bool operator==(const Rising&) const = default;
};
struct Falling {
  std::string name;
  bool operator==(const Falling&) const = default;
};
struct DeviceDone {
  std::string device;
  bool operator==(const DeviceDone&) const = default;
};
// Members in the order read; an empty list is kept (validation judges it).
struct All {
  std::vector<ConditionMsg> conditions;
  bool operator==(const All&) const;
};
struct Any {
  std::vector<ConditionMsg> conditions;
  bool operator==(const Any&) const;
};
}  // namespace conditions

struct ConditionMsg
    : std::variant<conditions::Immediately, conditions::Done, conditions::RobotDone,
                   conditions::GroupDone, conditions::Elapsed, conditions::Signal, conditions::Rising,
                   conditions::Falling, conditions::DeviceDone, conditions::All, conditions::Any> {
  using variant::variant;
  using Immediately = conditions::Immediately;
  using Done = conditions::Done;
  using RobotDone = conditions::RobotDone;
  using GroupDone = conditions::GroupDone;
  using Elapsed = conditions::Elapsed;
  using Signal = conditions::Signal;
  using Rising = conditions::Rising;
  using Falling = conditions::Falling;
  using DeviceDone = conditions::DeviceDone;
  using All = conditions::All;
  using Any = conditions::Any;
  static const zorvane_base::json::UnionDesc& json_desc();
};

// Model condition to record and back: the variant of the same name, every
// field copied (seconds bit for bit), members in order, to any depth.
ConditionMsg seq_condition_msg(const seq::Condition& condition);
seq::Condition seq_condition_from_msg(const ConditionMsg& msg);

}  // namespace zorvane_scene::wire
