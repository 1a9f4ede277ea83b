// The export driver and the authoring steps that are not meshes: geometry
// prims, preview surfaces, object physics, cameras, curves and cloths.

#include "zorvane_usd/stage_export/stage_export.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_mesh/load.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_usd/stage/stage_files.hpp"
#include "zorvane_usd/stage_export/robot_stage.hpp"
#include "zorvane_usd/stage_export/unit_overrides.hpp"

namespace zorvane_usd::stage_export {

using zorvane_base::cat;
using zorvane_base::debug_str;
namespace err = usd_export_error;

// Every alternative of the error variant gets its own line of text: Io passes its message through
// unchanged, while the other five name the stage of the export that failed.
std::string UsdExportError::message() const {
  return std::visit(zorvane_base::Overload{
                        [](const err::OpenRobotStage& e) { return cat("failed to open robot stage `", e.path, "`: ", e.cause); },
                        [](const err::RobotStage& e) { return cat("robot stage export: ", e.message); },
                        [](const err::InvalidInput& e) { return cat("invalid export input: ", e.message); },
                        [](const err::Authoring& e) { return cat("usd authoring failed: ", e.message); },
                        [](const err::Mesh& e) { return cat("mesh `", e.path, "`: ", e.cause); },
                        [](const err::Io& e) { return e.message; },
                    },
                    m_v);
}

// Shares the alternatives of message(), but quotes each field with debug_str and lays the result
// out as a struct or tuple would print. For example, an Io error prints as Io(...) with its quoted
// message.
std::string UsdExportError::debug() const {
  return std::visit(zorvane_base::Overload{
                        [](const err::OpenRobotStage& e) {
                          return cat("OpenRobotStage { path: ", debug_str(e.path), ", cause: ", debug_str(e.cause), " }");
                        },
                        [](const err::RobotStage& e) { return cat("RobotStage(", debug_str(e.message), ")"); },
                        [](const err::InvalidInput& e) { return cat("InvalidInput(", debug_str(e.message), ")"); },
                        [](const err::Authoring& e) { return cat("Authoring(", debug_str(e.message), ")"); },
                        [](const err::Mesh& e) {
                          return cat("Mesh { path: ", debug_str(e.path), ", cause: ", debug_str(e.cause), " }");
                        },
                        [](const err::Io& e) { return cat("Io(", debug_str(e.message), ")"); },
                    },
                    m_v);
}

namespace {

// The rotation goes first, as x, y, z, w, and the translation second, which is the order
// BuilderPose takes.
BuilderPose builder_pose(const Pose& p) { return BuilderPose{p.quat_xyzw(), p.xyz()}; }

// An unsampled track is authored as one fixed pose taken from its first entry, so it must hold at
// least one pose. A sampled track pairs its k-th pose with the k-th time code. check_input makes
// sampled object and camera tracks exactly one pose per frame, so the two lists line up.
PoseArg pose_arg(const PoseTrack& track, std::span<const double> time_codes) {
  if (!track.sampled) return builder_pose(track.poses.front());
  SampledPoses s;
  s.times.assign(time_codes.begin(), time_codes.end());
  s.poses.reserve(track.poses.size());
  for (const Pose& p : track.poses) s.poses.push_back(builder_pose(p));
  return s;
}

// The single colour becomes a Vec3f list, which matches the color3f[] type it is authored under.
Value color_list(const Color& c) { return Value::of_floats(Kind::Vec3f, c, true); }

// Six floats form two Vec3f entries, minimum first and maximum second, which is the layout an
// extent uses. The unit cube below gives (-0.5,-0.5,-0.5) then (0.5,0.5,0.5).
Value float3_pair(const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
  const float v[6] = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
  return Value::of_floats(Kind::Vec3f, v, true);
}

// The bytes are the two int32 values in host byte order, a at offset 0 and b at offset 4. Like the
// other single-valued types in this file (float3, float2), it passes false, while every array type
// (float3[], color3f[], float[]) passes true.
Value int2(std::int32_t a, std::int32_t b) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &a, 4);
  std::memcpy(bytes.data() + 4, &b, 4);
  return Value::numeric(Kind::Vec2i, false, std::move(bytes));
}

// The tokens go into the prepended slot only, so the schemas are added in front of any list the
// prim composes from elsewhere instead of replacing it.
Value token_list_op(std::vector<std::string> prepended) {
  ListOp op;
  op.texts[ListOp::Prepended] = std::move(prepended);
  return Value::list_op(Kind::TokenListOp, std::move(op));
}

// Minimum and maximum that never let a NaN replace a number.
void widen(std::array<float, 3>& lo, std::array<float, 3>& hi, const std::array<float, 3>& p) {
  for (int k = 0; k < 3; ++k) {
    lo[k] = std::fmin(lo[k], p[k]);
    hi[k] = std::fmax(hi[k], p[k]);
  }
}

// Narrowing to float turns magnitudes beyond float range into infinities.
std::array<float, 3> to_f32(const std::array<double, 3>& p) {
  return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
}

}  // namespace

// ---- Geometry ---------------------------------------------------------------

Result<void> author_geometry(LayerBuilder& b, std::string_view prim, const zorvane_model::Geometry& geometry,
                             const PoseArg& pose, const std::optional<Color>& color, std::string_view mesh_name,
                             MeshLayers& meshes) {
  // A mesh returns straight away, so the displayColor default at the end of this function is not
  // authored for it. The colour, the per-axis scale and the pose all go to MeshLayers instead.
  if (const auto* mesh = std::get_if<zorvane_model::Mesh>(&geometry))
    return meshes.author(b, prim, mesh_name, mesh->path, {mesh->scale.x(), mesh->scale.y(), mesh->scale.z()}, pose,
                         color);
  // The box is a unit Cube of size 1 with extent ±0.5, stretched by the xform scale. A box of 0.2
  // × 0.4 × 1 therefore spans ±0.1, ±0.2 and ±0.5 on its axes.
  if (const auto* box = std::get_if<zorvane_model::Box>(&geometry)) {
    b.ensure_prim(prim, Specifier::Def, "Cube");
    b.attr_meta(prim, "size", "double", Default{Value::of_double(1.0)});
    b.attr_meta(prim, "extent", "float3[]", Default{float3_pair({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f})});
    b.xform(prim, pose, std::array<double, 3>{box->size.x(), box->size.y(), box->size.z()});
  } else if (const auto* cyl = std::get_if<zorvane_model::Cylinder>(&geometry)) {
    // h is half the length, because the extent runs symmetrically along Z. A radius of 0.05 and a
    // length of 0.3 give an extent from (-0.05,-0.05,-0.15) to (0.05,0.05,0.15).
    const auto r = static_cast<float>(cyl->radius);
    const auto h = static_cast<float>(cyl->length / 2);
    b.ensure_prim(prim, Specifier::Def, "Cylinder");
    b.attr_meta(prim, "radius", "double", Default{Value::of_double(cyl->radius)});
    b.attr_meta(prim, "height", "double", Default{Value::of_double(cyl->length)});
    b.attr_meta(prim, "extent", "float3[]", Default{float3_pair({-r, -r, -h}, {r, r, h})});
    b.xform(prim, pose, std::nullopt);
  } else {
    // Any geometry that is not a Mesh, Box or Cylinder is read as a Sphere. std::get throws
    // std::bad_variant_access if the variant holds anything else.
    const auto& sph = std::get<zorvane_model::Sphere>(geometry);
    const auto r = static_cast<float>(sph.radius);
    b.ensure_prim(prim, Specifier::Def, "Sphere");
    b.attr_meta(prim, "radius", "double", Default{Value::of_double(sph.radius)});
    b.attr_meta(prim, "extent", "float3[]", Default{float3_pair({-r, -r, -r}, {r, r, r})});
    b.xform(prim, pose, std::nullopt);
  }
  // A shape with no colour of its own is drawn in kDefaultColor.
  b.attr_meta(prim, "primvars:displayColor", "color3f[]", Default{color_list(color.value_or(kDefaultColor))});
  return {};
}

