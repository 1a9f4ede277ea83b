#include "zorvane_usd/stage_import/robot_import.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <numbers>
#include <unordered_map>
#include <utility>
#include <variant>

#include <Eigen/Geometry>

#include "zorvane_base/text.hpp"
#include "zorvane_usd/layer/value.hpp"
#include "zorvane_usd/stage/camera_optics.hpp"
#include "zorvane_usd/stage/joint_frame.hpp"
#include "zorvane_usd/stage/stage.hpp"
#include "zorvane_usd/stage/stage_files.hpp"
#include "zorvane_usd/stage/xform.hpp"
#include "zorvane_usd/stage_import/scene_import.hpp"

namespace zorvane_usd::articulation {

using zorvane_base::cat;
using zorvane_base::Pose;
using zorvane_model::JointType;

namespace {

constexpr double kDegree = 0.017453292519943295;

// One prim as the import sees it, in pre-order.
struct PrimInfo {
  std::string path;
  std::string type_name;
  Matrix4 world{};  // stage units and axes
  std::size_t parent = 0;  // index of the parent prim; the pseudo-root is its own
  bool resets = false;     // its transform drops its ancestors' (!resetXformStack!)
  bool is_rigid_body = false;
  bool is_articulation_root = false;
  bool visible = true;
  bool default_purpose = true;
  bool has_collision = false;
};

struct NewtonMimic {
  std::string joint;
  double coef1 = 1.0;
  double coef0 = 0.0;
};
struct PhysxMimic {
  std::string reference;
  std::optional<std::string> reference_axis;
  double gearing = 1.0;
  double offset = 0.0;
};
struct CustomMimic {
  std::string joint;
  double multiplier = 1.0;
  double offset = 0.0;
};
using MimicRecord = std::variant<NewtonMimic, PhysxMimic, CustomMimic>;

struct JointRecord {
  std::string name;
  JointType kind = JointType::Fixed;
  std::optional<std::string> body0;
  std::string body1;
  Pose local0;
  Pose local1;
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  std::optional<double> lower;
  std::optional<double> upper;
  std::optional<double> max_velocity;
  double max_force = 0.0;
  std::optional<MimicRecord> mimic;
};

// One side of a joint: its first target and the body it names.
struct Side {
  std::string target;                // empty: none authored
  std::optional<std::size_t> prim;   // the target's prim
  std::optional<std::size_t> body;   // the rigid body it names; none: the world
  bool missing = false;              // the target is no prim of the stage
};

bool has_schema(const std::vector<std::string>& schemas, std::string_view name) {
  return std::find(schemas.begin(), schemas.end(), name) != schemas.end();
}

bool under(std::string_view path, std::string_view root) {
  return root == "/" || path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

std::string last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

Pose pose_of(const DecomposedTransform& d) {
  Pose p;
  p.rotation = Eigen::Quaterniond(d.rotation[3], d.rotation[0], d.rotation[1], d.rotation[2]);
  p.translation = Eigen::Vector3d(d.translation[0], d.translation[1], d.translation[2]);
  return p;
}

bool is_scalar_number(const Value& v) {
  return !v.is_array() && numeric_shape(v.kind()).count == 1 && v.kind() != Kind::Bool && v.count() == 1;
}

bool is_vec3(const Value& v) {
  return !v.is_array() && numeric_shape(v.kind()).count == 3 && v.kind() != Kind::Vec3i && v.count() == 1;
}

bool is_quat(Kind k) { return k == Kind::Quatf || k == Kind::Quatd || k == Kind::Quath; }

// The USD type a value holds, as a layer spells it: "string", "float3[]".
std::string type_text(const Value& v) {
  const std::string_view name = type_name(v.kind());
  return cat(name.empty() ? std::string_view("value") : name, v.is_array() ? "[]" : "");
}

// Component i of a numeric value in the shortest form that reads back to
// the value as the layer holds it (a float's own digits, not its widening).
std::string number_text(const Value& v, std::size_t i) {
  const Component c = numeric_shape(v.kind()).component;
  if (c == Component::F32 || c == Component::F16) return zorvane_base::fmt_num(static_cast<float>(v.number_at(i)));
  return zorvane_base::fmt_num(v.number_at(i));
}

// Every component in square brackets, each with a decimal place: [-1.0, 2.0, NaN].
std::string numbers_text(const Value& v) {
  const std::size_t n = static_cast<std::size_t>(numeric_shape(v.kind()).count) * v.count();
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    std::string item = number_text(v, i);
    if (std::isfinite(v.number_at(i)) && item.find_first_of(".e") == std::string::npos) item += ".0";
    out += (i ? ", " : "") + item;
  }
  return out + "]";
}

// Refusals of one attribute, naming the prim (as "joint" or "link"), the
// attribute and what it holds.
std::string mistyped(std::string_view what, std::string_view prim, std::string_view name, const Value& v,
                     std::string_view want) {
  return cat(what, " `", prim, "` has `", name, "` of type ", type_text(v), ", not ", want);
}
std::string bad_value(std::string_view what, std::string_view prim, std::string_view name, std::string_view value,
                      std::string_view why) {
  return cat(what, " `", prim, "` has `", name, "` = ", value, ", ", why);
}

// An authored scalar; none when unauthored; refused when of another type.
std::expected<std::optional<double>, std::string> authored_number(const Stage& stage, std::string_view what,
                                                                  std::string_view prim, std::string_view name) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v) return std::optional<double>();
  if (!is_scalar_number(*v)) return std::unexpected(mistyped(what, prim, name, *v, "float"));
  return std::optional<double>(v->number_at(0));
}

// An authored scalar, none for anything else (failed reads count as absent).
std::optional<double> number_or_none(const Stage& stage, std::string_view prim, std::string_view name) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v || !is_scalar_number(*v)) return std::nullopt;
  return v->number_at(0);
}

std::expected<double, std::string> number_with_fallback(const Stage& stage, std::string_view prim, std::string_view name,
                                                        double fallback) {
  const auto v = stage.get(prim, name);
  if (!v) return fallback;
  if (!is_scalar_number(*v)) return std::unexpected(cat("attribute `", name, "` of `", prim, "` is not a float"));
  return v->number_at(0);
}

std::optional<std::string> token_or_none(const Stage& stage, std::string_view prim, std::string_view name) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v || v->kind() != Kind::Token || v->is_array() || v->text_items().empty()) return std::nullopt;
  return v->text_items().front();
}

// A finite three-vector, non-negative too when `at_least_zero`; zero when
// unauthored; refused when of another type than `want` names, or with a
// value it does not take, saying `why`.
std::expected<Eigen::Vector3d, std::string> read_vec3(const Stage& stage, std::string_view what, std::string_view prim,
                                                      std::string_view name, std::string_view want, bool at_least_zero,
                                                      std::string_view why) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v) return Eigen::Vector3d::Zero();
  if (!is_vec3(*v)) return std::unexpected(mistyped(what, prim, name, *v, want));
  const Eigen::Vector3d out(v->number_at(0), v->number_at(1), v->number_at(2));
  if (!out.allFinite() || (at_least_zero && (out.array() < 0.0).any()))
    return std::unexpected(bad_value(what, prim, name, numbers_text(*v), why));
  return out;
}

