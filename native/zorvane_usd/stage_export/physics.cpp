// Physics of the one-frame simulation stage: link bodies and joints of a
// robot's articulation, the carrier chain and mount joint of a riding
// robot, the ground and unit bodies. Single precision throughout, as the
// physics schemas declare their attributes; degrees for angles.

#include <cmath>
#include <cstring>

#include <Eigen/Eigenvalues>

#include "zorvane_base/text.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_usd/stage_export/stage_export.hpp"

namespace zorvane_usd::stage_export {

using zorvane_base::cat;

namespace {

// This constant is 180/π, the radians-to-degrees factor.
constexpr double kDegrees = 57.29577951308232;

// The schemas are written as a prepended token list op, so they add to whatever the prim's other
// layers already apply.
Value physics_list(std::vector<std::string> prepended) {
  ListOp op;
  op.texts[ListOp::Prepended] = std::move(prepended);
  return Value::list_op(Kind::TokenListOp, std::move(op));
}

// Values are narrowed to float because the physics attributes are single precision.
Value f32(double v) { return Value::of_float(static_cast<float>(v)); }
Value f32x3(const Eigen::Vector3d& v) {
  const float f[3] = {static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())};
  return Value::of_floats(Kind::Vec3f, f, false);
}
Value quatf(const Eigen::Quaterniond& q) {
  // The quaternion is stored as w, x, y, z.
  const float f[4] = {static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()),
                      static_cast<float>(q.z())};
  return Value::of_floats(Kind::Quatf, f, false);
}
void attr(LayerBuilder& b, std::string_view prim, std::string_view name, std::string_view type, Value v) {
  b.attr_meta(prim, name, type, Default{std::move(v)});
}
void uniform_token(LayerBuilder& b, std::string_view prim, std::string_view name, std::string token) {
  b.attr_meta(prim, name, "token", Uniform{Value::token(std::move(token))});
}

// `BuilderPose` takes the rotation in x, y, z, w order.
BuilderPose to_builder(const Pose& p) { return BuilderPose{p.quat_xyzw(), p.xyz()}; }

}  // namespace

// Merges `names` into the schemas already applied on the prim, keeping their order and skipping
// duplicates. It then rewrites the whole list as prepended.
void add_api_schemas(LayerBuilder& b, std::string_view prim, std::initializer_list<std::string_view> names) {
  std::vector<std::string> list = b.applied_schemas(prim);
  for (std::string_view n : names)
    if (std::find(list.begin(), list.end(), n) == list.end()) list.emplace_back(n);
  b.prim_field(prim, "apiSchemas", physics_list(std::move(list)));
}

// Unlike `add_api_schemas`, this replaces whatever list the prim had.
void set_api_schemas(LayerBuilder& b, std::string_view prim, std::vector<std::string> names) {
  b.prim_field(prim, "apiSchemas", physics_list(std::move(names)));
}

void author_joint_frames(LayerBuilder& b, std::string_view joint, const Pose& frame0, const Pose& frame1) {
  b.attr_meta(joint, "physics:localPos0", "point3f", Default{f32x3(frame0.translation)});
  b.attr_meta(joint, "physics:localRot0", "quatf", Default{quatf(frame0.rotation)});
  b.attr_meta(joint, "physics:localPos1", "point3f", Default{f32x3(frame1.translation)});
  b.attr_meta(joint, "physics:localRot1", "quatf", Default{quatf(frame1.rotation)});
}

void author_ground(LayerBuilder& b, double height) {
  b.ensure_prim("/World/Ground", Specifier::Def, "Plane");
  // The ground gets collision only, with no rigid body, so it is a static collider.
  set_api_schemas(b, "/World/Ground", {"PhysicsCollisionAPI"});
  uniform_token(b, "/World/Ground", "axis", "Z");
  // A guide purpose keeps the plane out of normal rendering.
  uniform_token(b, "/World/Ground", "purpose", "guide");
  Pose p;
  p.translation.z() = height;
  b.xform("/World/Ground", to_builder(p), std::nullopt);
}

