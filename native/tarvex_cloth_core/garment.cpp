/*
 * Turns a T-shirt pattern given in metres into a cloth mesh on a square cell grid. build() first
 * calls cells(), which rounds every length to whole cells and checks the shape. It then uses one
 * Panel predicate per layer to decide which cells are cloth and which outline vertices are seams.
 * Vertices are laid out front panel first, then back panel; each back seam point either reuses the
 * front index (Shared) or gets its own vertex and a stitch (Stitched). The grid-to-index maps and
 * per-vertex info stay in the Garment for placed_positions and vertex() to use later.
 */
#include "tarvex_cloth_core/garment.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex_cloth_core/detail/vec.hpp"

namespace tarvex_cloth_core::garment {

using namespace detail;
using error::invalid_mesh;
using error::invalid_parameter;

namespace {

// Upper bound on cells along any one dimension, enforced by count.
constexpr double kMaxCells = 4096.0;

bool positive(double x) { return std::isfinite(x) && x > 0.0; }

// dimension / spacing rounded half away from zero, or none past 4096 cells.
std::optional<std::uint32_t> count(double dimension, double spacing) {
  // Example: 0.5 / 0.02 rounds to 25. A length under half a spacing rounds to 0, which cells()
  // then raises to its minimum.
  const double c = std::round(dimension / spacing);
  // A NaN or infinite quotient also fails this negated test, so it is refused like a count above
  // the bound.
  if (!(c <= kMaxCells)) return std::nullopt;
  return static_cast<std::uint32_t>(c);
}

// The cut of one panel on the cell grid (depth d is df for the front, db
// for the back).
struct Panel {
  // Cell counts: u body width, t body length, l sleeve length, w sleeve width, v neck width, s
  // shoulder cells left of the neck, d neck depth.
  std::int64_t u, t, l, w, v, s, d;
  NeckShape neck;

