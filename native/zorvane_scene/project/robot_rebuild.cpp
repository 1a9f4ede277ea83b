/*
 * Rebuilds a robot model from its stored source record, and turns a model's source back into that
 * record, recursing through catalog packages and composites. model_from_source dispatches on the
 * source variant. URDF text is parsed; USD goes through the caller's loader. A catalog package is
 * re-applied on top of its rebuilt inner source, and a composite rebuilds base and tool and welds
 * them. robot_source_msg walks the same shapes in reverse. The helpers after them re-apply a
 * project's declared groups and allowed pairs, and find which of those exceed what the source
 * produces. They also split a mesh path into text and extension, and turn a contact-window record
 * into a normalized window.
 */
#include "zorvane_scene/project/robot_rebuild.hpp"

#include <algorithm>
#include <cmath>

#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_model/compose.hpp"
#include "zorvane_model/groups.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::project {

using detail::Overloaded;
using zorvane_base::Result;
using zorvane_model::RobotModel;
using zorvane_model::RobotSource;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A model error keeps only its display text, as EmbeddedRobot.
Result<RobotModel, ProjectError> embedded(const zorvane_model::ModelError& e) {
  return std::unexpected(ProjectError::embedded_robot(e.message()));
}

// Base before tool; the first failure is returned as is. The Arm role welds through mount with
// prefix and group. Any other role goes through attach_tool, the only path that uses `mount` and
// `tcp`.
Result<RobotModel, ProjectError> rebuild_composite(const RobotSourceMsg::Composite& c, const UsdLoader& load_usd) {
  auto base = model_from_source(*c.base, load_usd);
  if (!base) return base;
  auto tool = model_from_source(*c.tool, load_usd);
  if (!tool) return tool;
  // The tool's offset relative to the base flange, converted from its record form.
  const zorvane_base::Pose X_FM = wire::pose_from_msg(c.offset);
  auto welded = c.role == MountRoleMsg::Arm
                    ? zorvane_model::mount(*base, *tool, c.flange, X_FM, c.prefix, zorvane_model::CompositeRole::Arm,
                                           c.group)
                    : zorvane_model::attach_tool(*base, *tool, X_FM,
                                                 zorvane_model::AttachToolOptions{c.flange, c.mount, c.tcp, c.prefix,
                                                                                  c.group});
  if (!welded) return embedded(welded.error());
  return std::move(*welded);
}

Result<RobotModel, ProjectError> embedded_text(std::string text) {
  return std::unexpected(ProjectError::embedded_robot(std::move(text)));
}