// ---- Surfaces -----------------------------------------------------------------

void author_surface(LayerBuilder& b, std::string_view prim, const SurfaceSpec& surface) {
  // The material, its preview shader and a primvar reader are created as children of the prim. The
  // three prims are ensured before any of their attributes are authored.
  const std::string material = cat(prim, "/ZorvaneMaterial");
  const std::string shader = material + "/Surface";
  const std::string reader = material + "/Color";
  b.ensure_prim(material, Specifier::Def, "Material");
  b.ensure_prim(shader, Specifier::Def, "Shader");
  b.ensure_prim(reader, Specifier::Def, "Shader");
  // Opacity is authored only when the spec gives one, so otherwise the shader's own default
  // applies.
  if (surface.opacity) b.attr_meta(shader, "inputs:opacity", "float", Default{Value::of_float(*surface.opacity)});
  b.attr_meta(shader, "info:id", "token", Uniform{Value::token("UsdPreviewSurface")});
  b.attr_meta(reader, "info:id", "token", Uniform{Value::token("UsdPrimvarReader_float3")});
  b.attr_meta(shader, "outputs:surface", "token", Declared{});
  b.attr_meta(reader, "outputs:result", "float3", Declared{});
  // The reader pulls the prim's displayColor primvar, the one author_geometry writes. It falls
  // back to kDefaultColor when the primvar is absent.
  b.attr_meta(reader, "inputs:varname", "string", Default{Value::text(Kind::String, "displayColor")});
  b.attr_meta(reader, "inputs:fallback", "float3", Default{Value::of_floats(Kind::Vec3f, kDefaultColor, false)});
  b.attr_meta(shader, "inputs:metallic", "float", Default{Value::of_float(surface.metalness)});
  b.attr_meta(shader, "inputs:roughness", "float", Default{Value::of_float(surface.roughness)});
  // The wiring runs in a chain: the reader's result feeds the diffuse colour, and the shader's
  // surface output becomes the material's surface.
  b.connect(shader, "inputs:diffuseColor", "color3f", reader + ".outputs:result");
  b.connect(material, "outputs:surface", "token", shader + ".outputs:surface");
  // The material:binding relationship is read only on prims that apply MaterialBindingAPI, so the
  // schema is added before the binding.
  b.prim_field(prim, "apiSchemas", token_list_op({"MaterialBindingAPI"}));
  b.rel(prim, "material:binding", material);
}

// ---- Physics ----------------------------------------------------------------

void author_object_physics(LayerBuilder& b, std::string_view body, std::string_view collider,
                           const PhysicsSpec& physics, bool kinematic, MaterialRegistry& materials) {
  // A mesh collider gets convex decomposition only when it belongs to a dynamic or kinematic body.
  // A static mesh collider gets no approximation attribute.
  const bool mesh_collider = (kinematic || physics.dynamic) && b.is_mesh(collider);
  // When body and collider are one prim, the body's schemas move into the collider list. clear()
  // is still needed after the move, because a moved-from vector is left in a valid but unspecified
  // state.
  const bool same = body == collider;
  std::vector<std::string> body_list, collider_list;
  if (physics.dynamic) body_list.emplace_back("PhysicsRigidBodyAPI");
  if (same) {
    collider_list = std::move(body_list);
    body_list.clear();
  }
  collider_list.emplace_back("PhysicsCollisionAPI");
  if (mesh_collider) collider_list.emplace_back("PhysicsMeshCollisionAPI");
  // PhysicsMassAPI and the mass both go onto the prim that carries the rigid body. That prim is
  // the collider itself when `same` is true.
  if (physics.dynamic && physics.mass) (same ? collider_list : body_list).emplace_back("PhysicsMassAPI");
  collider_list.emplace_back("MaterialBindingAPI");
  if (!body_list.empty()) b.prim_field(body, "apiSchemas", token_list_op(std::move(body_list)));
  b.prim_field(collider, "apiSchemas", token_list_op(std::move(collider_list)));
  if (mesh_collider) b.attr_meta(collider, "physics:approximation", "token", Uniform{Value::token("convexDecomposition")});
  if (physics.dynamic && physics.mass)
    b.attr_meta(body, "physics:mass", "float", Default{Value::of_float(static_cast<float>(*physics.mass))});
  // The registry key is the bit pattern of the two doubles, so equal values share one material
  // prim. Compared this way, 0.0 and -0.0 count as two different keys.
  std::uint64_t fb = 0, rb = 0;
  std::memcpy(&fb, &physics.friction, 8);
  std::memcpy(&rb, &physics.restitution, 8);
  auto [it, fresh] = materials.paths.try_emplace({fb, rb});
  if (fresh) {
    // The number is taken after insertion, so the first material is mat_1 and the second is mat_2.
    // The registry lives for the whole export, so each distinct friction and restitution pair is
    // authored once.
    it->second = cat("/World/PhysicsMaterials/mat_", materials.paths.size());
    b.ensure_prim("/World/PhysicsMaterials", Specifier::Def, "Scope");
    b.ensure_prim(it->second, Specifier::Def, "Material");
    b.prim_field(it->second, "apiSchemas", token_list_op({"PhysicsMaterialAPI"}));
    // One friction value serves as both the static and the dynamic friction.
    const auto f = static_cast<float>(physics.friction);
    b.attr_meta(it->second, "physics:staticFriction", "float", Default{Value::of_float(f)});
    b.attr_meta(it->second, "physics:dynamicFriction", "float", Default{Value::of_float(f)});
    b.attr_meta(it->second, "physics:restitution", "float",
                Default{Value::of_float(static_cast<float>(physics.restitution))});
  }
  // Every collider gets the binding, whether its material was just authored or was reused from the
  // registry.
  b.rel(collider, "material:binding:physics", it->second);
}

// ---- Cameras, curves, cloths ----------------------------------------------------

void author_cameras(LayerBuilder& b, std::span<const CameraSpec> cameras, std::span<const double> time_codes) {
  // With no cameras, the Cameras folder is not created.
  if (cameras.empty()) return;
  b.ensure_prim("/World/Cameras", Specifier::Def, "Xform");
  ChildNames names;
  for (const CameraSpec& c : cameras) {
    // unique_child keeps two cameras whose sanitized names collide from sharing one prim path.
    const std::string path = cat("/World/Cameras/", unique_child(names, sanitize_name(c.name)));
    b.ensure_prim(path, Specifier::Def, "Camera");
    // A sampled camera pose carries one pose per frame, a length check_input has already enforced.
    b.xform(path, pose_arg(c.pose, time_codes), std::nullopt);
    b.attr_meta(path, "focalLength", "float", Default{Value::of_float(static_cast<float>(c.focal_length))});
    b.attr_meta(path, "horizontalAperture", "float", Default{Value::of_float(static_cast<float>(c.horizontal_aperture))});
    b.attr_meta(path, "verticalAperture", "float", Default{Value::of_float(static_cast<float>(c.vertical_aperture))});
    // The near and far clipping distances are narrowed to float for the float2 attribute.
    const float clip[2] = {static_cast<float>(c.clipping_range[0]), static_cast<float>(c.clipping_range[1])};
    b.attr_meta(path, "clippingRange", "float2", Default{Value::of_floats(Kind::Vec2f, clip, false)});
    // The extra metadata marks the resolution attribute as custom.
    std::vector<std::pair<std::string, Value>> extra;
    extra.emplace_back("custom", Value::of_bool(true));
    b.attr_meta(path, "zorvane:resolution", "int2", Default{int2(c.resolution[0], c.resolution[1])}, std::move(extra));
  }
}

