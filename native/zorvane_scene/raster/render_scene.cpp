/*
 * Turns a scene's obstacles and robot links into bodies of triangles and rasterises them into a
 * frame of depths, ids and, when lit, colours. build tessellates each geometry and gives each
 * obstacle and each link its own body id. Boxes, cylinders and spheres are generated here; mesh
 * files are loaded through a process-wide cache and optionally decimated by vertex clustering. For
 * a visual scene, build replaces a link whose visual mesh cannot be read by its collision shapes
 * and records a StandIn, which stand_in_warning turns into text. render poses each body, clips at
 * the near plane and fills a z-buffer; when lit, it also collects shadow casters, builds a
 * light-depth map and shades each pixel from its stored colour and factor.
 */
#include "zorvane_scene/raster/render_scene.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <shared_mutex>
#include <span>
#include <string>
#include <tuple>

#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"
#include "zorvane_mesh/mesh_data.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/scene_poses.hpp"

namespace zorvane_scene::raster {

namespace {

using Eigen::Vector3d;

// ---- the process-wide cache of tessellated mesh files ----------------------------
// Keyed by the exact path and the bit patterns of the scale and the cell (0
// without decimation); never evicted. Lookups share the lock; loading runs
// outside it, so two threads missing on one key both load, and the later
// insertion replaces the earlier (equal) list.
namespace mesh_cache {

using Key = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

// The shared_mutex lets lookups run together; only the insertion after a load takes it
// exclusively.
struct Cache {
  std::shared_mutex lock;
  std::map<Key, TriangleList> entries;
};

// A function-local static: built on the first call and kept for the life of the process.
Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace mesh_cache

// The list is held through a shared pointer to const, so bodies and cache entries share one set of
// triangles without copying.
TriangleList make_list(std::vector<Triangle> tris) {
  return std::make_shared<const std::vector<Triangle>>(std::move(tris));
}

// The box is centred on the origin and `size` gives full extents. For example, size (2,4,6) spans
// x in [-1,1], y in [-2,2] and z in [-3,3], in 12 triangles.
std::vector<Triangle> box_tris(const Vector3d& size) {
  const double hx = size.x() / 2, hy = size.y() / 2, hz = size.z() / 2;
  auto v = [](double x, double y, double z) { return Vector3d(x, y, z); };
  // Two per face, counter-clockwise seen from outside: +z, -z, +x, -x, +y, -y.
  return {
      {{v(-hx, -hy, hz), v(hx, -hy, hz), v(hx, hy, hz)}},     {{v(-hx, -hy, hz), v(hx, hy, hz), v(-hx, hy, hz)}},
      {{v(-hx, -hy, -hz), v(-hx, hy, -hz), v(hx, hy, -hz)}},  {{v(-hx, -hy, -hz), v(hx, hy, -hz), v(hx, -hy, -hz)}},
      {{v(hx, -hy, -hz), v(hx, hy, -hz), v(hx, hy, hz)}},     {{v(hx, -hy, -hz), v(hx, hy, hz), v(hx, -hy, hz)}},
      {{v(-hx, -hy, -hz), v(-hx, -hy, hz), v(-hx, hy, hz)}},  {{v(-hx, -hy, -hz), v(-hx, hy, hz), v(-hx, hy, -hz)}},
      {{v(-hx, hy, -hz), v(-hx, hy, hz), v(hx, hy, hz)}},     {{v(-hx, hy, -hz), v(hx, hy, hz), v(hx, hy, -hz)}},
      {{v(-hx, -hy, -hz), v(hx, -hy, -hz), v(hx, -hy, hz)}},  {{v(-hx, -hy, -hz), v(hx, -hy, hz), v(-hx, -hy, hz)}},
  };
}

// The cylinder is centred on the origin with its axis along z. Each of the 24 segments adds two
// side triangles and one triangle to each cap fan, so 96 triangles in all.
std::vector<Triangle> cylinder_tris(double r, double length) {
  constexpr int kSegments = 24;
  const double h = length / 2;
  auto q = [&](double a, double z) { return Vector3d(r * std::cos(a), r * std::sin(a), z); };
  std::vector<Triangle> out;
  out.reserve(4 * kSegments);
  for (int k = 0; k < kSegments; ++k) {
    const double a0 = 2 * std::numbers::pi * k / kSegments, a1 = 2 * std::numbers::pi * (k + 1) / kSegments;
    out.push_back({{q(a0, -h), q(a1, -h), q(a1, h)}});
    out.push_back({{q(a0, -h), q(a1, h), q(a0, h)}});
    out.push_back({{Vector3d(0, 0, h), q(a0, h), q(a1, h)}});
    out.push_back({{Vector3d(0, 0, -h), q(a1, -h), q(a0, -h)}});
  }
  return out;
}

// Bands run from the pole at z=+r (t=0) to z=-r. The first band skips its degenerate upper
// triangle and the last band its lower one, so 24 + 24 + 10·48 = 528 triangles, which matches the
// reserve.
std::vector<Triangle> sphere_tris(double r) {
  constexpr int kBands = 12, kSectors = 24;
  auto p = [&](int i, int j) {
    const double t = std::numbers::pi * i / kBands, f = 2 * std::numbers::pi * j / kSectors;
    return Vector3d(r * std::sin(t) * std::cos(f), r * std::sin(t) * std::sin(f), r * std::cos(t));
  };
  std::vector<Triangle> out;
  out.reserve(528);
  for (int i = 0; i < kBands; ++i) {
    for (int j = 0; j < kSectors; ++j) {
      if (i != 0) out.push_back({{p(i, j), p(i + 1, j), p(i, j + 1)}});
      if (i != kBands - 1) out.push_back({{p(i + 1, j), p(i + 1, j + 1), p(i, j + 1)}});
    }
  }
  return out;
}

// The mesh file's triangles through the cache, or why it gives none (a
// failure is not cached: a later build tries the file again).
zorvane_base::Result<TriangleList, std::string> mesh_list(const zorvane_model::Mesh& mesh, std::optional<double> cell) {
  // Bit patterns make the key exact: two scales that differ in any bit are separate entries, even
  // when they compare equal as doubles.
  const mesh_cache::Key key{mesh.path, std::bit_cast<std::uint64_t>(mesh.scale.x()),
                            std::bit_cast<std::uint64_t>(mesh.scale.y()), std::bit_cast<std::uint64_t>(mesh.scale.z()),
                            cell ? std::bit_cast<std::uint64_t>(*cell) : 0};
  mesh_cache::Cache& c = mesh_cache::cache();
  {
    // The shared lock is scoped so that it is released before the slow file load.
    std::shared_lock read(c.lock);
    if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
  }
  auto data = zorvane_collide::mesh::load_mesh_data(mesh.path, mesh.scale);
  if (!data) {
    // The reader's own text names the file: "{path}: {reason}".
    const auto* m = data.error().get_if<zorvane_collide::collide_error::Mesh>();
    // Falls back to the error's generic message when it is not a mesh-reader error.
    return std::unexpected(m ? m->text : data.error().message());
  }
  TriangleList list = make_list(mesh_tris(*data));
  // Decimation happens before insertion, so each cell size caches its own decimated list.
  if (cell) list = decimate(*list, *cell);
  std::unique_lock write(c.lock);
  // insert_or_assign lets a concurrent loader's equal entry be replaced instead of failing.
  c.entries.insert_or_assign(key, list);
  return list;
}

// Only an exact identity counts; q and -q are the same rotation, so w may be 1 or -1. A pose off
// by rounding still transforms the triangles.
bool exact_identity(const Pose& X) {
  const auto& q = X.rotation;
  return X.translation == Vector3d::Zero() && q.x() == 0 && q.y() == 0 && q.z() == 0 && (q.w() == 1 || q.w() == -1);
}

// Clamps first, then rounds: 0.5 becomes 127.5, which rounds to 128, and 1.7 becomes 255.
std::uint8_t color_byte(float c) {
  return static_cast<std::uint8_t>(std::round(std::clamp(c, 0.0f, 1.0f) * 255.0f));
}

// The rasteriser's square grid of light depths: where the light first meets
// the scene, seen along the light direction over the window the picture
// shows.
struct ShadowMap {
  // res is the side of the square grid. u and v span the plane across the light direction. origin
  // and cell map a projected point to grid units, and bias is the slack used by the depth
  // comparison.
  std::size_t res = 0;
  Vector3d u, v, light;
  double origin_u = 0, origin_v = 0, cell = 1, bias = 0;
  std::vector<double> depth;  // res x res, row-major by v

