/*
 * Renders a MeshError as text in two forms: message() gives the readable sentence and debug() a
 * form that names the variant. Both visit the stored variant with one lambda per alternative, so a
 * variant left without a lambda here stops the build.
 */
#include "zorvane_mesh/mesh_error.hpp"

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_mesh {

using zorvane_base::cat;
using zorvane_base::Overload;
using zorvane_base::debug_str;

std::string MeshError::message() const {
  using namespace mesh_error;
  // Parse text passes through unchanged because the reader already wrote the whole message, line
  // number included.
  return std::visit(Overload{
                        [](const Read& e) { return cat("failed to read `", e.path, "`: ", e.error); },
                        [](const Unsupported& e) {
                          // An empty extension, as for a name like ".stl", renders as an empty
                          // pair of backticks.
                          return cat("unsupported mesh format `", e.extension, "` (supported: stl, obj)");
                        },
                        [](const Parse& e) { return e.text; },
                        [](const NoTriangles&) { return std::string("mesh has no triangles"); },
                    },
                    m_v);
}

std::string MeshError::debug() const {
  using namespace mesh_error;
  return std::visit(Overload{
                        [](const Read& e) {
                          return cat("Read { path: ", debug_str(e.path), ", error: ", debug_str(e.error), " }");
                        },
                        [](const Unsupported& e) { return cat("Unsupported(", debug_str(e.extension), ")"); },
                        [](const Parse& e) { return cat("Parse(", debug_str(e.text), ")"); },
                        [](const NoTriangles&) { return std::string("NoTriangles"); },
                    },
                    m_v);
}

}  // namespace zorvane_mesh