void author_unit_body(LayerBuilder& b, std::string_view prim, const UnitSpec& unit) {
  std::vector<std::string> schemas{"PhysicsRigidBodyAPI"};
  // A kinematic unit gets no mass, because kinematic bodies are not moved by forces.
  if (unit.mass && !unit.kinematic) schemas.emplace_back("PhysicsMassAPI");
  if (unit.belt) schemas.emplace_back("PhysxSurfaceVelocityAPI");
  set_api_schemas(b, prim, std::move(schemas));
  // When the unit is kinematic, that flag wins and any given mass is not authored.
  if (unit.kinematic)
    attr(b, prim, "physics:kinematicEnabled", "bool", Value::of_bool(true));
  else if (unit.mass)
    attr(b, prim, "physics:mass", "float", f32(*unit.mass));
  if (unit.belt) {
    // The belt's velocity is a world vector; the engine wants it in the
    // body's own frame.
    const Eigen::Vector3d v(unit.belt->velocity[0], unit.belt->velocity[1], unit.belt->velocity[2]);
    // This computes v_body = R⁻¹·v_world. For a unit yawed 90° about Z, a world velocity (1,0,0)
    // becomes (0,-1,0) in the body frame.
    attr(b, prim, "physxSurfaceVelocity:surfaceVelocity", "vector3f", f32x3(unit.pose.rotation.conjugate() * v));
    attr(b, prim, "physxSurfaceVelocity:surfaceVelocityEnabled", "bool", Value::of_bool(unit.belt->enabled));
  }
}

// ---- Mounts -------------------------------------------------------------------

namespace {

// (roll, pitch, yaw) with R = Rz(yaw) · Ry(pitch) · Rx(roll).
std::array<double, 3> zyx_angles(const Eigen::Quaterniond& q) {
  const Eigen::Matrix3d R = q.toRotationMatrix();
  // R(2,0) is −sin(pitch), so a value at or below −1 means pitch is +90°. Yaw is then set to 0 and
  // roll takes the whole remaining turn.
  if (R(2, 0) <= -1) return {std::atan2(R(0, 1), R(0, 2)), M_PI / 2, 0.0};
  if (R(2, 0) >= 1) return {-std::atan2(R(0, 1), -R(0, 2)), -M_PI / 2, 0.0};
  const double pitch = -std::asin(R(2, 0));
  const double c = std::cos(pitch);
  // Here cos(pitch) > 0, so dividing both atan2 arguments by it leaves the angles unchanged.
  return {std::atan2(R(2, 1) / c, R(2, 2) / c), pitch, std::atan2(R(1, 0) / c, R(0, 0) / c)};
}

}  // namespace

