/*
 * Turns a USD stage into a scene of frames, geometry nodes, cameras and articulation-root paths,
 * in metres with z up. `Importer::run` walks the prim tree pre-order from the pseudo-root,
 * composing each prim's local transform onto its parent's world matrix and passing colour,
 * visibility and purpose down to its children. `walk` sends each prim to one outcome: an
 * articulation root is recorded and its subtree is not entered, a childless Xform or Scope becomes
 * a frame, and a visible default-purpose gprim becomes a node through `import_geometry`. Mesh
 * prims are read, fan-triangulated and scaled, and a flat mesh collides as a thin box. Every
 * problem with a prim becomes a warning in `m_out`, so the import fails only when the stage cannot
 * be opened.
 */
#include "zorvane_usd/stage_import/scene_import.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>
#include <utility>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "zorvane_base/text.hpp"
#include "zorvane_usd/layer/value.hpp"
#include "zorvane_usd/stage/stage.hpp"
#include "zorvane_usd/stage/stage_files.hpp"
#include "zorvane_usd/stage/xform.hpp"

namespace zorvane_usd {

using zorvane_base::cat;
using zorvane_base::Pose;

namespace {

// Float, double and half three-vectors are all accepted, so `points` and `displayColor` can be
// authored in any of these precisions.
bool is_float_vec3(Kind k) { return k == Kind::Vec3f || k == Kind::Vec3d || k == Kind::Vec3h; }

// Gives an empty vector when the attribute is missing, is not an Int array, or is a single Int,
// and the caller cannot tell these cases apart; each element is narrowed to int32.
std::vector<std::int32_t> int_array(const Stage& stage, std::string_view prim, std::string_view name) {
  std::vector<std::int32_t> out;
  const auto v = stage.get(prim, name);
  if (!v || v->kind() != Kind::Int || !v->is_array()) return out;
  out.resize(v->count());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int32_t>(v->number_at(i));
  return out;
}

// One scalar number at the default time, `fallback` when no layer and no
// schema gives one.
std::expected<double, std::string> read_number(const Stage& stage, std::string_view prim, std::string_view name,
                                               double fallback) {
  const auto v = stage.get(prim, name);
  if (!v) return fallback;
  // Bool is refused on its own test, so a one-element bool is never read as 0 or 1; an array, a
  // vector or a count other than one is an error and not the fallback.
  if (v->is_array() || numeric_shape(v->kind()).count != 1 || v->kind() == Kind::Bool || v->count() != 1)
    return std::unexpected(cat("attribute `", name, "` of `", prim, "` is not a number"));
  return v->number_at(0);
}

// Missing gives `fallback` (Cylinder's `axis` defaults to "Z"); present but not a scalar token
// with text is an error that skips the prim.
std::expected<std::string, std::string> read_token(const Stage& stage, std::string_view prim, std::string_view name,
                                                   std::string_view fallback) {
  const auto v = stage.get(prim, name);
  if (!v) return std::string(fallback);
  if (v->kind() != Kind::Token || v->is_array() || v->text_items().empty())
    return std::unexpected(cat("attribute `", name, "` of `", prim, "` is not a token"));
  return v->text_items().front();
}

// Only an authored opinion counts and no fallback is used; a missing or malformed value gives
// nullopt instead of an error, so a bad visibility or purpose is ignored without a warning.
std::optional<std::string> authored_token(const Stage& stage, std::string_view prim, std::string_view name) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v || v->kind() != Kind::Token || v->is_array() || v->text_items().empty()) return std::nullopt;
  return v->text_items().front();
}

Eigen::Matrix3d residual_of(const DecomposedTransform& d) {
  Eigen::Matrix3d r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = d.residual[static_cast<std::size_t>(i * 3 + j)];
  return r;
}

// The array is x, y, z, w, but Eigen's constructor takes w first.
Eigen::Quaterniond quat_of(const std::array<double, 4>& xyzw) { return Eigen::Quaterniond(xyzw[3], xyzw[0], xyzw[1], xyzw[2]); }

// The prim's world matrix in the column-vector convention.
Eigen::Matrix4d column_matrix(const Matrix4& m) {
  Eigen::Matrix4d out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out(c, r) = m[static_cast<std::size_t>(r * 4 + c)];
  return out;
}

