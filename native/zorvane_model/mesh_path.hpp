#pragma once
// Mesh and texture file names in robot descriptions: resolving
// "package://", "file://", relative and absolute names to files the mesh
// readers can open, and rewriting the file names inside URDF text while
// every other byte of the text stays as it was.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane_base/error.hpp"
#include "zorvane_model/model_error.hpp"

namespace zorvane_model::mesh_path {

// Options of a robot description load.
struct ModelOptions {
  // package name → directory; consulted for "package://" names and by the
  // xacro expander's package lookups.
  std::map<std::string, std::string> package_paths;
  // xacro argument name → value text; handed to the xacro expander.
  std::map<std::string, std::string> args;
};

// Resolves one file name against an optional base directory (the
// description's folder). A "package://" name resolves through the package
// map, then (with a base) the base's folders and the folders beside them,
// then the package roots of ROS_PACKAGE_PATH, AMENT_PREFIX_PATH and
// COLCON_PREFIX_PATH as $(find) reads them. Never fails: a name that cannot
// be resolved comes back unchanged, and the mesh reader later reports the
// missing file.
// A "package://" name whose package name is empty, "." or "..", or whose
// inner path is absolute or climbs with "..", stays unresolved rather than
// reaching outside its package ("package:///etc/passwd" is no package).
std::string resolve(std::string_view name, const std::optional<std::filesystem::path>& base,
                    const ModelOptions& options);

// The URDF text with every mesh and texture file name made absolute (an
// unresolved "package://" name stays as written). Returns a copy of the
// text untouched when there is no base and no package map. Fails with the
// XML reader's fault or the operating system's error for the working
// directory.
zorvane_base::Result<std::string, MeshPathError> anchored_urdf(std::string_view urdf,
                                                             const std::optional<std::filesystem::path>& base,
                                                             const ModelOptions& options);

// A file-name mapping: the decoded file name in, the replacement out, or
// its failure (a mapping of the caller's own reports mesh_path_error::Mapping
// with its text).
using FileNameMapping = std::function<zorvane_base::Result<std::string, MeshPathError>(const std::string&)>;

// The URDF text with the `filename` of every mesh and texture element
// replaced by mapping(name), XML-escaped. The first failing mapping ends
// the rewrite with its error.
zorvane_base::Result<std::string, MeshPathError> rewrite_urdf_filenames(std::string_view urdf,
                                                                      const FileNameMapping& mapping);

// The mapping used when a bundle is read: a name starting with "assets/"
// becomes the project directory joined with it. Any other name, and one
// with a ".." component, would resolve outside the project directory: it
// is refused with OutsideProject naming it.
FileNameMapping project_read_mapping(std::filesystem::path project_dir);

}  // namespace zorvane_model::mesh_path
