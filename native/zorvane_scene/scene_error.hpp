#pragma once
// The scene's error set. Each variant is a small struct: the "unknown"
// kinds carry the name that was not found, the "bad" kinds the whole
// message written by the operation that failed, WrongDof two counts and
// UnknownIoChannel a node and a channel name. SceneError wraps the variant
// and renders the display text (message) and the debug form (debug) out of
// line, only when asked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene {

namespace scene_error {
struct WrongDof {
  std::size_t expected = 0;  // the model's joint count
  std::size_t got = 0;       // the count given
  friend bool operator==(const WrongDof&, const WrongDof&) = default;
};
struct UnknownObstacle {
  std::string name;
  friend bool operator==(const UnknownObstacle&, const UnknownObstacle&) = default;
};
struct UnknownLink {
  std::string name;
  friend bool operator==(const UnknownLink&, const UnknownLink&) = default;
};
struct AlreadyAttached {
  std::string name;
  friend bool operator==(const AlreadyAttached&, const AlreadyAttached&) = default;
};
struct NotAttached {
  std::string name;
  friend bool operator==(const NotAttached&, const NotAttached&) = default;
};
struct UnknownSequence {
  std::string name;
  friend bool operator==(const UnknownSequence&, const UnknownSequence&) = default;
};
struct UnknownSignal {
  std::string name;
  friend bool operator==(const UnknownSignal&, const UnknownSignal&) = default;
};
struct UnknownSensor {
  std::string name;
  friend bool operator==(const UnknownSensor&, const UnknownSensor&) = default;
};
struct UnknownDevice {
  std::string name;
  friend bool operator==(const UnknownDevice&, const UnknownDevice&) = default;
};
struct UnknownCamera {
  std::string name;
  friend bool operator==(const UnknownCamera&, const UnknownCamera&) = default;
};
struct BadCamera {
  std::string text;
  friend bool operator==(const BadCamera&, const BadCamera&) = default;
};  // the whole message
struct UnknownLidar {
  std::string name;
  friend bool operator==(const UnknownLidar&, const UnknownLidar&) = default;
};
struct BadLidar {
  std::string text;
  friend bool operator==(const BadLidar&, const BadLidar&) = default;
};  // the whole message
struct BadGrasp {
  std::string text;
  friend bool operator==(const BadGrasp&, const BadGrasp&) = default;
};  // the whole message
struct BadDynamics {
  std::string text;
  friend bool operator==(const BadDynamics&, const BadDynamics&) = default;
};  // the whole message
struct UnknownRobot {
  std::string name;
  friend bool operator==(const UnknownRobot&, const UnknownRobot&) = default;
};
struct UnknownGroup {
  std::string name;
  friend bool operator==(const UnknownGroup&, const UnknownGroup&) = default;
};
struct AmbiguousGroup {
  std::string text;
  friend bool operator==(const AmbiguousGroup&, const AmbiguousGroup&) = default;
};  // the whole message
struct UnknownScenario {
  std::string name;
  friend bool operator==(const UnknownScenario&, const UnknownScenario&) = default;
};
struct BadScenario {
  std::string text;
  friend bool operator==(const BadScenario&, const BadScenario&) = default;
};  // the whole message
struct UnsupportedGeometry {
  std::string text;
  friend bool operator==(const UnsupportedGeometry&, const UnsupportedGeometry&) = default;
};  // the whole message
struct BadMount {
  std::string text;
  friend bool operator==(const BadMount&, const BadMount&) = default;
};  // the whole message
struct BadEffect {
  std::string text;
  friend bool operator==(const BadEffect&, const BadEffect&) = default;
};  // the whole message
struct UnknownIoNode {
  std::string name;
  friend bool operator==(const UnknownIoNode&, const UnknownIoNode&) = default;
};
struct UnknownIoChannel {
  std::string node;
  std::string channel;
  friend bool operator==(const UnknownIoChannel&, const UnknownIoChannel&) = default;
};
struct UnknownIoBinding {
  std::string name;
  friend bool operator==(const UnknownIoBinding&, const UnknownIoBinding&) = default;
};
struct UnknownIoDecl {
  std::string name;
  friend bool operator==(const UnknownIoDecl&, const UnknownIoDecl&) = default;
};
struct BadIo {
  std::string text;
  friend bool operator==(const BadIo&, const BadIo&) = default;
};  // the whole message
struct BadPart {
  std::string text;
  friend bool operator==(const BadPart&, const BadPart&) = default;
};  // the whole message
struct UnknownFrame {
  std::string name;
  friend bool operator==(const UnknownFrame&, const UnknownFrame&) = default;
};
struct BadVehicle {
  std::string text;
  friend bool operator==(const BadVehicle&, const BadVehicle&) = default;
};  // the whole message
struct BadDevice {
  std::string text;
  friend bool operator==(const BadDevice&, const BadDevice&) = default;
};  // the whole message
struct BadSignal {
  std::string text;
  friend bool operator==(const BadSignal&, const BadSignal&) = default;
};  // the whole message
}  // namespace scene_error

