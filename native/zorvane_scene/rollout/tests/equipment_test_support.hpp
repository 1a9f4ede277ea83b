#pragma once
// Helpers shared by the equipment and grasp tests of the rollout: a device
// command action, an action fired from outside the programs, the edges of a
// lane by name, and edges compared with a tolerance on their times.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_scene/rollout/action_resolution.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/rollout/stages/actions.hpp"

namespace equipment_test {

using Edges = std::vector<std::pair<double, bool>>;

inline zorvane_scene::seq::Action command(std::string device, zorvane_scene::seq::DeviceCommand::Variant cmd) {
  return {zorvane_scene::seq::Action::Device{std::move(device), {std::move(cmd)}}};
}

// Fires an action as a step entry would, its names resolved against the
// cell first (a program's actions come resolved with the model).
inline zorvane_base::Result<void, zorvane_scene::rollout::SeqError> fire(zorvane_scene::rollout::Rollout& r,
                                                                        const zorvane_scene::seq::Action& action) {
  using namespace zorvane_scene::rollout;
  const ResolvedAction resolved = resolve_action(*r.model().cell, r.state.programs.signals, r.policies(), action);
  return fire_action(r.model(), r.state, r.engine.get(), r.scratch.query, r.scratch.owned, action, resolved);
}

// The edges of the lane named `name` among a rollout's or a timeline's lanes.
inline Edges lane(const std::vector<zorvane_scene::rollout::BoolTrack>& lanes, std::string_view name) {
  for (const auto& t : lanes) {
    if (t.name == name) return t.edges;
  }
  ADD_FAILURE() << "no lane " << name;
  return {};
}

inline void expect_edges(const Edges& got, const Edges& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].first, want[i].first, 1e-9) << i;
    EXPECT_EQ(got[i].second, want[i].second) << i;
  }
}

}  // namespace equipment_test
