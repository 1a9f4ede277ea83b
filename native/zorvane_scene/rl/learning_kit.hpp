#pragma once
// This module's observation specs and controls as the rollout engine
// reaches them: handed to the engine with every policy registered for a
// bake and to every live rollout that binds a control.

#include <memory>

namespace zorvane_scene::rollout {
class LearningKit;
}

namespace zorvane_scene::rl {

// Stateless and shared by every caller.
std::shared_ptr<const rollout::LearningKit> learning_kit();

}  // namespace zorvane_scene::rl
