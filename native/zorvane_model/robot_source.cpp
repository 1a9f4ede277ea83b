/*
 * Rewrites the mesh and texture file names inside every URDF text reachable from a robot source,
 * following catalog wrappers into their inner source and composites into both halves.
 */
#include "zorvane_model/robot_source.hpp"

namespace zorvane_model {

zorvane_base::Result<void, MeshPathError> visit_urdf_paths_mut(RobotSource& src,
                                                               const mesh_path::FileNameMapping& mapping) {
  if (auto* urdf = std::get_if<source::Urdf>(&src.kind)) {
    auto text = mesh_path::rewrite_urdf_filenames(urdf->xml, mapping);
    // The xml is replaced only after a successful rewrite, so the source whose rewrite failed
    // keeps its original text.
    if (!text) return zorvane_base::unexpected(std::move(text.error()));
    urdf->xml = std::move(*text);
    return {};
  }
  if (auto* catalog = std::get_if<source::Catalog>(&src.kind)) return visit_urdf_paths_mut(*catalog->inner, mapping);
  if (auto* composite = std::get_if<source::Composite>(&src.kind)) {
    if (auto r = visit_urdf_paths_mut(*composite->base, mapping); !r) return r;
    return visit_urdf_paths_mut(*composite->tool, mapping);
  }
  return {};
}

}  // namespace zorvane_model