// The package re-applied on top of its stored source, as package loading
// applied it the first time.
Result<RobotModel, ProjectError> rebuild_catalog(const RobotSourceMsg::Catalog& c, const UsdLoader& load_usd) {
  // A failure of the inner rebuild is already a ProjectError and is returned unchanged.
  auto rebuilt = model_from_source(*c.inner, load_usd);
  if (!rebuilt) return rebuilt;
  RobotModel model = std::move(*rebuilt);
  if (c.kit) {
    // The model piece of the kit's id: the third, counted from one.
    std::vector<std::string> pieces(1);
    for (const char ch : c.id) {
      if (ch == '/') pieces.emplace_back();
      else pieces.back() += ch;
    }
    model.name = pieces.size() >= 3 ? pieces[2] : c.id;
    // A kit may not carry mounting declarations itself; this check comes after the name is set.
    if (c.mounting) return embedded_text("kit mounting declarations belong to its components");
  }
  // Every package, kit or not, has its compatibility checked against its sources before any frame
  // is touched.
  if (auto v = c.compatibility.validate(c.sources); !v) return embedded_text(v.error().message());
  if (c.kit)
    if (auto v = c.kit->validate(c.sources, c.order); !v) return embedded_text(v.error().message());
  if (c.mounting) {
    if (auto v = c.mounting->validate(c.sources, c.order); !v) return embedded_text(v.error().message());
    // Each mounting interface must name a link of the rebuilt model, or the whole rebuild fails.
    for (const zorvane_model::mounting::MountInterface& face : c.mounting->interfaces)
      if (!model.link_index(face.frame))
        return embedded_text(zorvane_base::cat("mounting frame `", face.frame, "` does not exist"));
  }
  // Assigned straight from the lookup, so a name no link carries leaves the frame unset rather
  // than failing.
  if (c.tcp) model.tcp = model.link_index(*c.tcp);
  if (c.flange) model.flange = model.link_index(*c.flange);
  if (c.mount) model.mount = model.link_index(*c.mount);
  // Rebuilt from the stored names only. A grasp name with no matching link is skipped without
  // error.
  model.grasp_frames.clear();
  for (const std::string& g : c.grasp)
    if (auto l = model.link_index(g)) model.grasp_frames.push_back(*l);
  for (const CatalogArmMsg& arm : c.arms) {
    // Each define_group returns a new model that replaces the current one. An arm's failure names
    // the arm.
    auto defined = model.define_group(arm.name, arm.tip,
                                      arm.joints.empty() ? std::nullopt : std::optional(arm.joints), arm.flange);
    if (!defined)
      return embedded_text(zorvane_base::cat("catalog arm `", arm.name, "`: ", defined.error().message()));
    model = std::move(*defined);
  }
  // The package's pairs are applied after the arms, so every link an arm added or named exists by
  // then.
  auto allowed = zorvane_model::allow_collisions(model, c.allowed_collisions);
  if (!allowed)
    return embedded_text(zorvane_base::cat("catalog package `", c.id, "`: ", allowed.error().message()));
  model = std::move(*allowed);

  // The rebuilt model's own source is moved into `inner` before `model.source` is overwritten.
  // Reversing the two steps would wrap an already-moved source.
  RobotSource::Catalog provenance;
  provenance.id = c.id;
  provenance.revision = c.revision;
  provenance.grasp = c.grasp;
  for (const CatalogArmMsg& a : c.arms) provenance.arms.push_back({a.name, a.tip, a.joints, a.flange});
  provenance.allowed_collisions = c.allowed_collisions;
  zorvane_model::CatalogMeta& meta = provenance.meta;
  meta.specs = c.specs;
  meta.controllers = c.controllers;
  meta.compatibility = c.compatibility;
  meta.sources = c.sources;
  meta.manufacturer = c.manufacturer;
  meta.product = c.product;
  meta.category = c.category;
  meta.mounting = c.mounting;
  meta.order = c.order;
  meta.kit = c.kit;
  // The model keeps the electrical record as compact text; robot_source_msg parses it back.
  if (c.electrical) meta.electrical = zorvane_base::json::to_compact(*c.electrical);
  provenance.tcp = c.tcp;
  provenance.flange = c.flange;
  provenance.mount = c.mount;
  provenance.inner = std::move(model.source);
  model.source = RobotSource(std::move(provenance));
  return model;
}

// Pairs are unordered: (a, b) matches a stored (b, a) as well.
bool contains_either_order(const Pairs& pairs, const std::string& a, const std::string& b) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) {
    return (p.first == a && p.second == b) || (p.first == b && p.second == a);
  });
}

}  // namespace

Result<RobotModel, ProjectError> model_from_source(const RobotSourceMsg& source, const UsdLoader& load_usd) {
  return std::visit(
      Overloaded{
          [](const RobotSourceMsg::Urdf& u) -> Result<RobotModel, ProjectError> {
            auto model = RobotModel::from_urdf_str(u.xml);
            if (!model) return embedded(model.error());
            return std::move(*model);
          },
          [&](const RobotSourceMsg::Usd& u) -> Result<RobotModel, ProjectError> {
            // The loader reports failure as plain text, which becomes the EmbeddedRobot message.
            auto model = load_usd(u.path, u.articulation_root);
            if (!model) return std::unexpected(ProjectError::embedded_robot(std::move(model.error())));
            return std::move(*model);
          },
          [&](const RobotSourceMsg::Catalog& c) { return rebuild_catalog(c, load_usd); },
          [&](const RobotSourceMsg::Composite& c) { return rebuild_composite(c, load_usd); },
      },
      static_cast<const RobotSourceMsg::variant&>(source));
}

