// Mesh files of an export: inline on their prims, or one binary side layer
// per (file, scale bits) that every prim showing the mesh references.

#include <cmath>
#include <cstring>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_mesh/load.hpp"
#include "zorvane_mesh/mesh_error.hpp"
#include "zorvane_usd/layer/crate.hpp"
#include "zorvane_usd/stage_export/stage_export.hpp"

namespace zorvane_usd::stage_export {

using zorvane_base::cat;
namespace err = usd_export_error;

namespace {

std::string path_text(const std::filesystem::path& p) { return zorvane_base::utf8_lossy(p.native()); }

// A load failure becomes a Mesh error that carries the file path and the loader's message.
Result<zorvane_mesh::MeshData> load(const std::string& file) {
  auto mesh = zorvane_mesh::load_path(file);
  if (!mesh) return std::unexpected(UsdExportError(err::Mesh{path_text(file), mesh.error().message()}));
  return std::move(*mesh);
}

// One colour as a one-element Vec3f array, which gives constant display colour.
Value mesh_color_list(const Color& c) { return Value::of_floats(Kind::Vec3f, c, true); }

// The exact bit pattern of a double, so keys compare scales exactly. 0.0 and −0.0 give different
// keys, as do any two scales that differ in the last bit.
std::uint64_t bits(double v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, 8);
  return b;
}

}  // namespace

// Each vertex is scaled per axis in double and then converted to float. The extent is taken from
// those float points, so it bounds exactly what is written.
void author_mesh(LayerBuilder& b, std::string_view prim, const std::vector<std::array<double, 3>>& vertices,
                 const std::vector<std::array<std::uint32_t, 3>>& triangles, const std::array<double, 3>& scale) {
  std::vector<float> points;
  points.reserve(vertices.size() * 3);
  constexpr float kMax = 3.4028235e38f;
  // Bounds start inverted so the first point sets both. With no vertices they stay inverted.
  std::array<float, 3> lo{kMax, kMax, kMax}, hi{-kMax, -kMax, -kMax};
  for (const auto& v : vertices)
    for (int k = 0; k < 3; ++k) {
      const auto f = static_cast<float>(v[k] * scale[k]);
      points.push_back(f);
      lo[k] = std::fmin(lo[k], f);
      hi[k] = std::fmax(hi[k], f);
    }
  // Every face is a triangle, so every count is 3.
  std::vector<std::int32_t> counts(triangles.size(), 3), indices;
  indices.reserve(triangles.size() * 3);
  for (const auto& t : triangles)
    for (std::uint32_t i : t) indices.push_back(static_cast<std::int32_t>(i));
  b.attr_meta(prim, "points", "point3f[]", Default{Value::of_floats(Kind::Vec3f, points, true)});
  b.attr_meta(prim, "faceVertexCounts", "int[]", Default{Value::of_ints(counts)});
  b.attr_meta(prim, "faceVertexIndices", "int[]", Default{Value::of_ints(indices)});
  const float extent[6] = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
  b.attr_meta(prim, "extent", "float3[]", Default{Value::of_floats(Kind::Vec3f, extent, true)});
  b.attr_meta(prim, "subdivisionScheme", "token", Uniform{Value::token("none")});
}

// Authors per-face colours with "uniform" interpolation. It returns false and writes nothing when
// the list is empty, so the caller can fall back to one colour.
bool author_face_colors(LayerBuilder& b, std::string_view prim, const std::vector<Color>& colors) {
  if (colors.empty()) return false;
  std::vector<float> flat;
  flat.reserve(colors.size() * 3);
  for (const auto& c : colors) flat.insert(flat.end(), c.begin(), c.end());
  std::vector<std::pair<std::string, Value>> extra;
  extra.emplace_back("interpolation", Value::token("uniform"));
  b.attr_meta(prim, "primvars:displayColor", "color3f[]", Default{Value::of_floats(Kind::Vec3f, flat, true)},
              std::move(extra));
  return true;
}

// A write failure becomes an Authoring error. A wrong header is treated as a programming fault and
// throws instead of returning.
Result<std::string> crate_bytes(const Layer& layer) {
  auto bytes = write_crate(layer);
  if (!bytes) return std::unexpected(UsdExportError(err::Authoring{cat("usdc write: ", bytes.error().message())}));
  // The crate writer writes version 0.8.0 only, the version every reader
  // since USD 20.11 takes; anything else is a fault of the writer.
  if (bytes->size() < 11 || bytes->compare(0, 8, "PXR-USDC") != 0 || (*bytes)[8] != 0 || (*bytes)[9] != 8 ||
      (*bytes)[10] != 0)
    throw zorvane_base::InternalError("the crate writer declares version 0.8.0");
  return std::move(*bytes);
}