  // Cell (c, r) is cloth when it lies in body columns 0..u−1 of rows 0..t−1, or in a sleeve
  // extending l columns either way in the top w rows, and is not cut by the neck.
  bool cloth(std::int64_t c, std::int64_t r) const {
    if (r < 0 || r >= t) return false;
    const bool body = c >= 0 && c < u;
    const bool sleeve = r >= t - w && c >= -l && c < u + l;
    if (!body && !sleeve) return false;
    // Notch removes the v × d block of cells that starts at column s and runs down from the
    // shoulder line.
    if (neck == NeckShape::Notch) return !(c >= s && c < s + v && r >= t - d);
    // Round removes each cell whose centre lies strictly inside the ellipse centred at column s +
    // v/2 on the shoulder line, with semi-axes v/2 across and d down; a centre exactly on the
    // ellipse stays cloth.
    const double half = static_cast<double>(v) / 2.0;
    const double gy = (static_cast<double>(t) - (static_cast<double>(r) + 0.5)) / static_cast<double>(d);
    const double gx = (static_cast<double>(c) + 0.5 - (static_cast<double>(s) + half)) / half;
    return !(gy * gy + gx * gx < 1.0);
  }
  // Number of cloth cells among the four that share grid point (i, j) as a corner: 0 means no
  // vertex, 4 an interior vertex.
  int corners(std::int64_t i, std::int64_t j) const {
    return int(cloth(i - 1, j - 1)) + int(cloth(i, j - 1)) + int(cloth(i - 1, j)) + int(cloth(i, j));
  }
  bool vertex(std::int64_t i, std::int64_t j) const { return corners(i, j) > 0; }
  bool boundary(std::int64_t i, std::int64_t j) const {
    const int n = corners(i, j);
    return n > 0 && n < 4;
  }
  // Boundary points left unsewn: the hem strictly between the body's bottom corners, each cuff
  // strictly between its ends, and the neck block apart from its two shoulder-line corners. The
  // corners excluded here are sewn like the rest of the outline.
  bool opening(std::int64_t i, std::int64_t j) const {
    if (j == 0 && i > 0 && i < u) return true;
    if ((i == -l || i == u + l) && j > t - w && j < t) return true;
    if (i >= s && i <= s + v && j >= t - d && !(j == t && (i == s || i == s + v))) return true;
    return false;
  }
  bool seam(std::int64_t i, std::int64_t j) const { return boundary(i, j) && !opening(i, j); }
};

// Maps a grid point to its rest position with the body centred on the origin: x = spacing·(i −
// u/2), z = spacing·(j − t/2), y = 0.
Vec3 rest_position(double spacing, const GarmentCells& k, std::int64_t i, std::int64_t j) {
  return {spacing * static_cast<double>(i) - spacing * static_cast<double>(k.body_width) * 0.5, 0.0,
          spacing * static_cast<double>(j) - spacing * static_cast<double>(k.body_length) * 0.5};
}

// Columns 0 and u count as body.
Region region_of(std::int64_t i, std::int64_t u) {
  if (i < 0) return Region::LeftSleeve;
  if (i > u) return Region::RightSleeve;
  return Region::Body;
}

}  // namespace

std::expected<GarmentCells, ClothError> TShirtPattern::cells() const {
  // Each length is checked before any rounding, so a zero, negative or non-finite value gets this
  // error rather than "too fine".
  for (double x : {body_width, body_length, sleeve_length, sleeve_width, neck_width, front_neck_depth,
                   back_neck_depth, spacing}) {
    if (!positive(x)) return std::unexpected(invalid_parameter("garment dimensions must be positive and finite"));
  }
  if (!positive(seam_stiffness) || !positive(sleeve_stiffness) || !positive(stitch_length)) {
    return std::unexpected(
        invalid_parameter("seam and sleeve stiffness and stitch length must be finite and positive"));
  }
  const auto too_fine = [] { return std::unexpected(invalid_parameter("garment spacing is too fine for its dimensions")); };
  const auto bw = count(body_width, spacing);
  if (!bw) return too_fine();
  const auto bl = count(body_length, spacing);
  if (!bl) return too_fine();
  const auto sl = count(sleeve_length, spacing);
  if (!sl) return too_fine();
  const auto sw = count(sleeve_width, spacing);
  if (!sw) return too_fine();
  // At least two rows. The sleeve must fit strictly below the shoulder line.
  const std::uint32_t t = std::max<std::uint32_t>(*bl, 2);
  if (*sw >= t) return std::unexpected(invalid_parameter("sleeve width must be less than the body length"));
  const auto nw = count(neck_width, spacing);
  if (!nw) return too_fine();
  const std::uint32_t u = std::max<std::uint32_t>(*bw, 2);
  std::uint32_t v = std::max<std::uint32_t>(*nw, 1);
  // Widens the neck by one cell so both shoulders are equal. For example, u = 25 with neck 10
  // gives u − v = 15, so v becomes 11 and each shoulder is (u − v)/2 = 7 cells. The v <= u test
  // guards the unsigned subtraction.
  if (v <= u && (u - v) % 2 == 1) v += 1;
  // Since u − v is now even, this leaves at least one shoulder cell per side; it also refuses a
  // neck wider than the body.
  if (u < v + 2) {
    return std::unexpected(invalid_parameter("neck width must leave a shoulder seam of at least one cell on each side"));
  }
  const auto fd = count(front_neck_depth, spacing);
  if (!fd) return too_fine();
  const auto bd = count(back_neck_depth, spacing);
  if (!bd) return too_fine();
  const std::uint32_t df = std::max<std::uint32_t>(*fd, 1);
  const std::uint32_t db = std::max<std::uint32_t>(*bd, 1);
  // Both neck depths must fit under the shoulder line.
  if (std::max(df, db) >= t) return std::unexpected(invalid_parameter("neck depth must be less than the body length"));
  // Sleeve length and width are raised to at least one cell, and the shoulder comes from the
  // adjusted v.
  return GarmentCells{u, t, std::max<std::uint32_t>(*sl, 1), std::max<std::uint32_t>(*sw, 1), v, df, db, (u - v) / 2,
                      neck};
}

std::expected<Garment, ClothError> TShirtPattern::build() const {
  const auto k = cells();
  if (!k) return std::unexpected(k.error());
  const std::int64_t u = k->body_width, t = k->body_length, l = k->sleeve_length, w = k->sleeve_width,
                     v = k->neck_width, s = k->shoulder;
  // The panels differ only in neck depth, so their cloth cells, and hence their seams, can differ.
  const Panel front_panel{u, t, l, w, v, s, k->front_neck_depth, neck};
  const Panel back_panel{u, t, l, w, v, s, k->back_neck_depth, neck};
  const bool sewn = layers == GarmentLayers::Sewn;
  const bool shared = sewn && seams == SeamJoin::Shared;

  std::vector<Vec3> positions;
  std::vector<VertexInfo> infos;
  // Grid point to vertex index per panel; with Shared seams, a seam point maps to the same index
  // in both.
  std::map<GridPoint, std::uint32_t> front, back;
  std::vector<mesh::Triangle> triangles;
  std::vector<mesh::Stitch> stitches;
  auto add_vertex = [&](std::int64_t i, std::int64_t j, GarmentPanel layer) {
    const auto index = static_cast<std::uint32_t>(positions.size());
    positions.push_back(rest_position(spacing, *k, i, j));
    infos.push_back({static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), layer, region_of(i, u)});
    return index;
  };
  // std::map::at throws on a missing point. Every corner of a cloth cell has corners > 0 and was
  // added as a vertex, so the triangle loops never miss.
  auto at = [](const std::map<GridPoint, std::uint32_t>& m, std::int64_t i, std::int64_t j) {
    return m.at({static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)});
  };

  // Front panel.
  for (std::int64_t j = 0; j <= t; ++j) {
    for (std::int64_t i = -l; i <= u + l; ++i) {
      if (!front_panel.vertex(i, j)) continue;
      // Only a sewn garment with shared seams marks seam vertices; otherwise every front vertex is
      // Front.
      const GarmentPanel layer = shared && front_panel.seam(i, j) ? GarmentPanel::Seam : GarmentPanel::Front;
      front[{static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)}] = add_vertex(i, j, layer);
    }
  }
  // Each cloth cell splits along its (c, r+1)–(c+1, r) diagonal, and this winding gives front
  // triangles a +y normal.
  for (std::int64_t r = 0; r < t; ++r) {
    for (std::int64_t c = -l; c < u + l; ++c) {
      if (!front_panel.cloth(c, r)) continue;
      triangles.push_back({at(front, c, r), at(front, c, r + 1), at(front, c + 1, r)});
      triangles.push_back({at(front, c + 1, r), at(front, c, r + 1), at(front, c + 1, r + 1)});
    }
  }

  // Back panel: seam points join the front panel's vertex there.
  if (sewn) {
    for (std::int64_t j = 0; j <= t; ++j) {
      for (std::int64_t i = -l; i <= u + l; ++i) {
        if (!back_panel.vertex(i, j)) continue;
        const GridPoint p{static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)};
        if (!back_panel.seam(i, j)) {
          back[p] = add_vertex(i, j, GarmentPanel::Back);
          continue;
        }
        const auto it = front.find(p);
        // A back seam point with no front vertex at the same grid point cannot be joined.
        if (it == front.end()) return std::unexpected(invalid_mesh("garment seam corner missing on the front panel"));
        if (seams == SeamJoin::Shared) {
          // With Shared seams the point must also be a seam of the front panel, since the two neck
          // depths can make the outlines disagree.
          if (infos[it->second].layer != GarmentPanel::Seam) {
            return std::unexpected(invalid_mesh("garment seams differ between the panels"));
          }
          back[p] = it->second;
        } else {
          // With Stitched seams the back gets its own vertex, tied to the front one by a stitch of
          // stitch_length.
          const std::uint32_t b = add_vertex(i, j, GarmentPanel::Back);
          stitches.push_back({{it->second, b}, stitch_length});
          back[p] = b;
        }
      }
    }
    for (std::int64_t r = 0; r < t; ++r) {
      for (std::int64_t c = -l; c < u + l; ++c) {
        if (!back_panel.cloth(c, r)) continue;
        // Reversed winding gives back triangles a −y normal, the side placed_positions moves the
        // back panel towards.
        triangles.push_back({at(back, c, r), at(back, c + 1, r), at(back, c, r + 1)});
        triangles.push_back({at(back, c + 1, r), at(back, c + 1, r + 1), at(back, c, r + 1)});
      }
    }
  }

  // Round neck: vertices inside the ellipse move onto it, unless that
  // leaves a triangle thinner than 0.3 cells; such vertices go back.
  if (neck == NeckShape::Round) {
    const double half = static_cast<double>(v) / 2.0;
    const double centre = static_cast<double>(s) + half;
    // Marks vertices moved onto the ellipse so that only those can be restored below.
    std::vector<char> moved(positions.size(), 0);
    for (std::size_t n = 0; n < positions.size(); ++n) {
      const VertexInfo& info = infos[n];
      // Shared seam vertices and shoulder-line vertices stay on the grid.
      if (info.layer == GarmentPanel::Seam || info.row >= t) continue;
      const double d = static_cast<double>(info.layer == GarmentPanel::Back ? k->back_neck_depth
                                                                            : k->front_neck_depth);
      // Ellipse coordinates of the grid point itself, whereas cloth() uses cell centres; q < 1
      // means inside.
      const double gy = (static_cast<double>(t) - static_cast<double>(info.row)) / d;
      const double gx = (static_cast<double>(info.column) - centre) / half;
      const double q = gy * gy + gx * gx;
      // q = 0, the centre itself, has no direction to project along. Points within rounding of the
      // ellipse are left where they are.
      if (!(q > 0.0 && q < 0.999999999)) continue;
      const double rq = std::sqrt(q);
      // Projects radially onto the ellipse: dividing both offsets by √q gives q = 1, so q = 0.81
      // scales them by 1/0.9. Both coordinates are then recentred as in rest_position.
      positions[n] = {spacing * (centre + half * gx / rq) - spacing * static_cast<double>(u) * 0.5, 0.0,
                      spacing * (static_cast<double>(t) - d * gy / rq) - spacing * static_cast<double>(t) * 0.5};
      moved[n] = 1;
    }
    // Restoring a vertex can make a neighbouring triangle thin, so the check repeats for at most
    // four passes and stops after a pass that restores nothing.
    for (int pass = 0; pass < 4; ++pass) {
      bool restored = false;
      for (const mesh::Triangle& tri : triangles) {
        const Vec3& a = positions[tri[0]];
        const Vec3& b = positions[tri[1]];
        const Vec3& c = positions[tri[2]];
        const double twice_area = norm(cross(sub(b, a), sub(c, a)));
        const double longest = std::max({norm(sub(b, a)), norm(sub(c, b)), norm(sub(a, c))});
        // twice_area / longest is the height onto the longest edge. The negated test also catches
        // the NaN from a zero-length triangle.
        if (!(twice_area / longest < 0.3 * spacing)) continue;
        for (std::uint32_t n : tri) {
          if (!moved[n]) continue;
          positions[n] = rest_position(spacing, *k, infos[n].column, infos[n].row);
          moved[n] = 0;
          restored = true;
        }
      }
      if (!restored) break;
    }
  }

  auto mesh = mesh::ClothMesh::make(std::move(positions), std::move(triangles));
  if (!mesh) return std::unexpected(mesh.error());
  if (auto r = mesh->add_stitches(stitches); !r) return std::unexpected(r.error());
  // Every triangle's material axis is +z, the direction in which row numbers grow.
  const std::vector<Vec3> axes(mesh->triangles().size(), Vec3{0.0, 0.0, 1.0});
  if (auto r = mesh->set_material_axes(std::span<const Vec3>(axes)); !r) return std::unexpected(r.error());
  // Sleeve triangles are those triangle_regions assigns a sleeve region, that is, with any vertex
  // at a column outside 0..u.
  if (sleeve_stiffness != 1.0) {
    const std::vector<Region> regions = triangle_regions(mesh->triangles(), infos);
    const double scale = sleeve_stiffness;
    auto r = mesh->scale_triangle_stiffness(
        [&](std::uint32_t tri) { return regions[tri] != Region::Body ? scale : 1.0; });
    if (!r) return std::unexpected(r.error());
  }
  if (shared && seam_stiffness != 1.0) {
    const double scale = seam_stiffness;
    // A hinge gets seam_stiffness when its first two vertices are both shared seam vertices.
    auto r = mesh->scale_hinge_stiffness([&](const mesh::Hinge& h) {
      return infos[h.vertices[0]].layer == GarmentPanel::Seam && infos[h.vertices[1]].layer == GarmentPanel::Seam
                 ? scale
                 : 1.0;
    });
    if (!r) return std::unexpected(r.error());
  }

  // m_back stays empty for a single-layer garment.
  Garment g(std::move(*mesh));
  g.m_vertex_info = std::move(infos);
  g.m_cells = *k;
  g.m_pattern = *this;
  g.m_front = std::move(front);
  g.m_back = std::move(back);
  return g;
}

