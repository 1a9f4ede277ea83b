#pragma once
// The scene's error set. Every variant but two carries one text: for the
// "unknown" variants the name that was not found, for the others the whole
// message written by the operation that failed. WrongDof carries two counts
// and UnknownIoChannel a node and a channel name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvane_scene {

class SceneError {
 public:
  // Declared order; debug() shows these names.
  enum class Kind : std::uint8_t {
    WrongDof,
    UnknownObstacle,
    UnknownLink,
    AlreadyAttached,
    NotAttached,
    UnknownSequence,
    UnknownSignal,
    UnknownSensor,
    UnknownDevice,
    UnknownCamera,
    BadCamera,
    UnknownLidar,
    BadLidar,
    BadGrasp,
    BadDynamics,
    UnknownRobot,
    UnknownGroup,
    AmbiguousGroup,
    UnknownScenario,
    BadScenario,
    UnsupportedGeometry,
    BadMount,
    BadEffect,
    UnknownIoNode,
    UnknownIoChannel,
    UnknownIoBinding,
    UnknownIoDecl,
    BadIo,
    BadPart,
    UnknownFrame,
  };
  static constexpr std::size_t kKinds = 30;

  SceneError(const SceneError&) = default;
  SceneError(SceneError&&) noexcept = default;
  SceneError& operator=(const SceneError&) = default;
  SceneError& operator=(SceneError&&) noexcept = default;

  static SceneError wrong_dof(std::size_t expected, std::size_t got);
  // The one-text variants (every kind but WrongDof and UnknownIoChannel).
  static SceneError make(Kind kind, std::string text);
  static SceneError unknown_io_channel(std::string node, std::string channel);

  static SceneError unknown_obstacle(std::string name) { return make(Kind::UnknownObstacle, std::move(name)); }
  static SceneError unknown_link(std::string name) { return make(Kind::UnknownLink, std::move(name)); }
  static SceneError unknown_robot(std::string name) { return make(Kind::UnknownRobot, std::move(name)); }
  static SceneError unknown_group(std::string name) { return make(Kind::UnknownGroup, std::move(name)); }
  static SceneError unknown_device(std::string name) { return make(Kind::UnknownDevice, std::move(name)); }
  static SceneError unknown_frame(std::string name) { return make(Kind::UnknownFrame, std::move(name)); }

  Kind kind() const { return m_kind; }
  // The name or the message the error carries (the node for
  // UnknownIoChannel; empty for WrongDof).
  const std::string& text() const { return m_text; }
  // UnknownIoChannel: the channel name.
  const std::string& channel() const { return m_second; }
  // WrongDof: the model's joint count and the count given.
  std::size_t expected() const { return m_expected; }
  std::size_t got() const { return m_got; }

  // The display text, e.g. "unknown robot `arm`".
  std::string message() const;
  std::string to_string() const { return message(); }
  // The variant name and its payload: WrongDof { expected: 6, got: 5 },
  // UnknownRobot("arm").
  std::string debug() const;

  friend bool operator==(const SceneError&, const SceneError&) = default;

 private:
  SceneError(Kind kind, std::string text, std::string second, std::size_t expected, std::size_t got)
      : m_kind(kind), m_text(std::move(text)), m_second(std::move(second)), m_expected(expected), m_got(got) {}

  Kind m_kind;
  std::string m_text;
  std::string m_second;
  std::size_t m_expected = 0;
  std::size_t m_got = 0;
};

// The variant's name as the debug form shows it.
std::string_view debug_name(SceneError::Kind kind);

}  // namespace zorvane_scene
