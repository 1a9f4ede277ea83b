/*
 * Reads a robot's placement out of a USD stage so that exports and recording imports can address
 * each link's prim. open_stage_prims walks the stage once and caches, for every prim, its type,
 * rigid world pose, uniform scale and pre-order position. find_robot_root or find_baked_robot_root
 * then picks the prim the robot sits under, and the matching *_stage_info_on call turns that cache
 * into per-link parent chains and offsets. Stage frame metadata converts poses from the system's
 * metres and z-up axes into the stage's own.
 */
#include "zorvane_usd/stage_export/robot_stage.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "zorvane_base/text.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_usd/layer/value.hpp"
#include "zorvane_usd/stage/stage.hpp"
#include "zorvane_usd/stage/joint_frame.hpp"
#include "zorvane_usd/stage/stage_files.hpp"
#include "zorvane_usd/stage/xform.hpp"
#include "zorvane_usd/stage_export/names.hpp"

namespace zorvane_usd::stage_export {

using zorvane_base::cat;

namespace {

UsdExportError robot_stage(std::string text) { return UsdExportError(usd_export_error::RobotStage{std::move(text)}); }

// Joins items with ", "; an empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// True for root itself or a path strictly below it; "/ab" is not under "/a" because the character
// after the prefix must be '/'. With root "/" only "/" itself matches, so callers stop their walks
// at "/" or reject it.
bool under(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// "/r/a/b" against "/r" gives "a/b"; root itself, or a path outside it, comes back whole.
std::string relative_to(std::string_view path, std::string_view root) {
  if (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/')
    return std::string(path.substr(root.size() + 1));
  return std::string(path);
}

// "/a/b" → "/a"; a "/" at position 0 or 1 gives "/".
std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  // No slash at all also yields "/".
  if (slash == std::string_view::npos || slash < 2) return "/";
  return std::string(path.substr(0, slash));
}

Pose pose_of(const DecomposedTransform& d) {
  Pose p;
  // The decomposition stores x, y, z, w, while Eigen's constructor takes w first.
  p.rotation = Eigen::Quaterniond(d.rotation[3], d.rotation[0], d.rotation[1], d.rotation[2]);
  p.translation = Eigen::Vector3d(d.translation[0], d.translation[1], d.translation[2]);
  return p;
}

// Only the first target counts; no targets gives an empty string, which callers treat as an unset
// body.
std::string first_target(const Stage& stage, const std::string& prim, std::string_view rel) {
  const auto targets = stage.targets(prim, rel);
  return targets.empty() ? std::string() : targets.front();
}

}  // namespace

// Rotations are conjugated by the up rotation (a change of basis), and translations are rotated,
// then divided by the unit length: 1 m at 0.01 m/unit becomes 100 units.
Pose StageFrame::to_stage(const Pose& pose) const {
  const Eigen::Quaterniond u_inv = up_rotation.conjugate();
  // A frame is only ever built with a positive length unit; the guard keeps
  // a hand-made one from dividing by zero.
  const double m = std::isfinite(meters_per_unit) && meters_per_unit > 0.0 ? meters_per_unit : 0.01;
  Pose out;
  out.rotation = u_inv * pose.rotation * up_rotation;
  out.translation = (u_inv * pose.translation) / m;
  return out;
}

StageFrame frame_from_stage(const Stage& stage, std::vector<std::string>* warnings) {
  const StageUnits u = stage_units(stage, warnings);
  StageFrame f;
  f.meters_per_unit = u.meters_per_unit;
  f.kilograms_per_unit = u.kilograms_per_unit;
  f.up_rotation = Eigen::Quaterniond(u.up_rotation[3], u.up_rotation[0], u.up_rotation[1], u.up_rotation[2]);
  return f;
}

namespace {

std::expected<std::shared_ptr<const Stage>, UsdExportError> open_robot_stage(std::string_view path,
                                                                             const std::vector<std::filesystem::path>& dirs) {
  // Sublayers and references resolve against the search list built from the stage's path and the
  // given directories.
  auto stage = Stage::open(path, SearchPathResolver(import_search_list(path, dirs)));
  if (!stage) return std::unexpected(UsdExportError(usd_export_error::OpenRobotStage{std::string(path), stage.error()}));
  return std::move(*stage);
}

}  // namespace

// Opens the stage only to read its frame; unit warnings are dropped because none are collected.
std::expected<StageFrame, UsdExportError> stage_frame_metadata(std::string_view path,
                                                               const std::vector<std::filesystem::path>& search_paths) {
  auto stage = open_robot_stage(path, search_paths);
  if (!stage) return std::unexpected(std::move(stage.error()));
  return frame_from_stage(**stage);
}

std::expected<OpenedStage, UsdExportError> open_stage_prims(std::string_view path,
                                                            const std::vector<std::filesystem::path>& search_paths) {
  auto stage = open_robot_stage(path, search_paths);
  if (!stage) return std::unexpected(std::move(stage.error()));
  OpenedStage out;
  out.path = std::string(path);
  out.stage = *stage;
  out.frame = frame_from_stage(**stage);
  // Pre-order on an explicit stack (deep trees must not exhaust the call
  // stack), each prim with its parent's world matrix.
  std::vector<std::pair<std::string, Matrix4>> pending{{"/", identity_matrix()}};
  while (!pending.empty()) {
    // Moved out before the pop so the element is not read after it is destroyed.
    auto [path_here, parent_world] = std::move(pending.back());
    pending.pop_back();
    Matrix4 world = parent_world;
    // The pseudo-root keeps the identity; a prim whose transform cannot be read takes its parent's
    // world matrix unchanged.
    if (path_here != "/") {
      const AnyPrim prim(out.stage, path_here);
      // The earliest time code: a sampled transform gives its first sample.
      // A prim that resets its transform stack stands where its own ops
      // put it, whatever its ancestors' transforms.
      if (auto local = prim.local_transform(-DBL_MAX)) world = local->world(parent_world);
    }
    StagePrim sp;
    sp.type_name = out.stage->type_name(path_here);
    const DecomposedTransform d = decompose_matrix(world);
    sp.world = pose_of(d);
    // Frobenius distance of the residual 3×3 (row-major, so i % 4 == 0 picks the diagonal 0, 4, 8)
    // from the identity.
    double frob = 0.0;
    for (int i = 0; i < 9; ++i) {
      const double e = d.residual[i] - (i % 4 == 0 ? 1.0 : 0.0);
      frob += e * e;
    }
    sp.rigid = std::sqrt(frob) < 1e-6;
    const auto& r = d.residual;
    // A uniform scale s gives det = s³, so its cube root recovers s: a 0.01 scale gives 1e-6,
    // whose cube root is 0.01. Mirrored, near-zero or non-finite determinants leave the scale at
    // 1.
    const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                       r[2] * (r[3] * r[7] - r[4] * r[6]);
    if (det > 1e-12 && std::isfinite(det)) sp.scale = std::cbrt(det);
    double uneven = 0.0;
    // Largest entry-wise gap from s·I, judged relative to s so that small-unit stages are not all
    // flagged uneven.
    for (int i = 0; i < 9; ++i) uneven = std::max(uneven, std::abs(r[i] - (i % 4 == 0 ? sp.scale : 0.0)));
    sp.uniform = uneven < 1e-6 * sp.scale;
    out.prims.insert_or_assign(path_here, std::move(sp));
    out.order.push_back(path_here);
    const auto kids = out.stage->children(path_here);
    // Children go on in reverse, so the first child is popped first and order follows the stage's
    // child order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.emplace_back(child_path(path_here, *it), world);
  }
  return out;
}

// Joints with neither a coordinate index nor a mimic carry no value and are not required below the
// root. For example, root "/r/base" with joints under "/r/joints" climbs to "/r".
std::string referenced_root(const zorvane_model::RobotModel& model, std::string_view articulation_root) {
  std::string root(articulation_root);
  for (const zorvane_model::Joint& joint : model.joints) {
    if (!joint.q_index && !joint.mimic) continue;
    while (root != "/" && !under(joint.name, root)) root = parent_of(root);
  }
  // A root on the joint that fixes the base holds no link below it.
  for (const zorvane_model::Link& link : model.links)
    while (root != "/" && !under(link.name, root)) root = parent_of(root);
  // Falls back to the articulation root rather than ever returning the pseudo-root.
  return root == "/" ? std::string(articulation_root) : root;
}

// Re-roots a model path: with new "/World/robot" and old "/robot", "/robot/base" becomes
// "/World/robot/base". "/", paths outside the old root, and the case of equal roots come back
// unchanged.
std::string remap_model_path(std::string_view new_root, std::string_view old_root, std::string_view path) {
  if (new_root == old_root) return std::string(path);
  if (path == "/") return "/";
  if (path == old_root) return std::string(new_root);
  if (path.starts_with(old_root) && path.size() > old_root.size() && path[old_root.size()] == '/')
    return cat(new_root, path.substr(old_root.size()));
  return std::string(path);
}

std::expected<std::string, UsdExportError> find_robot_root(const OpenedStage& stage, std::string_view model_root,
                                                           const zorvane_model::RobotModel& model) {
  // With no links this is vacuously true and model_root is returned.
  const bool in_place = std::all_of(model.links.begin(), model.links.end(),
                                    [&](const zorvane_model::Link& l) { return stage.prims.contains(l.name); });
  if (in_place) return std::string(model_root);
  std::vector<std::string> fits;
  // Otherwise every prim but the pseudo-root is tried as the new root; a unique fit is required so
  // that the robot is not attached to the wrong copy.
  for (const auto& [candidate, prim] : stage.prims) {
    if (candidate == "/") continue;
    const bool all = std::all_of(model.links.begin(), model.links.end(), [&](const zorvane_model::Link& l) {
      return stage.prims.contains(remap_model_path(candidate, model_root, l.name));
    });
    if (all) fits.push_back(candidate);
  }
  std::sort(fits.begin(), fits.end());
  if (fits.size() == 1) return fits.front();
  if (fits.size() > 1)
    return std::unexpected(robot_stage(cat("multiple prims in `", stage.path, "` match this robot's link tree: ", join(fits))));
  // Requires model.root to be set; optional::value() throws when it is empty.
  return std::unexpected(robot_stage(cat("no prim in `", stage.path, "` carries this robot's link tree (looked for `",
                                         model.links[model.root.value()].name, "` and its siblings)")));
}

std::expected<RobotStageInfo, UsdExportError> robot_stage_info_on(const OpenedStage& stage, std::string_view root,
                                                                  std::string_view model_root,
                                                                  const zorvane_model::RobotModel& model,
                                                                  std::vector<std::string>& warnings) {
  if (root == "/") return std::unexpected(robot_stage("cannot reference a pseudo-root articulation; the robot stage needs a root prim"));
  const auto root_prim = stage.prims.find(root);
  if (root_prim == stage.prims.end())
    return std::unexpected(robot_stage(cat("articulation root `", root, "` not found in `", stage.path, "`")));
  const Stage& s = *stage.stage;

  // Maps each link's re-rooted prim path to its index in model.links; if two links remap to one
  // path, the later index wins.
  std::map<std::string, std::size_t, std::less<>> link_of_path;
  std::vector<std::string> link_paths;
  for (std::size_t i = 0; i < model.links.size(); ++i) {
    link_paths.push_back(remap_model_path(root, model_root, model.links[i].name));
    link_of_path.insert_or_assign(link_paths.back(), i);
  }

  // Each link's frame in its prim's frame, as the import gave it
  // (link_frame_in_body), from the joint that names the prim as body1.
  // Two joints naming one body: the first in pre-order wins, and the
  // choice is said.
  struct Frame {
    std::string joint;
    Pose pose;
  };
  std::map<std::string, Frame, std::less<>> frames;
  // Pre-order, so on a duplicate body1 the joint earliest in the tree keeps its frame.
  for (const std::string& path : stage.order) {
    if (!under(path, root)) continue;
    const std::string& type = stage.prims.at(path).type_name;
    if (type != "PhysicsFixedJoint" && type != "PhysicsPrismaticJoint" && type != "PhysicsRevoluteJoint") continue;
    const std::string body1 = first_target(s, path, "physics:body1");
    if (body1.empty()) continue;
    Pose frame;
    // localPos1 is used only as a single three-number value; anything else leaves the zero
    // translation.
    if (auto pos = s.get_authored(path, "physics:localPos1", std::nullopt);
        pos && pos->count() == 1 && numeric_shape(pos->kind()).count == 3 && !pos->is_array())
      frame.translation = Eigen::Vector3d(pos->number_at(0), pos->number_at(1), pos->number_at(2));
    if (auto rot = s.get_authored(path, "physics:localRot1", std::nullopt);
        rot && !rot->is_array() && (rot->kind() == Kind::Quatf || rot->kind() == Kind::Quatd || rot->kind() == Kind::Quath)) {
      const double w = rot->number_at(0), x = rot->number_at(1), y = rot->number_at(2), z = rot->number_at(3);
      const double n = std::sqrt(w * w + x * x + y * y + z * z);
      // Normalised before use; a zero or non-finite norm keeps the identity rotation.
      if (n > 0.0 && std::isfinite(n)) frame.rotation = Eigen::Quaterniond(w / n, x / n, y / n, z / n);
    }
    // A joint from no link of the robot ties its body to the world: the
    // body's link keeps the prim's frame.
    Pose link_frame;
    // Only joints whose body0 is a link of this robot shift the link frame; otherwise link_frame
    // stays the identity.
    if (link_of_path.contains(first_target(s, path, "physics:body0"))) {
      std::optional<std::string> token;
      // Only a scalar, non-empty token is passed on; otherwise joint_axis receives nullopt.
      if (auto a = s.get(path, "physics:axis"); a && a->kind() == Kind::Token && !a->is_array() && !a->text_items().empty())
        token = a->text_items().front();
      link_frame = link_frame_in_body(type == "PhysicsRevoluteJoint", frame, joint_axis(token));
    }
    // try_emplace leaves the earlier entry in place and only reports the clash.
    auto [it, fresh] = frames.try_emplace(body1, Frame{path, link_frame});
    if (!fresh)
      warnings.push_back(cat(body1, ": joints `", it->second.joint, "` and `", path, "` both name it as body1; using `",
                             it->second.joint, "`"));
  }

  RobotStageInfo info;
  info.root = std::string(root);
  info.frame = stage.frame;
  info.root_scale = root_prim->second.scale;
  for (std::size_t i = 0; i < model.links.size(); ++i) {
    const std::string& path = link_paths[i];
    const auto prim = stage.prims.find(path);
    // Each model link must have a prim at its re-rooted path, so a partial match fails the whole
    // call.
    if (prim == stage.prims.end())
      return std::unexpected(robot_stage(cat("model link `", path, "` has no prim in `", stage.path,
                                             "` — was the robot imported from this stage?")));
    // A uniform scale (a stage placing a centimetre robot in metres) is
    // carried through the export; shear or an uneven stretch is not.
    if (!prim->second.uniform)
      warnings.push_back(cat(path, ": non-rigid (scaled/sheared) prim transform; exported motion may be off"));
    LinkStageInfo link;
    link.prim_path = path;
    link.scale = prim->second.scale;
    // The link sitting on the root gets an empty relative path.
    link.relative_path = path == root ? std::string() : relative_to(path, root);
    const std::string parent = parent_of(path);
    const auto parent_prim = stage.prims.find(parent);
    // A missing parent prim counts as the identity pose with unit scale.
    const Pose parent_world = parent_prim == stage.prims.end() ? Pose{} : parent_prim->second.world;
    link.parent_scale = parent_prim == stage.prims.end() ? 1.0 : parent_prim->second.scale;
    // Climbs from the link prim's parent until it reaches the nearest ancestor that is a link, or
    // the root; the offset is the parent prim's world pose expressed in that ancestor's frame. The
    // climb always ends, since parent_of reaches "/".
    for (std::string q = parent;; q = parent_of(q)) {
      if (q == root || q == "/") {
        link.parent.kind = LinkParent::Root{root_prim->second.world.inverse() * parent_world};
        break;
      }
      if (auto l = link_of_path.find(q); l != link_of_path.end()) {
        link.parent.kind = LinkParent::Link{l->second, stage.prims.at(q).world.inverse() * parent_world};
        break;
      }
    }
    // Links that no joint names as body1 keep an identity prim offset.
    if (auto f = frames.find(path); f != frames.end()) link.prim_offset = f->second.pose.inverse();
    info.links.push_back(std::move(link));
  }

  for (const std::string& path : stage.order) {
    if (!under(path, root)) continue;
    const std::string& type = stage.prims.at(path).type_name;
    // Matches every Physics…Joint type, not only the three whose frames were read above.
    if (!type.starts_with("Physics") || !type.ends_with("Joint")) continue;
    // A joint ties the robot to the world when exactly one of its bodies
    // is a link prim: the other is unset, or a prim of the stage that is
    // no link of this robot (a converter's tie of the base to the robot's
    // own top prim).
    const auto is_link = [&](const std::string& body) {
      return !body.empty() && link_of_path.contains(body);
    };
    // A joint with both bodies or neither body among the links is internal or unrelated and is
    // skipped.
    if (is_link(first_target(s, path, "physics:body0")) != is_link(first_target(s, path, "physics:body1")))
      info.anchor_joints.push_back(relative_to(path, root));
  }
  // Sorted so the list does not depend on stage order.
  std::sort(info.anchor_joints.begin(), info.anchor_joints.end());
  for (const std::string& name : s.children(root)) info.root_children.push_back(name);
  return info;
}

// Names are sanitised, then made unique in link order, so entry i belongs to model.links[i]; two
// links that sanitise alike get distinct names.
std::vector<std::string> baked_link_names(const zorvane_model::RobotModel& model) {
  ChildNames taken;
  std::vector<std::string> out;
  for (const auto& link : model.links) out.push_back(unique_child(taken, sanitize_name(link.name)));
  return out;
}

std::expected<std::string, UsdExportError> find_baked_robot_root(const OpenedStage& stage,
                                                                 const zorvane_model::RobotModel& model) {
  const auto names = baked_link_names(model);
  std::vector<std::string> fits;
  // A candidate fits when every baked name is a direct child of it.
  for (const auto& [candidate, prim] : stage.prims) {
    if (candidate == "/") continue;
    const bool all = std::all_of(names.begin(), names.end(),
                                 [&](const std::string& n) { return stage.prims.contains(cat(candidate, "/", n)); });
    if (all) fits.push_back(candidate);
  }
  std::sort(fits.begin(), fits.end());
  if (fits.size() == 1) return fits.front();
  if (fits.size() > 1)
    return std::unexpected(robot_stage(cat("multiple prims in `", stage.path, "` match this robot's baked links: ", join(fits))));
  // Requires model.root to be set, as above.
  return std::unexpected(robot_stage(cat("no prim in `", stage.path, "` carries this robot's baked links (looked for `",
                                         names[model.root.value()], "` and its siblings under one prim)")));
}

// Baked links hang flat under the root with identity offsets; scales, prim offsets, anchor joints
// and root children keep their defaults.
std::expected<RobotStageInfo, UsdExportError> baked_robot_stage_info_on(const OpenedStage& stage, std::string_view root,
                                                                        const zorvane_model::RobotModel& model) {
  RobotStageInfo info;
  info.root = std::string(root);
  info.frame = stage.frame;
  for (const std::string& name : baked_link_names(model)) {
    const std::string path = cat(root, "/", name);
    if (!stage.prims.contains(path))
      return std::unexpected(robot_stage(cat("baked link `", path, "` has no prim in `", stage.path,
                                             "` — was this recording exported from the same cell?")));
    LinkStageInfo link;
    link.parent.kind = LinkParent::Root{Pose{}};
    link.relative_path = name;
    link.prim_path = path;
    info.links.push_back(std::move(link));
  }
  return info;
}

}  // namespace zorvane_usd::stage_export