// A carried mount builds a chain: an anchor fixed to the world, five carrier bodies, and six
// single-axis joints for x, y, z, yaw, pitch and roll, each driven to its share of the carrier
// pose. A mount body or the root link ends the chain. A bolted mount, or a carried mount with a
// mount body, then adds one fixed joint from the mount body to the root link.
void author_mount(LayerBuilder& b, std::string_view host, std::string_view joints, ChildNames& host_names,
                  ChildNames& joint_names, const std::optional<std::string>& prefix, const MountBody& root_link,
                  const MountRef& mount) {
  const MountBody* bolt_to = nullptr;
  if (const auto* carried = std::get_if<MountRef::Carried>(&mount.kind)) {
    const Pose& C = carried->carrier_pose;
    const auto body = [&](std::string_view name, const Pose& pose) {
      // Carrier body names are made unique among the host's children through `host_names`.
      const std::string path = cat(host, "/", unique_child(host_names, name));
      b.ensure_prim(path, Specifier::Def, "Xform");
      b.xform(path, to_builder(pose), std::nullopt);
      set_api_schemas(b, path, {"PhysicsRigidBodyAPI", "PhysicsMassAPI"});
      // Intermediate carrier bodies get a small fixed mass and inertia so each is a valid dynamic
      // body.
      attr(b, path, "physics:mass", "float", f32(0.5));
      attr(b, path, "physics:diagonalInertia", "float3", f32x3(Eigen::Vector3d(0.01, 0.01, 0.01)));
      attr(b, path, "physics:principalAxes", "quatf", quatf(Eigen::Quaterniond::Identity()));
      return path;
    };
    std::string previous = body("carrier_anchor", Pose::identity());
    const std::string root_joint = cat(joints, "/root_joint");
    b.ensure_prim(root_joint, Specifier::Def, "PhysicsFixedJoint");
    // Only body1 is set, so under UsdPhysics rules the anchor is jointed to the world frame. The
    // name "root_joint" is taken as it is: `author_articulation` reserves it in its joint names.
    b.rel(root_joint, "physics:body1", previous);
    author_joint_frames(b, root_joint, Pose::identity(), Pose::identity());
    // The step order x, y, z, yaw, pitch, roll composes to Tx·Ty·Tz·Rz·Ry·Rx. That equals the
    // carrier pose because `zyx_angles` uses the same convention.
    const auto [roll, pitch, yaw] = zyx_angles(C.rotation);
    struct Step {
      const char* name;
      bool linear;
      const char* axis;
      double value;
    };
    const Step steps[6] = {{"x", true, "X", C.translation.x()}, {"y", true, "Y", C.translation.y()},
                           {"z", true, "Z", C.translation.z()}, {"yaw", false, "Z", yaw},
                           {"pitch", false, "Y", pitch},        {"roll", false, "X", roll}};
    Pose T;
    for (int i = 0; i < 6; ++i) {
      const Step& st = steps[i];
      Pose step;
      if (st.linear) {
        // Steps 0–2 set translation components x, y and z in turn.
        step.translation[i] = st.value;
      } else {
        const Eigen::Vector3d axis = i == 3 ? Eigen::Vector3d::UnitZ() : i == 4 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitX();
        step.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(st.value, axis));
      }
      // After step i, T is the pose of the i-th carrier body in the host frame.
      T = T * step;
      std::string this_body;
      Pose frame1;
      if (i < 5) {
        this_body = body(cat("carrier_", st.name), T);
      } else {
        // The roll step, which is the sixth, creates no carrier body. It ends directly on the
        // mount body or on the root link.
        const MountBody& end = carried->mount_body ? *carried->mount_body : root_link;
        this_body = end.path;
        // After all six steps T equals C, so end.pose⁻¹·C places the joint frame in the end body's
        // coordinates.
        frame1 = end.pose.inverse() * C;
      }
      const std::string joint = cat(joints, "/", unique_child(joint_names, cat("base_", st.name)));
      b.ensure_prim(joint, Specifier::Def, st.linear ? "PhysicsPrismaticJoint" : "PhysicsRevoluteJoint");
      b.rel(joint, "physics:body0", previous);
      b.rel(joint, "physics:body1", this_body);
      author_joint_frames(b, joint, Pose::identity(), frame1);
      uniform_token(b, joint, "physics:axis", st.axis);
      const std::string family = st.linear ? "linear" : "angular";
      // Angular values are authored in degrees. Dividing the gains by the same factor keeps the
      // force per radian unchanged.
      const double s = st.linear ? 1.0 : kDegrees;
      set_api_schemas(b, joint, {cat("PhysicsJointStateAPI:", family), cat("PhysicsDriveAPI:", family)});
      attr(b, joint, cat("state:", family, ":physics:position"), "float", f32(s * st.value));
      attr(b, joint, cat("state:", family, ":physics:velocity"), "float", f32(0.0));
      uniform_token(b, joint, cat("drive:", family, ":physics:type"), "force");
      attr(b, joint, cat("drive:", family, ":physics:stiffness"), "float", f32(10000000.0 / s));
      attr(b, joint, cat("drive:", family, ":physics:damping"), "float", f32(100000.0 / s));
      // The drive target equals the initial position, so the stiff drive holds the carrier where
      // it starts.
      attr(b, joint, cat("drive:", family, ":physics:targetPosition"), "float", f32(s * st.value));
      previous = this_body;
    }
    // Without a mount body the chain already ends on the root link, so no fixed joint is added.
    if (!carried->mount_body) return;
    bolt_to = &*carried->mount_body;
  } else {
    bolt_to = &std::get<MountRef::Bolted>(mount.kind).mount_body;
  }
  const std::string name = prefix ? cat(*prefix, "_mount_joint") : std::string("mount_joint");
  const std::string joint = cat(joints, "/", unique_child(joint_names, name));
  b.ensure_prim(joint, Specifier::Def, "PhysicsFixedJoint");
  b.rel(joint, "physics:body0", bolt_to->path);
  b.rel(joint, "physics:body1", root_link.path);
  // localPos0/localRot0 hold the root link's pose in the bolt body's frame. With frame1 at
  // identity, the root link is held where it stands relative to that body.
  author_joint_frames(b, joint, bolt_to->pose.inverse() * root_link.pose, Pose::identity());
}

