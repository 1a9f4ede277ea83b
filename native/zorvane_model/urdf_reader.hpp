#pragma once
// Our URDF reader: URDF text into plain description records (names, not
// indices; numbers as written). Turning those into a RobotModel is the
// loader's work (urdf_loader.cpp). Lengths in metres, angles in radians.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_model/model_error.hpp"

namespace zorvane_model::urdf {

struct Origin {
  std::array<double, 3> xyz{0, 0, 0};
  std::array<double, 3> rpy{0, 0, 0};
};

struct BoxDesc { std::array<double, 3> size{}; };
struct CylinderDesc { double radius = 0; double length = 0; };
struct SphereDesc { double radius = 0; };
struct MeshDesc {
  std::string filename;                       // as written (decoded)
  std::optional<std::array<double, 3>> scale;
};
using GeometryDesc = std::variant<BoxDesc, CylinderDesc, SphereDesc, MeshDesc>;

struct VisualDesc {
  Origin origin;
  GeometryDesc geometry;
  std::optional<std::array<double, 4>> color;  // rgba, from the visual's material or the named top-level one
};

struct CollisionDesc {
  Origin origin;
  GeometryDesc geometry;
};

struct InertialDesc {
  double mass = 0;
  Origin origin;
  double ixx = 0, ixy = 0, ixz = 0, iyy = 0, iyz = 0, izz = 0;
};

struct LinkDesc {
  std::string name;
  std::optional<InertialDesc> inertial;
  std::vector<VisualDesc> visuals;
  std::vector<CollisionDesc> collisions;
};

struct LimitDesc {
  double lower = 0, upper = 0, effort = 0, velocity = 0;  // an absent attribute reads 0
};

struct MimicDesc {
  std::string joint;
  double multiplier = 1;
  double offset = 0;
};

struct JointDesc {
  std::string name;
  std::string type;  // as written; the loader decides what it supports
  std::string parent;
  std::string child;
  Origin origin;
  std::array<double, 3> axis{1, 0, 0};  // (1, 0, 0) when the element is absent
  std::optional<LimitDesc> limit;
  std::optional<MimicDesc> mimic;
};

struct RobotDesc {
  std::string name;
  std::vector<LinkDesc> links;    // document order
  std::vector<JointDesc> joints;  // document order
};

// Parses URDF text. The error is model_error::Parse with one plain message:
// "failed to parse joint `{}`" for any fault inside a joint ("<unnamed>"
// without a name), "Failed to parse link name", "Failed to parse geometry",
// "XML documents must contain a root element", or the XML reader's own text
// with its position. Numbers are taken as written, NaN and infinities
// included; the loader decides what it accepts.
zorvane_base::Result<RobotDesc, ModelError> parse_urdf(std::string_view text);

}  // namespace zorvane_model::urdf
