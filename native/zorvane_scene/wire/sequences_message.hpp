#pragma once
// The `sequences` server message: every sequence and every declared
// internal signal of the scene, in scene order.

#include <vector>

#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/sequence_msg.hpp"

namespace zorvane_scene::wire {

struct SequencesMessage {
  std::vector<SequenceMsg> sequences;
  std::vector<SignalDefMsg> signals;
};

SequencesMessage sequences_message(const Scene& scene);

}  // namespace zorvane_scene::wire