// A rotation authored real part first, divided by its length; the
// identity when unauthored. A zero or non-finite quaternion names no
// rotation and is refused, as a value of another type is.
std::expected<Eigen::Quaterniond, std::string> read_rotation(const Stage& stage, std::string_view what,
                                                             std::string_view prim, std::string_view name) {
  const auto v = stage.get_authored(prim, name, std::nullopt);
  if (!v) return Eigen::Quaterniond::Identity();
  if (v->is_array() || !is_quat(v->kind()) || v->count() != 1) return std::unexpected(mistyped(what, prim, name, *v, "quatf"));
  Eigen::Quaterniond q(v->number_at(0), v->number_at(1), v->number_at(2), v->number_at(3));
  const double n = q.norm();
  if (!(n > 0.0) || !std::isfinite(n)) return std::unexpected(bad_value(what, prim, name, numbers_text(*v), "not a rotation"));
  q.coeffs() /= n;
  return q;
}

std::optional<std::vector<double>> numbers_of(const Value& v) {
  if (!v.is_array() || (v.kind() != Kind::Float && v.kind() != Kind::Double)) return std::nullopt;
  std::vector<double> out(v.count());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = v.number_at(i);
  return out;
}

// The entry `key` of a prim's customData: under the nested dictionary
// "zorvane" when there is one, else the flat key "zorvane:{key}".
std::optional<Value> custom_entry(const Stage& stage, std::string_view prim, std::string_view key) {
  const auto data = stage.prim_field(prim, "customData");
  if (!data || data->kind() != Kind::Dictionary) return std::nullopt;
  if (const Value* nested = data->dict().find("zorvane"); nested && nested->kind() == Kind::Dictionary) {
    const Value* entry = nested->dict().find(key);
    return entry ? std::optional<Value>(*entry) : std::nullopt;
  }
  const Value* flat = data->dict().find(cat("zorvane:", key));
  return flat ? std::optional<Value>(*flat) : std::nullopt;
}

double kind_scale(JointType kind, double meters_per_unit) {
  if (kind == JointType::Revolute || kind == JointType::Continuous) return kDegree;
  if (kind == JointType::Prismatic) return meters_per_unit;
  return 0.0;
}

std::string_view label_of(const MimicRecord& r) {
  switch (r.index()) {
    case 0: return "NewtonMimicAPI";
    case 1: return "PhysxMimicJointAPI";
    default: return "zorvane:mimic customData";
  }
}

// The instance a joint of this kind moves about: "rot" or "trans", then
// the axis letter.
std::string motion_instance(JointType kind, std::string_view axis_letter) {
  return cat(kind == JointType::Prismatic ? "trans" : "rot", axis_letter);
}

// Collects every prim the stage traverses in pre-order on an explicit stack, so a
// deep stage cannot exhaust the call stack. Visibility and purpose are
// inherited down the walk.
std::vector<PrimInfo> collect(const std::shared_ptr<const Stage>& stage) {
  std::vector<PrimInfo> out;
  struct Pending {
    std::string path;
    std::size_t parent;
  };
  std::vector<Pending> pending{{"/", 0}};
  std::vector<Purpose> purposes;
  while (!pending.empty()) {
    Pending item = std::move(pending.back());
    pending.pop_back();
    PrimInfo info;
    info.path = std::move(item.path);
    info.parent = item.parent;
    Purpose purpose = Purpose::Default;
    if (info.path == "/") {
      info.world = identity_matrix();
    } else {
      const PrimInfo& parent = out[item.parent];
      info.world = parent.world;
      info.visible = parent.visible;
      purpose = purposes[item.parent];
      // The earliest time code: a sampled transform gives its first sample.
      if (auto local = AnyPrim(stage, info.path).local_transform(-DBL_MAX)) {
        info.world = local->world(parent.world);
        info.resets = local->resets;
      }
      info.type_name = stage->type_name(info.path);
      const auto schemas = stage->applied_schemas(info.path);
      info.is_rigid_body = has_schema(schemas, "PhysicsRigidBodyAPI");
      info.is_articulation_root = has_schema(schemas, "PhysicsArticulationRootAPI");
      info.has_collision = has_schema(schemas, "PhysicsCollisionAPI");
      if (token_or_none(*stage, info.path, "visibility") == "invisible") info.visible = false;
      if (const auto p = token_or_none(*stage, info.path, "purpose")) {
        purpose = *p == "render" ? Purpose::Render : *p == "proxy" ? Purpose::Proxy : *p == "guide" ? Purpose::Guide : Purpose::Default;
      }
    }
    info.default_purpose = purpose == Purpose::Default;
    const std::size_t here = out.size();
    // What the stage's default traversal keeps: a class template, an over
    // and anything inactive are no part of the robot.
    const std::vector<std::string> children = stage->children(info.path);
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back({child_path(info.path, *it), here});
    out.push_back(std::move(info));
    purposes.push_back(purpose);
  }
  return out;
}

struct Fail {
  std::string text;
};

class RobotBuilder {
 public:
  RobotBuilder(std::string stage_path, std::shared_ptr<const Stage> stage, double meters_per_unit,
               double kilograms_per_unit, Eigen::Quaterniond up, std::vector<std::string> warnings)
      : m_stage_path(std::move(stage_path)),
        m_stage(std::move(stage)),
        m_m(meters_per_unit),
        m_kg(kilograms_per_unit),
        m_u(up),
        m_warnings(std::move(warnings)) {}

  std::expected<ImportedRobot, UsdImportError> build(const std::vector<PrimInfo>& prims,
                                                     const std::optional<std::string>& articulation_root) {
    auto built = build_inner(prims, articulation_root);
    if (!built) return std::unexpected(UsdImportError(import_error::Articulation{std::move(built.error().text)}));
    return ImportedRobot{std::move(*built), std::move(m_warnings)};
  }

 private:
  void warn(std::string text) { m_warnings.push_back(std::move(text)); }

  Pose conjugate(const Pose& p) const {
    Pose out;
    out.rotation = (m_u * p.rotation * m_u.conjugate()).normalized();
    out.translation = m_u * (m_m * p.translation);
    return out;
  }
  // Content with axes of its own (a box, a cylinder, a camera, a principal
  // inertia frame): its frame after conjugation, turned by the up rotation
  // so its own axes keep their physical directions in a y-up stage.
  Pose conjugate_own_axes(const Pose& p) const {
    Pose out = conjugate(p);
    out.rotation = (out.rotation * m_u).normalized();
    return out;
  }

