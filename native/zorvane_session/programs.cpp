#include "zorvane_session/programs.hpp"

#include <utility>

#include "zorvane_scene/wire/sequence_msg.hpp"
#include "zorvane_session/emits.hpp"

namespace zorvane_session {

using zorvane_scene::Scene;

namespace {

using Done = zorvane_base::Result<void, SessionError>;

// Runs a scene edit that may refuse, in one hold; then `emit` on success.
template <class Edit, class Emit>
Done edit_then(SessionHost& host, Edit edit, Emit emit) {
  Done done = host.with_scene([&](Scene& scene) -> Done {
    auto r = edit(scene);
    if (!r) return std::unexpected(SessionError(std::move(r.error())));
    return {};
  });
  if (done) emit(host);
  return done;
}

}  // namespace

void define_signal(SessionHost& host, std::string_view name, bool initial) {
  host.with_scene([&](Scene& scene) { scene.define_signal(name, initial); });
  emit_sequences(host);
}

Done remove_signal(SessionHost& host, std::string_view name) {
  return edit_then(host, [&](Scene& scene) { return scene.remove_signal(name); }, emit_sequences);
}

Done upsert_sequence_json(SessionHost& host, std::string_view json) {
  // Read and converted before the lock: a text that does not read never
  // holds it.
  auto msg = zorvane_scene::wire::read_sequence_json(json);
  if (!msg) return std::unexpected(SessionError(session_error::Record{std::move(msg.error())}));
  zorvane_scene::seq::Sequence sequence = zorvane_scene::wire::sequence_from_msg(*msg);
  host.with_scene([&](Scene& scene) { scene.upsert_sequence(std::move(sequence)); });
  emit_sequences(host);
  return {};
}

void upsert_sequence(SessionHost& host, zorvane_scene::seq::Sequence sequence) {
  host.with_scene([&](Scene& scene) { scene.upsert_sequence(std::move(sequence)); });
  emit_sequences(host);
}

Done remove_sequence(SessionHost& host, std::string_view name) {
  return edit_then(host, [&](Scene& scene) { return scene.remove_sequence(name); }, emit_sequences);
}

Done upsert_scenario(SessionHost& host, zorvane_scene::seq::Scenario scenario) {
  return edit_then(
      host, [&](Scene& scene) { return scene.upsert_scenario(std::move(scenario)); }, emit_scenarios);
}

Done remove_scenario(SessionHost& host, std::string_view name) {
  return edit_then(host, [&](Scene& scene) { return scene.remove_scenario(name); }, emit_scenarios);
}

}  // namespace zorvane_session
