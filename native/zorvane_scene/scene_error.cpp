/*
 * Maps each scene error kind to its stored text, its display message and a debug form, and checks
 * that the kind names line up with the kinds. text() hands out a reference into the payload.
 * message() builds fresh wording for the kinds that carry a name and copies the stored message for
 * the others. debug() pairs the kind's name with its payload. Each function visits the variant
 * with an Overloaded set that has one lambda per kind, so a kind added to SceneError without a
 * matching lambda stops the build.
 */
#include "zorvane_scene/scene_error.hpp"

#include <array>

#include "zorvane_base/error.hpp"
#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene {

using zorvane_base::cat;
using detail::Overloaded;

namespace {

// The variant names in variant order, as debug() shows them.
constexpr std::array<std::string_view, SceneError::kKinds> kNames = {
    "WrongDof", "UnknownObstacle", "UnknownLink", "AlreadyAttached", "NotAttached",
    "UnknownSequence", "UnknownSignal", "UnknownSensor", "UnknownDevice", "UnknownCamera",
    "BadCamera", "UnknownLidar", "BadLidar", "BadGrasp", "BadDynamics",
    "UnknownRobot", "UnknownGroup", "AmbiguousGroup", "UnknownScenario", "BadScenario",
    "UnsupportedGeometry", "BadMount", "BadEffect", "UnknownIoNode", "UnknownIoChannel",
    "UnknownIoBinding", "UnknownIoDecl", "BadIo", "BadPart", "UnknownFrame",
    "BadVehicle", "BadDevice", "BadSignal",
};

// Fewer initializers than kKinds would leave the trailing entries as empty views, so a non-empty
// last entry shows the list is full; too many initializers already fail to compile.
static_assert(!kNames.back().empty(), "one name per kind");

// WrongDof carries no string, but text() returns a reference, so it needs an object that outlives
// every call; returning "" there would hand back a dangling reference.
const std::string kEmpty;

}  // namespace

// The reference points into m_v, so it stays valid only while this SceneError lives and is not
// reassigned.
const std::string& SceneError::text() const {
  using namespace scene_error;
  // Each lambda spells out const std::string& as its return type; a deduced return would copy the
  // string, and visit would then return a temporary that this function's reference result would
  // dangle on.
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
                        [](const BadDevice& e) -> const std::string& { return e.text; },
                        [](const BadSignal& e) -> const std::string& { return e.text; },
                    },
                    m_v);
}

// Names are quoted through shown(): a refusal stays short whatever the name.
using zorvane_base::shown;

// The kinds that carry only a name get a fixed phrase around the quoted name. The "bad" kinds
// return their stored text as written by the failing operation, and WrongDof prints both counts,
// e.g. expected 6 and got 5 gives "expected 6 joint positions, got 5".
std::string SceneError::message() const {
  using namespace scene_error;
  // Every lambda returns std::string by value, so visit has one result type; the text of the "bad"
  // kinds is copied, not moved.
  return std::visit(Overloaded{
                        [](const WrongDof& e) { return cat("expected ", e.expected, " joint positions, got ", e.got); },
                        [](const UnknownObstacle& e) { return cat("unknown obstacle `", shown(e.name), "`"); },
                        [](const UnknownLink& e) { return cat("unknown link `", shown(e.name), "`"); },
                        [](const AlreadyAttached& e) { return cat("obstacle `", shown(e.name), "` is already attached"); },
                        [](const NotAttached& e) { return cat("obstacle `", shown(e.name), "` is not attached"); },
                        [](const UnknownSequence& e) { return cat("unknown sequence `", shown(e.name), "`"); },
                        [](const UnknownSignal& e) { return cat("unknown signal `", shown(e.name), "`"); },
                        [](const UnknownSensor& e) { return cat("unknown sensor `", shown(e.name), "`"); },
                        [](const UnknownDevice& e) { return cat("unknown device `", shown(e.name), "`"); },
                        [](const UnknownCamera& e) { return cat("unknown camera `", shown(e.name), "`"); },
                        [](const BadCamera& e) { return e.text; },
                        [](const UnknownLidar& e) { return cat("unknown lidar `", shown(e.name), "`"); },
                        [](const BadLidar& e) { return e.text; },
                        [](const BadGrasp& e) { return e.text; },
                        [](const BadDynamics& e) { return e.text; },
                        [](const UnknownRobot& e) { return cat("unknown robot `", shown(e.name), "`"); },
                        [](const UnknownGroup& e) { return cat("unknown group `", shown(e.name), "`"); },
                        [](const AmbiguousGroup& e) { return e.text; },
                        [](const UnknownScenario& e) { return cat("unknown scenario `", shown(e.name), "`"); },
                        [](const BadScenario& e) { return e.text; },
                        [](const UnsupportedGeometry& e) { return e.text; },
                        [](const BadMount& e) { return e.text; },
                        [](const BadEffect& e) { return e.text; },
                        [](const UnknownIoNode& e) { return cat("unknown I/O node `", shown(e.name), "`"); },
                        [](const UnknownIoChannel& e) {
                          // The channel is named first even though node is the struct's first
                          // field.
                          return cat("unknown channel `", shown(e.channel), "` on I/O node `", shown(e.node), "`");
                        },
                        [](const UnknownIoBinding& e) { return cat("no binding for `", shown(e.name), "`"); },
                        [](const UnknownIoDecl& e) { return cat("no I/O declaration for `", shown(e.name), "`"); },
                        [](const BadIo& e) { return e.text; },
                        [](const BadPart& e) { return e.text; },
                        [](const UnknownFrame& e) { return cat("unknown frame `", shown(e.name), "`"); },
                        [](const BadVehicle& e) { return e.text; },
                        [](const BadDevice& e) { return e.text; },
                        [](const BadSignal& e) { return e.text; },
                    },
                    m_v);
}

// The two kinds whose payload is not a single string get their own field layout. Every other kind
// prints its text() through debug_str, so the form depends only on the kind name and one string.
std::string SceneError::debug() const {
  // index() follows the order of the ErrorSet template arguments, so kNames must list the kinds in
  // exactly that order or debug() will mislabel them.
  const std::string_view name = kNames[index()];
  // Gives "WrongDof { expected: 6, got: 5 }" for expected 6 and got 5.
  if (const auto* e = get_if<scene_error::WrongDof>()) {
    return cat(name, " { expected: ", e->expected, ", got: ", e->got, " }");
  }
  // text() would give only the node here, so both fields are printed, node first.
  if (const auto* e = get_if<scene_error::UnknownIoChannel>()) {
    return cat(name, "(", zorvane_base::debug_str(e->node), ", ", zorvane_base::debug_str(e->channel), ")");
  }
  // For WrongDof and UnknownIoChannel this line is never reached, since both returned above.
  return cat(name, "(", zorvane_base::debug_str(text()), ")");
}

}  // namespace zorvane_scene