Eigen::Matrix4d pose_matrix(const Pose& p) {
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  out.topLeftCorner<3, 3>() = p.rotation.toRotationMatrix();
  out.topRightCorner<3, 1>() = p.translation;
  return out;
}

// A flat mesh (a floor, a label: every triangle in one plane, or on one
// line) has no volume to decompose for collision; it collides as a box this
// thick around it.
constexpr double kFlatThickness = 0.001;

// The box around a flat mesh, in the mesh's frame: its normal the box's z,
// its first in-plane axis the mesh frame's axis lying most in the plane (so
// a floor quad keeps its edges); none when the mesh has volume.
std::optional<std::pair<Pose, Eigen::Vector3d>> flat_box(const zorvane_mesh::MeshData& mesh) {
  // Only vertices used by some triangle are kept, so stray unused points cannot make the box wider
  // or thicker.
  std::vector<Eigen::Vector3d> points;
  std::vector<bool> used(mesh.vertices.size(), false);
  for (const auto& t : mesh.triangles)
    for (std::uint32_t i : t) used[i] = true;
  for (std::size_t i = 0; i < used.size(); ++i)
    if (used[i]) points.emplace_back(mesh.vertices[i][0], mesh.vertices[i][1], mesh.vertices[i][2]);
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const auto& p : points) mean += p;
  // Never divides by zero: the only caller passes a mesh that `triangulate` accepted, which has at
  // least one triangle.
  mean /= static_cast<double>(points.size());
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
  for (const auto& p : points) cov += (p - mean) * (p - mean).transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(cov);
  // For coplanar points the covariance has a zero eigenvalue along the normal, so the first
  // eigenvector is that normal.
  const Eigen::Vector3d n = eig.eigenvectors().col(0);  // eigenvalues ascending: the least spread
  int best = 0;
  for (int k = 1; k < 3; ++k)
    if (std::abs(n[k]) < std::abs(n[best])) best = k;
  const Eigen::Vector3d u = (Eigen::Vector3d::Unit(best) - n * n[best]).normalized();
  Eigen::Matrix3d axes;
  axes << u, n.cross(u), n;
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(INFINITY), hi = Eigen::Vector3d::Constant(-INFINITY);
  for (const auto& p : points) {
    const Eigen::Vector3d q = axes.transpose() * p;
    lo = lo.cwiseMin(q);
    hi = hi.cwiseMax(q);
  }
  const Eigen::Vector3d extent = hi - lo;
  // Flat means the thickness is at most a millionth of the largest side; for example a 2 × 3 m
  // quad with zero thickness qualifies. NaN or infinite coordinates make the extent non-finite,
  // and such a mesh is treated as having volume.
  if (!extent.allFinite() || extent.z() > 1e-6 * extent.maxCoeff()) return std::nullopt;
  Pose box;
  box.rotation = Eigen::Quaterniond(axes).normalized();
  // The box centre is computed in the plane frame and then rotated back into the mesh frame.
  box.translation = axes * (0.5 * (lo + hi));
  // Each side is at least 1 mm, so a zero z becomes 0.001 m, and so do both in-plane sides of a
  // mesh whose points lie on a line.
  return std::pair{box, extent.cwiseMax(kFlatThickness)};
}

// One prim waiting on the walk, with what it inherits: its parent's world matrix, the nearest
// display colour, and the visibility and purpose in force.
struct WalkItem {
  std::string path;
  Matrix4 parent_world;
  std::optional<std::array<float, 3>> color;
  bool visible = true;
  Purpose purpose = Purpose::Default;
};

class Importer {
 public:
  // Units and up axis are read once here, and composition errors are the first warnings. `m_up` is
  // the rotation from the stage's up axis to z.
  Importer(std::string source, std::shared_ptr<const Stage> stage, const ImportOptions& options)
      : m_source(std::move(source)), m_stage(std::move(stage)), m_options(options) {
    const StageUnits units = stage_units(*m_stage, &m_out.warnings);
    for (const std::string& e : m_stage->composition_errors()) m_out.warnings.push_back(e);
    m_meters_per_unit = units.meters_per_unit;
    m_up = quat_of(units.up_rotation);
    m_out.up_axis = units.z_up ? "Z" : "Y";
  }