// Each curve becomes one linear BasisCurves prim holding all of its usable polylines. A curve with
// none of them is skipped, with a warning.
void author_curves(LayerBuilder& b, std::span<const CurveSpec> curves, std::vector<std::string>& warnings) {
  ChildNames names;
  for (const CurveSpec& c : curves) {
    // Polylines of fewer than 2 points draw no segment and are dropped. For sizes {1, 4, 3}, two
    // polylines are kept, counts becomes {4, 3} and points holds 7 vertices. The pointers stay
    // valid only while `c` does.
    std::vector<const std::vector<std::array<double, 3>>*> kept;
    for (const auto& line : c.polylines)
      if (line.size() >= 2) kept.push_back(&line);
    // A skipped curve leaves no prim and takes no child name.
    if (kept.empty()) {
      warnings.push_back(cat("toolpath curve `", c.name, "` has no polyline with 2+ points; skipped"));
      continue;
    }
    // The Toolpaths folder appears only once some curve survives.
    b.ensure_prim("/World/Toolpaths", Specifier::Def, "Xform");
    const std::string path = cat("/World/Toolpaths/", unique_child(names, sanitize_name(c.name)));
    b.ensure_prim(path, Specifier::Def, "BasisCurves");
    std::vector<std::int32_t> counts;
    std::vector<float> points;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // The bounds start at +∞ and -∞ so that the first point sets both of them.
    std::array<float, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
    for (const auto* line : kept) {
      counts.push_back(static_cast<std::int32_t>(line->size()));
      for (const auto& p : *line) {
        const auto f = to_f32(p);
        points.insert(points.end(), f.begin(), f.end());
        widen(lo, hi, f);
      }
    }
    // Linear and nonperiodic make each count an open polyline through its points, in order.
    b.attr_meta(path, "type", "token", Uniform{Value::token("linear")});
    b.attr_meta(path, "wrap", "token", Uniform{Value::token("nonperiodic")});
    b.attr_meta(path, "curveVertexCounts", "int[]", Default{Value::of_ints(counts)});
    b.attr_meta(path, "points", "point3f[]", Default{Value::of_floats(Kind::Vec3f, points, true)});
    std::vector<std::pair<std::string, Value>> extra;
    extra.emplace_back("interpolation", Value::token("constant"));
    // A single width with constant interpolation gives the whole prim one width.
    const float width[1] = {c.width};
    b.attr_meta(path, "widths", "float[]", Default{Value::of_floats(Kind::Float, width, true)}, std::move(extra));
    b.attr_meta(path, "primvars:displayColor", "color3f[]", Default{color_list(c.color)});
    b.attr_meta(path, "extent", "float3[]", Default{float3_pair(lo, hi)});
  }
}

namespace {
// The positions are flattened into x, y, z runs of floats and authored as a Vec3f list.
Value point_list(const std::vector<std::array<float, 3>>& positions) {
  std::vector<float> flat;
  flat.reserve(positions.size() * 3);
  for (const auto& p : positions) flat.insert(flat.end(), p.begin(), p.end());
  return Value::of_floats(Kind::Vec3f, flat, true);
}
}  // namespace

// Each cloth becomes a double-sided triangle Mesh whose points are the cloth's samples over time.
// A cloth that cannot form a consistent mesh is skipped with a warning.
void author_cloths(LayerBuilder& b, std::span<const ClothSpec> cloths, std::vector<std::string>& warnings, double fps) {
  ChildNames names;
  for (const ClothSpec& c : cloths) {
    if (c.samples.empty()) {
      warnings.push_back(cat("cloth `", c.name, "` has no samples; skipped"));
      continue;
    }
    // n, the vertex count, comes from the first sample. Every sample must have n positions and
    // every index must be below n. With n = 4, a triangle (1, 2, 4) fails and the whole cloth is
    // skipped.
    const std::size_t n = c.samples.front().positions.size();
    bool fits = !c.triangles.empty();
    for (const auto& s : c.samples) fits = fits && s.positions.size() == n;
    for (const auto& t : c.triangles) fits = fits && t[0] < n && t[1] < n && t[2] < n;
    if (!fits) {
      warnings.push_back(cat("cloth `", c.name, "` has no triangles, or samples that do not match them; skipped"));
      continue;
    }
    b.ensure_prim("/World/Cloths", Specifier::Def, "Xform");
    const std::string path = cat("/World/Cloths/", unique_child(names, sanitize_name(c.name)));
    b.ensure_prim(path, Specifier::Def, "Mesh");
    // Every face is a triangle, so each face count is 3.
    std::vector<std::int32_t> counts(c.triangles.size(), 3), indices;
    indices.reserve(c.triangles.size() * 3);
    for (const auto& t : c.triangles)
      for (std::uint32_t i : t) indices.push_back(static_cast<std::int32_t>(i));
    b.attr_meta(path, "faceVertexCounts", "int[]", Default{Value::of_ints(counts)});
    b.attr_meta(path, "faceVertexIndices", "int[]", Default{Value::of_ints(indices)});
    b.attr_meta(path, "subdivisionScheme", "token", Uniform{Value::token("none")});
    b.attr_meta(path, "doubleSided", "bool", Uniform{Value::of_bool(true)});
    // A single sample is written as the points default.
    if (c.samples.size() == 1) {
      b.attr_meta(path, "points", "point3f[]", Default{point_list(c.samples.front().positions)});
    } else {
      Samples samples;
      // Sample times are scaled by fps in the same way export_stage turns input.times into time
      // codes. The default holds the first sample, for readers that evaluate at the default time.
      for (const auto& s : c.samples) samples.samples.emplace_back(s.time * fps, point_list(s.positions));
      std::vector<std::pair<std::string, Value>> extra;
      extra.emplace_back("default", point_list(c.samples.front().positions));
      // Several samples are never one, so the one-frame collapse cannot
      // turn these into a plain default.
      b.attr_meta(path, "points", "point3f[]", std::move(samples), std::move(extra));
    }
    // The extent covers every sample, so it bounds the cloth across all frames and not only the
    // first.
    constexpr float kInf = std::numeric_limits<float>::infinity();
    std::array<float, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
    for (const auto& s : c.samples)
      for (const auto& p : s.positions) widen(lo, hi, p);
    b.attr_meta(path, "extent", "float3[]", Default{float3_pair(lo, hi)});
    b.attr_meta(path, "primvars:displayColor", "color3f[]", Default{color_list(c.color)});
  }
}

// ---- The driver -------------------------------------------------------------

