#include "_core/hub/scene_hub.hpp"

#include <algorithm>
#include <cstdio>

#include "zorvane_base/text.hpp"
#include "zorvane_cloth/cloth_pass.hpp"
#include "zorvane_scene/wire/server_message.hpp"

namespace _core::hub {

using zorvane_base::cat;
using zorvane_scene::Scene;
using zorvane_scene::rollout::PhysicsOptions;
using zorvane_session::SequenceTimeline;

namespace {

void print_warning(const std::string& text) {
  const std::string line = cat("zorvane: ", text, "\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Resolves the pass against the bake's scene and runs it over the
// timeline; its track takes the place of any track of the same name. A
// track that stopped early is attached all the same, and said so.
zorvane_base::Result<void, std::string> run_cloth_pass(const cloth::PassDecl& decl, const Scene& scene,
                                                       SequenceTimeline& timeline) {
  auto pass = decl.resolve(scene);
  if (!pass) return std::unexpected(std::move(pass.error()));
  auto track = zorvane_cloth::pass::animate(scene.robots, timeline, *pass);
  if (!track) return std::unexpected(track.error().message());
  zorvane_cloth::pass::warn_through_obstacles(scene, timeline, *track);
  if (track->failure)
    print_warning(cat("cloth `", track->name, "` stopped at ", zorvane_base::fmt_fixed(track->failure->first, 2),
                      " s: ", track->failure->second));
  std::erase_if(timeline.cloths, [&](const auto& t) { return !t || t->name == track->name; });
  timeline.cloths.push_back(std::make_shared<const zorvane_scene::cloth::ClothTrack>(std::move(*track)));
  return {};
}

}  // namespace

std::shared_ptr<SceneHub> SceneHub::create(Scene scene) {
  return std::make_shared<SceneHub>(Token{}, std::move(scene));
}

SceneHub::SceneHub(Token, Scene scene)
    : m_scene("scene mutex poisoned", std::move(scene)),
      m_tx(kBroadcastSlots),
      m_meshes("mesh registry poisoned", {}),
      m_visuals("visual registry poisoned", {}),
      m_stages("stage package registry poisoned", {}),
      m_recording("recording mutex poisoned", nullptr),
      m_last_bake("baked mutex poisoned", std::nullopt),
      m_studio_physics("studio physics mutex poisoned", PhysicsOptions::whole_cell()),
      m_hand("hand mutex poisoned", Hand{}),
      m_cloths("cloths mutex poisoned", {}),
      m_cloth_errors("cloth errors mutex poisoned", {}),
      m_stream("bake stream mutex poisoned", std::nullopt) {}

// ---- scene ----------------------------------------------------------------------

void SceneHub::run_with_scene(zorvane_session::FunctionRef<void(Scene&)> f) {
  m_scene.with([&](Scene& scene) { f(scene); });
}

void SceneHub::run_with_posture(zorvane_session::FunctionRef<void(Scene&)> f) {
  m_scene.with_uncounted([&](Scene& scene) {
    // Counted before `f` runs, as the revision is: a half-made edit counts.
    ++m_postures;
    f(scene);
  });
}

void SceneHub::run_with_scene_emitting(zorvane_session::FunctionRef<void(Scene&, Messages&)> f) {
  Messages messages;
  std::optional<Turn> turn = m_scene.with([&](Scene& scene) -> std::optional<Turn> {
    f(scene, messages);
    if (messages.empty()) return std::nullopt;
    return m_tx.reserve();
  });
  if (!turn) return;
  // A message that fails to be written gives its place up (the Turn), so
  // the places after it still go out.
  std::vector<Text> texts;
  texts.reserve(messages.size());
  for (const auto& m : messages)
    texts.push_back(std::make_shared<const std::string>(zorvane_scene::wire::server_message_json(m)));
  turn->send(std::move(texts));
}

Scene SceneHub::snapshot() const {
  return m_scene.with([](const Scene& scene) { return scene; });
}

Scene SceneHub::authored_snapshot() const { return snapshot(); }

// ---- broadcast ------------------------------------------------------------------

void SceneHub::emit(const zorvane_scene::wire::ServerMessage& message) {
  // Nothing is written while nobody listens; a subscriber arriving between
  // this test and the send would not have been sent the text anyway.
  if (!has_listeners()) return;
  m_tx.send(zorvane_scene::wire::server_message_json(message));
}

bool SceneHub::has_listeners() const { return m_tx.subscriber_count() > 0; }

Subscriber SceneHub::subscribe() { return m_tx.subscribe(); }

// ---- physics settings and the hand ----------------------------------------------

std::optional<PhysicsOptions> SceneHub::physics_options() const {
  return m_studio_physics.with([](const std::optional<PhysicsOptions>& o) { return o; });
}

void SceneHub::set_studio_physics(std::optional<PhysicsOptions> options) {
  m_studio_physics.with([&](std::optional<PhysicsOptions>& o) { o = std::move(options); });
}

void SceneHub::drag(std::string body, const std::array<double, 3>& local, const std::array<double, 3>& target) {
  m_hand.with([&](Hand& hand) { hand.pending = DragCommand{std::move(body), local, target}; });
}

void SceneHub::release() {
  m_hand.with([](Hand& hand) { hand.pending = ReleaseCommand{}; });
}

std::optional<HandCommand> SceneHub::take_hand_command() {
  return m_hand.with([](Hand& hand) { return std::exchange(hand.pending, std::nullopt); });
}

void SceneHub::set_held(std::optional<std::string> body) {
  m_hand.with([&](Hand& hand) { hand.held = std::move(body); });
}

std::optional<std::string> SceneHub::held() const {
  return m_hand.with([](const Hand& hand) { return hand.held; });
}

void SceneHub::reset_hand() {
  m_hand.with([](Hand& hand) { hand = Hand{}; });
}

// ---- bakes ----------------------------------------------------------------------

void SceneHub::store_baked(const Scene& scene, const SequenceTimeline& timeline, const zorvane_session::BakeNote& note) {
  // Copied before the lock: the lock is held only for the swap.
  std::optional<LastBake> kept(LastBake{scene, timeline, note});
  m_last_bake.with([&](std::optional<LastBake>& last) {
    last = std::move(kept);
    m_bakes_stored.fetch_add(1, std::memory_order_release);
  });
}

void SceneHub::store_baked_and_emit(const Scene& scene, const SequenceTimeline& timeline,
                                    const zorvane_session::BakeNote& note,
                                    const zorvane_scene::wire::ServerMessage* result) {
  // Written and copied before the lock: the lock is held for the swap and
  // the result's place in the broadcast, so results go out in the order
  // their bakes were stored.
  Text text;
  if (result && has_listeners())
    text = std::make_shared<const std::string>(zorvane_scene::wire::server_message_json(*result));
  std::optional<LastBake> kept(LastBake{scene, timeline, note});
  std::optional<Turn> turn;
  m_last_bake.with([&](std::optional<LastBake>& last) {
    last = std::move(kept);
    m_bakes_stored.fetch_add(1, std::memory_order_release);
    if (text) turn.emplace(m_tx.reserve());
  });
  if (turn) turn->send({std::move(text)});
}

std::optional<std::pair<Scene, SequenceTimeline>> SceneHub::baked() const {
  zorvane_session::BakeNote note;
  return baked(note);
}

std::optional<std::pair<Scene, SequenceTimeline>> SceneHub::baked(zorvane_session::BakeNote& note) const {
  return m_last_bake.with([&](const std::optional<LastBake>& last) -> std::optional<std::pair<Scene, SequenceTimeline>> {
    if (!last) return std::nullopt;
    note = last->note;
    return std::make_pair(last->scene, last->timeline);
  });
}

void SceneHub::add_cloth(cloth::PassDecl decl) {
  m_cloths.with([&](std::vector<cloth::PassDecl>& list) {
    std::erase_if(list, [&](const cloth::PassDecl& d) { return d.cloth.name == decl.cloth.name; });
    list.push_back(std::move(decl));
  });
}

bool SceneHub::remove_cloth(const std::string& cloth) {
  return m_cloths.with([&](std::vector<cloth::PassDecl>& list) {
    return std::erase_if(list, [&](const cloth::PassDecl& d) { return d.cloth.name == cloth; }) > 0;
  });
}

std::vector<std::string> SceneHub::cloth_names() const {
  return m_cloths.with([](const std::vector<cloth::PassDecl>& list) {
    std::vector<std::string> names;
    names.reserve(list.size());
    for (const auto& d : list) names.push_back(d.cloth.name);
    return names;
  });
}

std::vector<std::string> SceneHub::cloth_errors() const {
  return m_cloth_errors.with([](const std::vector<std::string>& e) { return e; });
}

std::vector<std::string> SceneHub::after_bake(const Scene& scene, SequenceTimeline& timeline) {
  // The passes run with no hub lock held.
  const auto decls = m_cloths.with([](const std::vector<cloth::PassDecl>& list) { return list; });
  std::vector<std::string> failures;
  for (const cloth::PassDecl& decl : decls) {
    if (auto ran = run_cloth_pass(decl, scene, timeline); !ran) {
      std::string text = cat("cloth `", decl.cloth.name, "`: ", ran.error());
      print_warning(text);
      failures.push_back(std::move(text));
    }
  }
  // The shared list is for display; the caller gets this bake's own
  // failures, so two bakes never report each other's.
  m_cloth_errors.with([&](std::vector<std::string>& e) { e = failures; });
  return failures;
}

// ---- recording --------------------------------------------------------------------

std::optional<std::string> SceneHub::recording() const {
  auto text = recording_text();
  if (!text) return std::nullopt;
  return *text;
}

std::shared_ptr<const std::string> SceneHub::recording_text() const {
  return m_recording.with([](const SharedText& r) { return r; });
}

void SceneHub::set_recording(std::optional<std::string> message) {
  SharedText text = message ? std::make_shared<const std::string>(std::move(*message)) : nullptr;
  m_recording.with([&](SharedText& r) { r = std::move(text); });
}

}  // namespace _core::hub