  ImportedScene run() {
    // Pre-order on an explicit stack: a deep stage cannot exhaust the call
    // stack. Visibility and purpose are inherited down the walk, which
    // gives what asking each prim's ancestors would, once per prim.
    std::vector<WalkItem> pending;
    // The pseudo-root starts with the identity matrix, no colour, visible and default purpose.
    pending.push_back(WalkItem{"/", identity_matrix(), std::nullopt, true, Purpose::Default});
    while (!pending.empty()) {
      WalkItem item = std::move(pending.back());
      pending.pop_back();
      walk(std::move(item), pending);
    }
    // Moves the scene out, so each Importer is run only once.
    return std::move(m_out);
  }

 private:
  // Each warning is prefixed with the prim path, so the path and message read as "path: message".
  void warn(std::string_view prim, std::string_view message) { m_out.warnings.push_back(cat(prim, ": ", message)); }

  void walk(WalkItem item, std::vector<WalkItem>& pending) {
    const Stage& stage = *m_stage;
    const std::string& path = item.path;
    Matrix4 world = item.parent_world;
    const bool root = path == "/";
    if (!root) {
      // The earliest time code: a sampled transform gives its first sample.
      auto local = AnyPrim(m_stage, path).local_transform(-DBL_MAX);
      // If evaluation fails the prim keeps its parent's world matrix, so its subtree is still
      // imported, just without its own transform.
      if (local) world = local->world(item.parent_world);
      else warn(path, cat("xform evaluation failed: ", local.error()));
    }
    // A prim's own single displayColor replaces the inherited one for itself and all its
    // descendants.
    if (auto c = display_color(stage, path)) item.color = c;
    if (!root) {
      const auto schemas = stage.applied_schemas(path);
      // The root's path is recorded and the walk returns before geometry, frames and children, so
      // nothing under a robot enters the scene. This test runs before the visibility test, so an
      // invisible root is still listed.
      if (std::find(schemas.begin(), schemas.end(), "PhysicsArticulationRootAPI") != schemas.end()) {
        m_out.robots.push_back(path);
        return;
      }
      // Nothing sets `visible` back to true, so one invisible ancestor hides its whole subtree.
      if (authored_token(stage, path, "visibility") == "invisible") item.visible = false;
      if (const auto p = authored_token(stage, path, "purpose")) {
        // Any unrecognised purpose token falls back to Default.
        item.purpose = *p == "render" ? Purpose::Render
                       : *p == "proxy" ? Purpose::Proxy
                       : *p == "guide" ? Purpose::Guide
                                       : Purpose::Default;
      }
    }
    const std::string type = stage.type_name(path);
    // The children the stage's default traversal keeps: defined, active
    // and not classes (an inactive prim hides its whole subtree).
    std::vector<std::string> children = stage.children(path);
    // Only visible default-purpose prims produce geometry. A failure is a warning and the walk
    // still goes on to the prim's children.
    if (item.visible && item.purpose == Purpose::Default) {
      if (auto done = import_geometry(path, type, world, item.color); !done) warn(path, done.error());
    }
    // Only a leaf Xform or Scope becomes a frame; with no children, returning here skips nothing
    // else.
    if (children.empty() && (type == "Xform" || type == "Scope")) {
      const DecomposedTransform d = decompose_matrix(world);
      ImportedFrame frame;
      frame.name = path;
      // The rotation is conjugated by the up rotation (C·R·C⁻¹), so it is expressed in z-up axes
      // on both sides, unlike `normalized_pose`, which gives C·R.
      frame.pose.rotation = (m_up * quat_of(d.rotation) * m_up.conjugate()).normalized();
      frame.pose.translation = m_up * (m_meters_per_unit * Eigen::Vector3d(d.translation[0], d.translation[1], d.translation[2]));
      m_out.frames.push_back(std::move(frame));
      return;
    }
    if (type == "Camera") {
      std::vector<std::string> reader_warnings;
      auto optics = read_camera_optics(stage, path, reader_warnings, m_meters_per_unit);
      // A reader error becomes a warning; an empty optional means no camera and adds nothing.
      // Reader warnings come after either outcome.
      if (!optics) {
        warn(path, cat("camera: ", optics.error()));
      } else if (*optics) {
        // Only the pose is kept; any residual scale or shear on the camera is dropped.
        m_out.cameras.push_back(ImportedCamera{path, normalized_pose(world).first, **optics});
      }
      for (const std::string& w : reader_warnings) warn(path, cat("camera: ", w));
    }
    // Pushed in reverse, so the first child is popped first and the walk keeps stage order.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      pending.push_back(WalkItem{child_path(path, *it), world, item.color, item.visible, item.purpose});
  }

