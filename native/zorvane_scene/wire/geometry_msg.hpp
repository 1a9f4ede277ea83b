#pragma once
// The geometry record: a box, cylinder, sphere or mesh, tagged by `kind`,
// mirroring the model's geometry member for member except that a mesh is
// named by a URL and an extension instead of a file path. Metres.

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

struct GeometryBoxMsg {
  std::array<double, 3> size{0, 0, 0};  // full edge lengths along x, y, z
  bool operator==(const GeometryBoxMsg&) const = default;
};
struct GeometryCylinderMsg {
  double radius = 0;
  double length = 0;  // full length along the local z axis
  bool operator==(const GeometryCylinderMsg&) const = default;
};
struct GeometrySphereMsg {
  double radius = 0;
  bool operator==(const GeometrySphereMsg&) const = default;
};
struct GeometryMeshMsg {
  std::string url;  // studio: the address to fetch; project file: the path
  std::string ext;  // lower-case extension without the dot, may be empty
  std::array<double, 3> scale{1, 1, 1};
  bool operator==(const GeometryMeshMsg&) const = default;
};

struct GeometryMsg : std::variant<GeometryBoxMsg, GeometryCylinderMsg, GeometrySphereMsg, GeometryMeshMsg> {
  using variant::variant;
  using Box = GeometryBoxMsg;
  using Cylinder = GeometryCylinderMsg;
  using Sphere = GeometrySphereMsg;
  using Mesh = GeometryMeshMsg;
  static const zorvane_base::json::UnionDesc& json_desc();
};

// A mesh file path to the (URL, lower-case extension) under which a client
// fetches it: the hub's registry for studio messages, the path itself for
// the project file.
using MeshUrlFn = std::function<std::pair<std::string, std::string>(const std::string& path)>;

// Model geometry to record, member for member; a mesh's URL and extension
// come from `mesh_url`.
GeometryMsg geometry_msg(const zorvane_model::Geometry& g, const MeshUrlFn& mesh_url);

// Record to model geometry, member for member; a mesh's `url` becomes its
// path and `ext` is not used. The reader takes any number, so the sizes are
// checked here, before they reach a collision shape: a box size, a cylinder
// radius or length (a negative zero included) or a sphere radius that is
// negative or not finite is refused (BadGeometry).
zorvane_base::Result<zorvane_model::Geometry, WireError> geometry_from_msg(const GeometryMsg& msg);

}  // namespace zorvane_scene::wire
