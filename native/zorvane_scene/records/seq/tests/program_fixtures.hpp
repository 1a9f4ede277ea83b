#pragma once
// Program fixtures shared by the program and validation suites.

#include <cstddef>
#include <utility>

#include "zorvane_scene/records/seq/program.hpp"

namespace zorvane_scene::seq::test {

// A condition `depth` levels deep: All around All ... around Done.
inline Condition nested(std::size_t depth) {
  Condition c{Condition::Done{}};
  for (std::size_t i = 1; i < depth; ++i) {
    Condition::All all;
    all.conditions.push_back(std::move(c));
    c = Condition{std::move(all)};
  }
  return c;
}

}  // namespace zorvane_scene::seq::test