  // World pose in metres, z up (C·R, C·(m·t)), and the residual scale and
  // shear.
  std::pair<Pose, Eigen::Matrix3d> normalized_pose(const Matrix4& world) const {
    const DecomposedTransform d = decompose_matrix(world);
    Pose p;
    p.rotation = (m_up * quat_of(d.rotation)).normalized();
    // Scaled first, then rotated. For example, on a centimetre stage a translation of (100, 0, 0)
    // becomes 1 m, then is turned by C.
    p.translation = m_up * (m_meters_per_unit * Eigen::Vector3d(d.translation[0], d.translation[1], d.translation[2]));
    return {p, residual_of(d)};
  }

  // The node's visual transform: prim coordinates (stage units) into the
  // node's frame in metres, column-major.
  std::array<double, 16> visual_transform(const Pose& node, const Matrix4& world) const {
    Eigen::Matrix4d correction = Eigen::Matrix4d::Identity();
    correction.topLeftCorner<3, 3>() = m_meters_per_unit * m_up.toRotationMatrix();
    // Maps prim-local points to world, scales them to metres and turns them z up, then takes them
    // into the node's frame by the inverse pose.
    const Eigen::Matrix4d t = pose_matrix(node.inverse()) * correction * column_matrix(world);
    std::array<double, 16> out{};
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) out[static_cast<std::size_t>(c * 4 + r)] = t(r, c);
    return out;
  }

  std::expected<void, std::string> import_geometry(const std::string& path, const std::string& type, const Matrix4& world,
                                                   const std::optional<std::array<float, 3>>& color) {
    const Stage& stage = *m_stage;
    // These five types are reported and skipped; any other non-gprim type, such as Xform, returns
    // success without a warning.
    if (type == "Cone" || type == "Plane" || type == "Points" || type == "Capsule" || type == "BasisCurves")
      return std::unexpected(cat("unsupported gprim type `", type, "`; skipped"));
    if (type != "Mesh" && type != "Cube" && type != "Sphere" && type != "Cylinder") return {};
    auto [pose, residual] = normalized_pose(world);
    const double m = m_meters_per_unit;
    // The residual's column lengths are the scale along each prim axis; the rotation has already
    // gone into `pose`.
    const double sx = residual.col(0).norm(), sy = residual.col(1).norm(), sz = residual.col(2).norm();
    const double s_max = std::max({sx, sy, sz});
    ImportedNode node;
    node.name = path;
    node.color = color;
    bool visual = true;
    if (type == "Cube") {
      const auto size = read_number(stage, path, "size", 2.0);
      if (!size) return std::unexpected(size.error());
      // With the default size of 2, unit scale and a centimetre stage, each edge is 2·0.01 = 0.02
      // m.
      node.geometry = zorvane_model::Box{Eigen::Vector3d(sx * *size * m, sy * *size * m, sz * *size * m)};
    } else if (type == "Sphere") {
      const auto radius = read_number(stage, path, "radius", 1.0);
      if (!radius) return std::unexpected(radius.error());
      // The sphere is sized by the largest scale, so it covers the ellipsoid it stands for.
      if (std::abs(sx - sy) > 1e-6 || std::abs(sy - sz) > 1e-6) warn(path, "non-uniform scale on Sphere; using the largest axis");
      node.geometry = zorvane_model::Sphere{s_max * *radius * m};
    } else if (type == "Cylinder") {
      const auto radius = read_number(stage, path, "radius", 1.0);
      if (!radius) return std::unexpected(radius.error());
      const auto height = read_number(stage, path, "height", 2.0);
      if (!height) return std::unexpected(height.error());
      const auto axis = read_token(stage, path, "axis", "Z");
      if (!axis) return std::unexpected(axis.error());
      // The prim's own scale along the axis stretches the length; across
      // it the larger scale gives the radius (an elliptic section is
      // covered by its larger circle, and said).
      const int along = *axis == "X" ? 0 : *axis == "Y" ? 1 : 2;
      const double scale[3] = {sx, sy, sz};
      // For axis "Y" with scale (2, 3, 4), radius 1 and height 2 in metres: along is 1, the two
      // across scales are 4 and 2, so the cylinder has radius 4, length 6, and a warning.
      const double across_a = scale[(along + 1) % 3], across_b = scale[(along + 2) % 3];
      if (std::abs(across_a - across_b) > 1e-6) warn(path, "non-uniform scale across Cylinder's axis; using the larger radius");
      node.geometry = zorvane_model::Cylinder{std::max(across_a, across_b) * *radius * m, scale[along] * *height * m};
      // Lay the geometry's z along the USD axis.
      if (*axis == "X") pose.rotation = pose.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitY()));
      else if (*axis == "Y") pose.rotation = pose.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(-std::numbers::pi / 2, Eigen::Vector3d::UnitX()));
    } else {
      const MeshArrays arrays = read_mesh_arrays(stage, path);
      auto mesh = triangulate(arrays.points, arrays.counts, arrays.indices);
      // The triangulation error becomes a "mesh: " warning for this prim, and the prim is skipped.
      if (!mesh) return std::unexpected(cat("mesh: ", mesh.error()));
      for (auto& v : mesh->vertices) {
        // Residual scale, shear and the unit factor go into the vertices, so `pose` carries only
        // rotation and translation.
        const Eigen::Vector3d p = residual * Eigen::Vector3d(v[0], v[1], v[2]) * m;
        v = {p.x(), p.y(), p.z()};
      }
      if (auto flat = flat_box(*mesh)) {
        // Drawn from the stage as it is; collides as a thin box.
        warn(path, cat("mesh is flat; it collides as a box ", kFlatThickness, " m thick"));
        const Pose inv = flat->first.inverse();
        for (auto& v : mesh->vertices) {
          // The vertices are re-expressed in the box frame and the pose is moved onto the box, so
          // the box is centred on the node.
          const Eigen::Vector3d p = inv * Eigen::Vector3d(v[0], v[1], v[2]);
          v = {p.x(), p.y(), p.z()};
        }
        pose = pose * flat->first;
        node.geometry = zorvane_model::Box{flat->second};
        // With inline meshes the triangles travel with the node and no stage visual is attached;
        // otherwise only the box is kept and the stage is drawn through `visual_transform`.
        if (m_options.inline_meshes) {
          node.mesh = std::move(*mesh);
          visual = false;
        }
      } else if (m_options.inline_meshes) {
        // The geometry names the prim through a "usd:/" path instead of a file, at unit scale,
        // because the scale is already in the vertices.
        node.geometry = zorvane_model::Mesh{cat("usd:/", path), Eigen::Vector3d::Ones()};
        node.mesh = std::move(*mesh);
        visual = false;
      } else {
        const std::filesystem::path dir = m_options.mesh_cache_dir ? *m_options.mesh_cache_dir : default_mesh_cache_dir();
        // A write failure skips the prim with that error.
        auto file = write_stl_cached(dir, *mesh);
        if (!file) return std::unexpected(file.error());
        node.geometry = zorvane_model::Mesh{file->string(), Eigen::Vector3d::Ones()};
      }
    }
    node.pose = pose;
    // The transform includes any flat-box offset in `pose`, so the stage mesh is drawn where the
    // prim puts it.
    if (visual) node.visual = zorvane_model::VisualAsset{m_source, path, visual_transform(pose, world), false};
    m_out.nodes.push_back(std::move(node));
    return {};
  }

  std::string m_source;
  std::shared_ptr<const Stage> m_stage;
  // Only a reference: the options must outlive the Importer, as they do in `import_usd`.
  const ImportOptions& m_options;
  // The constructor always overwrites this value from the stage's units.
  double m_meters_per_unit = 0.01;
  Eigen::Quaterniond m_up;
  ImportedScene m_out;
};

}  // namespace

