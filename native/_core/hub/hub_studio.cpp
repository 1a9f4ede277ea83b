// What the hub hands a studio connection: the handshake texts, the scene
// description alone and the replay of the last bake, each written as
// compact JSON after the scene lock is released.

#include <utility>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_session/emits.hpp"

namespace _core::hub {

using zorvane_scene::Scene;
using zorvane_scene::wire::ServerMessage;
using zorvane_scene::wire::server_message_json;

std::vector<std::string> SceneHub::handshake_jsons() {
  const std::vector<ServerMessage> messages = zorvane_session::initial_messages(*this);
  std::vector<std::string> texts;
  texts.reserve(messages.size());
  for (const ServerMessage& m : messages) texts.push_back(server_message_json(m));
  return texts;
}

std::string SceneHub::scene_init_json() {
  const ServerMessage message =
      m_scene.with([&](const Scene& scene) { return ServerMessage(zorvane_session::scene_init_locked(*this, scene)); });
  return server_message_json(message);
}

std::optional<std::string> SceneHub::last_sequence_result_json() {
  auto message = zorvane_session::baked_result_message(*this);
  if (!message) return std::nullopt;
  return server_message_json(ServerMessage(std::move(*message)));
}

}  // namespace _core::hub
