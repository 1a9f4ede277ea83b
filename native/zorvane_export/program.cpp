/*
 * Simplifies digital-input conditions from the bottom up. Every member of a group is simplified
 * before the group itself is judged, so All{All{Always}} first becomes All{Always} and then
 * Always. Input and Always nodes are returned unchanged, and each call consumes the test it is
 * given.
 */
#include "zorvane_export/program.hpp"

#include <algorithm>

namespace zorvane_export {

namespace {

std::vector<DigitalTest> simplify_all(std::vector<DigitalTest>&& members) {
  std::vector<DigitalTest> out;
  out.reserve(members.size());
  for (DigitalTest& m : members) out.push_back(std::move(m).simplified());
  return out;
}

}  // namespace

DigitalTest DigitalTest::simplified() && {
  if (auto* all = std::get_if<All>(&node)) {
    std::vector<DigitalTest> kept = simplify_all(std::move(all->members));
    std::erase_if(kept, [](const DigitalTest& t) { return t.is_always(); });
    if (kept.empty()) return Always{};
    // A conjunction left with one member becomes that member, so All{Input 1, Always} gives Input
    // 1.
    if (kept.size() == 1) return std::move(kept.front());
    return All{std::move(kept)};
  }
  if (auto* any = std::get_if<Any>(&node)) {
    std::vector<DigitalTest> members = simplify_all(std::move(any->members));
    // An empty disjunction is read as no condition at all, like an empty
    // conjunction.
    if (members.empty()) return Always{};
    // One member that always holds makes the whole disjunction hold, so Any{Input 1, Always} gives
    // Always.
    if (std::any_of(members.begin(), members.end(), [](const DigitalTest& t) { return t.is_always(); })) {
      return Always{};
    }
    if (members.size() == 1) return std::move(members.front());
    return Any{std::move(members)};
  }
  return std::move(*this);
}

}  // namespace zorvane_export
