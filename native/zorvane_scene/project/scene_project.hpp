#pragma once
// The cell and its project document, both ways. These belong to the
// project module rather than to Scene: the scene core knows no JSON
// records, and records describe scene types from outside.
//
//   to_project      the scene as a version-2 document (reads the scene);
//   apply_project   installs a document into a scene whose robots are in
//                   place, matched by position;
//   scene_from_project  the whole load: every robot rebuilt from its
//                   source, added in order, then the document applied.

#include <cstdint>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/project/project_error.hpp"
#include "zorvane_scene/project/project_file.hpp"
#include "zorvane_scene/project/robot_rebuild.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::project {

// Every collection of the scene as records, in scene order; robots by
// their provenance. Refused (NotSupported) only for content whose records
// have not landed (a carrier-frame reference, a catalog robot).
// Planning groups declared on a model are written unless its source
// produces exactly them by itself, so a save and a load keep them.
zorvane_base::Result<ProjectFile, ProjectError> to_project(const Scene& scene);

// Which robots a document may describe: those the caller has just
// rebuilt from it (a load), or exactly the scene's own, from the same
// source with the same planning groups and allowed link pairs (an upload
// to a live cell, which keeps its robots).
enum class RobotFit : std::uint8_t { Rebuilt, Same };

// Installs the document: steps 1 to 4 check the robots (count, with
// RobotFit::Same their sources, joint counts, distinct names) and change
// nothing; then names, obstacles, poses
// and joints, attachments, motions, process settings, allowed contacts,
// programs and equipment, mounts, robot declarations, scenarios, signals,
// frames, flashes and the rest are installed in that order, the first
// failure returned at once. Allowed contacts of both kinds are replaced by
// the document's. Callers that must not see a half-applied document apply
// it to a copy.
zorvane_base::Result<void, ProjectError> apply_project(Scene& scene, const ProjectFile& project,
                                                       RobotFit fit = RobotFit::Rebuilt);

// A new scene holding the document: each robot rebuilt from its source
// (usd sources through `load_usd`), given its declared planning groups and
// allowed link pairs, added in order at the identity pose, then
// apply_project. Content that is not supported is refused before anything
// is built.
zorvane_base::Result<Scene, ProjectError> scene_from_project(const ProjectFile& project, const UsdLoader& load_usd);

}  // namespace zorvane_scene::project