RobotSourceMsg robot_source_msg(const RobotSource& source) {
  return std::visit(
      Overloaded{
          [](const RobotSource::Urdf& u) -> RobotSourceMsg { return RobotSourceMsg::Urdf{u.xml}; },
          [](const RobotSource::Usd& u) -> RobotSourceMsg {
            // The path is converted to text with invalid UTF-8 replaced. A path that is not valid
            // UTF-8 therefore does not come back byte for byte.
            return RobotSourceMsg::Usd{zorvane_base::utf8_lossy(u.path), u.articulation_root};
          },
          [](const RobotSource::Catalog& c) -> RobotSourceMsg {
            RobotSourceMsg::Catalog m;
            m.id = c.id;
            m.revision = c.revision;
            m.tcp = c.tcp;
            m.flange = c.flange;
            m.mount = c.mount;
            m.grasp = c.grasp;
            for (const zorvane_model::CatalogArm& a : c.arms) m.arms.push_back({a.name, a.tip, a.joints, a.flange});
            m.allowed_collisions = c.allowed_collisions;
            m.manufacturer = c.meta.manufacturer;
            m.product = c.meta.product;
            m.category = c.meta.category;
            m.specs = c.meta.specs;
            m.controllers = c.meta.controllers;
            m.mounting = c.meta.mounting;
            m.order = c.meta.order;
            m.kit = c.meta.kit;
            m.compatibility = c.meta.compatibility;
            if (c.meta.electrical) {
              // Kept as compact text by the model; a free value of the record.
              if (auto v = zorvane_base::json::parse(*c.meta.electrical)) {
                zorvane_base::json::normalize_free_value(*v);
                m.electrical = std::move(*v);
              }
            }
            m.sources = c.meta.sources;
            // The inner source is converted recursively; a composite does the same for base and
            // tool.
            m.inner = robot_source_msg(*c.inner);
            return m;
          },
          [](const RobotSource::Composite& c) -> RobotSourceMsg {
            RobotSourceMsg::Composite m;
            m.base = robot_source_msg(*c.base);
            m.tool = robot_source_msg(*c.tool);
            m.flange = c.flange;
            m.mount = c.mount;
            m.offset = wire::pose_msg(c.offset);
            m.tcp = c.tcp;
            m.prefix = c.prefix;
            // Any role other than Arm is written as Tool.
            m.role = c.role == zorvane_model::CompositeRole::Arm ? MountRoleMsg::Arm : MountRoleMsg::Tool;
            m.group = c.group;
            return m;
          },
      },
      source.kind);
}

// An empty list leaves the model as rebuilt. Otherwise the specs are replaced and installed before
// each is resolved. On a failed resolution, the caller's model already holds the new specs and the
// error names the failure.
Result<void, ProjectError> apply_declared_groups(RobotModel& model, const ProjectRobotMsg& robot) {
  if (robot.groups.empty()) return {};
  // A fresh copy, so no planning groups resolved from the old specs linger.
  RobotModel updated = model;
  updated.group_specs.clear();
  for (const GroupSpecMsg& g : robot.groups) updated.group_specs.push_back(g.to_spec());
  model = std::move(updated);
  for (const zorvane_model::GroupSpec& spec : model.group_specs) {
    if (auto resolved = model.resolve_group_spec(spec); !resolved)
      return std::unexpected(ProjectError::embedded_robot(resolved.error().message()));
  }
  return {};
}

Result<void, ProjectError> apply_declared_allowed_collisions(RobotModel& model, const ProjectRobotMsg& robot) {
  if (robot.allowed_collisions.empty()) return {};
  // Each pair is applied by link name on a returned copy. The model is replaced only on success.
  auto allowed = zorvane_model::allow_collisions(model, robot.allowed_collisions);
  if (!allowed) return std::unexpected(ProjectError::embedded_robot(allowed.error().message()));
  model = std::move(*allowed);
  return {};
}

