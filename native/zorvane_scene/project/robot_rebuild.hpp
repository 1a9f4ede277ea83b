#pragma once
// Robots between their models and the project's source records: rebuilding
// a model from its record (re-running exactly the operations that built it
// the first time), writing a model's provenance back as a record, and the
// helpers the scene-to-project conversion and the loader use around robots
// (declared groups and allowed link pairs, mesh references, contact
// windows). Metres and radians.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_model/robot_source.hpp"
#include "zorvane_scene/project/contact_msg.hpp"
#include "zorvane_scene/project/project_error.hpp"
#include "zorvane_scene/project/robot_msg.hpp"
#include "zorvane_scene/project/robot_source_msg.hpp"

namespace zorvane_scene::project {

// Imports the articulation `root` (a prim path) of the USD stage at `path`:
// the model, carrying a usd provenance, or the import's error text.
using UsdLoader =
    std::function<zorvane_base::Result<zorvane_model::RobotModel, std::string>(const std::string& path,
                                                                              const std::string& root)>;

// The model the record describes, rebuilt as it was built: URDF text read
// with empty options, a usd source through `load_usd` (once per usd leaf,
// in walk order), a composite's base then tool rebuilt and welded (role
// tool) or mounted as an arm (role arm). A failure is EmbeddedRobot with
// the cause, a nested source's failure passed on unchanged; a catalog
// source is refused as not supported.
zorvane_base::Result<zorvane_model::RobotModel, ProjectError> model_from_source(const RobotSourceMsg& source,
                                                                                const UsdLoader& load_usd);

// The provenance as a record: every field copied, a composite offset as its
// stored (normalised) quaternion. Cannot fail.
RobotSourceMsg robot_source_msg(const zorvane_model::RobotSource& source);

// Replaces the model's declared group specs by the robot record's `groups`
// (nothing changes when they are empty) and resolves each in order; the
// first failure is EmbeddedRobot, the replaced specs staying.
zorvane_base::Result<void, ProjectError> apply_declared_groups(zorvane_model::RobotModel& model,
                                                               const ProjectRobotMsg& robot);
// Allows the robot record's `allowed_collisions` on the model again (the
// pairs the user declared beyond its source's), so collision results
// survive a save and a load; a model error is EmbeddedRobot.
zorvane_base::Result<void, ProjectError> apply_declared_allowed_collisions(zorvane_model::RobotModel& model,
                                                                           const ProjectRobotMsg& robot);

// Whether rebuilding the provenance produces planning groups by itself: a
// composite of role arm or naming a group, a catalog package with arms,
// or either holding such a source.
bool source_declares_groups(const zorvane_model::RobotSource& source);
// The link-name pairs the provenance declares allowed: a catalog's own
// then its inner source's; a composite's base's then its tool's (with the
// composite's prefix before both tool names).
std::vector<std::pair<std::string, std::string>> source_allowed_collisions(const zorvane_model::RobotSource& source);
// The model's allowed pairs, by names in stored order, that its provenance
// does not declare in either order.
std::vector<std::pair<std::string, std::string>> declared_allowed_collisions(const zorvane_model::RobotModel& model);

// A mesh file path as records carry it: (the path as text, the lower-case
// extension of its last component, empty when there is none).
std::pair<std::string, std::string> mesh_path_url(const std::filesystem::path& path);

// The scene's window: the axis normalised, the rest copied. An axis whose
// length is not finite and above 1e-12 is Mismatch "contact window axis
// must not be zero".
zorvane_base::Result<zorvane_collide::ContactWindow, ProjectError> window_from_msg(const ContactWindowMsg& msg);

}  // namespace zorvane_scene::project
