/*
 * Builds composite robot models by welding one model's links and joints onto a link of another
 * with a fixed joint. weld appends the second model's links and joints after the base's, moving
 * its indices by the base's counts, and returns the link offset k. attach_tool and mount call
 * weld, then set tcp, flange, carried grasp frames, allowed pairs, cameras and group specs on the
 * result, and validate the groups. dual_arm mounts two arms in turn on a body, and
 * allow_collisions adds allowed link pairs by name.
 */
#include "zorvane_model/compose.hpp"

#include <algorithm>

#include "zorvane_base/text.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_model/xml_scan.hpp"

namespace zorvane_model {

using zorvane_base::Pose;
using zorvane_base::Result;
using zorvane_base::unexpected;

namespace {

// With no prefix the name stays as is; prefix "kit_" turns "gripper" into "kit_gripper".
std::string prefixed(const std::optional<std::string>& prefix, std::string_view name) {
  return prefix ? zorvane_base::cat(*prefix, name) : std::string(name);
}

// A welded part's links follow the base's k links, so with a base of 7 links the part's link 2
// becomes 9.
LinkIndex shift(LinkIndex l, std::size_t k) { return LinkIndex(l.value() + k); }

// Only a catalog source whose meta holds a kit counts; any other source kind gives false.
bool carries_kit(const RobotSource& s) {
  const auto* cat = std::get_if<source::Catalog>(&s.kind);
  return cat != nullptr && cat->meta.kit.has_value();
}

}  // namespace

// ---- Weld ------------------------------------------------------------------------

Result<Welded, ModelError> weld(const RobotModel& base, const RobotModel& tool, LinkIndex at,
                                std::string_view mount_name, const Pose& X_FM,
                                const std::optional<std::string>& prefix, RobotSource source) {
  // The base's link and joint counts are how far the tool's link and joint indices move.
  const std::size_t k = base.links.size();
  const std::size_t joint_offset = base.joints.size();

  std::vector<Link> links = base.links;
  links.reserve(k + tool.links.size());
  for (const Link& l : tool.links) {
    Link copy = l;
    copy.name = prefixed(prefix, l.name);
    // Each renamed tool link is compared with the base's links only; the first clash ends the weld
    // with NameCollision of kind "link".
    if (std::any_of(base.links.begin(), base.links.end(), [&](const Link& b) { return b.name == copy.name; })) {
      return unexpected(ModelError(model_error::NameCollision{copy.name, "link"}));
    }
    links.push_back(std::move(copy));
  }

  std::vector<Joint> joints = base.joints;
  joints.reserve(joint_offset + tool.joints.size() + 1);
  for (const Joint& j : tool.joints) {
    Joint copy = j;
    copy.name = prefixed(prefix, j.name);
    if (std::any_of(base.joints.begin(), base.joints.end(), [&](const Joint& b) { return b.name == copy.name; })) {
      return unexpected(ModelError(model_error::NameCollision{copy.name, "joint"}));
    }
    // Parent and child indexed the tool's links, which now sit after the base's.
    copy.parent = shift(j.parent, k);
    copy.child = shift(j.child, k);
    // A mimic names a tool joint, so it moves past the base's joints, which keep their indices
    // because they stay first.
    if (copy.mimic) copy.mimic->joint = JointIndex(copy.mimic->joint.value() + joint_offset);
    joints.push_back(std::move(copy));
  }

  // Appended last: fixed, from the base link at to the tool's root at its shifted index, with
  // origin X_FM. Base link "link6", prefix "kit_" and mount "mount" give the name
  // "link6_to_kit_mount".
  Joint weld_joint;
  weld_joint.name = zorvane_base::cat(base.links[at.value()].name, "_to_", prefixed(prefix, mount_name));
  weld_joint.joint_type = JointType::Fixed;
  weld_joint.parent = at;
  weld_joint.child = shift(tool.root, k);
  weld_joint.origin = X_FM;
  weld_joint.axis = Eigen::Vector3d::UnitZ();
  joints.push_back(std::move(weld_joint));

  // Errors from from_parts pass through; Welded carries k so callers can shift their own indices.
  auto composite = RobotModel::from_parts(base.name, std::move(links), std::move(joints), std::move(source));
  if (!composite) return unexpected(std::move(composite.error()));
  return Welded{std::move(*composite), k};
}

std::vector<LinkCamera> welded_cameras(const RobotModel& base, std::span<const LinkCamera> tool_cameras,
                                       std::size_t link_offset) {
  // Base cameras keep their names. A tool camera whose name is taken gets the first free suffix
  // from _2 up, checked against out, earlier renamed ones included: two tool cameras "wrist" on a
  // base with "wrist" become "wrist_2" and "wrist_3".
  std::vector<LinkCamera> out = base.cameras;
  const auto taken = [&](std::string_view n) {
    return std::any_of(out.begin(), out.end(), [&](const LinkCamera& c) { return c.name == n; });
  };
  for (const LinkCamera& c : tool_cameras) {
    LinkCamera copy = c;
    copy.link = shift(c.link, link_offset);
    if (taken(copy.name)) {
      for (unsigned long long n = 2;; ++n) {
        std::string cand = zorvane_base::cat(c.name, "_", n);
        if (!taken(cand)) {
          copy.name = std::move(cand);
          break;
        }
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<std::pair<LinkIndex, LinkIndex>> welded_allowances(
    std::span<const std::pair<LinkIndex, LinkIndex>> base_pairs,
    std::span<const std::pair<LinkIndex, LinkIndex>> tool_pairs, std::size_t link_offset) {
  // Base pairs come first unchanged, then the tool's pairs shifted by the offset; duplicates are
  // not removed.
  std::vector<std::pair<LinkIndex, LinkIndex>> out(base_pairs.begin(), base_pairs.end());
  for (const auto& [a, b] : tool_pairs) out.emplace_back(shift(a, link_offset), shift(b, link_offset));
  return out;
}

namespace {

// What a tool and an arm alike carry into the composite c: the base's
// mount and the place it stands, then the grasp frames, allowed pairs and
// cameras of both, the welded part's shifted by K.
void carry_declarations(const RobotModel& base, const RobotModel& part, std::size_t k, RobotModel& c) {
  // The mount and base pose come from the base alone; the part's are not carried.
  c.mount = base.mount;
  c.base_pose = base.base_pose;
  c.grasp_frames = base.grasp_frames;
  for (LinkIndex g : part.grasp_frames) c.grasp_frames.push_back(shift(g, k));
  c.allowed_pairs = welded_allowances(base.allowed_pairs, part.allowed_pairs, k);
  c.cameras = welded_cameras(base, part.cameras, k);
}

}  // namespace

// ---- Tools -----------------------------------------------------------------------

Result<RobotModel, ModelError> attach_tool(const RobotModel& base, const RobotModel& tool, const Pose& X_FM,
                                           const AttachToolOptions& options) {
  const std::optional<std::string>& flange = options.flange;
  const std::optional<std::string>& mount_arg = options.mount;
  const std::optional<std::string>& tcp = options.tcp;
  const std::optional<std::string>& prefix = options.prefix;
  const std::optional<std::string>& group = options.group;
  // Which arm the tool goes on.
  const std::vector<Group> gs = base.groups();
  // A named group must exist. A single group is used unless derived. With several groups, the
  // group of the flange link is used, and failing that the call ends with AmbiguousGroup listing
  // every group name.
  std::optional<std::size_t> addressed;
  if (group) {
    addressed = base.group_index(*group);
    if (!addressed) return unexpected(ModelError(model_error::UnknownGroup{*group}));
  } else if (gs.size() == 1) {
    // A single derived group is the whole tree, not an arm the caller chose.
    if (!gs.front().derived) addressed = 0;
  } else {
    if (flange) {
      if (const auto l = base.link_index(*flange)) addressed = base.group_for_link(*l);
    }
    if (!addressed) {
      std::vector<std::string> names;
      for (const Group& g : gs) names.push_back(g.name);
      return unexpected(ModelError(model_error::AmbiguousGroup{std::move(names)}));
    }
  }

  // Faces: the base's flange and the tool's mount.
  std::string flange_name;
  // The flange is, in order: the option, the addressed group's flange, the base's flange, else the
  // call fails with NoFlangeDeclared.
  if (flange) {
    flange_name = *flange;
  } else {
    std::optional<LinkIndex> f;
    if (addressed) f = gs[*addressed].flange;
    if (!f) f = base.flange;
    if (!f) return unexpected(ModelError(model_error::NoFlangeDeclared{}));
    flange_name = base.links[f->value()].name;
  }
  // The mount defaults to the tool's declared mount link, else its root.
  const std::string mount_name = mount_arg ? *mount_arg : tool.links[(tool.mount ? *tool.mount : tool.root).value()].name;

  // Kit parts are namespaced so a kit's links never clash with the arm's.
  std::optional<std::string> eff_prefix = prefix;
  // An explicit prefix wins even for a kit; only without one does a kit tool get "kit_".
  if (!eff_prefix && carries_kit(tool.source)) eff_prefix = "kit_";

  const auto flange_link = base.link_index(flange_name);
  if (!flange_link) return unexpected(ModelError(model_error::UnknownFlange{flange_name}));
  const auto mount_link = tool.link_index(mount_name);
  if (!mount_link) return unexpected(ModelError(model_error::UnknownMount{mount_name}));
  // weld attaches the tool's root, so a named mount anywhere else is refused with MountNotRoot.
  if (*mount_link != tool.root) {
    return unexpected(ModelError(model_error::MountNotRoot{mount_name, tool.links[tool.root.value()].name}));
  }
  std::optional<LinkIndex> tcp_link;
  // A named tcp must exist in the tool; otherwise the tool's own tcp is used, which may be none.
  if (tcp) {
    tcp_link = tool.link_index(*tcp);
    if (!tcp_link) return unexpected(ModelError(model_error::UnknownTcp{*tcp}));
  } else {
    tcp_link = tool.tcp;
  }

  // tcp and group are stored as the caller gave them, but prefix is the effective one, kit default
  // included.
  source::Composite src;
  src.base = base.source;
  src.tool = tool.source;
  src.flange = flange_name;
  src.mount = mount_name;
  src.offset = X_FM;
  src.tcp = tcp;
  src.prefix = eff_prefix;
  src.role = CompositeRole::Tool;
  src.group = group;

  auto welded = weld(base, tool, *flange_link, mount_name, X_FM, eff_prefix, RobotSource(std::move(src)));
  if (!welded) return unexpected(std::move(welded.error()));
  RobotModel c = std::move(welded->model);
  const std::size_t k = welded->link_offset;

  // The composite takes its tcp and flange from the tool, shifted by k; the base's are not kept.
  c.tcp = tcp_link ? std::optional<LinkIndex>(shift(*tcp_link, k)) : std::nullopt;
  c.flange = tool.flange ? std::optional<LinkIndex>(shift(*tool.flange, k)) : std::nullopt;
  carry_declarations(base, tool, k, c);

  // Only an addressed group is re-tipped. Its tip becomes the tcp link or the tool's default tcp
  // link, and its flange the tool's flange, both prefixed to match the welded link names.
  if (addressed) {
    std::vector<GroupSpec> specs = base.effective_group_specs();
    const std::string& gname = gs[*addressed].name;
    auto it = std::find_if(specs.begin(), specs.end(), [&](const GroupSpec& s) { return s.name == gname; });
    // A derived group without joints has no spec form; nothing to re-tip.
    if (it != specs.end()) {
      const LinkIndex tip_link = tcp_link ? *tcp_link : tool.default_tcp_link();
      it->tip = prefixed(eff_prefix, tool.links[tip_link.value()].name);
      it->flange = tool.flange ? std::optional<std::string>(prefixed(eff_prefix, tool.links[tool.flange->value()].name))
                               : std::nullopt;
    }
    c.group_specs = std::move(specs);
    if (auto ok = c.validate_groups(); !ok) return unexpected(std::move(ok.error()));
  }
  return c;
}

// ---- Arms ------------------------------------------------------------------------

Result<RobotModel, ModelError> mount(const RobotModel& base, const RobotModel& part, std::string_view at,
                                     const Pose& X_FM, const std::optional<std::string>& prefix,
                                     CompositeRole role, const std::optional<std::string>& group) {
  // The tool role goes to attach_tool with at as the flange; mount and tcp take attach_tool's
  // defaults.
  if (role == CompositeRole::Tool) {
    return attach_tool(base, part, X_FM, {.flange = std::string(at), .prefix = prefix, .group = group});
  }

  const auto at_link = base.link_index(at);
  if (!at_link) return unexpected(ModelError(model_error::UnknownFlange{std::string(at)}));

  // The group name is the option if given. Otherwise it is the prefix with trailing '_', '-' and
  // '/' stripped, so "left_" gives "left" and "arm/-" gives "arm". If that leaves it empty, the
  // part's name is used.
  std::string group_name;
  if (group) {
    group_name = *group;
  } else {
    if (prefix) {
      std::string_view p = *prefix;
      while (!p.empty() && (p.back() == '_' || p.back() == '-' || p.back() == '/')) p.remove_suffix(1);
      group_name = p;
    }
    if (group_name.empty()) group_name = part.name;
  }

  const std::string& part_root = part.links[part.root.value()].name;
  source::Composite src;
  src.base = base.source;
  src.tool = part.source;
  src.flange = std::string(at);
  src.mount = part_root;
  src.offset = X_FM;
  src.tcp = std::nullopt;
  src.prefix = prefix;
  src.role = CompositeRole::Arm;
  src.group = group_name;

  auto welded = weld(base, part, *at_link, part_root, X_FM, prefix, RobotSource(std::move(src)));
  if (!welded) return unexpected(std::move(welded.error()));
  RobotModel c = std::move(welded->model);
  const std::size_t k = welded->link_offset;

  // An arm leaves the tcp and flange of the base in place.
  c.tcp = base.tcp;
  c.flange = base.flange;
  carry_declarations(base, part, k, c);

  // The base's groups are frozen into declarations, then the arm's join.
  std::vector<GroupSpec> specs = base.effective_group_specs();
  const std::vector<GroupSpec> part_specs = part.effective_group_specs();
  // A part with fewer than two specs names its spec group_name; more become group_name_specname,
  // so "left" with "arm" and "hand" gives "left_arm" and "left_hand". Each name is checked against
  // the specs gathered so far.
  for (const GroupSpec& s : part_specs) {
    GroupSpec g;
    g.name = part_specs.size() < 2 ? group_name : zorvane_base::cat(group_name, "_", s.name);
    if (std::any_of(specs.begin(), specs.end(), [&](const GroupSpec& o) { return o.name == g.name; })) {
      return unexpected(ModelError(model_error::NameCollision{g.name, "group"}));
    }
    g.tip = prefixed(prefix, s.tip);
    for (const std::string& j : s.joints) g.joints.push_back(prefixed(prefix, j));
    if (s.flange) g.flange = prefixed(prefix, *s.flange);
    specs.push_back(std::move(g));
  }
  c.group_specs = std::move(specs);
  if (auto ok = c.validate_groups(); !ok) return unexpected(std::move(ok.error()));
  return c;
}

Result<RobotModel, ModelError> dual_arm(const RobotModel* body, const RobotModel& left, const RobotModel& right,
                                        const std::optional<std::string>& left_mount, const Pose& X_BL,
                                        const std::optional<std::string>& right_mount, const Pose& X_BR) {
  RobotModel carrier;
  if (body) {
    carrier = *body;
  } else {
    // One bare link named "body". It is built directly rather than parsed
    // from text with the arm's name pasted in, so a name holding quotes or
    // angle brackets cannot change the document; the stored source text
    // carries the name escaped and reads back to the same robot.
    std::string name = zorvane_base::cat(left.name, "_dual");
    // For a left arm named "armA" the body is named "armA_dual".
    std::string xml =
        zorvane_base::cat("<robot name=\"", xml_scan::escape_attribute(name), "\"><link name=\"body\"/></robot>");
    Link link;
    link.name = "body";
    std::vector<Link> links;
    links.push_back(std::move(link));
    auto built = RobotModel::from_parts(std::move(name), std::move(links), {}, RobotSource(source::Urdf{std::move(xml)}));
    if (!built) return unexpected(std::move(built.error()));
    carrier = std::move(*built);
  }
  // The carrier's root link is the default mount face for both arms.
  const std::string root_name = carrier.links[carrier.root.value()].name;

  // Left goes on first with prefix "left_" and group "left"; right is then mounted on that result,
  // so its names are checked against the left arm's as well.
  auto first = mount(carrier, left, left_mount ? *left_mount : root_name, X_BL, std::string("left_"),
                     CompositeRole::Arm, std::string("left"));
  if (!first) return unexpected(std::move(first.error()));
  return mount(*first, right, right_mount ? *right_mount : root_name, X_BR, std::string("right_"),
               CompositeRole::Arm, std::string("right"));
}

// ---- Allowed pairs ----------------------------------------------------------------

Result<RobotModel, ModelError> allow_collisions(const RobotModel& model,
                                                std::span<const std::pair<std::string, std::string>> pairs) {
  // Works on a copy, so a failing pair leaves the given model unchanged and returns no partial
  // result.
  RobotModel out = model;
  for (const auto& [a, b] : pairs) {
    const auto la = out.link_index(a);
    if (!la) return unexpected(ModelError(model_error::UnknownAllowedLink{a, b, a}));
    const auto lb = out.link_index(b);
    if (!lb) return unexpected(ModelError(model_error::UnknownAllowedLink{a, b, b}));
    if (*la == *lb) return unexpected(ModelError(model_error::AllowedWithItself{a}));
    // Stored with the smaller index first, so ("b","a") matches an existing ("a","b") and is
    // skipped; indices 5 and 2 are stored as (2, 5).
    const std::pair<LinkIndex, LinkIndex> p{std::min(*la, *lb), std::max(*la, *lb)};
    if (std::find(out.allowed_pairs.begin(), out.allowed_pairs.end(), p) == out.allowed_pairs.end()) {
      out.allowed_pairs.push_back(p);
    }
  }
  return out;
}

}  // namespace zorvane_model
