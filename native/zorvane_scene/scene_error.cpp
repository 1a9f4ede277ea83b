#include "zorvane_scene/scene_error.hpp"

#include <array>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene {

using zorvane_base::cat;
using detail::Overloaded;

namespace {

constexpr std::array<std::string_view, SceneError::kKinds> kNames = {
    "WrongDof", "UnknownObstacle", "UnknownLink", "AlreadyAttached", "NotAttached",
    "UnknownSequence", "UnknownSignal", "UnknownSensor", "UnknownDevice", "UnknownCamera",
    "BadCamera", "UnknownLidar", "BadLidar", "BadGrasp", "BadDynamics",
    "UnknownRobot", "UnknownGroup", "AmbiguousGroup", "UnknownScenario", "BadScenario",
    "UnsupportedGeometry", "BadMount", "BadEffect", "UnknownIoNode", "UnknownIoChannel",
    "UnknownIoBinding", "UnknownIoDecl", "BadIo", "BadPart", "UnknownFrame",
    "BadVehicle",
};

const std::string kEmpty;

}  // namespace

std::string_view debug_name(SceneError::Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

SceneError SceneError::make(Kind kind, std::string text) {
  switch (kind) {
    case Kind::UnknownObstacle: return scene_error::UnknownObstacle{std::move(text)};
    case Kind::UnknownLink: return scene_error::UnknownLink{std::move(text)};
    case Kind::AlreadyAttached: return scene_error::AlreadyAttached{std::move(text)};
    case Kind::NotAttached: return scene_error::NotAttached{std::move(text)};
    case Kind::UnknownSequence: return scene_error::UnknownSequence{std::move(text)};
    case Kind::UnknownSignal: return scene_error::UnknownSignal{std::move(text)};
    case Kind::UnknownSensor: return scene_error::UnknownSensor{std::move(text)};
    case Kind::UnknownDevice: return scene_error::UnknownDevice{std::move(text)};
    case Kind::UnknownCamera: return scene_error::UnknownCamera{std::move(text)};
    case Kind::BadCamera: return scene_error::BadCamera{std::move(text)};
    case Kind::UnknownLidar: return scene_error::UnknownLidar{std::move(text)};
    case Kind::BadLidar: return scene_error::BadLidar{std::move(text)};
    case Kind::BadGrasp: return scene_error::BadGrasp{std::move(text)};
    case Kind::BadDynamics: return scene_error::BadDynamics{std::move(text)};
    case Kind::UnknownRobot: return scene_error::UnknownRobot{std::move(text)};
    case Kind::UnknownGroup: return scene_error::UnknownGroup{std::move(text)};
    case Kind::AmbiguousGroup: return scene_error::AmbiguousGroup{std::move(text)};
    case Kind::UnknownScenario: return scene_error::UnknownScenario{std::move(text)};
    case Kind::BadScenario: return scene_error::BadScenario{std::move(text)};
    case Kind::UnsupportedGeometry: return scene_error::UnsupportedGeometry{std::move(text)};
    case Kind::BadMount: return scene_error::BadMount{std::move(text)};
    case Kind::BadEffect: return scene_error::BadEffect{std::move(text)};
    case Kind::UnknownIoNode: return scene_error::UnknownIoNode{std::move(text)};
    case Kind::UnknownIoBinding: return scene_error::UnknownIoBinding{std::move(text)};
    case Kind::UnknownIoDecl: return scene_error::UnknownIoDecl{std::move(text)};
    case Kind::BadIo: return scene_error::BadIo{std::move(text)};
    case Kind::BadPart: return scene_error::BadPart{std::move(text)};
    case Kind::UnknownFrame: return scene_error::UnknownFrame{std::move(text)};
    case Kind::BadVehicle: return scene_error::BadVehicle{std::move(text)};
    case Kind::WrongDof:
    case Kind::UnknownIoChannel:
      break;
  }
  throw zorvane_base::InternalError(cat("SceneError::make cannot build ", debug_name(kind)));
}

const std::string& SceneError::text() const {
  using namespace scene_error;
  return std::visit(Overloaded{
                        [](const WrongDof&) -> const std::string& { return kEmpty; },
                        [](const UnknownObstacle& e) -> const std::string& { return e.name; },
                        [](const UnknownLink& e) -> const std::string& { return e.name; },
                        [](const AlreadyAttached& e) -> const std::string& { return e.name; },
                        [](const NotAttached& e) -> const std::string& { return e.name; },
                        [](const UnknownSequence& e) -> const std::string& { return e.name; },
                        [](const UnknownSignal& e) -> const std::string& { return e.name; },
                        [](const UnknownSensor& e) -> const std::string& { return e.name; },
                        [](const UnknownDevice& e) -> const std::string& { return e.name; },
                        [](const UnknownCamera& e) -> const std::string& { return e.name; },
                        [](const BadCamera& e) -> const std::string& { return e.text; },
                        [](const UnknownLidar& e) -> const std::string& { return e.name; },
                        [](const BadLidar& e) -> const std::string& { return e.text; },
                        [](const BadGrasp& e) -> const std::string& { return e.text; },
                        [](const BadDynamics& e) -> const std::string& { return e.text; },
                        [](const UnknownRobot& e) -> const std::string& { return e.name; },
                        [](const UnknownGroup& e) -> const std::string& { return e.name; },
                        [](const AmbiguousGroup& e) -> const std::string& { return e.text; },
                        [](const UnknownScenario& e) -> const std::string& { return e.name; },
                        [](const BadScenario& e) -> const std::string& { return e.text; },
                        [](const UnsupportedGeometry& e) -> const std::string& { return e.text; },
                        [](const BadMount& e) -> const std::string& { return e.text; },
                        [](const BadEffect& e) -> const std::string& { return e.text; },
                        [](const UnknownIoNode& e) -> const std::string& { return e.name; },
                        [](const UnknownIoChannel& e) -> const std::string& { return e.node; },
                        [](const UnknownIoBinding& e) -> const std::string& { return e.name; },
                        [](const UnknownIoDecl& e) -> const std::string& { return e.name; },
                        [](const BadIo& e) -> const std::string& { return e.text; },
                        [](const BadPart& e) -> const std::string& { return e.text; },
                        [](const UnknownFrame& e) -> const std::string& { return e.name; },
                        [](const BadVehicle& e) -> const std::string& { return e.text; },
                    },
                    m_v);
}

std::string SceneError::message() const {
  using namespace scene_error;
  return std::visit(Overloaded{
                        [](const WrongDof& e) { return cat("expected ", e.expected, " joint positions, got ", e.got); },
                        [](const UnknownObstacle& e) { return cat("unknown obstacle `", e.name, "`"); },
                        [](const UnknownLink& e) { return cat("unknown link `", e.name, "`"); },
                        [](const AlreadyAttached& e) { return cat("obstacle `", e.name, "` is already attached"); },
                        [](const NotAttached& e) { return cat("obstacle `", e.name, "` is not attached"); },
                        [](const UnknownSequence& e) { return cat("unknown sequence `", e.name, "`"); },
                        [](const UnknownSignal& e) { return cat("unknown signal `", e.name, "`"); },
                        [](const UnknownSensor& e) { return cat("unknown sensor `", e.name, "`"); },
                        [](const UnknownDevice& e) { return cat("unknown device `", e.name, "`"); },
                        [](const UnknownCamera& e) { return cat("unknown camera `", e.name, "`"); },
                        [](const BadCamera& e) { return e.text; },
                        [](const UnknownLidar& e) { return cat("unknown lidar `", e.name, "`"); },
                        [](const BadLidar& e) { return e.text; },
                        [](const BadGrasp& e) { return e.text; },
                        [](const BadDynamics& e) { return e.text; },
                        [](const UnknownRobot& e) { return cat("unknown robot `", e.name, "`"); },
                        [](const UnknownGroup& e) { return cat("unknown group `", e.name, "`"); },
                        [](const AmbiguousGroup& e) { return e.text; },
                        [](const UnknownScenario& e) { return cat("unknown scenario `", e.name, "`"); },
                        [](const BadScenario& e) { return e.text; },
                        [](const UnsupportedGeometry& e) { return e.text; },
                        [](const BadMount& e) { return e.text; },
                        [](const BadEffect& e) { return e.text; },
                        [](const UnknownIoNode& e) { return cat("unknown I/O node `", e.name, "`"); },
                        [](const UnknownIoChannel& e) { return cat("unknown channel `", e.channel, "` on I/O node `", e.node, "`"); },
                        [](const UnknownIoBinding& e) { return cat("no binding for `", e.name, "`"); },
                        [](const UnknownIoDecl& e) { return cat("no I/O declaration for `", e.name, "`"); },
                        [](const BadIo& e) { return e.text; },
                        [](const BadPart& e) { return e.text; },
                        [](const UnknownFrame& e) { return cat("unknown frame `", e.name, "`"); },
                        [](const BadVehicle& e) { return e.text; },
                    },
                    m_v);
}

std::string SceneError::debug() const {
  const std::string_view name = debug_name(kind());
  if (const auto* e = get_if<scene_error::WrongDof>()) {
    return cat(name, " { expected: ", e->expected, ", got: ", e->got, " }");
  }
  if (const auto* e = get_if<scene_error::UnknownIoChannel>()) {
    return cat(name, "(", zorvane_base::debug_str(e->node), ", ", zorvane_base::debug_str(e->channel), ")");
  }
  return cat(name, "(", zorvane_base::debug_str(text()), ")");
}

}  // namespace zorvane_scene
