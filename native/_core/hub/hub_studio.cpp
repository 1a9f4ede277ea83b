// What the hub hands a studio connection: the handshake texts, the scene
// description alone and the replay of the last bake, each written as
// compact JSON after the scene lock is released. The texts many
// connections are sent are shared between them: after a long bake the
// result alone is megabytes, and a copy per waiting client would grow with
// the clients.

#include <utility>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_session/bakes.hpp"
#include "zorvane_session/emits.hpp"

namespace _core::hub {

using zorvane_scene::Scene;
using zorvane_scene::wire::ServerMessage;
using zorvane_scene::wire::server_message_json;

namespace {

// The texts still held by some connection, all of them or none.
std::optional<std::vector<SceneHub::SharedText>> still_held(const std::vector<std::weak_ptr<const std::string>>& kept) {
  if (kept.empty()) return std::nullopt;
  std::vector<SceneHub::SharedText> texts;
  texts.reserve(kept.size());
  for (const auto& weak : kept) {
    auto text = weak.lock();
    if (!text) return std::nullopt;
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace

std::vector<SceneHub::SharedText> SceneHub::handshake_texts() {
  // Connections arriving together wait for one build instead of each
  // building (and holding) their own.
  std::lock_guard build(m_handshake_build);
  std::optional<std::vector<SharedText>> shared;
  std::vector<ServerMessage> messages;
  const auto [revision, postures] =
      m_scene.with_revision([&](const Scene& scene, std::uint64_t at) -> std::pair<std::uint64_t, std::uint64_t> {
        if (m_handshake.revision == at && m_handshake.postures == m_postures)
          if ((shared = still_held(m_handshake.texts))) return {at, m_postures};
        messages.reserve(15);
        messages.emplace_back(zorvane_session::scene_init_locked(*this, scene));
        for (ServerMessage& m : zorvane_session::refresh_messages_locked(*this, scene)) messages.push_back(std::move(m));
        return {at, m_postures};
      });
  if (shared) return std::move(*shared);
  std::vector<SharedText> texts;
  texts.reserve(messages.size());
  m_handshake = HandshakeTexts{revision, postures, {}};
  for (const ServerMessage& m : messages) {
    texts.push_back(std::make_shared<const std::string>(server_message_json(m)));
    m_handshake.texts.push_back(texts.back());
  }
  return texts;
}

std::string SceneHub::scene_init_json() {
  const ServerMessage message =
      m_scene.with([&](const Scene& scene) { return ServerMessage(zorvane_session::scene_init_locked(*this, scene)); });
  return server_message_json(message);
}

SceneHub::SharedText SceneHub::last_sequence_result_text() {
  std::lock_guard build(m_result_build);
  // Read before the bake is: a bake stored meanwhile only makes the text
  // newer than its mark, and the next request builds it again.
  const std::uint64_t bakes = m_bakes_stored.load(std::memory_order_acquire);
  if (m_result.bakes == bakes)
    if (auto text = m_result.text.lock()) return text;
  auto message = zorvane_session::baked_result_message(*this);
  if (!message) return nullptr;
  auto text = std::make_shared<const std::string>(server_message_json(ServerMessage(std::move(*message))));
  m_result = ResultText{bakes, text};
  return text;
}

}  // namespace _core::hub