// Orders first by path, compared component-wise as filesystem paths, then by the three scale bit
// patterns lexicographically.
bool MeshLayers::Key::operator<(const Key& o) const {
  const int c = std::filesystem::path(path).compare(std::filesystem::path(o.path));
  if (c != 0) return c < 0;
  return scale_bits < o.scale_bits;
}

MeshLayers::MeshLayers(std::string stem, bool inline_meshes) : m_stem(std::move(stem)), m_inline(inline_meshes) {}

// Inline mode loads and writes the mesh on every call. Side-layer mode loads and writes once per
// (file, scale bits) and reuses that layer for later prims.
Result<void> MeshLayers::author(LayerBuilder& b, std::string_view prim, std::string_view mesh_name,
                                const std::string& file, const std::array<double, 3>& scale, const PoseArg& pose,
                                const std::optional<Color>& color) {
  if (m_inline) {
    auto mesh = load(file);
    if (!mesh) return std::unexpected(mesh.error());
    b.ensure_prim(prim, Specifier::Def, "Mesh");
    author_mesh(b, prim, mesh->vertices, mesh->triangles, scale);
    // An explicit colour wins. Otherwise the mesh's face colours are used, and kDefaultColor only
    // when it has none.
    if (color) {
      b.xform(prim, pose, std::nullopt);
      b.attr_meta(prim, "primvars:displayColor", "color3f[]", Default{mesh_color_list(*color)});
    } else {
      const bool faces = author_face_colors(b, prim, mesh->face_colors);
      b.xform(prim, pose, std::nullopt);
      if (!faces) b.attr_meta(prim, "primvars:displayColor", "color3f[]", Default{mesh_color_list(kDefaultColor)});
    }
    return {};
  }
  Key key{file, {bits(scale[0]), bits(scale[1]), bits(scale[2])}};
  auto it = m_written.find(key);
  if (it == m_written.end()) {
    auto mesh = load(file);
    if (!mesh) return std::unexpected(mesh.error());
    LayerBuilder side;
    const std::filesystem::path fp(file);
    // Empty when the path has no file name or ends in "." or "..".
    const std::string base = fp.has_filename() && fp.filename() != "." && fp.filename() != ".."
                                 ? path_text(fp.filename())
                                 : std::string();
    side.root_field("defaultPrim", Value::token("Mesh"));
    side.root_field("documentation",
                    Value::text(Kind::String, cat("Mesh `", base, "` generated by zorvane; referenced by the layer beside it")));
    side.root_field("metersPerUnit", Value::of_double(1.0));
    side.root_field("upAxis", Value::token("Z"));
    side.ensure_prim("/Mesh", Specifier::Def, "Mesh");
    author_mesh(side, "/Mesh", mesh->vertices, mesh->triangles, scale);
    const bool faces = author_face_colors(side, "/Mesh", mesh->face_colors);
    auto bytes = crate_bytes(std::move(side).finish());
    if (!bytes) return std::unexpected(bytes.error());
    const std::string name = unique_child(m_names, sanitize_name(mesh_name));
    // For example, stem "scene" and name "arm" give "scene_assets/meshes/arm.usdc", referenced as
    // "./scene_assets/meshes/arm.usdc".
    std::string rel = cat(m_stem, "_assets/meshes/", name, ".usdc");
    // Records whether the side layer carries face colours, so later prims sharing it know whether
    // they still need a colour.
    it = m_written.emplace(std::move(key), Written{"./" + rel, faces}).first;
    m_layers.emplace_back(std::move(rel), std::move(*bytes));
  }
  const Written& w = it->second;
  b.ensure_prim(prim, Specifier::Def, "Mesh");
  ListOp refs;
  // A prepended reference to the side layer's /Mesh, with zero offset and unit time scale.
  refs.refs[ListOp::Prepended].push_back(Reference{w.asset, "/Mesh", LayerOffset{0.0, 1.0}, nullptr});
  b.prim_field(prim, "references", Value::list_op(Kind::ReferenceListOp, std::move(refs)));
  b.xform(prim, pose, std::nullopt);
  // Colour is authored when the caller gives one or the side layer has none. When both exist,
  // "constant" interpolation overrides the layer's per-face "uniform".
  if (color || !w.face_colors) {
    std::vector<std::pair<std::string, Value>> extra;
    if (color && w.face_colors) extra.emplace_back("interpolation", Value::token("constant"));
    b.attr_meta(prim, "primvars:displayColor", "color3f[]", Default{mesh_color_list(color.value_or(kDefaultColor))},
                std::move(extra));
  }
  return {};
}

}  // namespace zorvane_usd::stage_export
