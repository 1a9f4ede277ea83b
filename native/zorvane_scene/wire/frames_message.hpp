#pragma once
// The `frames` server message: every named frame of the scene, in the
// scene's frame order.

#include <vector>

#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"

namespace zorvane_scene::wire {

struct FramesMessage {
  std::vector<FrameMsg> frames;
};

FramesMessage frames_message(const Scene& scene);

}  // namespace zorvane_scene::wire
