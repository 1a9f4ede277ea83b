/*
 * Builds the frames message by converting each scene frame's name and pose, one record per frame.
 */
#include "zorvane_scene/wire/frames_message.hpp"

namespace zorvane_scene::wire {

FramesMessage frames_message(const Scene& scene) {
  FramesMessage out;
  out.frames.reserve(scene.frames.size());
  for (const Frame& f : scene.frames) out.frames.push_back(FrameMsg{f.name, pose_msg(f.pose)});
  return out;
}

}  // namespace zorvane_scene::wire