class SceneError : public zorvane_base::ErrorSet<
    scene_error::WrongDof, scene_error::UnknownObstacle, scene_error::UnknownLink, scene_error::AlreadyAttached,
    scene_error::NotAttached, scene_error::UnknownSequence, scene_error::UnknownSignal, scene_error::UnknownSensor,
    scene_error::UnknownDevice, scene_error::UnknownCamera, scene_error::BadCamera, scene_error::UnknownLidar,
    scene_error::BadLidar, scene_error::BadGrasp, scene_error::BadDynamics, scene_error::UnknownRobot,
    scene_error::UnknownGroup, scene_error::AmbiguousGroup, scene_error::UnknownScenario, scene_error::BadScenario,
    scene_error::UnsupportedGeometry, scene_error::BadMount, scene_error::BadEffect, scene_error::UnknownIoNode,
    scene_error::UnknownIoChannel, scene_error::UnknownIoBinding, scene_error::UnknownIoDecl, scene_error::BadIo,
    scene_error::BadPart, scene_error::UnknownFrame, scene_error::BadVehicle, scene_error::BadDevice,
    scene_error::BadSignal> {
 public:
  // Built from any variant struct: SceneError(scene_error::UnknownRobot{"arm"}).
  using ErrorSet::ErrorSet;

  static SceneError wrong_dof(std::size_t expected, std::size_t got) { return scene_error::WrongDof{expected, got}; }
  // One of the one-text variants (every kind but WrongDof and
  // UnknownIoChannel): SceneError::make<scene_error::BadMount>(text).
  template <class V>
    requires std::is_constructible_v<V, std::string&&>
  static SceneError make(std::string text) {
    return V{std::move(text)};
  }
  static SceneError unknown_io_channel(std::string node, std::string channel) {
    return scene_error::UnknownIoChannel{std::move(node), std::move(channel)};
  }

  static SceneError unknown_obstacle(std::string name) { return scene_error::UnknownObstacle{std::move(name)}; }
  static SceneError unknown_link(std::string name) { return scene_error::UnknownLink{std::move(name)}; }
  static SceneError unknown_robot(std::string name) { return scene_error::UnknownRobot{std::move(name)}; }
  static SceneError unknown_group(std::string name) { return scene_error::UnknownGroup{std::move(name)}; }
  static SceneError unknown_device(std::string name) { return scene_error::UnknownDevice{std::move(name)}; }
  static SceneError unknown_frame(std::string name) { return scene_error::UnknownFrame{std::move(name)}; }

  // The name or the message the variant carries (the node for
  // UnknownIoChannel; empty for WrongDof).
  const std::string& text() const;

  // The display text, e.g. "unknown robot `arm`".
  std::string message() const;
  std::string to_string() const { return message(); }
  // The variant name and its payload: WrongDof { expected: 6, got: 5 },
  // UnknownRobot("arm").
  std::string debug() const;
};

}  // namespace zorvane_scene