MeshArrays read_mesh_arrays(const Stage& stage, std::string_view prim) {
  MeshArrays out;
  // Points are read only from an array of float three-vectors; `number_at` walks the flattened
  // components, so there are count·3 of them.
  if (const auto v = stage.get(prim, "points"); v && v->is_array() && is_float_vec3(v->kind())) {
    out.points.resize(v->count() * 3);
    for (std::size_t i = 0; i < out.points.size(); ++i) out.points[i] = static_cast<float>(v->number_at(i));
  }
  // Missing counts or indices come back empty, which `triangulate` rejects.
  out.counts = int_array(stage, prim, "faceVertexCounts");
  out.indices = int_array(stage, prim, "faceVertexIndices");
  return out;
}

std::expected<zorvane_mesh::MeshData, std::string> triangulate(std::span<const float> points,
                                                               std::span<const std::int32_t> counts,
                                                               std::span<const std::int32_t> indices) {
  // Any leftover components after the last full triple are ignored.
  const std::size_t n_points = points.size() / 3;
  if (n_points == 0 || counts.empty()) return std::unexpected(std::string("no points or faces"));
  zorvane_mesh::MeshData mesh;
  mesh.vertices.reserve(n_points);
  for (std::size_t i = 0; i < n_points; ++i) mesh.vertices.push_back({points[3 * i], points[3 * i + 1], points[3 * i + 2]});
  const auto in_range = [&](std::int64_t i) { return i >= 0 && static_cast<std::uint64_t>(i) < n_points; };
  std::int64_t offset = 0;
  const auto n_indices = static_cast<std::int64_t>(indices.size());
  for (const std::int32_t n : counts) {
    // A negative count, or one that runs past the remaining indices, fails the whole mesh; the
    // 64-bit offset cannot overflow on the way.
    if (n < 0 || offset + n > n_indices) return std::unexpected(std::string("faceVertexIndices shorter than faceVertexCounts"));
    if (n >= 3) {
      const std::int32_t* face = indices.data() + offset;
      const std::int32_t i0 = face[0];
      // Fan triangulation around the first vertex: a face [0,1,2,3] gives the triangles (0,1,2)
      // and (0,2,3).
      for (std::int32_t k = 1; k + 1 < n; ++k) {
        const std::int32_t a = face[k], b = face[k + 1];
        // One bad index fails the whole mesh instead of dropping just that face.
        if (!in_range(i0) || !in_range(a) || !in_range(b))
          return std::unexpected(cat("face index out of range: [", static_cast<long long>(i0), ", ", static_cast<long long>(a),
                                     ", ", static_cast<long long>(b), "]"));
        mesh.triangles.push_back({static_cast<std::uint32_t>(i0), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
      }
    }
    // A face with fewer than three vertices adds no triangles but still uses up its indices;
    // indices left after the last face are ignored.
    offset += n;
  }
  // A mesh made only of such degenerate faces is an error.
  if (mesh.triangles.empty()) return std::unexpected(std::string("no triangles"));
  return mesh;
}

std::optional<std::array<float, 3>> display_color(const Stage& stage, std::string_view prim) {
  const auto v = stage.get(prim, "primvars:displayColor");
  // Only a one-element colour counts; per-face or per-vertex colours give nullopt, so the
  // inherited colour stays in force.
  if (!v || !v->is_array() || !is_float_vec3(v->kind()) || v->count() != 1) return std::nullopt;
  return std::array<float, 3>{static_cast<float>(v->number_at(0)), static_cast<float>(v->number_at(1)),
                              static_cast<float>(v->number_at(2))};
}

std::expected<ImportedScene, UsdImportError> import_usd(std::string_view path, const ImportOptions& options) {
  auto stage = open_import_stage(path, options.search_paths);
  if (!stage) return std::unexpected(std::move(stage.error()));
  // Once the stage opens, the import cannot fail: every problem with a prim has become a warning.
  return Importer(std::string(path), std::move(*stage), options).run();
}

}  // namespace zorvane_usd
