/*
 * Registers the JSON descriptors of the project's robot records and converts a planning group
 * between its document form and the model's GroupSpec. Each descriptor is built once in a
 * function-local static and fixes the key names, their order and the doc text the schema shows.
 * Keys marked omit_if_default are left out of written text when empty, so files without those
 * declarations keep their older shape. The records are read and written as they are; no descriptor
 * checks a link, joint or name against a model.
 */
#include "zorvane_scene/project/robot_msg.hpp"

namespace zorvane_scene::project {

namespace json = zorvane_base::json;

// All four keys are always written. `flange` is the only optional one.
const json::RecordDesc& GroupSpecMsg::json_desc() {
  static const auto d = json::record<GroupSpecMsg>("GroupSpecMsg", [](auto& r) {
    r.doc("A declared planning group (`Robot.define_group`), by names.");
    r.field("name", &GroupSpecMsg::name);
    r.field("tip", &GroupSpecMsg::tip).doc("The link a motion of the group places.");
    r.field("joints", &GroupSpecMsg::joints).doc("The actuated joints it drives.");
    r.field("flange", &GroupSpecMsg::flange).doc("This arm's tool-mounting face.");
  });
  return d;
}

GroupSpecMsg GroupSpecMsg::from(const zorvane_model::GroupSpec& spec) {
  // Positional aggregate initialization in declaration order. Since name and tip are both strings,
  // reordering the struct's members would swap them silently rather than fail to compile.
  return GroupSpecMsg{spec.name, spec.tip, spec.joints, spec.flange};
}

// Positional as well, so it relies on GroupSpec taking name, tip, joints and flange in that order.
zorvane_model::GroupSpec GroupSpecMsg::to_spec() const { return zorvane_model::GroupSpec{name, tip, joints, flange}; }

const json::RecordDesc& CatalogArmMsg::json_desc() {
  static const auto d = json::record<CatalogArmMsg>("CatalogArmMsg", [](auto& r) {
    r.doc(
        "One arm of a dual-arm catalog package (`frames.arms[]`), as the\n"
        "project keeps it to redeclare the planning group on rebuild.");
    r.field("name", &CatalogArmMsg::name);
    r.field("tip", &CatalogArmMsg::tip).doc("The arm's TCP link.");
    // An empty list is left out, and rebuilding hands define_group no joints for it, leaving the
    // model to derive them.
    r.field("joints", &CatalogArmMsg::joints)
        .omit_if_default()
        .doc("The arm's actuated joints as the manifest lists them.");
    r.field("flange", &CatalogArmMsg::flange).doc("The arm's tool-mounting face.");
  });
  return d;
}

const json::RecordDesc& LinkMaterialMsg::json_desc() {
  static const auto d = json::record<LinkMaterialMsg>("LinkMaterialMsg", [](auto& r) {
    r.doc("One link's authored contact material.");
    r.field("link", &LinkMaterialMsg::link);
    // Neither number is optional or defaulted, unlike the drive and dynamics numbers below.
    r.field("friction", &LinkMaterialMsg::friction);
    r.field("restitution", &LinkMaterialMsg::restitution);
  });
  return d;
}

const json::RecordDesc& GripperDriveMsg::json_desc() {
  static const auto d = json::record<GripperDriveMsg>("GripperDriveMsg", [](auto& r) {
    r.doc(
        "A gripper drive as a project carries it: the declaration, re-resolved\n"
        "against the model on load (empty `joints` = derived from the tool\n"
        "mount, `None` numbers = the kind-scaled defaults).");
    // An empty joint list is dropped from written text. Read back, it is again empty, the "derive
    // from the tool mount" case.
    r.field("joints", &GripperDriveMsg::joints).omit_if_default();
    r.field("max_force", &GripperDriveMsg::max_force);
    r.field("stiffness", &GripperDriveMsg::stiffness);
    r.field("damping", &GripperDriveMsg::damping);
    r.field("finger_mass", &GripperDriveMsg::finger_mass);
  });
  return d;
}

const json::RecordDesc& RobotDynamicsMsg::json_desc() {
  static const auto d = json::record<RobotDynamicsMsg>("RobotDynamicsMsg", [](auto& r) {
    r.doc(
        "A dynamic-robot declaration as a project carries it: the servo\n"
        "overrides (`None` = the kind-scaled defaults), the mass floor and the\n"
        "reflected drive inertia.");
    r.field("max_force", &RobotDynamicsMsg::max_force);
    r.field("damping", &RobotDynamicsMsg::damping);
    r.field("mass_floor", &RobotDynamicsMsg::mass_floor);
    r.field("armature", &RobotDynamicsMsg::armature);
    // Three states: true, false and absent. Absent leaves the choice to the bake.
    r.field("floating", &RobotDynamicsMsg::floating)
        .doc(
            "The base's kind under physics: `true` a free rigid body, `false`\n"
            "a mirror on its stand or vehicle, absent = derived by the bake.");
  });
  return d;
}

const json::RecordDesc& ProjectRobotMsg::json_desc() {
  static const auto d = json::record<ProjectRobotMsg>("ProjectRobotMsg", [](auto& r) {
    r.doc("One robot in a project.");
    // An absent name is written as an explicit null rather than dropped.
    r.field("name", &ProjectRobotMsg::name)
        .write_null()
        .doc(
            "Scene-unique instance name; `None` (older files) falls back to the\n"
            "model name.");
    r.field("source", &ProjectRobotMsg::source);
    // Root-link pose in world, the X_WB of the struct.
    r.field("base_pose", &ProjectRobotMsg::base_pose).doc("World pose of the robot's root link.");
    r.field("joint_positions", &ProjectRobotMsg::joint_positions);
    r.field("mount", &ProjectRobotMsg::mount)
        .doc(
            "The vehicle this robot rides, if any (absent in older files, and\n"
            "for a robot bolted to the floor).");
    // Omitted when empty, like every list of this record that older files lack.
    r.field("link_materials", &ProjectRobotMsg::link_materials)
        .omit_if_default()
        .doc(
            "Per-link contact materials for physics bakes (`set_link_material`) —\n"
            "a fingertip's rubber pad. Absent in older files.");
    r.field("gripper_drive", &ProjectRobotMsg::gripper_drive)
        .doc(
            "Force-limited gripper drive (`set_gripper_drive`), the friction-\n"
            "grasp declaration. Absent in older files and for undriven robots.");
    r.field("dynamics", &ProjectRobotMsg::dynamics)
        .doc(
            "Dynamic-robot declaration (`set_robot_dynamics`): under a physics\n"
            "bake the whole robot is an articulated body driven by motors.\n"
            "Absent in older files and for kinematic robots.");
    // When this list is empty, apply_declared_groups leaves the rebuilt model's own groups
    // untouched.
    r.field("groups", &ProjectRobotMsg::groups)
        .omit_if_default()
        .doc(
            "Declared planning groups (`Robot.define_group`): the arms of a\n"
            "dual-arm robot, by name. Absent when the groups are derived from\n"
            "the tree or the source produces them itself (a mounted arm).");
    // Filled from declared_allowed_collisions, which drops pairs the source already declares.
    // Re-applying them on load therefore adds nothing the rebuild already produced.
    r.field("allowed_collisions", &ProjectRobotMsg::allowed_collisions)
        .omit_if_default()
        .doc(
            "Link pairs declared to be allowed to touch (`Robot.allow_collisions`),\n"
            "by name — those the source does not already declare (a catalog\n"
            "package carries its own). Absent in older files.");
    r.field("declared_cameras", &ProjectRobotMsg::declared_cameras)
        .omit_if_default()
        .doc(
            "Scene names of the cameras the model declares on its links\n"
            "(`<robot>/<camera>`, mounted by `add_robot`). One missing from\n"
            "`cameras` was removed on purpose, and the generated script says so.\n"
            "Absent in older files and for models without cameras.");
  });
  return d;
}

}  // namespace zorvane_scene::project