  std::expected<zorvane_model::RobotModel, Fail> build_inner(const std::vector<PrimInfo>& prims,
                                                             const std::optional<std::string>& articulation_root) {
    // The articulation root.
    const PrimInfo* root = nullptr;
    if (articulation_root) {
      for (const PrimInfo& p : prims)
        if (p.path == *articulation_root) {
          root = &p;
          break;
        }
      if (!root) return std::unexpected(Fail{cat("articulation root `", *articulation_root, "` not found")});
    } else {
      std::vector<std::string> others;
      for (const PrimInfo& p : prims) {
        if (!p.is_articulation_root) continue;
        if (!root) root = &p;
        else others.push_back(p.path);
      }
      if (!root) return std::unexpected(Fail{"no prim with PhysicsArticulationRootAPI found (pass articulation_root)"});
      if (!others.empty())
        warn(cat("stage has multiple articulation roots \u2014 importing `", root->path, "` (also found: ", join(others),
                 "); pass articulation_root to choose"));
    }
    const std::string root_path = root->path;

    std::unordered_map<std::string_view, std::size_t> by_path;
    for (std::size_t i = 0; i < prims.size(); ++i) by_path.emplace(prims[i].path, i);
    m_prims = &prims;
    m_by_path = &by_path;

    // Every joint prim of the stage, with the bodies its targets name.
    static constexpr std::string_view kJointTypes[] = {"PhysicsRevoluteJoint", "PhysicsPrismaticJoint", "PhysicsFixedJoint",
                                                       "PhysicsJoint", "PhysicsSphericalJoint", "PhysicsDistanceJoint"};
    struct JointPrim {
      std::size_t prim;
      Side side0, side1;
    };
    std::vector<JointPrim> joint_prims;
    for (std::size_t i = 1; i < prims.size(); ++i) {
      if (std::find(std::begin(kJointTypes), std::end(kJointTypes), prims[i].type_name) == std::end(kJointTypes)) continue;
      joint_prims.push_back({i, resolve_side(m_stage->targets(prims[i].path, "physics:body0")),
                             resolve_side(m_stage->targets(prims[i].path, "physics:body1"))});
    }

    // An articulation root on a joint (the joint that fixes the base to the
    // world) holds every body its joints reach from that joint's bodies, as
    // USD physics gathers a fixed-base articulation; any other root holds
    // what lies below it.
    const bool joint_root = root->path != "/" && root->type_name.starts_with("Physics") && root->type_name.ends_with("Joint");
    std::vector<char> reached(prims.size(), 0);
    if (joint_root) {
      const auto root_index = static_cast<std::size_t>(root - prims.data());
      std::unordered_map<std::size_t, std::vector<std::size_t>> links_of;
      std::vector<std::size_t> pending;
      for (const JointPrim& j : joint_prims) {
        if (j.side0.body && j.side1.body) {
          links_of[*j.side0.body].push_back(*j.side1.body);
          links_of[*j.side1.body].push_back(*j.side0.body);
        }
        if (j.prim == root_index)
          for (const Side* side : {&j.side0, &j.side1})
            if (side->body) pending.push_back(*side->body);
      }
      while (!pending.empty()) {
        const std::size_t b = pending.back();
        pending.pop_back();
        if (reached[b]) continue;
        reached[b] = 1;
        if (const auto it = links_of.find(b); it != links_of.end())
          for (const std::size_t other : it->second)
            if (!reached[other]) pending.push_back(other);
      }
    }
    // Whether a body path belongs to the articulation. Under a joint root a
    // target that names no prim stays in, so it is refused as missing.
    const auto inside = [&](std::string_view path) {
      if (!joint_root) return under(path, root_path);
      const auto it = by_path.find(path);
      return it == by_path.end() || reached[it->second] != 0;
    };

    // Joints. A joint belongs to the articulation when it lies below the
    // root or names a body of it: converters put the root API on the root
    // link and the joints in a scope of their own beside the bodies.
    const auto names_body = [&](const Side& side) {
      if (side.target.empty()) return false;
      if (joint_root) return side.body && reached[*side.body] != 0;
      return under(side.target, root_path) || (side.body && under(prims[*side.body].path, root_path));
    };
    std::vector<JointRecord> records;
    for (const JointPrim& j : joint_prims) {
      const PrimInfo& p = prims[j.prim];
      const bool belongs = joint_root ? (&p == root || names_body(j.side0) || names_body(j.side1))
                                      : (under(p.path, root_path) || names_body(j.side0) || names_body(j.side1));
      if (!belongs) continue;
      JointType kind;
      if (p.type_name == "PhysicsRevoluteJoint") kind = JointType::Revolute;
      else if (p.type_name == "PhysicsPrismaticJoint") kind = JointType::Prismatic;
      else if (p.type_name == "PhysicsFixedJoint") kind = JointType::Fixed;
      else {
        warn(cat(p.path, ": unsupported joint type `", p.type_name, "`; skipped"));
        continue;
      }
      auto record = read_joint(p, kind, j.side0, j.side1);
      if (!record) return std::unexpected(Fail{std::move(record.error())});
      if (*record) records.push_back(std::move(**record));
    }
    for (JointRecord& r : records) {
      if (r.body0 && !inside(*r.body0)) {
        warn(cat(r.name, ": parent body `", *r.body0, "` is outside `", root_path, "`; treated as a world anchor"));
        r.body0.reset();
      }
    }
    std::erase_if(records, [&](const JointRecord& r) {
      if (inside(r.body1)) return false;
      warn(cat(r.name, ": child body `", r.body1, "` is outside `", root_path, "`; joint skipped"));
      return true;
    });

    // Free bodies welded to the base.
    std::vector<const PrimInfo*> bodies;
    for (const PrimInfo& p : prims)
      if (p.is_rigid_body && p.path != "/" && inside(p.path)) bodies.push_back(&p);
    const bool any_parent = std::any_of(records.begin(), records.end(), [](const JointRecord& r) { return r.body0.has_value(); });
    if (!any_parent) {
      if (bodies.empty() && records.empty())
        return std::unexpected(Fail{cat("no physics joints or rigid bodies under `", root_path, "`")});
      if (!bodies.empty()) {
        const PrimInfo* base = nullptr;
        for (const JointRecord& r : records) {
          for (const PrimInfo* b : bodies)
            if (b->path == r.body1) {
              base = b;
              break;
            }
          if (base) break;
        }
        if (!base) base = bodies.front();
        const Pose base_world = pose_of(decompose_matrix(base->world));
        for (const PrimInfo* b : bodies) {
          if (b == base) continue;
          JointRecord weld;
          weld.name = cat(b->path, ":weld");
          weld.kind = JointType::Fixed;
          weld.body0 = base->path;
          weld.body1 = b->path;
          weld.local0 = base_world.inverse() * pose_of(decompose_matrix(b->world));
          records.push_back(std::move(weld));
        }
      }
    }

    // The link set and each link's offset: its frame in its body prim's
    // frame (link_frame_in_body: the prim's own frame, save where a
    // revolute axis misses the prim's origin). A link tied to the world
    // or to nothing keeps its prim's frame.
    std::vector<std::string> link_names;
    std::unordered_map<std::string, std::size_t> link_index;
    const auto add_link = [&](const std::string& name) {
      if (link_index.emplace(name, link_names.size()).second) link_names.push_back(name);
    };
    for (const PrimInfo* b : bodies) add_link(b->path);
    for (const JointRecord& r : records) {
      if (r.body0) add_link(*r.body0);
      add_link(r.body1);
    }
    std::vector<Pose> offsets(link_names.size());
    for (const JointRecord& r : records) {
      if (r.body0)
        offsets[link_index.at(r.body1)] = link_frame_in_body(r.kind == JointType::Revolute, r.local1, r.axis);
    }

    std::vector<std::size_t> link_prims;
    link_prims.reserve(link_names.size());
    for (const std::string& name : link_names) {
      const auto it = by_path.find(name);
      if (it == by_path.end()) return std::unexpected(Fail{cat("joint references body `", name, "` which is not in the stage")});
      link_prims.push_back(it->second);
    }
    if (auto refused = refuse_scales(link_prims)) return std::unexpected(Fail{std::move(*refused)});

    // Each prim belongs to the deepest link containing it: itself when it is
    // a link's body, else its parent's owner (pre-order puts parents first).
    std::vector<std::optional<std::size_t>> owner(prims.size());
    std::vector<std::optional<std::size_t>> link_of_prim(prims.size());
    for (std::size_t l = 0; l < link_prims.size(); ++l) link_of_prim[link_prims[l]] = l;
    for (std::size_t i = 0; i < prims.size(); ++i) {
      if (link_of_prim[i]) owner[i] = link_of_prim[i];
      else if (i != 0) owner[i] = owner[prims[i].parent];
    }
    std::vector<std::vector<std::size_t>> owned(link_names.size());
    for (std::size_t i = 0; i < prims.size(); ++i)
      if (owner[i]) owned[*owner[i]].push_back(i);

    std::vector<zorvane_model::Link> links;
    links.reserve(link_names.size());
    for (std::size_t l = 0; l < link_names.size(); ++l) {
      auto link = build_link(prims, link_prims[l], l, owned[l], offsets[l]);
      if (!link) return std::unexpected(Fail{std::move(link.error())});
      links.push_back(std::move(*link));
    }

    // Joints between links; world anchors leave their child a root.
    std::vector<zorvane_model::Joint> joints;
    std::vector<std::optional<std::size_t>> joint_of_record(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const JointRecord& r = records[i];
      if (!r.body0) continue;
      zorvane_model::Joint j;
      j.name = r.name;
      j.joint_type = r.kind;
      const std::size_t parent = link_index.at(*r.body0);
      j.parent = zorvane_model::LinkIndex(parent);
      j.child = zorvane_model::LinkIndex(link_index.at(r.body1));
      // The child link's frame in the body1 joint frame: the joint moves
      // the child about the authored frames, whatever the link frames are.
      const std::size_t child = link_index.at(r.body1);
      const Pose J1_L = r.local1.inverse() * offsets[child];
      j.origin = conjugate(offsets[parent].inverse() * r.local0 * J1_L);
      const Eigen::Vector3d axis = m_u * (J1_L.rotation.conjugate() * r.axis);
      j.axis = axis.squaredNorm() > 1e-18 ? Eigen::Vector3d(axis.normalized()) : Eigen::Vector3d::UnitZ();
      if (r.lower && r.upper && r.kind != JointType::Fixed) {
        const double s = kind_scale(r.kind, m_m);
        j.limits = zorvane_model::JointLimits{s * *r.lower, s * *r.upper, r.max_velocity ? s * *r.max_velocity : 0.0, r.max_force};
      }
      joint_of_record[i] = joints.size();
      joints.push_back(std::move(j));
    }

    resolve_mimics(records, joint_of_record, joints);

    auto model = zorvane_model::RobotModel::from_parts(last_segment(root_path), std::move(links), std::move(joints),
                                                       zorvane_model::RobotSource::Usd{m_stage_path, root_path});
    if (!model) return std::unexpected(Fail{model.error().message()});
    // The stage stands the root link somewhere; a scene keeps it there.
    const std::size_t root_link = model->root.value();
    const Pose base = conjugate(pose_of(decompose_matrix(prims[link_prims[root_link]].world)) * offsets[root_link]);
    if (!base.translation.allFinite() || !base.rotation.coeffs().allFinite())
      return std::unexpected(Fail{cat("link `", link_names[root_link], "` stands at a non-finite place in the stage")});
    model->base_pose = base;
    // A root on the joint that fixes the base names no robot: the base does.
    if (joint_root) model->name = last_segment(link_names[root_link]);
    // Link cameras, names made unique with _2, _3, ...
    std::vector<std::string> taken;
    for (zorvane_model::LinkCamera& c : m_cameras) {
      std::string name = c.name;
      for (unsigned n = 2; std::find(taken.begin(), taken.end(), name) != taken.end(); ++n) name = cat(c.name, "_", n);
      c.name = name;
      taken.push_back(std::move(name));
      model->cameras.push_back(std::move(c));
    }
    return std::move(*model);
  }

