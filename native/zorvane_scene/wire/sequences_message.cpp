/*
 * Builds the sequences message by converting the scene's sequences and declared signals item by
 * item, in scene order.
 */
#include "zorvane_scene/wire/sequences_message.hpp"

#include "zorvane_scene/wire/map_list.hpp"

namespace zorvane_scene::wire {

SequencesMessage sequences_message(const Scene& scene) {
  return SequencesMessage{detail::map_list<SequenceMsg>(scene.sequences, sequence_msg),
                          detail::map_list<SignalDefMsg>(scene.signals, signal_def_msg)};
}

}  // namespace zorvane_scene::wire
