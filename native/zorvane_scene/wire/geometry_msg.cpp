#include "zorvane_scene/wire/geometry_msg.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::UnionDesc& GeometryMsg::json_desc() {
  static const auto d = json::tagged_union<GeometryMsg>("GeometryMsg", "kind", [](auto& u) {
    u.template variant<Box>("box", "Box", [](auto& r) { r.field("size", &Box::size); });
    u.template variant<Cylinder>("cylinder", "Cylinder", [](auto& r) {
      r.field("radius", &Cylinder::radius);
      r.field("length", &Cylinder::length);
    });
    u.template variant<Sphere>("sphere", "Sphere", [](auto& r) { r.field("radius", &Sphere::radius); });
    u.template variant<Mesh>("mesh", "Mesh", [](auto& r) {
      r.field("url", &Mesh::url).doc("URL the studio can fetch the mesh from (e.g. `/meshes/0`).");
      r.field("ext", &Mesh::ext).doc("Lower-case file extension so the client can pick a loader.");
      r.field("scale", &Mesh::scale);
    });
  });
  return d;
}

namespace {
std::array<double, 3> arr(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }
Eigen::Vector3d vec(const std::array<double, 3>& a) { return Eigen::Vector3d(a[0], a[1], a[2]); }
}  // namespace

GeometryMsg geometry_msg(const zorvane_model::Geometry& g, const MeshUrlFn& mesh_url) {
  return std::visit(
      [&](const auto& s) -> GeometryMsg {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, zorvane_model::Box>) {
          return GeometryMsg::Box{arr(s.size)};
        } else if constexpr (std::is_same_v<S, zorvane_model::Cylinder>) {
          return GeometryMsg::Cylinder{s.radius, s.length};
        } else if constexpr (std::is_same_v<S, zorvane_model::Sphere>) {
          return GeometryMsg::Sphere{s.radius};
        } else {
          auto [url, ext] = mesh_url(s.path);
          return GeometryMsg::Mesh{std::move(url), std::move(ext), arr(s.scale)};
        }
      },
      g);
}

zorvane_model::Geometry geometry_from_msg(const GeometryMsg& msg) {
  return std::visit(
      [](const auto& s) -> zorvane_model::Geometry {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, GeometryMsg::Box>) {
          return zorvane_model::Box{vec(s.size)};
        } else if constexpr (std::is_same_v<S, GeometryMsg::Cylinder>) {
          return zorvane_model::Cylinder{s.radius, s.length};
        } else if constexpr (std::is_same_v<S, GeometryMsg::Sphere>) {
          return zorvane_model::Sphere{s.radius};
        } else {
          return zorvane_model::Mesh{s.url, vec(s.scale)};
        }
      },
      static_cast<const GeometryMsg::variant&>(msg));
}

}  // namespace zorvane_scene::wire
