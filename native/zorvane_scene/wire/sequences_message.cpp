#include "zorvane_scene/wire/sequences_message.hpp"

namespace zorvane_scene::wire {

SequencesMessage sequences_message(const Scene& scene) {
  SequencesMessage out;
  out.sequences.reserve(scene.sequences.size());
  for (const seq::Sequence& s : scene.sequences) out.sequences.push_back(sequence_msg(s));
  out.signals.reserve(scene.signals.size());
  for (const seq::SignalDef& s : scene.signals) out.signals.push_back(signal_def_msg(s));
  return out;
}

}  // namespace zorvane_scene::wire
