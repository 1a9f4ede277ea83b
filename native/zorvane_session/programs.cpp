/*
 * Implements the program edits by checking, in up to three steps: input that can be checked
 * without the scene (an empty name, JSON that does not read) is refused before the lock; the
 * change itself runs in one with_scene hold; then emit_sequences or emit_scenarios runs outside
 * the lock. edit_then serves the scene edits that can refuse: it turns the scene's error into a
 * SessionError and sends only on success. put_sequence_step_json walks pairs of step and arm
 * indices down into nested step lists, so a builder can place one step without resending the
 * program.
 */
#include "zorvane_session/programs.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/scene.hpp"

#include "zorvane_scene/wire/sequence_msg.hpp"
#include "zorvane_session/emits.hpp"

namespace zorvane_session {

using zorvane_scene::Scene;

namespace {

using Done = zorvane_base::Result<void, SessionError>;

// Runs a scene edit that may refuse, in one hold; then `emit` on success.
template <class Edit, class Emit>
Done edit_then(SessionHost& host, Edit edit, Emit emit) {
  // The scene's error is converted inside the hold, so only a SessionError value leaves with_scene
  // and nothing refers into the locked scene.
  Done done = host.with_scene([&](Scene& scene) -> Done {
    auto r = edit(scene);
    if (!r) return std::unexpected(SessionError(std::move(r.error())));
    return {};
  });
  // Sending happens after with_scene has returned, so the lock is not held while messages are
  // written; a refusal returns without sending.
  if (done) emit(host);
  return done;
}

}  // namespace

Done define_signal(SessionHost& host, std::string_view name, bool initial) {
  // Checked before the lock, so an empty name neither takes the lock nor sends anything.
  if (name.empty()) return std::unexpected(SessionError(session_error::Unnamed{"a signal"}));
  // The scene's define_signal gives no result here, so a named signal always leads to the
  // sequences being sent.
  host.with_scene([&](Scene& scene) { scene.define_signal(name, initial); });
  emit_sequences(host);
  return {};
}

Done remove_signal(SessionHost& host, std::string_view name) {
  return edit_then(host, [&](Scene& scene) { return scene.remove_signal(name); }, emit_sequences);
}

Done upsert_sequence_json(SessionHost& host, std::string_view json) {
  // Read and converted before the lock: a text that does not read never
  // holds it.
  auto msg = zorvane_scene::wire::read_sequence_json(json);
  // The reader's error is kept whole as a Record refusal; its own text becomes the message.
  if (!msg) return std::unexpected(SessionError(session_error::Record{std::move(msg.error())}));
  // Converted before the lock as well, so the hold covers only the insertion.
  zorvane_scene::seq::Sequence sequence = zorvane_scene::wire::sequence_from_msg(*msg);
  host.with_scene([&](Scene& scene) { scene.upsert_sequence(std::move(sequence)); });
  emit_sequences(host);
  return {};
}

Done upsert_sequence(SessionHost& host, zorvane_scene::seq::Sequence sequence) {
  // Only the name is checked; steps go in as given.
  if (sequence.name.empty()) return std::unexpected(SessionError(session_error::Unnamed{"a sequence"}));
  host.with_scene([&](Scene& scene) { scene.upsert_sequence(std::move(sequence)); });
  emit_sequences(host);
  return {};
}

zorvane_base::Result<bool, SessionError> put_sequence_step_json(SessionHost& host, std::string_view name,
                                                               std::span<const std::size_t> path, std::size_t index,
                                                               std::string_view json) {
  // As in upsert_sequence_json, a step that does not read is refused before the lock is taken.
  auto msg = zorvane_scene::wire::read_step_json(json);
  if (!msg) return std::unexpected(SessionError(session_error::Record{std::move(msg.error())}));
  zorvane_scene::seq::Step step = zorvane_scene::wire::step_from_msg(*msg);
  // The arms above the place count toward the nesting limit as well: a
  // step that would nest too deep there is not placed (a whole-sequence
  // submission then meets the reader's refusal).
  if (path.size() % 2 != 0 ||
      path.size() / 2 + zorvane_scene::seq::select_depth(std::span(&step, 1)) > zorvane_scene::seq::kMaxNesting)
    return false;
  // Reached only with an even path within the nesting limit. For example, with path {2, 0} one arm
  // lies above the place, so 1 plus the step's own select depth must not exceed kMaxNesting. An
  // odd path such as {2} lacks its arm index and gives false.
  const bool placed = host.with_scene([&](Scene& scene) {
    auto it = std::find_if(scene.sequences.begin(), scene.sequences.end(),
                           [&](const zorvane_scene::seq::Sequence& s) { return s.name == name; });
    if (it == scene.sequences.end()) {
      // A missing sequence can only gain its first top-level step; any deeper path or a later
      // index names a place that cannot exist yet.
      if (!path.empty() || index != 0) return false;
      scene.upsert_sequence(zorvane_scene::seq::Sequence{std::string(name), {std::move(step)}});
      return true;
    }
    // Each pair is bounds-checked before it is followed. Path {1, 0} reaches
    // steps[1].select[0].steps, and is refused when there is no step 1 or that step has no arm 0.
    std::vector<zorvane_scene::seq::Step>* steps = &it->steps;
    for (std::size_t k = 0; k < path.size(); k += 2) {
      if (path[k] >= steps->size() || path[k + 1] >= (*steps)[path[k]].select.size()) return false;
      steps = &(*steps)[path[k]].select[path[k + 1]].steps;
    }
    // With 3 steps in the list, index 3 appends, 0 to 2 replace, and 4 gives false with nothing
    // changed.
    if (index > steps->size()) return false;
    if (index == steps->size())
      steps->push_back(std::move(step));
    else
      (*steps)[index] = std::move(step);
    return true;
  });
  // Only a placement sends; false and the JSON refusals send nothing.
  if (placed) emit_sequences(host);
  return placed;
}

std::optional<std::string> sequence_json(SessionHost& host, std::string_view name) {
  // The JSON text is built inside the hold because the found sequence pointer is valid only there;
  // with_scene hands back the string by value.
  return host.with_scene([&](Scene& scene) -> std::optional<std::string> {
    const zorvane_scene::seq::Sequence* s = scene.sequence(name);
    if (!s) return std::nullopt;
    return zorvane_base::json::to_compact(zorvane_scene::wire::sequence_msg(*s));
  });
}

Done remove_sequence(SessionHost& host, std::string_view name) {
  return edit_then(host, [&](Scene& scene) { return scene.remove_sequence(name); }, emit_sequences);
}

// Any refusal, such as for the reserved name, comes from the scene and reaches the caller as a
// Scene error.
Done upsert_scenario(SessionHost& host, zorvane_scene::seq::Scenario scenario) {
  return edit_then(
      host, [&](Scene& scene) { return scene.upsert_scenario(std::move(scenario)); }, emit_scenarios);
}

Done remove_scenario(SessionHost& host, std::string_view name) {
  return edit_then(host, [&](Scene& scene) { return scene.remove_scenario(name); }, emit_scenarios);
}

}  // namespace zorvane_session