namespace {

// "/World/Env/" is 11 characters long, so index 11 is the first character of a child name. Slashes
// are looked for from there on, which keeps /World/Env itself out of every prefix.
constexpr std::size_t kBelowEnv = 11;  // a "/" below /World/Env

// The robot source a model ends at once catalog packages are unwrapped.
const zorvane_model::RobotSource& unwrapped(const zorvane_model::RobotSource& source) {
  // Catalog wrappers are followed inward until a source of another kind is reached.
  const zorvane_model::RobotSource* s = &source;
  while (const auto* cat = std::get_if<zorvane_model::RobotSource::Catalog>(&s->kind)) s = &*cat->inner;
  return *s;
}

// The first problem found is returned, and nothing is corrected or clamped.
Result<void> check_input(const ExportInput& in) {
  const auto invalid = [](std::string text) { return std::unexpected(UsdExportError(err::InvalidInput{std::move(text)})); };
  const std::size_t frames = in.times.size();
  if (frames == 0) return invalid("no frames");
  if (in.robots.empty() && in.objects.empty()) return invalid("no robots and no objects");
  // Bounded before any frame is walked: each pose becomes layer samples.
  std::size_t posed = 0;
  for (const RobotAnimation& r : in.robots) posed += r.model->links.size();
  for (const ObjectSpec& o : in.objects) posed += o.pose.sampled ? 1 : 0;
  for (const CameraSpec& c : in.cameras) posed += c.pose.sampled ? 1 : 0;
  if (const double poses = static_cast<double>(frames) * static_cast<double>(posed); poses > kMaxExportPoses)
    return invalid(
        cat(frames, " frames of ", posed, " posed prims, ", poses, " poses; at most ", kMaxExportPoses, " are exported"));
  // Each robot needs one link-pose set per frame, with one pose per model link in each set. When
  // joint positions are given, they also need one set per frame, each as long as the actuated
  // list.
  for (const RobotAnimation& r : in.robots) {
    if (r.link_poses.size() != frames)
      return invalid(cat("robot `", r.name, "`: ", frames, " frames but ", r.link_poses.size(), " link pose sets"));
    for (std::size_t i = 0; i < frames; ++i)
      if (r.link_poses[i].size() != r.model->links.size())
        return invalid(cat("robot `", r.name, "` frame ", i, ": ", r.link_poses[i].size(), " link poses for ",
                           r.model->links.size(), " links"));
    if (r.joint_positions) {
      if (r.joint_positions->size() != frames)
        return invalid(
            cat("robot `", r.name, "`: ", frames, " frames but ", r.joint_positions->size(), " joint sample sets"));
      for (const auto& q : *r.joint_positions)
        if (q.size() != r.model->actuated.size())
          return invalid(cat("robot `", r.name, "`: joint samples must have ", r.model->actuated.size(),
                             " values (model DOF)"));
    }
  }
  // Only sampled tracks are checked against the frame count. A fixed track is used only through
  // its first pose.
  for (const ObjectSpec& o : in.objects)
    if (o.pose.sampled && o.pose.poses.size() != frames)
      return invalid(cat("object `", o.name, "`: ", o.pose.poses.size(), " samples for ", frames, " frames"));
  for (const CameraSpec& c : in.cameras)
    if (c.pose.sampled && c.pose.poses.size() != frames)
      return invalid(cat("camera `", c.name, "`: ", c.pose.poses.size(), " samples for ", frames, " frames"));
  return {};
}

// Texts in backticks, joined by ", ".
std::string quoted_list(std::span<const std::string> texts) {
  std::string out;
  for (std::size_t k = 0; k < texts.size(); ++k) out += cat(k ? ", `" : "`", texts[k], "`");
  return out;
}

// Run holds the state of one export. The robots are authored in index order, and objects come
// after all of them, because later steps read what earlier ones stored in carriers, anchored and
// loose_units.
struct Run {
  // The input is held by reference and must outlive the Run.
  const ExportInput& in;
  // A null sim means a plain animation stage, so every simulation lookup below checks it first.
  const SimulationSpec* sim;
  std::string stem;
  // export_stage fills the time codes right after construction, before any pose is authored.
  std::vector<double> time_codes;
  LayerBuilder builder;
  std::vector<std::string> warnings;
  MeshLayers meshes;
  VisualAssets visuals;
  ChildNames robot_names;
  // Per robot, one prim path per model link, in link order. Welds index it by robot and link.
  std::vector<std::vector<std::string>> link_paths;
  // Per robot: the body another robot joining it is bolted to.
  std::vector<std::optional<MountBody>> carriers;
  std::set<std::size_t> joined;  // robots some later robot joins
  // Robots held to the world by their own stage, and the units that stop
  // being kinematic because such a robot was to ride them.
  std::set<std::size_t> anchored;
  std::set<std::size_t> loose_units;
  // Referenced robot stages: stage path → layer folder name, and the files
  // to copy beside the output.
  std::vector<std::pair<std::filesystem::path, std::string>> robot_layer_names;
  ChildNames layer_names;
  // Each pair is a source file and its destination below "<stem>_assets/<layer folder>/".
  std::vector<std::pair<std::string, std::string>> robot_layers;
  MaterialRegistry materials;
  // Prim path → (the pose its prim carries, the object that registered it;
  // none for a unit).
  std::map<std::string, std::pair<PoseTrack, std::optional<std::size_t>>, std::less<>> tracks;

  // warnings is declared before visuals, so it is already constructed when visuals takes it.
  // Members are initialised in declaration order.
  Run(const ExportInput& input, const SimulationSpec* simulation, std::string_view stem_text, bool separate)
      : in(input),
        sim(simulation),
        stem(stem_text),
        meshes(std::string(stem_text), !separate),
        visuals(std::string(stem_text), warnings) {}

  // The pose is sampled on this export's time codes.
  PoseArg arg(const PoseTrack& t) const { return pose_arg(t, time_codes); }

  // The longest registered proper prefix below /World/Env.
  const std::pair<const std::string, std::pair<PoseTrack, std::optional<std::size_t>>>* ancestor(
      std::string_view path) const {
    // Slashes are walked from the end, so the first match is the longest prefix. With
    // "/World/Env/a" registered, "/World/Env/a/b/c" tries "/World/Env/a/b" and then returns
    // "/World/Env/a". The path itself is never a candidate.
    for (std::size_t i = path.size(); i-- > kBelowEnv;) {
      if (path[i] != '/') continue;
      auto it = tracks.find(path.substr(0, i));
      if (it != tracks.end()) return &*it;
    }
    return nullptr;
  }

  // Each intermediate prefix gets an Xform, shallowest first. "/World/Env/a/b/c" ensures
  // /World/Env/a and /World/Env/a/b, but neither /World/Env nor the path itself.
  void ensure_ancestors(std::string_view path) {
    for (std::size_t i = kBelowEnv; i < path.size(); ++i)
      if (path[i] == '/') builder.ensure_prim(path.substr(0, i), Specifier::Def, "Xform");
  }

  // The shapes that draw a baked link: its visuals, or, when one of them is
  // a mesh file no reader takes (COLLADA, as many published robots ship),
  // its collision shapes, so the stage still shows the link. The colour of
  // the first unreadable visual goes to those collision shapes that carry
  // no colour of their own; the unreadable files are named in the warnings
  // once the link is drawn (link_warnings).
  struct ShownShapes {
    // The span views the link's own vector, so it is valid only while the link lives.
    std::span<const zorvane_model::Shape> shapes;
    std::optional<Color> stand_in_color;
    std::vector<std::string> unreadable;  // visual mesh files no reader takes
  };
  static ShownShapes shown_shapes(const zorvane_model::Link& link) {
    ShownShapes out{link.visuals, std::nullopt, {}};
    for (const zorvane_model::Shape& shape : link.visuals) {
      const auto* mesh = std::get_if<zorvane_model::Mesh>(&shape.geometry);
      if (shape.visual_asset || !mesh || zorvane_mesh::has_reader(mesh->path)) continue;
      if (out.unreadable.empty()) out.stand_in_color = shape.color;
      out.unreadable.push_back(zorvane_base::utf8_lossy(mesh->path));
    }
    if (!out.unreadable.empty()) out.shapes = link.collisions;
    return out;
  }