void author_referenced_mount(LayerBuilder& b, std::string_view robot, std::string_view host, ChildNames& host_names,
                             std::span<const std::string> anchor_joints, const MountBody& root_link,
                             const MountRef& mount) {
  // The referenced robot's own anchor joints are overridden as inactive, so they no longer hold
  // it.
  for (const std::string& a : anchor_joints) {
    const std::string joint = cat(robot, "/", a);
    b.ensure_prim(joint, Specifier::Over, std::nullopt);
    b.prim_field(joint, "active", Value::of_bool(false));
  }
  if (std::holds_alternative<MountRef::Bolted>(mount.kind)) {
    ListOp op;
    // A bolted robot has the articulation root schema deleted from its prim.
    op.texts[ListOp::Deleted].emplace_back("PhysicsArticulationRootAPI");
    b.prim_field(robot, "apiSchemas", Value::list_op(Kind::TokenListOp, std::move(op)));
  }
  // A host other than the robot prim is defined as an Xform.
  if (host != robot) b.ensure_prim(host, Specifier::Def, "Xform");
  const std::string scope = cat(host, "/", unique_child(host_names, "joints"));
  b.ensure_prim(scope, Specifier::Def, "Scope");
  // Joint names start fresh inside the new scope; only the scope's own name is made unique among
  // the host's children.
  ChildNames joint_names;
  author_mount(b, host, scope, host_names, joint_names, std::nullopt, root_link, mount);
}

// ---- Articulations -------------------------------------------------------------

std::pair<std::string, Eigen::Quaterniond> joint_frame(const Eigen::Vector3d& axis) {
  const auto id = Eigen::Quaterniond::Identity();
  // Exact +X, +Y and +Z keep their own token with no rotation. Negative axes fall through to the
  // general case.
  if ((axis - Eigen::Vector3d::UnitX()).norm() < 1e-9) return {"X", id};
  if ((axis - Eigen::Vector3d::UnitY()).norm() < 1e-9) return {"Y", id};
  if ((axis - Eigen::Vector3d::UnitZ()).norm() < 1e-9) return {"Z", id};
  const double n = axis.norm();
  // A zero or non-finite axis falls back to X with no rotation.
  if (n == 0 || !std::isfinite(n)) return {"X", id};
  const Eigen::Vector3d a = axis / n;
  const Eigen::Vector3d cross = Eigen::Vector3d::UnitX().cross(a);
  const double dot = a.x();
  const double c2 = cross.squaredNorm();
  // A cross product this small (|cross| at most 2⁻⁵²) with dot < 0 means the axis is −X. The
  // result is then a half-turn about Z, which maps X onto −X.
  if ((c2 <= std::ldexp(1.0, -104) && dot < 0) || dot <= -1)
    return {"X", Eigen::Quaterniond(6.123233995736766e-17, 0, 0, 1)};
  if (c2 <= std::ldexp(1.0, -104) || dot >= 1) return {"X", id};
  // For example, axis (0,0,−1) gives cross (0,1,0) and dot 0: a 90° turn about Y, which takes X to
  // −Z.
  return {"X", Eigen::Quaterniond(Eigen::AngleAxisd(std::acos(dot), cross / std::sqrt(c2)))};
}