std::expected<std::vector<Vec3>, ClothError> Garment::placed_positions(const Vec3& translation, double gap) const {
  if (!std::isfinite(gap) || gap < 0.0 || !finite(translation)) {
    return std::unexpected(invalid_parameter("garment placement must be finite with a non-negative gap"));
  }
  const bool sewn = m_pattern.layers == GarmentLayers::Sewn;
  const auto& rest = m_mesh.vertices();
  std::vector<Vec3> out;
  out.reserve(rest.size());
  for (std::size_t n = 0; n < rest.size(); ++n) {
    double delta = 0.0;
    // Single-layer garments get only the translation. Sewn ones separate the panels by gap, with
    // shared seam vertices staying midway; gap 0.01 lifts front vertices 0.005 along +y and lowers
    // back ones by 0.005.
    if (sewn) {
      switch (m_vertex_info[n].layer) {
        case GarmentPanel::Front: delta = gap / 2.0; break;
        case GarmentPanel::Back: delta = -gap / 2.0; break;
        case GarmentPanel::Seam: delta = 0.0; break;
      }
    }
    out.push_back(add(add(rest[n], translation), Vec3{0.0, delta, 0.0}));
  }
  return out;
}

std::optional<std::uint32_t> Garment::vertex(GarmentPanel panel, std::int32_t column, std::int32_t row) const {
  const GridPoint p{column, row};
  switch (panel) {
    // The front map also holds shared seam vertices, so a Front lookup finds them too.
    case GarmentPanel::Front: {
      const auto it = m_front.find(p);
      if (it == m_front.end()) return std::nullopt;
      return it->second;
    }
    // The back map includes shared seam vertices under the same indices as the front map.
    case GarmentPanel::Back: {
      if (m_pattern.layers != GarmentLayers::Sewn) return std::nullopt;
      const auto it = m_back.find(p);
      if (it == m_back.end()) return std::nullopt;
      return it->second;
    }
    // Succeeds only for a sewn garment with shared seams, the only case in which build() gives a
    // vertex the Seam layer.
    case GarmentPanel::Seam: {
      const auto it = m_front.find(p);
      if (it == m_front.end() || m_vertex_info[it->second].layer != GarmentPanel::Seam) return std::nullopt;
      return it->second;
    }
  }
  // Reached only for a panel value outside the enumeration.
  return std::nullopt;
}

std::vector<Region> triangle_regions(std::span<const mesh::Triangle> triangles, std::span<const VertexInfo> infos) {
  std::vector<Region> out;
  out.reserve(triangles.size());
  // infos needs an entry for every vertex index, and a triangle is Body only when all three of its
  // vertices are.
  for (const mesh::Triangle& t : triangles) {
    Region r = infos[t[0]].region;
    if (r == Region::Body) r = infos[t[1]].region;
    if (r == Region::Body) r = infos[t[2]].region;
    out.push_back(r);
  }
  return out;
}

}  // namespace tarvex_cloth_core::garment