  // What the stage says of a link it drew from `shown`: which stands in for
  // what, and each mesh it could not read (`failed`, the mesh errors' texts),
  // or, when nothing of it could be drawn, that the link is left out.
  void link_warnings(const zorvane_model::Link& link, const ShownShapes& shown, std::size_t drawn,
                     const std::vector<std::string>& failed) {
    // There are three cases. Nothing was drawn and some shapes failed, so the link is left out
    // with every reason. Nothing was drawn and no shape failed, so the collision set was empty.
    // Otherwise there is one warning per unreadable file and per failure. A link with no shapes at
    // all gets no warning.
    if (drawn == 0 && !failed.empty()) {
      std::string why = shown.unreadable.empty()
                            ? std::string("its visual geometry cannot be read (")
                            : cat(shown.unreadable.size() == 1 ? "its visual mesh " : "its visual meshes ",
                                  quoted_list(shown.unreadable),
                                  shown.unreadable.size() == 1 ? " is" : " are",
                                  " in a format the export cannot read, and its collision geometry cannot be read "
                                  "either (");
      // Failures are joined by "; ", so two mesh errors read as "mesh `a`: x; mesh `b`: y".
      for (std::size_t k = 0; k < failed.size(); ++k) why += cat(k ? "; " : "", failed[k]);
      warnings.push_back(cat("link `", link.name, "` is left out: ", why, ")"));
      return;
    }
    if (drawn == 0 && !shown.unreadable.empty()) {
      warnings.push_back(cat("link `", link.name, "` is left out: ",
                             shown.unreadable.size() == 1 ? "its visual mesh " : "its visual meshes ",
                             quoted_list(shown.unreadable), shown.unreadable.size() == 1 ? " is" : " are",
                             " in a format the export cannot read, and it has no collision geometry"));
      return;
    }
    for (const std::string& file : shown.unreadable)
      warnings.push_back(cat("link `", link.name, "`: visual mesh `", file,
                             "` is in a format the export cannot read; its collision geometry is drawn instead"));
    for (const std::string& f : failed) warnings.push_back(cat("link `", link.name, "`: ", f, "; that shape is left out"));
  }