Result<void> author_articulation(LayerBuilder& b, const RobotAnimation& robot, const ArticulationMount& how,
                                 std::string_view robot_path, std::span<const std::string> link_paths,
                                 std::span<const std::vector<std::string>> drawn, ChildNames& robot_names,
                                 MeshLayers& meshes, std::vector<std::string>& warnings) {
  const zorvane_model::RobotModel& model = *robot.model;
  const ArticulationSpec& spec = how.spec;
  // 1. Link bodies and their colliders.
  for (std::size_t i = 0; i < model.links.size() && i < link_paths.size(); ++i) {
    const auto& link = model.links[i];
    const std::string& path = link_paths[i];
    set_api_schemas(b, path, {"PhysicsRigidBodyAPI", "PhysicsMassAPI"});
    if (link.inertial && link.inertial->mass > 0) {
      attr(b, path, "physics:mass", "float", f32(link.inertial->mass));
      b.attr_meta(path, "physics:centerOfMass", "point3f", Default{f32x3(link.inertial->origin.translation)});
      // The inertia tensor is symmetrised before the eigen decomposition, which expects a
      // self-adjoint matrix.
      const Eigen::Matrix3d S = (link.inertial->inertia + link.inertial->inertia.transpose()) / 2;
      // A tensor that is near zero everywhere gets no diagonal inertia or axes authored.
      if (S.cwiseAbs().maxCoeff() >= 1e-18) {
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(S);
        Eigen::Matrix3d V = eig.eigenvectors();
        // Flipping one column makes V a proper rotation (determinant +1), so it converts to a
        // valid quaternion.
        if (V.determinant() < 0) V.col(2) = -V.col(2);
        const Eigen::Quaterniond qV(V);
        attr(b, path, "physics:diagonalInertia", "float3", f32x3(eig.eigenvalues()));
        // The principal axes are expressed in the link frame by composing them with the inertial
        // frame's rotation.
        attr(b, path, "physics:principalAxes", "quatf", quatf(link.inertial->origin.rotation * qV));
      }
    } else if (link.visuals.empty() && link.collisions.empty()) {
      // A link with no mass and no shapes gets a tiny mass and inertia so that it still has mass
      // properties.
      attr(b, path, "physics:mass", "float", f32(0.001));
      attr(b, path, "physics:diagonalInertia", "float3", f32x3(Eigen::Vector3d(1e-6, 1e-6, 1e-6)));
      attr(b, path, "physics:principalAxes", "quatf", quatf(Eigen::Quaterniond::Identity()));
    }
    std::vector<std::string> colliders;
    if (!link.collisions.empty()) {
      const std::size_t slash = path.rfind('/');
      // The link name is the last path segment. It becomes part of generated mesh names such as
      // "<link>_c0".
      const std::string link_name = slash == std::string::npos ? path : path.substr(slash + 1);
      for (std::size_t j = 0; j < link.collisions.size(); ++j) {
        const auto& shape = link.collisions[j];
        const std::string prim = cat(path, "/Collision_", j);
        if (auto ok = author_geometry(b, prim, shape.geometry, to_builder(shape.origin), std::nullopt,
                                      cat(link_name, "_c", j), meshes);
            !ok) {
          // As a drawn shape: a mesh that cannot be read gives no collider,
          // and nothing of it is authored.
          if (!ok.error().is<usd_export_error::Mesh>()) return ok;
          warnings.push_back(cat("link `", link.name, "`: ", ok.error().message(), "; that collision shape is left out"));
          continue;
        }
        // Authored collision shapes are marked as guides, so they are not rendered.
        uniform_token(b, prim, "purpose", "guide");
        colliders.push_back(prim);
      }
    } else if (i < drawn.size()) {
      colliders = drawn[i];
    }
    for (const std::string& c : colliders) {
      if (b.is_mesh(c)) {
        add_api_schemas(b, c, {"PhysicsCollisionAPI", "PhysicsMeshCollisionAPI"});
        // Mesh colliders are approximated by their convex hull.
        uniform_token(b, c, "physics:approximation", "convexHull");
      } else {
        add_api_schemas(b, c, {"PhysicsCollisionAPI"});
      }
    }
  }
  // 2. The articulation root.
  const std::string root_link = link_paths[model.root.value()];
  const bool bolted = how.mount && std::holds_alternative<MountRef::Bolted>(how.mount->kind);
  std::optional<std::string> root_prim;
  // A floating robot roots the articulation at its root link. A fixed robot that is not bolted
  // roots it at the robot prim. A bolted robot gets no root of its own.
  if (spec.floating)
    root_prim = root_link;
  else if (!bolted)
    root_prim = std::string(robot_path);
  if (root_prim) {
    add_api_schemas(b, *root_prim, {"PhysicsArticulationRootAPI", "PhysxArticulationAPI"});
    attr(b, *root_prim, "physxArticulation:enabledSelfCollisions", "bool", Value::of_bool(false));
  }
  // 3. and 4. The joints scope and joint prim names; model joints win name
  // clashes with the root, carrier and mount joints.
  const std::string scope = cat(robot_path, "/", unique_child(robot_names, "joints"));
  b.ensure_prim(scope, Specifier::Def, "Scope");
  ChildNames joint_names;
  // Reserving "root_joint" makes a model joint of that name become "root_joint_2", leaving the
  // literal "/root_joint" to the fixed or carrier root joint.
  joint_names.reserve("root_joint");
  std::vector<std::string> joint_paths;
  for (const auto& j : model.joints) {
    std::string name = sanitize_name(j.name);
    if (how.name_prefix) name = cat(*how.name_prefix, "_", name);
    joint_paths.push_back(cat(scope, "/", unique_child(joint_names, name)));
  }
  // 5. Held where it stands, or mounted.
  const Pose& root_pose = robot.link_poses.front()[model.root.value()];
  if (!spec.floating) {
    if (!how.mount) {
      const std::string joint = cat(scope, "/root_joint");
      b.ensure_prim(joint, Specifier::Def, "PhysicsFixedJoint");
      // Only body1 is set, so the root link is jointed to the world at its first-frame pose.
      b.rel(joint, "physics:body1", root_link);
      author_joint_frames(b, joint, root_pose, Pose::identity());
    } else {
      author_mount(b, robot_path, scope, robot_names, joint_names, how.name_prefix, MountBody{root_link, root_pose},
                   *how.mount);
    }
  }
  // 6. Joints.
  std::vector<std::pair<std::string, Eigen::Quaterniond>> frames;
  // Fixed joints skip `joint_frame`, because their axis is never authored.
  for (const auto& j : model.joints)
    frames.push_back(j.joint_type == zorvane_model::JointType::Fixed
                         ? std::pair<std::string, Eigen::Quaterniond>{"X", Eigen::Quaterniond::Identity()}
                         : joint_frame(j.axis));
  // Initial joint states come from the first frame of joint positions, when there is one.
  const std::vector<double>* q0 =
      robot.joint_positions && !robot.joint_positions->empty() ? &robot.joint_positions->front() : nullptr;
  const auto family_of = [](const zorvane_model::Joint& j) {
    return j.joint_type == zorvane_model::JointType::Prismatic ? std::string("linear") : std::string("angular");
  };
  for (std::size_t ji = 0; ji < model.joints.size(); ++ji) {
    const auto& j = model.joints[ji];
    const std::string& path = joint_paths[ji];
    const auto& [token, r] = frames[ji];
    const bool fixed = j.joint_type == zorvane_model::JointType::Fixed;
    const bool linear = j.joint_type == zorvane_model::JointType::Prismatic;
    b.ensure_prim(path, Specifier::Def,
                  fixed ? "PhysicsFixedJoint" : linear ? "PhysicsPrismaticJoint" : "PhysicsRevoluteJoint");
    b.rel(path, "physics:body0", link_paths[j.parent.value()]);
    b.rel(path, "physics:body1", link_paths[j.child.value()]);
    Pose f0 = j.origin;
    // The X axis of both joint frames is turned onto the joint's axis. The parent frame also
    // carries the joint origin, so at zero position both frames coincide.
    f0.rotation = j.origin.rotation * r;
    Pose f1;
    f1.rotation = r;
    author_joint_frames(b, path, f0, f1);
    if (fixed) continue;
    const double s = linear ? 1.0 : kDegrees;
    const std::string F = family_of(j);
    uniform_token(b, path, "physics:axis", token);
    // Continuous joints get no limits even when the model gives some.
    if (j.limits && j.joint_type != zorvane_model::JointType::Continuous) {
      attr(b, path, "physics:lowerLimit", "float", f32(s * j.limits->lower));
      attr(b, path, "physics:upperLimit", "float", f32(s * j.limits->upper));
    }
    std::vector<std::string> schemas;
    const double value = q0 ? model.joint_value(zorvane_model::JointIndex(ji), *q0) : 0.0;
    if (q0) {
      schemas.push_back(cat("PhysicsJointStateAPI:", F));
      attr(b, path, cat("state:", F, ":physics:position"), "float", f32(s * value));
      attr(b, path, cat("state:", F, ":physics:velocity"), "float", f32(0.0));
    }
    const JointDriveSpec* drive = nullptr;
    if (j.q_index && j.q_index->value() < spec.drives.size() && spec.drives[j.q_index->value()])
      drive = &*spec.drives[j.q_index->value()];
    // A drive's own maximum velocity overrides the model limit's velocity.
    std::optional<double> v = drive && drive->max_velocity ? drive->max_velocity
                              : j.limits                   ? std::optional<double>(j.limits->velocity)
                                                           : std::nullopt;
    const bool speed_cap = v && std::isfinite(*v) && *v > 0;
    // A revolute speed cap is authored in degrees per second.
    if (speed_cap) attr(b, path, "physxJoint:maxJointVelocity", "float", f32(s * *v));
    if (speed_cap || (drive && drive->armature)) schemas.emplace_back("PhysxJointAPI");
    if (drive && drive->armature && std::isfinite(*drive->armature) && *drive->armature > 0)
      attr(b, path, "physxJoint:armature", "float", f32(*drive->armature));
    if (j.mimic) {
      const auto& ref = model.joints[j.mimic->joint.value()];
      const std::string N = cat(linear ? "trans" : "rot", token);
      const std::string ref_kind = ref.joint_type == zorvane_model::JointType::Prismatic ? "trans" : "rot";
      schemas.push_back(cat("PhysxMimicJointAPI:", N));
      // Gearing is the negated multiplier, and the offset is the negated scaled offset. For a
      // revolute joint with multiplier 2 and offset 0.1 rad, gearing is −2 and the offset about
      // −5.73.
      attr(b, path, cat("physxMimicJoint:", N, ":gearing"), "float", f32(-j.mimic->multiplier));
      attr(b, path, cat("physxMimicJoint:", N, ":offset"), "float", f32(-(s * j.mimic->offset)));
      b.rel(path, cat("physxMimicJoint:", N, ":referenceJoint"), joint_paths[j.mimic->joint.value()]);
      uniform_token(b, path, cat("physxMimicJoint:", N, ":referenceJointAxis"),
                    cat(ref_kind, frames[j.mimic->joint.value()].first));
    } else if (j.q_index) {
      schemas.push_back(cat("PhysicsDriveAPI:", F));
      uniform_token(b, path, cat("drive:", F, ":physics:type"), "force");
      std::optional<double> f = drive && drive->max_force ? drive->max_force
                                : j.limits                ? std::optional<double>(j.limits->effort)
                                                          : std::nullopt;
      if (f && std::isfinite(*f) && *f > 0) attr(b, path, cat("drive:", F, ":physics:maxForce"), "float", f32(*f));
      // Powered joints get fixed gains. Unpowered joints get no stiffness and use
      // `passive_damping` as their damping.
      const double kp = spec.powered ? (linear ? 1000000.0 : 100000.0) : 0.0;
      const double kd = spec.powered ? (linear ? 100000.0 : 10000.0) : spec.passive_damping;
      // Gains are divided by s, so a powered revolute joint gets a stiffness of 100000/57.2958 ≈
      // 1745.3 per degree.
      attr(b, path, cat("drive:", F, ":physics:stiffness"), "float", f32(kp / s));
      attr(b, path, cat("drive:", F, ":physics:damping"), "float", f32(kd / s));
      if (q0) attr(b, path, cat("drive:", F, ":physics:targetPosition"), "float", f32(s * value));
    }
    // The joint's schema list is replaced as a whole, and a joint with no schemas is left without
    // one.
    if (!schemas.empty()) set_api_schemas(b, path, std::move(schemas));
  }
  return {};
}

}  // namespace zorvane_usd::stage_export
