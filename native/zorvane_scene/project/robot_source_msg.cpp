#include "zorvane_scene/project/robot_source_msg.hpp"

namespace zorvane_scene::project {

namespace json = zorvane_base::json;

bool source_msg::Composite::operator==(const Composite& o) const {
  return *base == *o.base && *tool == *o.tool && flange == o.flange && mount == o.mount && offset == o.offset &&
         tcp == o.tcp && prefix == o.prefix && role == o.role && group == o.group;
}

const json::UnionDesc& RobotSourceMsg::json_desc() {
  static const auto d = json::tagged_union<RobotSourceMsg>("RobotSourceMsg", "kind", [](auto& u) {
    u.doc("Where a project robot comes from.");
    u.template variant<Urdf>(
        "urdf", "Urdf", [](auto& r) { r.field("xml", &Urdf::xml); },
        "URDF XML (xacro already expanded), embedded verbatim.");
    u.template variant<Usd>(
        "usd", "Usd",
        [](auto& r) {
          r.field("path", &Usd::path);
          r.field("articulation_root", &Usd::articulation_root);
        },
        "USD stage reference (local path until asset bundling lands). The\n"
        "application layer re-imports it via zorvane-usd on load.");
    u.template variant<Catalog>(
        "catalog", "Catalog",
        "A catalog package (`Robot.from_catalog`): id + pinned revision for\n"
        "provenance and script export, plus the fetched inner source so\n"
        "loading needs no network.");
    u.template variant<Composite>(
        "composite", "Composite",
        [](auto& r) {
          r.field("base", &Composite::base);
          r.field("tool", &Composite::tool);
          r.field("flange", &Composite::flange);
          r.field("mount", &Composite::mount);
          r.field("offset", &Composite::offset);
          r.field("tcp", &Composite::tcp).write_null();
          r.field("prefix", &Composite::prefix).write_null();
          r.field("role", &Composite::role)
              .defaulted(MountRoleMsg::Tool)
              .omit_if_default()
              .doc(
                  "`tool` (an end-effector on an arm, the default) or `arm` (a\n"
                  "manipulator bolted to a body — `Robot.mount` / `Robot.dual_arm`).");
          r.field("group", &Composite::group)
              .doc("The group addressed (a tool's arm) or created (a mounted arm).");
        },
        "A part welded onto a base robot (`Robot.attach_tool`,\n"
        "`Robot.mount`): both part sources plus the weld parameters, so\n"
        "loading re-runs the attach.");
  });
  return d;
}

zorvane_base::Result<void, zorvane_model::MeshPathError> RobotSourceMsg::visit_urdf_paths_mut(
    const zorvane_model::mesh_path::FileNameMapping& mapping) {
  if (auto* urdf = std::get_if<Urdf>(this)) {
    auto rewritten = zorvane_model::mesh_path::rewrite_urdf_filenames(urdf->xml, mapping);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    urdf->xml = std::move(*rewritten);
    return {};
  }
  if (auto* composite = std::get_if<Composite>(this)) {
    if (auto r = composite->base->visit_urdf_paths_mut(mapping); !r) return r;
    return composite->tool->visit_urdf_paths_mut(mapping);
  }
  return {};
}

}  // namespace zorvane_scene::project

const zorvane_base::json::EnumDesc& zorvane_base::json::Traits<zorvane_scene::project::MountRoleMsg>::desc() {
  using zorvane_scene::project::MountRoleMsg;
  static const auto d = string_enum<MountRoleMsg>(
      "MountRoleMsg", {{"tool", MountRoleMsg::Tool}, {"arm", MountRoleMsg::Arm}},
      "What a welded part is to its composite (see\n[`zorvane_model::MountRole`]).");
  return d;
}