  // Authors robot i, either baked link by link or as a reference to its own stage. It may read
  // carriers and anchored entries left by robots of lower index.
  Result<void> robot(std::size_t i, const EnvLayout& layout);
  Result<void> referenced_robot(std::size_t i, const std::string& R, const zorvane_model::RobotSource::Usd& source,
                                const std::optional<MountRef>& mount);
  Result<std::string> robot_layer(const RobotAnimation& r, const std::string& stage_path);
  std::optional<MountRef> mount_of(std::size_t i, const EnvLayout& layout);
  Result<void> objects(const EnvLayout& layout);
};

// How robot i's base is held in a simulation stage, from its ride.
std::optional<MountRef> Run::mount_of(std::size_t i, const EnvLayout& layout) {
  // There is no mount without a simulation or a ride for robot i. A Vehicle is carried with no
  // body; a UnitVehicle is carried by its unit's prim and pose; a Joins is bolted.
  if (!sim || i >= sim->rides.size() || !sim->rides[i]) return std::nullopt;
  const RobotAnimation& r = in.robots[i];
  return std::visit(
      zorvane_base::Overload{
          [&](const Ride::Vehicle& v) -> std::optional<MountRef> {
            return MountRef{MountRef::Carried{v.carrier_pose, std::nullopt}};
          },
          [&](const Ride::UnitVehicle& v) -> std::optional<MountRef> {
            return MountRef{
                MountRef::Carried{v.carrier_pose, MountBody{layout.unit_paths[v.unit], sim->units[v.unit].pose}}};
          },
          [&](const Ride::Joins& j) -> std::optional<MountRef> {
            // anchored holds only robots authored before this one, so only a lower-index target
            // can be found anchored here.
            if (anchored.contains(j.robot)) {
              warnings.push_back(cat("robot `", r.name, "` rides with robot `", in.robots[j.robot].name,
                                     "`, which is anchored to the world; so is this one"));
              return std::nullopt;
            }
            // A target that rides a unit vehicle is bolted through to that unit's body directly,
            // without needing its carrier.
            const auto& other = sim->rides[j.robot];
            if (other)
              if (const auto* uv = std::get_if<Ride::UnitVehicle>(&other->kind))
                return MountRef{MountRef::Bolted{MountBody{layout.unit_paths[uv->unit], sim->units[uv->unit].pose}}};
            // The target's carrier is set only once that robot has been authored. For a baked
            // robot it also needs an articulation, so a missing carrier anchors this robot
            // instead.
            if (!carriers[j.robot]) {
              warnings.push_back(cat("robot `", r.name, "` cannot join robot `", in.robots[j.robot].name,
                                     "`'s articulation: nothing to bolt to; anchored to the world where it stands"));
              return std::nullopt;
            }
            return MountRef{MountRef::Bolted{*carriers[j.robot]}};
          },
      },
      sim->rides[i]->kind);
}

Result<void> Run::robot(std::size_t i, const EnvLayout& layout) {
  const RobotAnimation& r = in.robots[i];
  // Names that export_stage reserved, such as Env or Cameras, push a clashing robot name to a
  // distinct child.
  const std::string n = unique_child(robot_names, sanitize_name(r.name));
  const std::string R = cat("/World/", n);
  const std::optional<MountRef> mount = mount_of(i, layout);
  const bool joins = sim && i < sim->rides.size() && sim->rides[i] && std::holds_alternative<Ride::Joins>(sim->rides[i]->kind);
  // The prefix applies only with an articulation. Robot "arm" with link "base" then names the link
  // prim arm_base.
  const std::optional<std::string> prefix = joined.contains(i) || joins ? std::optional<std::string>(n) : std::nullopt;
  const ArticulationSpec* articulation =
      sim && i < sim->articulations.size() && sim->articulations[i] ? &*sim->articulations[i] : nullptr;
  const auto& source = unwrapped(r.model->source);
  // A robot from a USD stage is referenced rather than baked, and referenced_robot creates its
  // prim itself.
  if (const auto* usd = std::get_if<zorvane_model::RobotSource::Usd>(&source.kind))
    return referenced_robot(i, R, *usd, mount);
  builder.ensure_prim(R, Specifier::Def, "Xform");
  ChildNames children;
  const auto& model = *r.model;
  auto& paths = link_paths[i];
  // Per link, the prims that draw it.
  std::vector<std::vector<std::string>> drawn_prims(model.links.size());
  for (std::size_t j = 0; j < model.links.size(); ++j) {
    std::string name = sanitize_name(model.links[j].name);
    if (articulation && prefix) name = cat(*prefix, "_", name);
    name = unique_child(children, name);
    const std::string link = cat(R, "/", name);
    builder.ensure_prim(link, Specifier::Def, "Xform");
    // Link poses are always sampled, one per frame. check_input makes frame[j] valid for every
    // frame.
    SampledPoses poses;
    poses.times = time_codes;
    poses.poses.reserve(r.link_poses.size());
    for (const auto& frame : r.link_poses) poses.poses.push_back(builder_pose(frame[j]));
    builder.xform(link, poses, std::nullopt);
    const ShownShapes shown = shown_shapes(model.links[j]);
    std::vector<std::string>& drawn = drawn_prims[j];
    std::vector<std::string> failed;
    for (std::size_t v = 0; v < shown.shapes.size(); ++v) {
      zorvane_model::Shape shape = shown.shapes[v];
      if (!shape.color) shape.color = shown.stand_in_color;
      // The index is the position in the shown list, so Visual_v numbering follows the collisions
      // when they stand in.
      const std::string prim = cat(link, "/Visual_", v);
      // A visual asset that fails ends the whole export, unlike a mesh that cannot be read.
      if (shape.visual_asset) {
        if (auto ok = visuals.author(builder, prim, *shape.visual_asset, builder_pose(shape.origin), shape.color,
                                     std::nullopt);
            !ok)
          return ok;
        drawn.push_back(prim);
        continue;
      }
      // The first shape uses the link name and the rest add _v<index>, so link wrist gives wrist,
      // wrist_v1, wrist_v2.
      const std::string mesh_name = v == 0 ? name : cat(name, "_v", v);
      if (auto ok = author_geometry(builder, prim, shape.geometry, builder_pose(shape.origin), shape.color, mesh_name,
                                    meshes);
          !ok) {
        // A mesh that cannot be read (a format no reader takes, a file
        // that is gone) leaves its shape out, not the whole stage: the
        // cell loads, plans and bakes without it, and the mesh is read
        // before anything of the shape is authored.
        if (!ok.error().is<usd_export_error::Mesh>()) return ok;
        failed.push_back(ok.error().message());
        continue;
      }
      drawn.push_back(prim);
    }
    link_warnings(model.links[j], shown, drawn.size(), failed);
    // The link path is kept even when nothing was drawn, so link_paths stays aligned with
    // model.links for welds and the articulation.
    paths.push_back(link);
  }
  if (articulation) {
    if (auto ok = author_articulation(builder, r, ArticulationMount{mount, *articulation, prefix}, R, paths,
                                      drawn_prims, children, meshes, warnings);
        !ok)
      return ok;
    // The carrier is the root link's prim and its first-frame pose. A baked robot without an
    // articulation sets none.
    carriers[i] = MountBody{paths[model.root.value()], r.link_poses.front()[model.root.value()]};
  }
  return {};
}

namespace fs = std::filesystem;

// Paths are compared element by element: dir "/a/b" covers "/a/b/c.usd" and "/a/b" itself, but not
// "/a/bc/x". Nothing is normalised here.
bool path_under(const fs::path& file, const fs::path& dir) {
  auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  return d == dir.end();
}

// The comparison is lexical, element by element, so "a/./b" and "a/b" count as different.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The layer folder of a robot stage: one per stage path, its files queued
// for copying the first time the stage is met. A file is copied only when
// it lies under the stage's directory both as the stage names it (its
// folders' links resolved) and once every link, its own included, is
// followed: a link in the folder pointing out is not followed out.
Result<std::string> Run::robot_layer(const RobotAnimation& r, const std::string& stage_path) {
  // A stage path met before reuses its folder, and its files were already queued.
  const fs::path S(stage_path);
  for (const auto& [path, name] : robot_layer_names)
    if (same_path(path, S)) return name;
  // Only ASCII capitals are lowered, so a sanitized UR5e becomes ur5e.
  std::string lower = sanitize_name(r.name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string L = unique_child(layer_names, lower);
  robot_layer_names.emplace_back(S, L);
  auto deps = collect_dependencies(stage_path, {});
  if (!deps) return std::unexpected(UsdExportError(err::RobotStage{deps.error().message()}));
  std::error_code ec;
  // D is the canonical stage directory, or "." when the stage path has no parent. If canonical
  // fails, the plain parent path is used.
  fs::path D = fs::canonical(S.parent_path().empty() ? fs::path(".") : S.parent_path(), ec);
  if (ec) D = S.parent_path();
  // Files outside the stage are appended unless they are already listed, so each file is checked
  // once.
  std::vector<fs::path> listed = deps->files;
  for (const fs::path& f : deps->outside)
    if (std::none_of(listed.begin(), listed.end(), [&](const fs::path& g) { return same_path(f, g); }))
      listed.push_back(f);
  for (const fs::path& F : listed) {
    // In `named` only the directory is canonicalised, so a link at the file itself is not
    // followed. `target` follows every link. Both must lie under D, and the relative path must be
    // non-empty and must not start with "..".
    fs::path named = F;
    if (F.has_filename()) {
      std::error_code pe;
      const fs::path dir = fs::canonical(F.parent_path().empty() ? fs::path(".") : F.parent_path(), pe);
      if (!pe) named = dir / F.filename();
    }
    std::error_code fe;
    const fs::path target = fs::canonical(F, fe);
    const fs::path below = named.lexically_relative(D);
    const bool inside = !fe && path_under(target, D) && path_under(named, D) && !below.empty() &&
                        *below.begin() != "..";
    if (!inside) {
      warnings.push_back(cat("robot layer `", zorvane_base::utf8_lossy(F.native()),
                             "` lies outside the stage directory; not copied (the reference may not resolve elsewhere)"));
      continue;
    }
    // With stem cell, folder ur5e and relative path meshes/base.usd, the copy goes to
    // cell_assets/ur5e/meshes/base.usd.
    robot_layers.emplace_back(F.native(), (fs::path(cat(stem, "_assets")) / L / below).native());
  }
  // Only skipped entries about assets are reported. They are prefixed so that the warning names a
  // robot layer.
  for (const std::string& skipped : deps->skipped)
    if (skipped.starts_with("asset `")) warnings.push_back(cat("robot layer ", skipped));
  return L;
}

// The robot's stage is opened and analysed, its files are queued for copying, and then R
// references the copied stage's articulation root, with offset 0 and scale 1. Overrides then pose
// each link, author joint state and fit the mount.
Result<void> Run::referenced_robot(std::size_t i, const std::string& R, const zorvane_model::RobotSource::Usd& source,
                                   const std::optional<MountRef>& mount) {
  const RobotAnimation& r = in.robots[i];
  const auto& model = *r.model;
  auto opened = open_stage_prims(source.path, {});
  if (!opened) return std::unexpected(opened.error());
  const std::string root = referenced_root(model, source.articulation_root);
  auto info = robot_stage_info_on(*opened, root, root, model, warnings);
  if (!info) return std::unexpected(info.error());
  auto L = robot_layer(r, source.path);
  if (!L) return std::unexpected(L.error());

  builder.ensure_prim(R, Specifier::Def, "Xform");
  const fs::path S(source.path);
  // The reference below is built from the file name, so a path without one cannot be referenced.
  if (!S.has_filename() || S.filename() == "." || S.filename() == "..")
    return std::unexpected(UsdExportError(err::RobotStage{"robot stage path has no file name"}));
  ListOp refs;
  refs.refs[ListOp::Prepended].push_back(
      Reference{cat("./", stem, "_assets/", *L, "/", zorvane_base::utf8_lossy(S.filename().native())), info->root,
                LayerOffset{0.0, 1.0}, nullptr});
  builder.prim_field(R, "references", Value::list_op(Kind::ReferenceListOp, std::move(refs)));

  // Link prims' poses in the stage's axes and units, relative to the
  // referenced root; the root prim carries the stage's placement and the
  // uniform scale the stage gives the robot there (a robot the stage
  // scales whole, as an export of a centimetre robot does). Each link
  // prim's offset from its link frame is in the prim's own units, so it
  // takes the prim's scale; a link prim's pose under its parent prim is in
  // the parent's units, and keeps its own scale relative to the parent.
  const StageFrame& frame = info->frame;
  const Eigen::Quaterniond& u = frame.up_rotation;
  const double m = frame.meters_per_unit;
  const std::size_t frames = r.link_poses.size();
  const std::size_t links = model.links.size();
  std::vector<Pose> offsets(links);
  for (std::size_t j = 0; j < links; ++j) {
    offsets[j] = info->links[j].prim_offset;
    offsets[j].translation *= info->links[j].scale;
  }
  // P[f][j] is link j's prim pose in the stage's axes and units at frame f.
  std::vector<std::vector<Pose>> P(frames, std::vector<Pose>(links));
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t j = 0; j < links; ++j) P[f][j] = frame.to_stage(r.link_poses[f][j]) * offsets[j];
  // The stage's up rotation and metres-per-unit are applied. With m = 0.01 and no rotation, a
  // translation of (100, 0, 0) becomes (1, 0, 0).
  const auto placed = [&](const Pose& p) {
    Pose out;
    out.rotation = u * p.rotation;
    out.translation = m * (u * p.translation);
    return out;
  };
  const auto sampled = [&](auto&& pose_at) {
    SampledPoses s;
    s.times = time_codes;
    for (std::size_t f = 0; f < frames; ++f) s.poses.push_back(builder_pose(pose_at(f)));
    return s;
  };
  std::optional<std::size_t> rooted;
  // The first link whose prim is the referenced root, if any, has its animation carried by R
  // itself.
  for (std::size_t j = 0; j < links && !rooted; ++j)
    if (info->links[j].relative_path.empty()) rooted = j;
  // A stage in centimetres with a root scale of 1 gives 0.01 on all three axes.
  const double robot_scale = m * info->root_scale;
  const std::array<double, 3> scale{robot_scale, robot_scale, robot_scale};
  if (rooted) {
    builder.xform(R, sampled([&](std::size_t f) { return placed(P[f][*rooted]); }), scale);
  } else {
    Pose place;
    place.rotation = u;
    // Without a rooted link, R takes only the up rotation, with no translation.
    builder.xform(R, builder_pose(place), scale);
  }
  for (std::size_t j = 0; j < links; ++j) {
    const LinkStageInfo& link = info->links[j];
    if (link.relative_path.empty()) continue;
    const std::string prim = cat(R, "/", link.relative_path);
    // An over is used because the prim already comes from the reference. It only overrides the
    // prim's transform.
    builder.ensure_prim(prim, Specifier::Over, std::nullopt);
    // A scale is authored only when the link's own scale differs from 1 by more than 1e-12.
    const double own = link.scale / link.parent_scale;
    builder.xform(prim, sampled([&](std::size_t f) {
                    const Pose parent = std::visit(
                        zorvane_base::Overload{[](const LinkParent::Root& root) { return root.offset; },
                                               [&](const LinkParent::Link& l) { return P[f][l.index] * l.offset; }},
                        link.parent.kind);
                    Pose local = parent.inverse() * P[f][j];
                    local.translation /= link.parent_scale;
                    return local;
                  }),
                  std::abs(own - 1.0) > 1e-12 ? std::optional<std::array<double, 3>>({own, own, own}) : std::nullopt);
  }

  // Unit overrides are authored only after the reference and the link transforms are in place.
  author_unit_overrides(builder, *opened, info->root, R);

  if (r.joint_positions) {
    const std::string prefix = cat(info->root, "/");
    for (std::size_t ji = 0; ji < model.joints.size(); ++ji) {
      const auto& joint = model.joints[ji];
      // Joints with neither a coordinate nor a mimic, and fixed joints, get no state.
      if (!joint.q_index && !joint.mimic) continue;
      if (!joint.name.starts_with(prefix)) {
        warnings.push_back(cat("joint `", joint.name, "` lies outside the articulation root; joint state not authored"));
        continue;
      }
      if (joint.joint_type == zorvane_model::JointType::Fixed) continue;
      const bool linear = joint.joint_type == zorvane_model::JointType::Prismatic;
      const std::string family = linear ? "linear" : "angular";
      // Root /Robot and joint /Robot/joints/j1 map to R + "/joints/j1".
      const std::string J = cat(R, "/", std::string_view(joint.name).substr(prefix.size()));
      builder.ensure_prim(J, Specifier::Over, std::nullopt);
      ListOp schemas;
      schemas.texts[ListOp::Prepended].push_back(cat("PhysicsJointStateAPI:", family));
      builder.prim_field(J, "apiSchemas", Value::list_op(Kind::TokenListOp, std::move(schemas)));
      // A slide in the layer's metres, whatever the robot's stage measures
      // in (its other values are converted above); a turn in degrees.
      Samples samples;
      for (std::size_t f = 0; f < frames; ++f) {
        const double v = model.joint_value(zorvane_model::JointIndex(ji), (*r.joint_positions)[f]);
        // The factor is degrees per radian, so π/2 is stored as 90.
        samples.samples.emplace_back(time_codes[f], Value::of_float(static_cast<float>(linear ? v : v * 57.29577951308232)));
      }
      builder.attr_meta(J, cat("state:", family, ":physics:position"), "float", std::move(samples));
    }
  }

  const std::size_t b0 = model.root.value();
  const std::string B = info->links[b0].relative_path.empty() ? R : cat(R, "/", info->links[b0].relative_path);
  // The base body is the root link's prim, which is R when that link is the referenced root, with
  // its first-frame pose.
  const MountBody base{B, placed(P[0][b0])};
  if (mount) {
    if (rooted) {
      warnings.push_back(cat("robot `", r.name,
                             "`: its stage roots the articulation on the base body itself; the robot stays anchored to "
                             "the world as its stage says and does not ride"));
      anchored.insert(i);
      // A non-empty mount implies that sim and rides[i] exist. A unit this robot was to ride is
      // loosened. objects() runs after every robot, so the loosening takes effect.
      if (const auto* uv = std::get_if<Ride::UnitVehicle>(&sim->rides[i]->kind)) loose_units.insert(uv->unit);
    } else {
      const Eigen::Vector3d axis(u.x(), u.y(), u.z());
      // 2·atan2(|v|, |w|) is the angle of u. It is 0 for the identity, so "plain" means no
      // rotation and unit scale.
      const bool plain = std::abs(robot_scale - 1.0) < 1e-12 && 2.0 * std::atan2(axis.norm(), std::abs(u.w())) < 1e-12;
      ChildNames names;
      std::string host = R;
      // When plain, the mount lives under R itself, with the stage root's children names reserved.
      // Otherwise it gets its own "<R>_carrier" host.
      if (plain)
        for (const std::string& child : info->root_children) names.reserve(child);
      else
        host = cat(R, "_carrier");
      author_referenced_mount(builder, R, host, names, info->anchor_joints, base, *mount);
    }
  }
  // Every referenced robot becomes a carrier, whether it rides or not.
  carriers[i] = base;
  auto& paths = link_paths[i];
  for (const LinkStageInfo& link : info->links)
    paths.push_back(link.relative_path.empty() ? R : cat(R, "/", link.relative_path));
  return {};
}

// Every pose holder is registered in tracks before anything is authored, so ancestor() sees all of
// them regardless of order. Units are then authored first and objects after them.
Result<void> Run::objects(const EnvLayout& layout) {
  const auto& objs = in.objects;
  if (!objs.empty() || (sim && !sim->units.empty())) builder.ensure_prim("/World/Env", Specifier::Def, "Xform");
  if (sim)
    for (std::size_t u = 0; u < sim->units.size(); ++u)
      tracks.try_emplace(layout.unit_paths[u], PoseTrack::fixed(sim->units[u].pose), std::nullopt);
  for (std::size_t i = 0; i < objs.size(); ++i)
    if (layout.geom_paths[i]) tracks.try_emplace(layout.object_paths[i], objs[i].pose, i);
  const std::set<std::string, std::less<>> units(layout.unit_paths.begin(), layout.unit_paths.end());
  if (sim)
    for (std::size_t u = 0; u < sim->units.size(); ++u) {
      const std::string& path = layout.unit_paths[u];
      ensure_ancestors(path);
      builder.ensure_prim(path, Specifier::Def, "Xform");
      const auto* up = ancestor(path);
      builder.xform(path, arg(relative_track(up ? &up->second.first : nullptr, PoseTrack::fixed(sim->units[u].pose))),
                    std::nullopt);
      // A loosened unit is authored from a copy with kinematic cleared, so sim stays unchanged.
      if (loose_units.contains(u)) {
        UnitSpec loose = sim->units[u];
        loose.kinematic = false;
        author_unit_body(builder, path, loose);
      } else {
        author_unit_body(builder, path, sim->units[u]);
      }
    }
  for (std::size_t i = 0; i < objs.size(); ++i) {
    const ObjectSpec& o = objs[i];
    const std::string& p = layout.object_paths[i];
    ensure_ancestors(p);
    std::string t = p;
    // With a geometry path, p is an Xform carrying the object's pose and the geometry goes to a
    // child t. When p is a unit's path, the unit has already authored that pose.
    if (layout.geom_paths[i]) {
      builder.ensure_prim(p, Specifier::Def, "Xform");
      if (!units.contains(p)) {
        const auto* up = ancestor(p);
        builder.xform(p, arg(relative_track(up ? &up->second.first : nullptr, o.pose)), std::nullopt);
      }
      t = *layout.geom_paths[i];
    }
    const auto* up = ancestor(t);
    // When t's nearest holder is this object's own p, p already carries the pose and t stays at
    // identity. Otherwise t is posed relative to its nearest holder.
    const PoseTrack pose = up && up->first == p && up->second.second == i
                               ? PoseTrack::fixed(Pose::identity())
                               : relative_track(up ? &up->second.first : nullptr, o.pose);
    const std::size_t slash = o.name.rfind('/');
    // The mesh is named after the last segment, so bin/lid gives lid.
    const std::string mesh_name = slash == std::string::npos ? o.name : o.name.substr(slash + 1);
    if (o.visual) {
      if (auto ok = visuals.author(builder, t, *o.visual, arg(pose), o.color, o.surface); !ok) return ok;
    } else {
      if (auto ok = author_geometry(builder, t, o.geometry, arg(pose), o.color, mesh_name, meshes); !ok) return ok;
      if (o.surface) author_surface(builder, t, *o.surface);
    }
    // Samples are written only at frame 0 and where the value changes. Frames past the list count
    // as visible. {1, 1, 0, 0, 1} gives inherited at frame 0, invisible at 2 and inherited at 4.
    if (!o.visible.empty()) {
      Samples samples;
      bool last = true;
      for (std::size_t f = 0; f < time_codes.size(); ++f) {
        const bool v = f < o.visible.size() ? static_cast<bool>(o.visible[f]) : true;
        if (f == 0 || v != last)
          samples.samples.emplace_back(time_codes[f], Value::token(v ? "inherited" : "invisible"));
        last = v;
      }
      builder.attr_meta(t, "visibility", "token", std::move(samples));
    }
    const ObjectUnit* membership = sim && i < sim->object_units.size() ? &sim->object_units[i] : nullptr;
    if (membership && membership->guide) builder.attr_meta(t, "purpose", "token", Uniform{Value::token("guide")});
    if (o.physics) {
      // A loosened unit no longer makes its members kinematic.
      const bool kinematic = membership && membership->unit && sim->units[*membership->unit].kinematic &&
                             !loose_units.contains(*membership->unit);
      // Without a collider path, the geometry prim is both body and collider.
      if (!layout.collider_paths[i]) {
        author_object_physics(builder, t, t, *o.physics, kinematic, materials);
      } else {
        const std::string& c = *layout.collider_paths[i];
        // The separate collider repeats the geometry at the same pose without a colour. It is
        // marked as a guide, and the body stays at p.
        if (auto ok = author_geometry(builder, c, o.geometry, arg(pose), std::nullopt, mesh_name + "_collider", meshes);
            !ok)
          return ok;
        builder.attr_meta(c, "purpose", "token", Uniform{Value::token("guide")});
        author_object_physics(builder, p, c, *o.physics, kinematic, materials);
      }
    }
  }
  return {};
}

}  // namespace

