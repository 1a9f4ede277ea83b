#pragma once
// The error set of reading, applying and writing a project document. Each
// variant is a small struct carrying the text it shows; ProjectError wraps
// the variant and renders the display text (message) and the debug form
// (debug) out of line.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::project {

namespace project_error {
// A version other than 1 or 2; shown with the highest readable one.
struct UnsupportedVersion { std::uint32_t version = 0; };
// The JSON reader's message, with its position when it has one.
struct Json { std::string message; };
// Rebuilding a robot model from its source record failed.
struct EmbeddedRobot { std::string message; };
// The document does not fit the scene it is applied to.
struct Mismatch { std::string message; };
// A scene error met while installing the document: its text alone.
struct Scene { std::string message; };
// Content whose records this build cannot read or write yet; `what` names
// where it stands ("project key `toolpaths`").
struct NotSupported { std::string what; };
// A number JSON cannot hold, met while writing: the strict writer's text
// naming the field ("field `obstacles[2].physics.mass` holds NaN, ...").
struct NonFinite { std::string message; };
}  // namespace project_error

class ProjectError : public zorvane_base::ErrorSet<
    project_error::UnsupportedVersion, project_error::Json, project_error::EmbeddedRobot, project_error::Mismatch,
    project_error::Scene, project_error::NotSupported, project_error::NonFinite> {
 public:
  // The highest version the reader accepts, and the one every writer writes.
  static constexpr std::uint32_t kVersion = 2;

  using ErrorSet::ErrorSet;

  static ProjectError embedded_robot(std::string message) { return project_error::EmbeddedRobot{std::move(message)}; }
  static ProjectError mismatch(std::string message) { return project_error::Mismatch{std::move(message)}; }
  static ProjectError scene(std::string message) { return project_error::Scene{std::move(message)}; }
  static ProjectError not_supported(std::string what) { return project_error::NotSupported{std::move(what)}; }

  // The Display text, e.g. "project does not fit this scene: project has 2
  // robots, scene has 3".
  std::string message() const;
  // The Debug text, e.g. Mismatch("project has 2 robots, scene has 3").
  std::string debug() const;
};

}  // namespace zorvane_scene::project
