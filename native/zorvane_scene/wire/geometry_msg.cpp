/*
 * Describes the tagged JSON shape of the geometry record and converts geometry in both directions.
 * geometry_msg visits the model variant and copies each shape, asking the caller's mesh_url for a
 * mesh's URL and extension. geometry_from_msg visits the record and checks the box, cylinder and
 * sphere sizes before building the model shape, returning BadGeometry with the offending values on
 * failure. The mesh branch carries its URL and scale over without a check.
 */
#include "zorvane_scene/wire/geometry_msg.hpp"

#include <cmath>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/wire/vec3.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::UnionDesc& GeometryMsg::json_desc() {
  // The `kind` field holds the tag "box", "cylinder", "sphere" or "mesh", and each variant lists
  // its own fields beside that tag.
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
using detail::array3;
using detail::vector3;
}  // namespace

GeometryMsg geometry_msg(const zorvane_model::Geometry& g, const MeshUrlFn& mesh_url) {
  return std::visit(
      [&](const auto& s) -> GeometryMsg {
        using S = std::decay_t<decltype(s)>;
        // The branch is chosen at compile time from the visited alternative's type. The final else
        // takes every remaining alternative and reads its path and scale.
        if constexpr (std::is_same_v<S, zorvane_model::Box>) {
          return GeometryMsg::Box{array3(s.size)};
        } else if constexpr (std::is_same_v<S, zorvane_model::Cylinder>) {
          return GeometryMsg::Cylinder{s.radius, s.length};
        } else if constexpr (std::is_same_v<S, zorvane_model::Sphere>) {
          return GeometryMsg::Sphere{s.radius};
        } else {
          // mesh_url is called once per mesh. Its pair is unpacked as URL then extension, and both
          // are moved into the record.
          auto [url, ext] = mesh_url(s.path);
          return GeometryMsg::Mesh{std::move(url), std::move(ext), array3(s.scale)};
        }
      },
      g);
}

zorvane_base::Result<zorvane_model::Geometry, WireError> geometry_from_msg(const GeometryMsg& msg) {
  using zorvane_base::cat;
  using Out = zorvane_base::Result<zorvane_model::Geometry, WireError>;
  // The sign bit, not `< 0`, so a negative zero is refused as the collision
  // shapes refuse it; a NaN fails isfinite.
  const auto usable = [](double v) { return std::isfinite(v) && !std::signbit(v); };
  // This wraps a message in a BadGeometry error, so each failing branch returns with a single
  // call.
  const auto bad = [](std::string text) { return Out(std::unexpected(WireError(wire_error::BadGeometry{std::move(text)}))); };
  return std::visit(
      [&](const auto& s) -> Out {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, GeometryMsg::Box>) {
          // Each of the three edges is tested on its own. For example, size (1, -0.0, 2) is
          // refused because -0.0 has its sign bit set, and the message prints all three values.
          if (!usable(s.size[0]) || !usable(s.size[1]) || !usable(s.size[2]))
            return bad(cat("box size (", s.size[0], ", ", s.size[1], ", ", s.size[2],
                           ") must be finite and not negative"));
          return zorvane_model::Box{vector3(s.size)};
        } else if constexpr (std::is_same_v<S, GeometryMsg::Cylinder>) {
          if (!usable(s.radius) || !usable(s.length))
            return bad(cat("cylinder radius ", s.radius, " and length ", s.length, " must be finite and not negative"));
          return zorvane_model::Cylinder{s.radius, s.length};
        } else if constexpr (std::is_same_v<S, GeometryMsg::Sphere>) {
          if (!usable(s.radius)) return bad(cat("sphere radius ", s.radius, " must be finite and not negative"));
          return zorvane_model::Sphere{s.radius};
        } else {
          // The scale is passed on without the finite and sign checks that the sizes above
          // receive.
          return zorvane_model::Mesh{s.url, vector3(s.scale)};
        }
      },
      static_cast<const GeometryMsg::variant&>(msg));
}

}  // namespace zorvane_scene::wire
