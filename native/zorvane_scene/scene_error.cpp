#include "zorvane_scene/scene_error.hpp"

#include <array>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_scene {

using zorvane_base::cat;

namespace {

constexpr std::array<std::string_view, SceneError::kKinds> kNames = {
    "WrongDof",        "UnknownObstacle", "UnknownLink",         "AlreadyAttached", "NotAttached",
    "UnknownSequence", "UnknownSignal",   "UnknownSensor",       "UnknownDevice",   "UnknownCamera",
    "BadCamera",       "UnknownLidar",    "BadLidar",            "BadGrasp",        "BadDynamics",
    "UnknownRobot",    "UnknownGroup",    "AmbiguousGroup",      "UnknownScenario", "BadScenario",
    "UnsupportedGeometry", "BadMount",    "BadEffect",           "UnknownIoNode",   "UnknownIoChannel",
    "UnknownIoBinding", "UnknownIoDecl",  "BadIo",               "BadPart",         "UnknownFrame",
};

}  // namespace

std::string_view debug_name(SceneError::Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

SceneError SceneError::wrong_dof(std::size_t expected, std::size_t got) {
  return SceneError(Kind::WrongDof, {}, {}, expected, got);
}

SceneError SceneError::make(Kind kind, std::string text) {
  if (kind == Kind::WrongDof || kind == Kind::UnknownIoChannel) {
    throw zorvane_base::InternalError(cat("SceneError::make cannot build ", debug_name(kind)));
  }
  return SceneError(kind, std::move(text), {}, 0, 0);
}

SceneError SceneError::unknown_io_channel(std::string node, std::string channel) {
  return SceneError(Kind::UnknownIoChannel, std::move(node), std::move(channel), 0, 0);
}

std::string SceneError::message() const {
  const std::string& t = m_text;
  switch (m_kind) {
    case Kind::WrongDof: return cat("expected ", m_expected, " joint positions, got ", m_got);
    case Kind::UnknownObstacle: return cat("unknown obstacle `", t, "`");
    case Kind::UnknownLink: return cat("unknown link `", t, "`");
    case Kind::AlreadyAttached: return cat("obstacle `", t, "` is already attached");
    case Kind::NotAttached: return cat("obstacle `", t, "` is not attached");
    case Kind::UnknownSequence: return cat("unknown sequence `", t, "`");
    case Kind::UnknownSignal: return cat("unknown signal `", t, "`");
    case Kind::UnknownSensor: return cat("unknown sensor `", t, "`");
    case Kind::UnknownDevice: return cat("unknown device `", t, "`");
    case Kind::UnknownCamera: return cat("unknown camera `", t, "`");
    case Kind::UnknownLidar: return cat("unknown lidar `", t, "`");
    case Kind::UnknownRobot: return cat("unknown robot `", t, "`");
    case Kind::UnknownGroup: return cat("unknown group `", t, "`");
    case Kind::UnknownScenario: return cat("unknown scenario `", t, "`");
    case Kind::UnknownIoNode: return cat("unknown I/O node `", t, "`");
    case Kind::UnknownIoChannel: return cat("unknown channel `", m_second, "` on I/O node `", t, "`");
    case Kind::UnknownIoBinding: return cat("no binding for `", t, "`");
    case Kind::UnknownIoDecl: return cat("no I/O declaration for `", t, "`");
    case Kind::UnknownFrame: return cat("unknown frame `", t, "`");
    case Kind::BadCamera:
    case Kind::BadLidar:
    case Kind::BadGrasp:
    case Kind::BadDynamics:
    case Kind::AmbiguousGroup:
    case Kind::BadScenario:
    case Kind::UnsupportedGeometry:
    case Kind::BadMount:
    case Kind::BadEffect:
    case Kind::BadIo:
    case Kind::BadPart:
      return t;
  }
  return t;
}

std::string SceneError::debug() const {
  const std::string_view name = debug_name(m_kind);
  switch (m_kind) {
    case Kind::WrongDof: return cat(name, " { expected: ", m_expected, ", got: ", m_got, " }");
    case Kind::UnknownIoChannel:
      return cat(name, "(", zorvane_base::debug_str(m_text), ", ", zorvane_base::debug_str(m_second), ")");
    default: return cat(name, "(", zorvane_base::debug_str(m_text), ")");
  }
}

}  // namespace zorvane_scene
