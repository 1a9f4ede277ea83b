#pragma once
// A scenario: a named change of the cell's starting state with injected
// faults, resolved only when applied.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/pose.hpp"

namespace zorvane_scene::seq {

struct Fault {
  struct Stuck {
    std::string target;
    bool value = false;
  };
  struct Open {
    std::string target;
  };
  struct NodeDown {
    std::string target;  // an IO node
  };
  using Variant = std::variant<Stuck, Open, NodeDown>;
  Variant value = Open{};
};

struct Scenario {
  std::string name;
  std::vector<std::pair<std::string, bool>> signals;
  std::vector<std::pair<std::string, zorvane_base::Pose>> obstacles;
  std::vector<std::pair<std::string, std::vector<double>>> joints;  // (robot instance, positions)
  std::vector<Fault> faults;
};

}  // namespace zorvane_scene::seq