  // Rasterises one world triangle into the grid. Each corner becomes a grid position (u, v in
  // cells) and a depth of -light·p. Each covered cell centre then keeps the smallest interpolated
  // depth.
  void splat(const Triangle& t) {
    double x[3], y[3], d[3];
    for (int k = 0; k < 3; ++k) {
      x[k] = (u.dot(t.p[k]) - origin_u) / cell;
      y[k] = (v.dot(t.p[k]) - origin_v) / cell;
      d[k] = -light.dot(t.p[k]);
    }
    // This is the signed area, so either winding works: the weights below are divided by the same
    // sign.
    const double area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    if (std::abs(area) < 1e-12) return;
    const double last = static_cast<double>(res - 1);
    const double r0 = std::max(std::floor(std::min({y[0], y[1], y[2]})), 0.0);
    const double r1 = std::min(std::ceil(std::max({y[0], y[1], y[2]})), last);
    const double c0 = std::max(std::floor(std::min({x[0], x[1], x[2]})), 0.0);
    const double c1 = std::min(std::ceil(std::max({x[0], x[1], x[2]})), last);
    // Reached when the bounding box lies wholly off the grid.
    if (r0 > r1 || c0 > c1) return;
    for (auto r = static_cast<std::size_t>(r0); r <= static_cast<std::size_t>(r1); ++r) {
      const double pr = static_cast<double>(r) + 0.5;
      for (auto c = static_cast<std::size_t>(c0); c <= static_cast<std::size_t>(c1); ++c) {
        const double pc = static_cast<double>(c) + 0.5;
        const double w0 = ((x[1] - pc) * (y[2] - pr) - (y[1] - pr) * (x[2] - pc)) / area;
        const double w1 = ((y[0] - pr) * (x[2] - pc) - (x[0] - pc) * (y[2] - pr)) / area;
        const double w2 = 1 - w0 - w1;
        // A cell centre is covered only if all three barycentric weights are non-negative; edges
        // count as inside.
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        const double z = w0 * d[0] + w1 * d[1] + w2 * d[2];
        double& cellz = depth[r * res + c];
        if (z < cellz) cellz = z;
      }
    }
  }