  // ---- Joints -------------------------------------------------------------

  // The body a joint's target names, as USD physics reads it: the target
  // itself when it is a rigid body, else the rigid body it lies in; none
  // (the world) when it lies in none. A target that is no prim is kept as
  // named, for the import to refuse or leave out.
  Side resolve_side(const std::vector<std::string>& targets) const {
    Side side;
    if (targets.empty()) return side;
    side.target = targets.front();
    const auto it = m_by_path->find(side.target);
    if (it == m_by_path->end()) {
      side.missing = true;
      return side;
    }
    side.prim = it->second;
    for (std::size_t i = it->second;; i = (*m_prims)[i].parent) {
      if ((*m_prims)[i].is_rigid_body) {
        side.body = i;
        break;
      }
      if (i == 0) break;
    }
    return side;
  }

  // The uniform scale of a prim's world transform (the cube root of its
  // determinant; 1 where rounding alone parts it from 1).
  double scale_of(std::size_t prim) const {
    const auto& r = decompose_matrix((*m_prims)[prim].world).residual;
    const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) + r[2] * (r[3] * r[7] - r[4] * r[6]);
    const double s = det > 0.0 && std::isfinite(det) ? std::cbrt(det) : 1.0;
    return std::abs(s - 1.0) <= 1e-12 ? 1.0 : s;
  }

  // A joint frame authored on a target, in its body's frame (stage units,
  // the body's scale applied as USD physics applies it to joint frames).
  Pose frame_in_body(const Pose& local, const Side& side) const {
    const std::size_t target = *side.prim, body = *side.body;
    if (target == body) {
      Pose out = local;
      out.translation *= scale_of(body);
      return out;
    }
    // A target inside the body: the frame through the target's transform
    // to the world, then into the body's frame.
    const Matrix4& W = (*m_prims)[target].world;
    Pose world;
    for (int c = 0; c < 3; ++c)
      world.translation[c] = local.translation.x() * W[static_cast<std::size_t>(c)] +
                             local.translation.y() * W[static_cast<std::size_t>(4 + c)] +
                             local.translation.z() * W[static_cast<std::size_t>(8 + c)] + W[static_cast<std::size_t>(12 + c)];
    world.rotation = (pose_of(decompose_matrix(W)).rotation * local.rotation).normalized();
    return pose_of(decompose_matrix((*m_prims)[body].world)).inverse() * world;
  }

  // One joint prim as a record; none, with a warning, when it holds no
  // body; an error naming the joint and the attribute for a value that
  // cannot be read as the schema types it or names no frame, axis or limit.
  std::expected<std::optional<JointRecord>, std::string> read_joint(const PrimInfo& p, JointType kind, const Side& side0,
                                                                    const Side& side1) {
    const Stage& stage = *m_stage;
    JointRecord r;
    r.name = p.path;
    r.kind = kind;
    if (side1.target.empty()) {
      warn(cat(p.path, ": joint has no body1; skipped"));
      return std::optional<JointRecord>();
    }
    for (int side = 0; side < 2; ++side) {
      const auto pos = read_vec3(stage, "joint", p.path, side ? "physics:localPos1" : "physics:localPos0", "point3f", false,
                                 "not a finite point");
      if (!pos) return std::unexpected(pos.error());
      const auto rot = read_rotation(stage, "joint", p.path, side ? "physics:localRot1" : "physics:localRot0");
      if (!rot) return std::unexpected(rot.error());
      Pose& local = side ? r.local1 : r.local0;
      local.translation = *pos;
      local.rotation = *rot;
    }
    std::optional<std::string> axis_token;
    if (kind != JointType::Fixed) {
      // Unauthored means the schema's fallback, X.
      if (const auto v = stage.get(p.path, "physics:axis")) {
        if (v->kind() != Kind::Token || v->is_array() || v->text_items().empty())
          return std::unexpected(mistyped("joint", p.path, "physics:axis", *v, "token"));
        axis_token = v->text_items().front();
        if (*axis_token != "X" && *axis_token != "Y" && *axis_token != "Z")
          return std::unexpected(bad_value("joint", p.path, "physics:axis", cat("`", *axis_token, "`"), "not X, Y or Z"));
      }
      r.axis = joint_axis(axis_token);
      for (const bool upper : {false, true}) {
        const char* name = upper ? "physics:upperLimit" : "physics:lowerLimit";
        const auto limit = authored_number(stage, "joint", p.path, name);
        if (!limit) return std::unexpected(limit.error());
        if (!*limit) continue;
        if (std::isnan(**limit)) return std::unexpected(bad_value("joint", p.path, name, "NaN", "not a limit"));
        // An infinite bound is USD's way of saying "no limit".
        if (std::isfinite(**limit)) (upper ? r.upper : r.lower) = **limit;
      }
    }
    if (const auto v = number_or_none(stage, p.path, "physxJoint:maxJointVelocity"); v && std::isfinite(*v)) r.max_velocity = *v;
    // A force cap in the stage's units: kg·unit/s² on a slide, kg·unit²/s²
    // on a turn.
    for (const bool angular : {true, false}) {
      const char* name = angular ? "drive:angular:physics:maxForce" : "drive:linear:physics:maxForce";
      if (const auto v = number_or_none(stage, p.path, name); v && std::isfinite(*v)) {
        r.max_force = *v * m_kg * m_m * (angular ? m_m : 1.0);
        break;
      }
    }
    r.mimic = choose_mimic(p.path, kind, axis_token);

    // The bodies. A target that is no rigid body, nor inside one, is the
    // world, as USD physics reads it.
    if (side0.missing) r.body0 = side0.target;
    else if (side0.body) {
      r.body0 = (*m_prims)[*side0.body].path;
      r.local0 = frame_in_body(r.local0, side0);
    }
    if (side1.missing) {
      r.body1 = side1.target;
    } else if (side1.body) {
      r.body1 = (*m_prims)[*side1.body].path;
      r.local1 = frame_in_body(r.local1, side1);
    } else if (r.body0) {
      warn(cat(p.path, ": body1 `", side1.target, "` is not a rigid body; the joint holds `", *r.body0,
               "` to the world and moves no link"));
      r.body1 = std::move(*r.body0);
      r.body0.reset();
      r.local1 = r.local0;
      r.mimic.reset();
    } else {
      if (side0.target.empty()) warn(cat(p.path, ": body1 `", side1.target, "` is not a rigid body and there is no body0; skipped"));
      else warn(cat(p.path, ": neither `", side0.target, "` nor `", side1.target, "` is a rigid body; skipped"));
      return std::optional<JointRecord>();
    }
    return std::optional<JointRecord>(std::move(r));
  }

  // ---- Mimic joints ---------------------------------------------------------

  std::optional<NewtonMimic> read_newton_mimic(const std::string& path, JointType kind) {
    const Stage& stage = *m_stage;
    if (!has_schema(stage.applied_schemas(path), "NewtonMimicAPI")) return std::nullopt;
    if (kind == JointType::Fixed) {
      warn(cat(path, ": NewtonMimicAPI on a fixed joint; ignored"));
      return std::nullopt;
    }
    if (const auto v = stage.get_authored(path, "newton:mimicEnabled", std::nullopt);
        v && v->kind() == Kind::Bool && !v->is_array() && v->count() == 1 && v->number_at(0) == 0.0)
      return std::nullopt;
    const auto t = stage.targets(path, "newton:mimicJoint");
    if (t.empty()) {
      warn(cat(path, ": NewtonMimicAPI names no reference joint; ignored"));
      return std::nullopt;
    }
    NewtonMimic out;
    out.joint = t.front();
    out.coef1 = number_or_none(stage, path, "newton:mimicCoef1").value_or(1.0);
    out.coef0 = number_or_none(stage, path, "newton:mimicCoef0").value_or(0.0);
    return out;
  }

  std::optional<PhysxMimic> read_physx_mimic(const std::string& path, JointType kind, const std::optional<std::string>& axis) {
    if (kind == JointType::Fixed) return std::nullopt;
    const Stage& stage = *m_stage;
    const std::string expected = motion_instance(kind, axis == "X" ? "X" : axis == "Y" ? "Y" : "Z");
    const auto reference_of = [&](const std::string& instance) {
      return stage.targets(path, cat("physxMimicJoint:", instance, ":referenceJoint"));
    };
    if (const auto t = reference_of(expected); !t.empty()) {
      PhysxMimic out;
      out.reference = t.front();
      out.reference_axis = token_or_none(stage, path, cat("physxMimicJoint:", expected, ":referenceJointAxis"));
      out.gearing = number_or_none(stage, path, cat("physxMimicJoint:", expected, ":gearing")).value_or(1.0);
      out.offset = number_or_none(stage, path, cat("physxMimicJoint:", expected, ":offset")).value_or(0.0);
      return out;
    }
    for (const char* instance : {"rotX", "rotY", "rotZ", "transX", "transY", "transZ"}) {
      if (instance == expected || reference_of(instance).empty()) continue;
      warn(cat(path, ": mimic joint authored on `", instance, "` but the joint moves about `", expected, "`; ignored"));
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<CustomMimic> read_custom_mimic(const std::string& path, JointType kind) {
    const auto entry = custom_entry(*m_stage, path, "mimic");
    if (!entry) return std::nullopt;
    if (entry->kind() != Kind::Dictionary) {
      warn(cat(path, ": zorvane:mimic customData is not a dictionary; ignored"));
      return std::nullopt;
    }
    if (kind == JointType::Fixed) {
      warn(cat(path, ": zorvane:mimic customData on a fixed joint; ignored"));
      return std::nullopt;
    }
    const Dictionary& d = entry->dict();
    const Value* joint = d.find("joint");
    if (!joint || (joint->kind() != Kind::String && joint->kind() != Kind::Token) || joint->is_array() ||
        joint->text_items().empty()) {
      warn(cat(path, ": zorvane:mimic customData names no source `joint`; ignored"));
      return std::nullopt;
    }
    const auto number = [&](std::string_view key, double fallback) {
      const Value* v = d.find(key);
      if (!v || v->is_array() || v->count() != 1) return fallback;
      if (v->kind() != Kind::Double && v->kind() != Kind::Float && v->kind() != Kind::Int) return fallback;
      return v->number_at(0);
    };
    CustomMimic out;
    out.joint = joint->text_items().front();
    out.multiplier = number("multiplier", 1.0);
    out.offset = number("offset", 0.0);
    return out;
  }

  std::optional<MimicRecord> choose_mimic(const std::string& path, JointType kind, const std::optional<std::string>& axis) {
    std::vector<MimicRecord> present;
    if (auto r = read_newton_mimic(path, kind)) present.emplace_back(std::move(*r));
    if (auto r = read_physx_mimic(path, kind, axis)) present.emplace_back(std::move(*r));
    if (auto r = read_custom_mimic(path, kind)) present.emplace_back(std::move(*r));
    if (present.empty()) return std::nullopt;
    const double s = kind_scale(kind, m_m);
    struct Comparable {
      std::string source;
      double multiplier;
      double offset;
    };
    const auto comparable = [&](const MimicRecord& r) {
      return std::visit(
          [&](const auto& m) -> Comparable {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, NewtonMimic>) return {last_segment(m.joint), m.coef1, m.coef0 * s};
            else if constexpr (std::is_same_v<M, PhysxMimic>) return {last_segment(m.reference), -m.gearing, -m.offset * s};
            else return {last_segment(m.joint), m.multiplier, m.offset};
          },
          r);
    };
    const Comparable first = comparable(present.front());
    for (std::size_t i = 1; i < present.size(); ++i) {
      const Comparable other = comparable(present[i]);
      // A difference that is not a number disagrees.
      const bool agree = first.source == other.source && std::abs(first.multiplier - other.multiplier) < 1e-9 &&
                         std::abs(first.offset - other.offset) < 1e-9;
      if (!agree)
        warn(cat(path, ": mimic authored as ", label_of(present.front()), " and ", label_of(present[i]),
                 ", and they disagree; using ", label_of(present.front())));
    }
    return std::move(present.front());
  }

  void resolve_mimics(const std::vector<JointRecord>& records, const std::vector<std::optional<std::size_t>>& joint_of_record,
                      std::vector<zorvane_model::Joint>& joints) {
    std::unordered_map<std::string_view, std::size_t> by_name;
    for (std::size_t j = 0; j < joints.size(); ++j) by_name.emplace(joints[j].name, j);
    std::unordered_map<std::string, std::vector<std::size_t>> by_last;
    for (std::size_t j = 0; j < joints.size(); ++j) by_last[last_segment(joints[j].name)].push_back(j);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const JointRecord& r = records[i];
      if (!r.mimic || !joint_of_record[i]) continue;
      zorvane_model::Joint& follower = joints[*joint_of_record[i]];
      const double s_follower = kind_scale(follower.joint_type, m_m);
      if (const auto* n = std::get_if<NewtonMimic>(&*r.mimic)) {
        const auto it = by_name.find(n->joint);
        if (it == by_name.end()) {
          warn(cat(r.name, ": mimic reference joint `", n->joint, "` is not part of this articulation; ignored"));
          continue;
        }
        const JointType source_kind = joints[it->second].joint_type;
        if (source_kind != follower.joint_type) {
          warn(cat(r.name, ": mimic couples a ", zorvane_model::debug_name(follower.joint_type), " joint to a ",
                   zorvane_model::debug_name(source_kind), " reference; ignored"));
          continue;
        }
        follower.mimic = zorvane_model::Mimic{zorvane_model::JointIndex(it->second), n->coef1, n->coef0 * s_follower};
      } else if (const auto* p = std::get_if<PhysxMimic>(&*r.mimic)) {
        const auto it = by_name.find(p->reference);
        if (it == by_name.end()) {
          warn(cat(r.name, ": mimic reference joint `", p->reference, "` is not part of this articulation; ignored"));
          continue;
        }
        const zorvane_model::Joint& source = joints[it->second];
        if (source.joint_type == JointType::Fixed) continue;
        if (p->reference_axis) {
          // The source's axis as authored in its joint frame names the
          // instance (the model's axis is turned with the link frames).
          Eigen::Vector3d stage_axis = Eigen::Vector3d::UnitZ();
          for (std::size_t k = 0; k < records.size(); ++k)
            if (joint_of_record[k] == it->second) stage_axis = records[k].axis;
          const char* letter = stage_axis.x() != 0.0 ? "X" : stage_axis.y() != 0.0 ? "Y" : "Z";
          const std::string expected = motion_instance(source.joint_type, letter);
          if (*p->reference_axis != expected) {
            warn(cat(r.name, ": mimic references `", p->reference, "` on axis `", *p->reference_axis,
                     "`, which is not the axis it moves about (`", expected, "`); ignored"));
            continue;
          }
        }
        const double s_source = kind_scale(source.joint_type, m_m);
        follower.mimic = zorvane_model::Mimic{zorvane_model::JointIndex(it->second), -p->gearing * s_follower / s_source,
                                              -p->offset * s_follower};
      } else {
        const auto& c = std::get<CustomMimic>(*r.mimic);
        const auto it = by_last.find(c.joint);
        if (it == by_last.end()) {
          warn(cat(r.name, ": zorvane:mimic source `", c.joint, "` is not part of this articulation; ignored"));
          continue;
        }
        if (it->second.size() > 1) {
          warn(cat(r.name, ": zorvane:mimic source `", c.joint, "` matches several joints; ignored"));
          continue;
        }
        const std::size_t source = it->second.front();
        if (source == *joint_of_record[i]) {
          warn(cat(r.name, ": zorvane:mimic source is the joint itself; ignored"));
          continue;
        }
        if (joints[source].joint_type == JointType::Fixed) {
          warn(cat(r.name, ": zorvane:mimic source `", c.joint, "` is a fixed joint; ignored"));
          continue;
        }
        follower.mimic = zorvane_model::Mimic{zorvane_model::JointIndex(source), c.multiplier, c.offset};
      }
    }
  }

  // ---- Links ----------------------------------------------------------------

  std::expected<zorvane_model::Link, std::string> build_link(const std::vector<PrimInfo>& prims, std::size_t body,
                                                            std::size_t index, const std::vector<std::size_t>& owned,
                                                            const Pose& offset) {
    const PrimInfo& info = prims[body];
    zorvane_model::Link link;
    link.name = info.path;
    const Pose L = pose_of(decompose_matrix(info.world)) * offset;
    const Pose L_inv = L.inverse();
    for (const std::size_t i : owned) {
      const PrimInfo& p = prims[i];
      if (p.type_name == "Camera") {
        add_camera(p, index, L_inv);
        continue;
      }
      if (p.type_name != "Sphere" && p.type_name != "Cylinder" && p.type_name != "Cube" && p.type_name != "Mesh") continue;
      const bool visual = p.visible && p.default_purpose;
      if (!visual && !p.has_collision) continue;
      auto shape = read_geometry(p, L_inv);
      if (!shape) {
        warn(cat(p.path, ": ", shape.error()));
        continue;
      }
      if (visual) {
        zorvane_model::Shape v = *shape;
        v.color = display_color(*m_stage, p.path);
        link.visuals.push_back(std::move(v));
      }
      if (p.has_collision) {
        zorvane_model::Shape c = std::move(*shape);
        c.visual_asset.reset();
        link.collisions.push_back(std::move(c));
      }
    }
    auto inertial = read_inertial(body, offset);
    if (!inertial) return std::unexpected(std::move(inertial.error()));
    link.inertial = std::move(*inertial);
    return link;
  }

  void add_camera(const PrimInfo& p, std::size_t link, const Pose& L_inv) {
    std::vector<std::string> reader_warnings;
    auto optics = read_camera_optics(*m_stage, p.path, reader_warnings, m_m);
    if (!optics) {
      warn(cat(p.path, ": camera: ", optics.error()));
    } else if (*optics) {
      zorvane_model::LinkCamera c;
      c.name = last_segment(p.path);
      c.link = zorvane_model::LinkIndex(link);
      c.pose = conjugate_own_axes(L_inv * pose_of(decompose_matrix(p.world)));
      c.fov_deg = (*optics)->fov_deg;
      c.resolution = {(*optics)->width, (*optics)->height};
      c.near = (*optics)->near;
      c.far = (*optics)->far;
      m_cameras.push_back(std::move(c));
    }
    for (const std::string& w : reader_warnings) warn(cat(p.path, ": camera: ", w));
  }

  // The shape of one gprim with its visual asset; the caller decides where
  // it goes.
  std::expected<zorvane_model::Shape, std::string> read_geometry(const PrimInfo& p, const Pose& L_inv) {
    const Stage& stage = *m_stage;
    const DecomposedTransform d = decompose_matrix(p.world);
    Eigen::Matrix3d S;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) S(r, c) = d.residual[static_cast<std::size_t>(r * 3 + c)];
    const double sx = S.col(0).norm(), sy = S.col(1).norm(), sz = S.col(2).norm();
    const double s_max = std::max({sx, sy, sz});
    const Pose rel = L_inv * pose_of(d);
    zorvane_model::Shape shape;
    // Primitives keep their own axes (conjugate_own_axes); a mesh has the up
    // rotation baked into its vertices instead.
    Eigen::Matrix3d linear = m_m * S;  // prim coordinates into the shape frame
    shape.origin = conjugate_own_axes(rel);
    if (p.type_name == "Sphere") {
      const auto radius = number_with_fallback(stage, p.path, "radius", 1.0);
      if (!radius) return std::unexpected(radius.error());
      shape.geometry = zorvane_model::Sphere{s_max * *radius * m_m};
    } else if (p.type_name == "Cylinder") {
      const auto radius = number_with_fallback(stage, p.path, "radius", 1.0);
      if (!radius) return std::unexpected(radius.error());
      const auto height = number_with_fallback(stage, p.path, "height", 2.0);
      if (!height) return std::unexpected(height.error());
      if (const auto axis = token_or_none(stage, p.path, "axis"); axis && *axis != "Z")
        warn(cat(p.path, ": cylinder axis ", *axis, " approximated as Z"));
      shape.geometry = zorvane_model::Cylinder{s_max * *radius * m_m, s_max * *height * m_m};
    } else if (p.type_name == "Cube") {
      const auto size = number_with_fallback(stage, p.path, "size", 2.0);
      if (!size) return std::unexpected(size.error());
      shape.geometry = zorvane_model::Box{Eigen::Vector3d(sx, sy, sz) * *size * m_m};
    } else {
      const MeshArrays arrays = read_mesh_arrays(stage, p.path);
      auto mesh = triangulate(arrays.points, arrays.counts, arrays.indices);
      if (!mesh) return std::unexpected(cat("mesh: ", mesh.error()));
      linear = m_m * m_u.toRotationMatrix() * S;
      for (auto& v : mesh->vertices) {
        const Eigen::Vector3d q = linear * Eigen::Vector3d(v[0], v[1], v[2]);
        v = {q.x(), q.y(), q.z()};
      }
      auto file = write_stl_cached(default_mesh_cache_dir(), *mesh);
      if (!file) return std::unexpected(file.error());
      shape.geometry = zorvane_model::Mesh{file->string(), Eigen::Vector3d::Ones()};
      shape.origin = conjugate(rel);
    }
    zorvane_model::VisualAsset asset;
    asset.url = m_stage_path;
    asset.prim_path = p.path;
    asset.color_override = false;
    asset.transform = {};
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < 3; ++r) asset.transform[static_cast<std::size_t>(c * 4 + r)] = linear(r, c);
    asset.transform[15] = 1.0;
    shape.visual_asset = std::move(asset);
    return shape;
  }

  // The mass properties of a body prim. A mass of zero (the schema's
  // "derive it") or none gives no inertial; a value no body can have, or
  // one of another type, is refused naming the link and the attribute.
  std::expected<std::optional<zorvane_model::Inertial>, std::string> read_inertial(std::size_t prim, const Pose& offset) {
    const Stage& stage = *m_stage;
    const std::string& path = (*m_prims)[prim].path;
    std::optional<double> mass;
    if (const auto v = stage.get_authored(path, "physics:mass", std::nullopt)) {
      if (!is_scalar_number(*v)) return std::unexpected(mistyped("link", path, "physics:mass", *v, "float"));
      mass = v->number_at(0);
      if (!(*mass >= 0.0) || !std::isfinite(*mass))
        return std::unexpected(bad_value("link", path, "physics:mass", number_text(*v, 0), "not a finite mass of zero or more"));
    }
    const auto c = read_vec3(stage, "link", path, "physics:centerOfMass", "point3f", false, "not a finite point");
    if (!c) return std::unexpected(c.error());
    const auto diag = read_vec3(stage, "link", path, "physics:diagonalInertia", "float3", true,
                                "not finite moments of zero or more");
    if (!diag) return std::unexpected(diag.error());
    auto q = read_rotation(stage, "link", path, "physics:principalAxes");
    if (!q) return std::unexpected(q.error());
    if (!mass || !(*mass > 0.0)) return std::optional<zorvane_model::Inertial>();

    Eigen::Matrix3d inertia = diag->asDiagonal();
    if (const auto entry = custom_entry(stage, path, "inertial"); entry && entry->kind() == Kind::Dictionary) {
      const Value* iv = entry->dict().find("inertia");
      const auto six = iv ? numbers_of(*iv) : std::nullopt;
      if (six && six->size() == 6) {
        const auto& i = *six;
        inertia << i[0], i[1], i[2], i[1], i[3], i[4], i[2], i[4], i[5];
        std::array<double, 3> rpy{0, 0, 0};
        if (const Value* rv = entry->dict().find("rpy"))
          if (const auto three = numbers_of(*rv); three && three->size() == 3) rpy = {(*three)[0], (*three)[1], (*three)[2]};
        *q = Eigen::AngleAxisd(rpy[2], Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(rpy[1], Eigen::Vector3d::UnitY()) *
             Eigen::AngleAxisd(rpy[0], Eigen::Vector3d::UnitX());
      }
    }
    // The centre of mass lies in the body's own space and carries its
    // scale, as its joint frames do; the inertia is in the stage's units,
    // whatever the scale (as usd-core's mass computation reads it).
    const double s = scale_of(prim);
    Pose com;
    com.rotation = *q;
    com.translation = s * *c;
    zorvane_model::Inertial out;
    out.mass = m_kg * *mass;
    out.origin = conjugate_own_axes(offset.inverse() * com);
    out.inertia = m_kg * m_m * m_m * inertia;
    return std::optional<zorvane_model::Inertial>(out);
  }

  // A robot's links are rigid and share one scale: a scale from above the
  // robot (a stage placing a centimetre robot in metres) shrinks it whole;
  // a scale that stretches a link unevenly, or one that sizes some links
  // apart from the others, cannot become a robot. Refused naming the prim
  // that carries it.
  std::optional<std::string> refuse_scales(const std::vector<std::size_t>& link_prims) const {
    const auto& prims = *m_prims;
    struct Scale {
      bool uniform = false;
      double s = 1.0;
      std::array<double, 3> columns{};
    };
    const auto scale_at = [&](std::size_t i) {
      const auto& r = decompose_matrix(prims[i].world).residual;
      Scale out;
      const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) + r[2] * (r[3] * r[7] - r[4] * r[6]);
      for (int c = 0; c < 3; ++c)
        out.columns[static_cast<std::size_t>(c)] = std::hypot(r[static_cast<std::size_t>(c)], r[static_cast<std::size_t>(3 + c)],
                                                              r[static_cast<std::size_t>(6 + c)]);
      if (!(det > 0.0) || !std::isfinite(det)) return out;
      out.s = std::cbrt(det);
      double off = 0.0;
      for (int k = 0; k < 9; ++k) off = std::max(off, std::abs(r[static_cast<std::size_t>(k)] - (k % 4 == 0 ? out.s : 0.0)));
      out.uniform = off <= 1e-6 * out.s;
      return out;
    };
    // The scale a prim adds to its parent's (its own, when it resets).
    const auto own = [&](std::size_t i, const Scale& here) {
      const std::size_t up = prims[i].parent;
      return prims[i].resets || up == 0 ? here.s : here.s / scale_at(up).s;
    };
    const auto list = [](const std::array<double, 3>& v, double over) {
      std::string out = "[";
      for (std::size_t k = 0; k < 3; ++k) {
        std::string item = zorvane_base::fmt_num(v[k] / over);
        if (std::isfinite(v[k] / over) && item.find_first_of(".e") == std::string::npos) item += ".0";
        out += (k ? ", " : "") + item;
      }
      return out + "]";
    };
    const std::string& first = prims[link_prims.front()].path;
    const Scale first_scale = scale_at(link_prims.front());
    for (const std::size_t l : link_prims) {
      const Scale here = scale_at(l);
      if (!here.uniform) {
        // Where the uneven scale enters: the topmost of the unevenly
        // scaled prims above the link.
        std::size_t c = l;
        while (!prims[c].resets && prims[c].parent != 0 && !scale_at(prims[c].parent).uniform) c = prims[c].parent;
        const std::size_t up = prims[c].parent;
        const double over = prims[c].resets || up == 0 ? 1.0 : scale_at(up).s;
        return cat("`", prims[c].path, "` scales link `", prims[l].path, "` unevenly (", list(scale_at(c).columns, over),
                   "); only a uniform scale keeps a robot's links rigid");
      }
      if (std::abs(here.s - first_scale.s) <= 1e-6 * std::max(here.s, first_scale.s)) continue;
      // The prim that scales one of the two links apart: the nearest to
      // the link that scales and is no ancestor of the other.
      const auto apart = [&](std::size_t from, const std::string& other) -> std::optional<std::size_t> {
        for (std::size_t c = from; c != 0; c = prims[c].parent) {
          if (under(other, prims[c].path)) return std::nullopt;
          if (std::abs(own(c, scale_at(c)) - 1.0) > 1e-6) return c;
          if (prims[c].resets) return std::nullopt;
        }
        return std::nullopt;
      };
      const auto c = apart(l, first);
      const std::size_t at = c ? *c : apart(link_prims.front(), prims[l].path).value_or(l);
      return cat("`", prims[at].path, "` scales link `", prims[l].path, "` to ", here.s, " and link `", first, "` to ",
                 first_scale.s, "; a scale applies to the whole robot or to none of its links");
    }
    return std::nullopt;
  }

  std::string m_stage_path;
  std::shared_ptr<const Stage> m_stage;
  // The collected prims and their index by path, set by build_inner for
  // the reads of one build.
  const std::vector<PrimInfo>* m_prims = nullptr;
  const std::unordered_map<std::string_view, std::size_t>* m_by_path = nullptr;
  double m_m = 0.01;
  double m_kg = 1.0;
  Eigen::Quaterniond m_u;
  std::vector<std::string> m_warnings;
  std::vector<zorvane_model::LinkCamera> m_cameras;
};

}  // namespace

std::expected<ImportedRobot, UsdImportError> import_robot(std::string_view path, const RobotImportOptions& options) {
  auto stage = options.confine ? open_import_stage(path, options.search_paths, *options.confine)
                               : open_import_stage(path, options.search_paths);
  if (!stage) return std::unexpected(std::move(stage.error()));
  std::vector<std::string> warnings;
  const StageUnits units = stage_units(**stage, &warnings);
  for (const std::string& e : (*stage)->composition_errors()) warnings.push_back(e);
  const std::vector<PrimInfo> prims = collect(*stage);
  const Eigen::Quaterniond up(units.up_rotation[3], units.up_rotation[0], units.up_rotation[1], units.up_rotation[2]);
  RobotBuilder builder(std::string(path), *stage, units.meters_per_unit, units.kilograms_per_unit, up,
                       std::move(warnings));
  return builder.build(prims, options.articulation_root);
}

}  // namespace zorvane_usd::articulation
