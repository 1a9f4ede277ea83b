// RobotModel's URDF and xacro loaders: read the description with our URDF
// reader, store its text with mesh file names made absolute, convert the
// records to links and joints, and build through from_parts.

#include <cmath>
#include <map>
#include <system_error>

#include "zorvane_base/file.hpp"
#include "zorvane_base/utf8.hpp"

#include "zorvane_model/loader_detail.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_model/urdf_reader.hpp"

namespace zorvane_model {

namespace fs = std::filesystem;
using zorvane_base::Result;
using zorvane_base::unexpected;

namespace {

Pose pose_of(const urdf::Origin& o) { return Pose::from_xyz_rpy(o.xyz, o.rpy); }

Shape convert_shape(const urdf::Origin& origin, const urdf::GeometryDesc& g, const std::optional<fs::path>& base,
                    const mesh_path::ModelOptions& options) {
  Shape s;
  s.origin = pose_of(origin);
  if (const auto* b = std::get_if<urdf::BoxDesc>(&g)) {
    s.geometry = Box{Eigen::Vector3d(b->size[0], b->size[1], b->size[2])};
  } else if (const auto* c = std::get_if<urdf::CylinderDesc>(&g)) {
    s.geometry = Cylinder{c->radius, c->length};
  } else if (const auto* sp = std::get_if<urdf::SphereDesc>(&g)) {
    s.geometry = Sphere{sp->radius};
  } else {
    const auto& m = std::get<urdf::MeshDesc>(g);
    Mesh mesh;
    mesh.path = mesh_path::resolve(m.filename, base, options);
    if (m.scale) mesh.scale = Eigen::Vector3d((*m.scale)[0], (*m.scale)[1], (*m.scale)[2]);
    s.geometry = std::move(mesh);
  }
  return s;
}

ModelError parse_error(std::string text) { return ModelError(model_error::Parse{std::move(text)}); }

// The joint's axis scaled to unit length. Too short (|a|² not above 1e-18)
// is ZeroAxis; a NaN or infinite component is NonFiniteJoint.
Result<Eigen::Vector3d, ModelError> unit_axis(const urdf::JointDesc& d) {
  const Eigen::Vector3d a(d.axis[0], d.axis[1], d.axis[2]);
  if (!a.allFinite()) return unexpected(ModelError(model_error::NonFiniteJoint{d.name, "axis"}));
  const double s = a.x() * a.x() + a.y() * a.y() + a.z() * a.z();
  if (std::isinf(s)) {
    // A huge finite axis overflows |a|² (and would normalise to zero):
    // scale by its largest component first, which leaves a length in
    // [1, √3] that cannot overflow.
    const Eigen::Vector3d u = a / a.cwiseAbs().maxCoeff();
    return u / u.norm();
  }
  if (!(s > 1e-18)) return unexpected(ModelError(model_error::ZeroAxis{d.name}));
  return a / std::sqrt(s);
}

}  // namespace

Result<RobotModel, ModelError> RobotModel::from_urdf_str(std::string_view urdf) {
  return from_urdf_str_with(urdf, std::nullopt, mesh_path::ModelOptions{});
}

Result<RobotModel, ModelError> RobotModel::from_urdf_str_with(std::string_view text, const std::optional<fs::path>& base,
                                                              const mesh_path::ModelOptions& options) {
  auto desc = urdf::parse_urdf(text);
  if (!desc) return unexpected(std::move(desc.error()));
  auto anchored = mesh_path::anchored_urdf(text, base, options);
  if (!anchored) return unexpected(parse_error(anchored.error().message()));

  // Names resolve to their last occurrence, as the description reads them.
  std::map<std::string_view, std::size_t> link_of, joint_of;
  for (std::size_t i = 0; i < desc->links.size(); ++i) link_of[desc->links[i].name] = i;
  for (std::size_t i = 0; i < desc->joints.size(); ++i) joint_of[desc->joints[i].name] = i;

  std::vector<Link> links;
  links.reserve(desc->links.size());
  for (const urdf::LinkDesc& l : desc->links) {
    Link link;
    link.name = l.name;
    if (l.inertial && l.inertial->mass > 0 && std::isfinite(l.inertial->mass)) {
      const urdf::InertialDesc& in = *l.inertial;
      Inertial inertial;
      inertial.mass = in.mass;
      inertial.origin = pose_of(in.origin);
      inertial.inertia << in.ixx, in.ixy, in.ixz, in.ixy, in.iyy, in.iyz, in.ixz, in.iyz, in.izz;
      link.inertial = inertial;
    }
    for (const urdf::VisualDesc& v : l.visuals) {
      Shape s = convert_shape(v.origin, v.geometry, base, options);
      if (v.color) {
        s.color = std::array<float, 3>{static_cast<float>((*v.color)[0]), static_cast<float>((*v.color)[1]),
                                       static_cast<float>((*v.color)[2])};
      }
      link.visuals.push_back(std::move(s));
    }
    for (const urdf::CollisionDesc& c : l.collisions) {
      link.collisions.push_back(convert_shape(c.origin, c.geometry, base, options));
    }
    if (auto e = detail::non_finite(link)) return unexpected(std::move(*e));
    links.push_back(std::move(link));
  }

  std::vector<Joint> joints;
  joints.reserve(desc->joints.size());
  for (const urdf::JointDesc& d : desc->joints) {
    Joint j;
    j.name = d.name;
    if (d.type == "revolute") j.joint_type = JointType::Revolute;
    else if (d.type == "continuous") j.joint_type = JointType::Continuous;
    else if (d.type == "prismatic") j.joint_type = JointType::Prismatic;
    else if (d.type == "fixed") j.joint_type = JointType::Fixed;
    else return unexpected(ModelError(model_error::UnsupportedJointType{d.name, d.type}));

    const auto parent = link_of.find(d.parent);
    if (parent == link_of.end()) return unexpected(ModelError(model_error::UnknownLink{d.parent}));
    const auto child = link_of.find(d.child);
    if (child == link_of.end()) return unexpected(ModelError(model_error::UnknownLink{d.child}));
    j.parent = LinkIndex(parent->second);
    j.child = LinkIndex(child->second);

    if (j.joint_type == JointType::Fixed) {
      j.axis = Eigen::Vector3d::UnitZ();
    } else {
      auto axis = unit_axis(d);
      if (!axis) return unexpected(std::move(axis.error()));
      j.axis = *axis;
    }
    // A continuous joint keeps only its velocity and effort, which time its
    // motion and cap its drive; it has no stops, so what its element says
    // of lower and upper is not read.
    if (d.limit && (j.joint_type == JointType::Revolute || j.joint_type == JointType::Prismatic)) {
      j.limits = JointLimits{d.limit->lower, d.limit->upper, d.limit->velocity, d.limit->effort};
    } else if (d.limit && j.joint_type == JointType::Continuous) {
      j.limits = JointLimits{0.0, 0.0, d.limit->velocity, d.limit->effort};
    }
    if (d.mimic) {
      const auto driver = joint_of.find(d.mimic->joint);
      if (driver == joint_of.end()) {
        return unexpected(ModelError(model_error::UnknownMimicSource{d.name, d.mimic->joint}));
      }
      j.mimic = Mimic{JointIndex(driver->second), d.mimic->multiplier, d.mimic->offset};
    }
    j.origin = pose_of(d.origin);
    if (auto e = detail::non_finite(j)) return unexpected(std::move(*e));
    joints.push_back(std::move(j));
  }

  return from_parts(std::move(desc->name), std::move(links), std::move(joints),
                    RobotSource(source::Urdf{std::move(*anchored)}));
}

Result<RobotModel, ModelError> RobotModel::from_urdf_file(const fs::path& path) {
  auto text = zorvane_base::read_whole_file(path, {.max_bytes = zorvane_base::kMaxDescriptionBytes});
  if (!text) {
    // The path as given, then the operating system's own text without the
    // "(os error n)" suffix; a refusal of the reader's own (no regular
    // file, too large) names the file itself.
    const zorvane_base::FileError& e = text.error();
    if (const auto* os = e.get_if<zorvane_base::file_error::Os>())
      return unexpected(parse_error(path.string() + ": " + std::generic_category().message(os->code)));
    return unexpected(parse_error(e.message()));
  }
  if (!zorvane_base::is_valid_utf8(*text)) return unexpected(parse_error("stream did not contain valid UTF-8"));
  return from_urdf_str_with(*text, detail::description_dir(path), mesh_path::ModelOptions{});
}

namespace detail {

// The path with its last component removed, as written: robots/arm.urdf
// gives robots, a bare file name the empty path, a root or empty path none.
std::optional<fs::path> description_dir(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  const std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return fs::path();
  if (slash == 0) return fs::path("/");
  std::string parent = s.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return fs::path(parent);
}

}  // namespace detail

}  // namespace zorvane_model
