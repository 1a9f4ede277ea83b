// RobotModel's xacro loaders: expand with the xacro expander, then load the
// expanded text like a URDF file from the same folder.

#include "zorvane_model/loader_detail.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_urdf/xacro.hpp"

namespace zorvane_model {

namespace fs = std::filesystem;
using zorvane_base::Result;
using zorvane_base::unexpected;

Result<RobotModel, ModelError> RobotModel::from_xacro_file(const fs::path& path) {
  return from_xacro_file_with(path, mesh_path::ModelOptions{});
}

Result<RobotModel, ModelError> RobotModel::from_xacro_file_with(const fs::path& path,
                                                                const mesh_path::ModelOptions& options) {
  zorvane_urdf::XacroOptions xo;
  xo.args = options.args;
  xo.package_paths = options.package_paths;
  auto text = zorvane_urdf::expand_xacro_file(path, xo);
  if (!text) return unexpected(ModelError(model_error::Parse{text.error().message()}));
  return from_urdf_str_with(*text, detail::description_dir(path), options);
}

}  // namespace zorvane_model