// Validates the input, sets the stage metadata, plans the layout, and authors robots in index
// order, then objects, then ground and welds, then curves, cameras and cloths. Finally it gathers
// the layer, the mesh layers, the files to copy and the warnings.
Result<ExportedAnimation> export_stage(const ExportInput& input, bool separate_mesh_layers,
                                       const SimulationSpec* simulation, std::string_view stem, double fps) {
  if (auto ok = check_input(input); !ok) return std::unexpected(ok.error());
  Run run(input, simulation, stem, separate_mesh_layers);
  // Times become time codes at fps, so {0, 0.5, 1} at 24 fps gives {0, 12, 24}.
  for (double t : input.times) run.time_codes.push_back(t * fps);
  LayerBuilder& b = run.builder;
  // A stage of one frame (a static cell, a simulation stage) holds its
  // values as defaults: a reader at the default time, as usd-core's
  // XformCache() is, reads no time samples and would put every link at its
  // parent's origin.
  b.collapse_single_samples = simulation != nullptr || run.time_codes.size() == 1;
  b.root_field("defaultPrim", Value::token("World"));
  b.root_field("documentation", Value::text(Kind::String, "Baked robot animation generated by zorvane"));
  // check_input guarantees at least one frame, so front and back exist.
  b.root_field("startTimeCode", Value::of_double(run.time_codes.front()));
  b.root_field("endTimeCode", Value::of_double(run.time_codes.back()));
  b.root_field("timeCodesPerSecond", Value::of_double(fps));
  b.root_field("framesPerSecond", Value::of_double(fps));
  b.root_field("metersPerUnit", Value::of_double(1.0));
  b.root_field("upAxis", Value::token("Z"));
  if (simulation) b.root_field("kilogramsPerUnit", Value::of_double(1.0));
  b.ensure_prim("/World", Specifier::Def, "Xform");
  const EnvLayout layout = plan_env_layout(input.objects, simulation);
  // Folders /World keeps for itself: a robot named like one goes beside it.
  for (const char* reserved : {"Env", "Cameras", "Toolpaths", "Cloths", "Ground", "PhysicsMaterials"})
    run.robot_names.reserve(reserved);
  run.link_paths.resize(input.robots.size());
  run.carriers.resize(input.robots.size());
  // Join targets are collected before any robot is authored, so the target's link names already
  // carry its prefix.
  if (simulation)
    for (const auto& ride : simulation->rides)
      if (ride)
        if (const auto* j = std::get_if<Ride::Joins>(&ride->kind)) run.joined.insert(j->robot);
  for (std::size_t i = 0; i < input.robots.size(); ++i)
    if (auto ok = run.robot(i, layout); !ok) return std::unexpected(ok.error());
  // Objects come after every robot, so loose_units is complete when units are authored.
  if (auto ok = run.objects(layout); !ok) return std::unexpected(ok.error());
  if (simulation) {
    if (simulation->ground) author_ground(b, *simulation->ground);
    for (const WeldSpec& w : simulation->welds) {
      const std::string weld = layout.unit_paths[w.unit] + "/weld";
      b.ensure_prim(weld, Specifier::Def, "PhysicsFixedJoint");
      // The weld links a robot's link prim to the unit's prim, using the link_paths filled while
      // robots were authored.
      b.rel(weld, "physics:body0", run.link_paths[w.robot][w.link]);
      b.rel(weld, "physics:body1", layout.unit_paths[w.unit]);
      author_joint_frames(b, weld, w.offset, Pose::identity());
    }
  }
  author_curves(b, input.curves, run.warnings);
  author_cameras(b, input.cameras, run.time_codes);
  author_cloths(b, input.cloths, run.warnings, fps);
  ExportedAnimation out;
  out.robot_layers = std::move(run.robot_layers);
  // The visual asset copies follow the robot stage files in one list.
  for (auto& copy : std::move(run.visuals).take_copies()) out.robot_layers.push_back(std::move(copy));
  out.mesh_layers = std::move(run.meshes).take_layers();
  out.warnings = std::move(run.warnings);
  // The builder is consumed last, after everything has been authored.
  out.layer = std::move(run.builder).finish();
  return out;
}

}  // namespace zorvane_usd::stage_export