// True when a catalog lists arms, or a composite has the Arm role or an explicit group, at any
// depth. Plain URDF and USD sources never declare groups.
bool source_declares_groups(const RobotSource& source) {
  return std::visit(Overloaded{
                        [](const RobotSource::Urdf&) { return false; },
                        [](const RobotSource::Usd&) { return false; },
                        [](const RobotSource::Catalog& c) {
                          return !c.arms.empty() || source_declares_groups(*c.inner);
                        },
                        [](const RobotSource::Composite& c) {
                          return c.role == zorvane_model::CompositeRole::Arm || c.group.has_value() ||
                                 source_declares_groups(*c.base) || source_declares_groups(*c.tool);
                        },
                    },
                    source.kind);
}

// Catalog package pairs come first, then the inner source's. In a composite, base pairs stay as
// they are and tool pairs get the composite prefix. For example, prefix "r_" and tool pair
// (finger, palm) give (r_finger, r_palm); with no prefix, the names are unchanged.
Pairs source_allowed_collisions(const RobotSource& source) {
  return std::visit(Overloaded{
                        [](const RobotSource::Urdf&) { return Pairs{}; },
                        [](const RobotSource::Usd&) { return Pairs{}; },
                        [](const RobotSource::Catalog& c) {
                          Pairs out = c.allowed_collisions;
                          const Pairs inner = source_allowed_collisions(*c.inner);
                          out.insert(out.end(), inner.begin(), inner.end());
                          return out;
                        },
                        [](const RobotSource::Composite& c) {
                          Pairs out = source_allowed_collisions(*c.base);
                          const std::string prefix = c.prefix.value_or("");
                          for (const auto& [a, b] : source_allowed_collisions(*c.tool))
                            out.emplace_back(prefix + a, prefix + b);
                          return out;
                        },
                    },
                    source.kind);
}

// Keeps each model pair, in the model's order, whose link names the source does not already
// produce in either order. For example, if the source gives (a, b) and the model holds (b, a) and
// (b, c), only (b, c) is returned.
Pairs declared_allowed_collisions(const RobotModel& model) {
  const Pairs from_source = source_allowed_collisions(model.source);
  Pairs out;
  for (const auto& [a, b] : model.allowed_pairs) {
    // Pair members are link indices into `links`, turned into names for comparison and for the
    // record.
    const std::string& name_a = model.links[a.value()].name;
    const std::string& name_b = model.links[b.value()].name;
    if (!contains_either_order(from_source, name_a, name_b)) out.emplace_back(name_a, name_b);
  }
  return out;
}

// Returns the path as text and the lowercase extension of its last component. Only '/' is treated
// as a separator. "/m/Arm.STL" gives "stl". "/m/.hidden" gives none, since its only dot is first.
// "/m/b/" strips the trailing slash and gives "b" with none. "/" keeps its single slash, leaves an
// empty component and gives none.
std::pair<std::string, std::string> mesh_path_url(const std::filesystem::path& path) {
  std::string text = zorvane_base::utf8_lossy(path.native());
  // The last component, trailing separators aside; a root, "." or ".." has
  // no extension.
  std::string_view last = text;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  std::string ext;
  if (last != "." && last != "..") {
    const auto dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      ext = last.substr(dot + 1);
      // Each byte is cast to unsigned char because std::tolower is undefined for negative values
      // other than EOF.
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
    }
  }
  return {std::move(text), std::move(ext)};
}

Result<zorvane_collide::ContactWindow, ProjectError> window_from_msg(const ContactWindowMsg& msg) {
  const auto& a = msg.axis;
  const double length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  // Written negated so that a NaN length also fails, since every comparison with NaN is false. An
  // infinite or near-zero axis fails too.
  if (!(std::isfinite(length) && length > 1e-12))
    return std::unexpected(ProjectError::mismatch("contact window axis must not be zero"));
  zorvane_collide::ContactWindow w;
  w.point = Eigen::Vector3d(msg.point[0], msg.point[1], msg.point[2]);
  // Normalized to unit length. For example, axis (0, 0, 2) has length 2 and becomes (0, 0, 1).
  // Point, radius and angle are copied unchecked.
  w.axis = Eigen::Vector3d(a[0] / length, a[1] / length, a[2] / length);
  w.radius = msg.radius;
  w.angle = msg.angle;
  return w;
}

}  // namespace zorvane_scene::project
