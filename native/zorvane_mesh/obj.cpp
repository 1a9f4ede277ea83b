/*
 * Reads OBJ and MTL text into meshes and writes a mesh back as an OBJ and MTL pair. parse_mtl
 * builds the name-to-colour map that parse_obj_with_materials consults at each usemtl line. That
 * reader walks the lines once, fanning faces into triangles and noting each triangle's optional
 * colour, and stops at the first bad line. to_obj_with_mtl folds face colours into a palette of
 * materials m0, m1, and so on.
 */
#include "zorvane_mesh/obj.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "zorvane_base/text.hpp"
#include "zorvane_mesh/detail/text_lines.hpp"

namespace zorvane_mesh {
namespace {

using zorvane_base::cat;
using zorvane_base::fmt_num;

// A signed 64-bit decimal: optional sign, one or more digits, no overflow.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  // Two stages: a hand check that the text is an optional sign and digits only, then from_chars
  // for the value, which catches overflow such as twenty nines.
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i == t.size()) return std::nullopt;
  for (std::size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  std::int64_t v = 0;
  // from_chars takes a leading '-' but not '+'.
  const std::size_t from = t[0] == '+' ? 1 : 0;
  const auto res = std::from_chars(t.data() + from, t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

MaterialMap parse_mtl(std::string_view text_in) {
  std::string storage;
  const std::string_view text = detail::as_text(text_in, storage);
  MaterialMap map;
  std::optional<std::string> current;
  std::vector<std::string_view> tok;
  std::vector<float> values;
  detail::for_each_line(text, [&](std::size_t, std::string_view line) {
    detail::tokens(line, tok);
    if (tok.empty()) return true;
    if (tok[0] == "newmtl") {
      // A newmtl without a name clears the current material, so Kd lines are ignored until the
      // next named one.
      current = tok.size() > 1 ? std::optional<std::string>(std::string(tok[1])) : std::nullopt;
    } else if (tok[0] == "Kd") {
      values.clear();
      // Unparsable tokens are skipped, not fatal: "Kd 1 x 0 0" still gives (1, 0, 0), while "Kd 1
      // 0" and "Kd 1 0 0 1" give two and four values and are dropped.
      for (std::size_t k = 1; k < tok.size(); ++k)
        if (auto v = detail::parse_f32(tok[k])) values.push_back(*v);
      if (values.size() == 3 && current) map.insert_or_assign(*current, std::array<float, 3>{values[0], values[1], values[2]});
    }
    return true;
  });
  return map;
}

zorvane_base::Result<MeshData, MeshError> parse_obj_with_materials(std::string_view text_in,
                                                                   const MaterialMap& materials) {
  std::string storage;
  const std::string_view text = detail::as_text(text_in, storage);
  MeshData mesh;
  // One entry per emitted triangle, empty where no known material was active; resolved only after
  // every line is read.
  std::vector<std::optional<std::array<float, 3>>> colors;
  std::optional<std::array<float, 3>> current;
  std::vector<std::string_view> tok;
  std::vector<std::uint32_t> face;
  // The line callback cannot return an error, so it stores the first failure here and returns
  // false to stop the walk.
  std::optional<MeshError> error;
  detail::for_each_line(text, [&](std::size_t line_no, std::string_view line) {
    detail::tokens(line, tok);
    if (tok.empty()) return true;
    if (tok[0] == "v") {
      const auto p = detail::parse_xyz(tok);
      if (!p) {
        error = MeshError(mesh_error::Parse{cat("obj line ", line_no, ": bad vertex")});
        return false;
      }
      mesh.vertices.push_back(*p);
    } else if (tok[0] == "f") {
      face.clear();
      const auto nv = static_cast<std::int64_t>(mesh.vertices.size());
      for (std::size_t k = 1; k < tok.size(); ++k) {
        const std::string_view t = tok[k];
        // Only the text before the first '/' is the vertex index, so "1/2/3" reads as 1; a leading
        // slash leaves empty text, which parse_i64 rejects.
        const auto n = parse_i64(t.substr(0, t.find('/')));
        if (!n) {
          error = MeshError(mesh_error::Parse{cat("obj line ", line_no, ": bad face index `", t, "`")});
          return false;
        }
        // 1-based from the front, negative from the end of the vertices read
        // so far; 0 and forward references are out of range.
        std::int64_t idx = -1;
        if (*n >= 1) {
          idx = *n - 1;
        } else if (*n < 0 && *n >= -nv) {
          idx = nv + *n;
        }
        if (idx < 0 || idx >= nv) {
          error = MeshError(mesh_error::Parse{cat("obj line ", line_no, ": face index ", static_cast<long long>(*n), " out of range")});
          return false;
        }
        face.push_back(static_cast<std::uint32_t>(idx));
      }
      if (face.size() < 3) {
        error = MeshError(mesh_error::Parse{cat("obj line ", line_no, ": face with ", face.size(), " vertices")});
        return false;
      }
      // A polygon of n corners becomes n - 2 triangles: 1 2 3 4 5 gives (0,1,2), (0,2,3), (0,3,4).
      for (std::size_t j = 2; j < face.size(); ++j) {
        mesh.triangles.push_back({face[0], face[j - 1], face[j]});
        colors.push_back(current);
      }
    } else if (tok[0] == "usemtl") {
      // An unknown or missing name resets to uncoloured rather than keeping the previous material.
      current.reset();
      if (tok.size() > 1) {
        const auto it = materials.find(tok[1]);
        if (it != materials.end()) current = it->second;
      }
    }
    return true;
  });
  // Errors are checked first, so a bad line reports its line number even when no face was read.
  if (error) return std::unexpected(*error);
  if (mesh.triangles.empty()) return std::unexpected(MeshError(mesh_error::NoTriangles{}));
  bool any = false;
  for (const auto& c : colors) any = any || c.has_value();
  if (any) {
    mesh.face_colors.reserve(colors.size());
    for (const auto& c : colors) mesh.face_colors.push_back(c.value_or(std::array<float, 3>{0.6f, 0.6f, 0.6f}));
  }
  return mesh;
}

std::pair<std::string, std::string> to_obj_with_mtl(const MeshData& mesh, std::string_view mtl_name) {
  // Palette in order of first use, matched by exact component equality.
  std::vector<std::array<float, 3>> palette;
  std::vector<std::size_t> tri_color(mesh.triangles.size());
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    const std::array<float, 3> c =
        t < mesh.face_colors.size() ? mesh.face_colors[t] : std::array<float, 3>{0.7f, 0.7f, 0.7f};
    std::size_t k = 0;
    while (k < palette.size() && !(palette[k][0] == c[0] && palette[k][1] == c[1] && palette[k][2] == c[2])) ++k;
    if (k == palette.size()) palette.push_back(c);
    tri_color[t] = k;
  }
  std::string mtl;
  for (std::size_t k = 0; k < palette.size(); ++k) {
    mtl += cat("newmtl m", k, "\n");
    mtl += cat("Kd ", fmt_num(palette[k][0]), " ", fmt_num(palette[k][1]), " ", fmt_num(palette[k][2]), "\n");
  }
  std::string obj = cat("mtllib ", mtl_name, "\n");
  for (const auto& v : mesh.vertices) obj += cat("v ", fmt_num(v[0]), " ", fmt_num(v[1]), " ", fmt_num(v[2]), "\n");
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    // The first triangle always opens with usemtl; after that, only a change of palette index
    // writes one.
    if (t == 0 || tri_color[t] != tri_color[t - 1]) obj += cat("usemtl m", tri_color[t], "\n");
    const auto& f = mesh.triangles[t];
    // Adding 1ull widens before the 1-based shift, so index 4294967295 prints as 4294967296
    // instead of wrapping to 0.
    obj += cat("f ", f[0] + 1ull, " ", f[1] + 1ull, " ", f[2] + 1ull, "\n");
  }
  return {std::move(obj), std::move(mtl)};
}

}  // namespace zorvane_mesh