  bool shadowed(const Vector3d& p) const {
    const double fc = std::floor((u.dot(p) - origin_u) / cell), fr = std::floor((v.dot(p) - origin_v) / cell);
    if (fc < 0 || fr < 0 || fc >= static_cast<double>(res) || fr >= static_cast<double>(res)) return false;
    // Points off the grid count as lit. A point is shadowed when some caster's depth, plus bias,
    // lies below its own -light·p, so surfaces do not shadow themselves within about 1.5 cells.
    return depth[static_cast<std::size_t>(fr) * res + static_cast<std::size_t>(fc)] + bias < -light.dot(p);
  }
};

}  // namespace

Lighting Lighting::make(const Eigen::Vector3d& light, double ambient, bool shadows) {
  Lighting out;
  const double n = light.norm();
  // A near-zero vector keeps the Lighting default light direction instead of dividing by almost
  // nothing.
  if (n > 1e-12) out.light = light / n;
  out.ambient = std::clamp(ambient, 0.0, 1.0);
  // std::clamp passes NaN through, so NaN is mapped to 0 separately.
  if (std::isnan(ambient)) out.ambient = 0.0;
  out.shadows = shadows;
  return out;
}

std::vector<Triangle> mesh_tris(const zorvane_mesh::MeshData& mesh) {
  std::vector<Triangle> out;
  out.reserve(mesh.triangles.size());
  const std::size_t n = mesh.vertices.size();
  auto vertex = [&](std::uint32_t i) {
    const auto& v = mesh.vertices[i];
    return Vector3d(v[0], v[1], v[2]);
  };
  for (const auto& t : mesh.triangles) {
    // Triangles that index past the vertex list are dropped rather than read out of bounds.
    if (t[0] >= n || t[1] >= n || t[2] >= n) continue;
    out.push_back({{vertex(t[0]), vertex(t[1]), vertex(t[2])}});
  }
  return out;
}

// Vertex clustering. Each corner falls into a cubic cell of side `cell`, and is replaced by the
// mean of all corners in that cell. For example, with cell 0.1, the corner (0.25, -0.01, 0) lands
// in cell (2, -1, 0). A non-positive, NaN or infinite cell returns an unchanged copy.
TriangleList decimate(const std::vector<Triangle>& triangles, double cell) {
  if (!(cell > 0) || !std::isfinite(cell)) return make_list(triangles);
  using Key = std::array<std::int64_t, 3>;
  auto key = [cell](const Vector3d& p) {
    return Key{static_cast<std::int64_t>(std::floor(p.x() / cell)), static_cast<std::int64_t>(std::floor(p.y() / cell)),
               static_cast<std::int64_t>(std::floor(p.z() / cell))};
  };
  std::map<Key, std::pair<Vector3d, double>> cells;
  for (const Triangle& t : triangles) {
    for (const Vector3d& p : t.p) {
      // The same vertex is counted once per triangle corner, so vertices shared by many triangles
      // weigh more in the mean.
      auto& [sum, count] = cells.try_emplace(key(p), Vector3d::Zero(), 0.0).first->second;
      sum += p;
      count += 1.0;
    }
  }
  std::vector<Triangle> out;
  for (const Triangle& t : triangles) {
    const Key k0 = key(t.p[0]), k1 = key(t.p[1]), k2 = key(t.p[2]);
    // A triangle with two corners in one cell collapses to a line or point and is dropped.
    if (k0 == k1 || k1 == k2 || k0 == k2) continue;
    Triangle m;
    const Key keys[3] = {k0, k1, k2};
    for (int i = 0; i < 3; ++i) {
      const auto& [sum, count] = cells.at(keys[i]);
      m.p[i] = sum / count;
    }
    out.push_back(m);
  }
  return make_list(std::move(out));
}

// Applies X to every corner and returns a new list, leaving the input untouched.
TriangleList shape_tris(const std::vector<Triangle>& triangles, const Pose& X) {
  std::vector<Triangle> out;
  out.reserve(triangles.size());
  for (const Triangle& t : triangles) out.push_back({{X * t.p[0], X * t.p[1], X * t.p[2]}});
  return make_list(std::move(out));
}

namespace {

// The triangles of a geometry in its own frame, or why a mesh gives none.
zorvane_base::Result<TriangleList, std::string> tessellate_or_why(const zorvane_model::Geometry& geometry,
                                                                  std::optional<double> cell) {
  return std::visit(
      [&](const auto& g) -> zorvane_base::Result<TriangleList, std::string> {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, zorvane_model::Box>) {
          return make_list(box_tris(g.size));
        } else if constexpr (std::is_same_v<G, zorvane_model::Cylinder>) {
          return make_list(cylinder_tris(g.radius, g.length));
        } else if constexpr (std::is_same_v<G, zorvane_model::Sphere>) {
          return make_list(sphere_tris(g.radius));
        } else {
          // Every other alternative is handled above, so a new Geometry alternative stops
          // compilation here. Only the mesh branch can fail.
          static_assert(std::is_same_v<G, zorvane_model::Mesh>);
          return mesh_list(g, cell);
        }
      },
      geometry);
}

}  // namespace

TriangleList tessellate(const zorvane_model::Geometry& geometry, std::optional<double> cell) {
  auto tris = tessellate_or_why(geometry, cell);
  // Failure becomes a null list, which build skips just as it skips an empty one.
  return tris ? std::move(*tris) : nullptr;
}

namespace {

// The first element of a link whose mesh cannot be read, and its colour.
struct Unreadable {
  // `drawn` is false here and is set by build once the collision shapes are tried.
  StandIn stand_in;
  std::optional<std::array<float, 3>> color;
};

// The bodies of one link's elements, appended to `out` in `color` where an
// element has none of its own; an element whose mesh cannot be read gives
// none, the first such is told in `unreadable`. Returns the bodies added.
std::size_t link_bodies(std::span<const zorvane_model::Shape> elements, RobotIndex robot, std::size_t link,
                        std::int32_t id, std::optional<double> cell, const std::optional<std::array<float, 3>>& color,
                        std::vector<Body>& out, std::optional<Unreadable>* unreadable) {
  std::size_t added = 0;
  for (const zorvane_model::Shape& e : elements) {
    auto tris = tessellate_or_why(e.geometry, cell);
    if (!tris) {
      // Only the first unreadable element is recorded; later ones are still skipped.
      if (unreadable && !*unreadable)
        *unreadable = Unreadable{StandIn{robot, link, std::get<zorvane_model::Mesh>(e.geometry).path,
                                         std::move(tris.error()), false},
                                 e.color};
      continue;
    }
    TriangleList list = std::move(*tris);
    // The element origin is applied only when it is not exactly identity, so identity elements
    // keep sharing the cached list.
    if (!exact_identity(e.origin)) list = shape_tris(*list, e.origin);
    // An empty list adds no body, for example when decimation collapsed every triangle.
    if (list->empty()) continue;
    // An element's own colour wins over the fallback `color`.
    out.push_back({Body::Link{robot, link}, e.color ? e.color : color, std::move(list), id});
    ++added;
  }
  return added;
}

}  // namespace

// Builds one body per drawable element. Obstacles take ids 1..n, and links continue from n+1, each
// link taking one id even when it draws nothing. For example, with 3 obstacles, the first robot's
// links get ids 4, 5 and so on. Id 0 is left for pixels that nothing covers.
RenderScene RenderScene::build(const Scene& scene, RenderGeometry geometry, std::optional<double> cell) {
  RenderScene out;
  out.m_geometry = geometry;
  const std::size_t n = scene.obstacles.size();
  for (std::size_t i = 0; i < n; ++i) {
    TriangleList tris = tessellate(scene.obstacles[i].geometry, cell);
    if (tris && !tris->empty()) {
      out.m_bodies.push_back({Body::Obstacle{i}, std::nullopt, std::move(tris), static_cast<std::int32_t>(i + 1)});
    }
  }
  auto id = static_cast<std::int32_t>(n + 1);
  for (std::size_t r = 0; r < scene.robots.size(); ++r) {
    const auto& links = scene.robots[r].model->links;
    for (std::size_t l = 0; l < links.size(); ++l, ++id) {
      const RobotIndex robot(r);
      if (geometry == RenderGeometry::Collision) {
        link_bodies(links[l].collisions, robot, l, id, cell, std::nullopt, out.m_bodies, nullptr);
        continue;
      }
      const std::size_t first = out.m_bodies.size();
      std::optional<Unreadable> unreadable;
      link_bodies(links[l].visuals, robot, l, id, cell, std::nullopt, out.m_bodies, &unreadable);
      if (!unreadable) continue;
      // A visual that cannot be read would leave the link out of every
      // picture: its collision shapes stand in for all its visuals, as the
      // USD export draws it, in the colour of that visual where they carry
      // none of their own.
      out.m_bodies.erase(out.m_bodies.begin() + static_cast<std::ptrdiff_t>(first), out.m_bodies.end());
      StandIn& stand_in = unreadable->stand_in;
      stand_in.drawn =
          link_bodies(links[l].collisions, robot, l, id, cell, unreadable->color, out.m_bodies, nullptr) > 0;
      out.m_stand_ins.push_back(std::move(stand_in));
    }
  }
  return out;
}

std::optional<std::string> stand_in_warning(const Scene& scene, const RenderScene& built) {
  std::string drawn, left;
  std::size_t n_drawn = 0, n_left = 0;
  for (const StandIn& s : built.stand_ins()) {
    const SceneRobot& robot = scene.robots[s.robot.value()];
    std::string& list = s.drawn ? drawn : left;
    ++(s.drawn ? n_drawn : n_left);
    // Each entry reads `robot/link` followed by the reason in parentheses. utf8_lossy keeps the
    // reason valid text whatever bytes the reader's message holds.
    list += zorvane_base::cat(list.empty() ? "" : ", ", "`", robot.name, "/", robot.model->links[s.link].name, "` (",
                              zorvane_base::utf8_lossy(s.reason), ")");
  }
  if (n_drawn + n_left == 0) return std::nullopt;
  std::string out;
  if (n_drawn > 0)
    out = zorvane_base::cat("pictures draw these links by their collision shapes, as their visual meshes cannot be "
                            "read: ",
                            drawn);
  if (n_left > 0)
    out += zorvane_base::cat(out.empty() ? "pictures leave out" : "; they leave out",
                             " these links, whose visual meshes cannot be read and whose collision shapes give nothing to "
                             "draw either: ",
                             left);
  return out;
}

std::size_t RenderScene::triangle_count() const {
  std::size_t n = 0;
  // Sums the triangles of every body, including obstacles that render would skip as hidden or
  // disabled.
  for (const Body& b : m_bodies) n += b.triangles->size();
  return n;
}

Frame RenderScene::render(const Scene& world, const seq::Camera& camera, const Pose& X_WC, std::uint32_t width,
                          std::uint32_t height, const Lighting* lighting) const {
  // Computes the poses from the world and forwards to the full overload.
  return render(world, ScenePoses::of(world), camera, X_WC, width, height, lighting);
}

namespace {

// Where triangles land: the frame's pixels with their depth test, and the
// colours and shade factors kept for lighting.
struct Target {
  // W and H are the frame size; Wd and Hd are the same values as doubles for the projection maths.
  std::size_t W, H;
  double Wd, Hd;
  double f;  // focal length in pixels
  double far;
  bool lit;
  Frame& frame;
  std::vector<double>& zbuf;
  std::vector<std::array<std::uint8_t, 3>>& base;
  // base and shade are sized only when `lit`; otherwise fill_triangle leaves them alone.
  std::vector<float>& shade;
};

// Near clipping (Sutherland–Hodgman against z = -near, inside z <= -near):
// the corners of the clipped polygon, three or four, or none.
int clip_near(const Vector3d (&c)[3], double near, Vector3d (&poly)[4]) {
  int m = 0;
  for (int k = 0; k < 3; ++k) {
    const Vector3d& a = c[k];
    const Vector3d& b = c[(k + 1) % 3];
    const bool ain = a.z() <= -near, bin = b.z() <= -near;
    if (ain) poly[m++] = a;
    if (ain != bin) {
      const double s = (-near - a.z()) / (b.z() - a.z());
      poly[m++] = a + (b - a) * s;
    }
  }
  return m;
}

// One camera-frame triangle rasterized: every pixel whose centre it covers
// and that it is nearest at takes its depth, id, colour and shade.
void fill_triangle(Target& t, const Vector3d* const (&q)[3], std::int32_t id,
                   const std::array<std::uint8_t, 3>& bytes, float factor) {
  double col[3], row[3], iz[3];
  for (int k = 0; k < 3; ++k) {
    const double Z = -q[k]->z();
    col[k] = t.Wd / 2 + t.f * q[k]->x() / Z;
    row[k] = t.Hd / 2 - t.f * q[k]->y() / Z;
    iz[k] = 1.0 / Z;
  }
  const double A = (col[1] - col[0]) * (row[2] - row[0]) - (row[1] - row[0]) * (col[2] - col[0]);
  if (std::abs(A) < 1e-12) return;
  const double r0 = std::max(std::floor(std::min({row[0], row[1], row[2]})), 0.0);
  const double r1 = std::min(std::ceil(std::max({row[0], row[1], row[2]})), t.Hd - 1);
  const double c0 = std::max(std::floor(std::min({col[0], col[1], col[2]})), 0.0);
  const double c1 = std::min(std::ceil(std::max({col[0], col[1], col[2]})), t.Wd - 1);
  // Written with negations so that NaN bounds from degenerate projections reject the triangle.
  if (!(r0 <= r1) || !(c0 <= c1)) return;
  const auto rb = static_cast<std::size_t>(r0), re = static_cast<std::size_t>(r1);
  const auto cb = static_cast<std::size_t>(c0), ce = static_cast<std::size_t>(c1);
  for (std::size_t r = rb; r <= re; ++r) {
    const double pr = static_cast<double>(r) + 0.5;
    std::size_t i = r * t.W + cb;
    for (std::size_t cc = cb; cc <= ce; ++cc, ++i) {
      const double pc = static_cast<double>(cc) + 0.5;
      const double w0 = ((col[1] - pc) * (row[2] - pr) - (row[1] - pr) * (col[2] - pc)) / A;
      const double w1 = ((row[0] - pr) * (col[2] - pc) - (col[0] - pc) * (row[2] - pr)) / A;
      const double w2 = 1 - w0 - w1;
      if (w0 < 0 || w1 < 0 || w2 < 0) continue;
      const double s = w0 * iz[0] + w1 * iz[1] + w2 * iz[2];
      if (s <= 0) continue;
      const double d = 1.0 / s;
      // The test is strict, so on a tie the body drawn first keeps the pixel. Depths beyond the
      // camera's far limit are discarded.
      if (d > t.far || !(d < t.zbuf[i])) continue;
      t.zbuf[i] = d;
      t.frame.depth[i] = static_cast<float>(d);
      t.frame.ids[i] = id;
      if (t.lit) {
        t.base[i] = bytes;
        t.shade[i] = factor;
      }
    }
  }
}

// The light's depth map over what the camera sees, the casters splatted in.
ShadowMap shadow_map(const Target& t, const Pose& X_WC, const Lighting& lighting,
                     const std::vector<Triangle>& casters) {
  // The map's window covers only the world points the camera actually sees, so its resolution goes
  // where the picture needs it.
  const std::size_t W = t.W, H = t.H;
  const double Wd = t.Wd, Hd = t.Hd, f = t.f;
  const Frame& frame = t.frame;
  ShadowMap sm;
  // Resolution is twice the larger side, clamped to [64, 512]. For example, 100x80 gives 200, and
  // 640x480 gives 512.
  sm.res = std::clamp<std::size_t>(2 * std::max(W, H), 64, 512);
  sm.light = lighting.light;
  // The helper axis is chosen away from the light direction, so the cross product does not vanish.
  const Vector3d a = std::abs(sm.light.z()) < 0.9 ? Vector3d::UnitZ() : Vector3d::UnitX();
  sm.u = sm.light.cross(a).normalized();
  sm.v = sm.light.cross(sm.u);
  double umin = std::numeric_limits<double>::infinity(), umax = -umin, vmin = umin, vmax = -umin;
  for (std::size_t r = 0; r < H; ++r) {
    for (std::size_t cc = 0; cc < W; ++cc) {
      const double d = frame.depth[r * W + cc];
      if (!(d > 0)) continue;
      // Inverts fill_triangle's projection to recover the pixel's world point from its stored
      // depth.
      const Vector3d p = X_WC * Vector3d((static_cast<double>(cc) + 0.5 - Wd / 2) * d / f,
                                         (Hd / 2 - (static_cast<double>(r) + 0.5)) * d / f, -d);
      umin = std::min(umin, sm.u.dot(p)), umax = std::max(umax, sm.u.dot(p));
      vmin = std::min(vmin, sm.v.dot(p)), vmax = std::max(vmax, sm.v.dot(p));
    }
  }
  // With no drawn pixel, the window falls back to a unit square.
  if (!(umin <= umax)) umin = vmin = 0, umax = vmax = 1;
  const double extent = std::max({umax - umin, vmax - vmin, 1e-6});
  // The extent is divided by res-2 and the origin moved back one cell, leaving a one-cell margin
  // on each side. The 1e-6 floor avoids a zero cell.
  sm.cell = extent / static_cast<double>(sm.res - 2);
  sm.origin_u = umin - sm.cell;
  sm.origin_v = vmin - sm.cell;
  sm.bias = 1.5 * sm.cell + 0.005;
  sm.depth.assign(sm.res * sm.res, std::numeric_limits<double>::infinity());
  for (const Triangle& tri : casters) sm.splat(tri);
  return sm;
}

// The lit colours: each drawn pixel's colour scaled by ambient plus its
// shade, none where the shadow map hides it from the light.
std::vector<std::uint8_t> shaded_rgb(const Target& t, const Pose& X_WC, const Lighting& lighting,
                                     const std::optional<ShadowMap>& map) {
  const std::size_t W = t.W, H = t.H;
  const double Wd = t.Wd, Hd = t.Hd, f = t.f;
  const Frame& frame = t.frame;
  // Pixels that nothing covered stay black.
  std::vector<std::uint8_t> rgb(3 * W * H, 0);
  const float ambient = static_cast<float>(lighting.ambient);
  for (std::size_t r = 0; r < H; ++r) {
    for (std::size_t cc = 0; cc < W; ++cc) {
      const std::size_t i = r * W + cc;
      const double d = frame.depth[i];
      if (!(d > 0)) continue;
      float s = t.shade[i];
      if (map) {
        const Vector3d p = X_WC * Vector3d((static_cast<double>(cc) + 0.5 - Wd / 2) * d / f,
                                           (Hd / 2 - (static_cast<double>(r) + 0.5)) * d / f, -d);
        if (map->shadowed(p)) s = 0.0f;
      }
      // For example, ambient 0.2, shade 0.5 and base byte 200 give k=0.6 and a value of 120. In
      // shadow, s=0, so k=0.2 and the value is 40.
      const float k = ambient + (1.0f - ambient) * s;
      for (int ch = 0; ch < 3; ++ch) {
        rgb[3 * i + ch] =
            static_cast<std::uint8_t>(std::round(std::clamp(k * static_cast<float>(t.base[i][ch]), 0.0f, 255.0f)));
      }
    }
  }
  return rgb;
}

}  // namespace

Frame RenderScene::render(const Scene& cell, const ScenePoses& poses, const seq::Camera& camera, const Pose& X_WC,
                          std::uint32_t width, std::uint32_t height, const Lighting* lighting) const {
  require_poses_of(cell, poses);
  const std::size_t W = width, H = height, n = W * H;
  const double Wd = static_cast<double>(W), Hd = static_cast<double>(H);
  Frame frame;
  frame.width = width;
  frame.height = height;
  // Depth 0 and id 0 mark uncovered pixels; the shading, shadow and points code skip depths that
  // are not positive.
  frame.depth.assign(n, 0.0f);
  frame.ids.assign(n, 0);
  // A separate double z-buffer does the test, so the float depth output does not limit precision.
  std::vector<double> zbuf(n, std::numeric_limits<double>::infinity());
  std::vector<std::array<std::uint8_t, 3>> base;
  std::vector<float> shade;
  const bool lit = lighting != nullptr;
  const bool shadows = lit && lighting->shadows;
  if (lit) {
    base.assign(n, {0, 0, 0});
    shade.assign(n, 0.0f);
  }
  std::vector<Triangle> casters;

  // The focal length in pixels comes from the horizontal field of view. For example, 90° across
  // 640 pixels gives f = 320.
  const double f = (Wd / 2) / std::tan(camera.fov_deg * std::numbers::pi / 180 / 2);
  const double near = std::max(camera.near, 1e-6);
  const Pose X_CW = X_WC.inverse();
  Target target{W, H, Wd, Hd, f, camera.far, lit, frame, zbuf, base, shade};

  // 1. Every robot's links, once.
  std::vector<std::vector<Pose>> link_poses;
  link_poses.reserve(cell.robots.size());
  for (std::size_t r = 0; r < cell.robots.size(); ++r) {
    // Link poses are computed once per robot, not once per body.
    link_poses.push_back(zorvane_scene::link_poses(cell, poses, RobotIndex(r)));
  }

  // 2. Every drawn body's triangles, clipped at the near plane and
  // rasterized.
  Vector3d poly[4];
  for (const Body& body : m_bodies) {
    Pose X_WB;
    std::array<float, 3> color;
    if (const auto* o = std::get_if<Body::Obstacle>(&body.what)) {
      const Obstacle& obstacle = cell.obstacles[o->index];
      // Visual pictures follow obstacle visibility; collision pictures follow whether the obstacle
      // is enabled.
      const bool drawn = m_geometry == RenderGeometry::Visual ? obstacle.visible : obstacle.enabled;
      if (!drawn) continue;
      X_WB = poses.X_WO[o->index];
      color = obstacle.color.value_or(kObstacleColor);
    } else {
      const auto& l = std::get<Body::Link>(body.what);
      X_WB = link_poses[l.robot.value()][l.link];
      color = body.color.value_or(kLinkColor);
    }
    const std::array<std::uint8_t, 3> bytes{color_byte(color[0]), color_byte(color[1]), color_byte(color[2])};
    const Pose X_CB = X_CW * X_WB;

    for (const Triangle& t : *body.triangles) {
      Vector3d c[3];
      float factor = 0.0f;
      if (lit) {
        // The lit path works in world coordinates because the normal and the shadow casters need
        // them. Casters are collected before the near-plane test, so geometry behind the camera
        // still casts shadows.
        const Vector3d w0 = X_WB * t.p[0], w1 = X_WB * t.p[1], w2 = X_WB * t.p[2];
        if (shadows) casters.push_back({{w0, w1, w2}});
        c[0] = X_CW * w0, c[1] = X_CW * w1, c[2] = X_CW * w2;
        if (c[0].z() > -near && c[1].z() > -near && c[2].z() > -near) continue;
        const Vector3d normal = (w1 - w0).cross(w2 - w0);
        const double len = normal.norm();
        // The absolute cosine makes lighting two-sided, so winding does not matter. A degenerate
        // triangle gets shade 0.
        factor = len > 1e-18 ? static_cast<float>(std::abs(normal.dot(lighting->light) / len)) : 0.0f;
      } else {
        c[0] = X_CB * t.p[0], c[1] = X_CB * t.p[1], c[2] = X_CB * t.p[2];
        if (c[0].z() > -near && c[1].z() > -near && c[2].z() > -near) continue;
      }
      const int m = clip_near(c, near, poly);
      // Fan triangulation: 3 points give one triangle, 4 points give two.
      for (int fan = 0; fan + 2 < m; ++fan) {
        const Vector3d* const q[3] = {&poly[0], &poly[fan + 1], &poly[fan + 2]};
        fill_triangle(target, q, body.id, bytes, factor);
      }
    }
  }
  // Unlit frames return with no rgb.
  if (!lit) return frame;

  // 3. Shadows and shading.
  std::optional<ShadowMap> map;
  if (shadows) map = shadow_map(target, X_WC, *lighting, casters);
  frame.rgb = shaded_rgb(target, X_WC, *lighting, map);
  return frame;
}

// Back-projects every pixel into camera-frame coordinates in row-major order. Uncovered pixels
// give (0,0,0), so the output index matches the pixel index. The focal length is derived from
// `fov_deg` exactly as render derives it, so the points match the frame only when the same field
// of view is passed.
std::vector<std::array<double, 3>> points(const Frame& frame, double fov_deg) {
  const double W = frame.width, H = frame.height;
  const double f = (W / 2) / std::tan(fov_deg * std::numbers::pi / 180 / 2);
  std::vector<std::array<double, 3>> out;
  out.reserve(frame.depth.size());
  for (std::size_t r = 0; r < frame.height; ++r) {
    for (std::size_t c = 0; c < frame.width; ++c) {
      const double d = frame.depth[r * frame.width + c];
      if (!(d > 0)) {
        out.push_back({0, 0, 0});
        continue;
      }
      out.push_back({(static_cast<double>(c) + 0.5 - W / 2) / f * d, (H / 2 - (static_cast<double>(r) + 0.5)) / f * d, -d});
    }
  }
  return out;
}

}  // namespace zorvane_scene::raster
