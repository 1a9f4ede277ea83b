/*
 * Answers what an attribute reads as when no layer authors it, from a table of schema fallbacks
 * built once. `schema_fallback` searches the prim's typed schema and its bases, most derived
 * first, and then each applied API schema in the given order. The first schema that names the
 * attribute wins. Multiple-apply schemas arrive as "Name:instance" and match an attribute only
 * after their `__INSTANCE__` placeholder is replaced with that instance name.
 * `builtin_api_schemas` supplies the API schemas a type always carries, which
 * `Stage::applied_schemas` places ahead of the authored ones.
 */
#include "zorvane_usd/stage/schema.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "zorvane_usd/layer/value.hpp"

namespace zorvane_usd {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Table {
  // schema name → (attribute → fallback); an instance schema's attributes
  // hold "__INSTANCE__" where the instance name goes.
  std::map<std::string, std::map<std::string, Value>, std::less<>> schemas;
  // typed schema → its bases, most derived first (itself included).
  std::map<std::string, std::vector<std::string>, std::less<>> bases;
};

Value f3(float a, float b, float c, Kind k = Kind::Vec3f) {
  const float v[3] = {a, b, c};
  return Value::of_floats(k, v, false);
}
Value quatf(float w, float x, float y, float z) {
  const float v[4] = {w, x, y, z};
  return Value::of_floats(Kind::Quatf, v, false);
}
Value f2(float a, float b) {
  const float v[2] = {a, b};
  return Value::of_floats(Kind::Vec2f, v, false);
}
// Narrows to float, so these fallbacks are float-kinded while `Value::of_double` entries stay
// double; `kInf` narrows to float infinity.
Value fl(double v) { return Value::of_float(static_cast<float>(v)); }
Value tok(const char* s) { return Value::token(s); }

const Table& table() {
  // A function-local static built by an immediately invoked lambda runs once, with thread-safe
  // initialization. The table lives for the whole program, which keeps the pointers that
  // `schema_fallback` returns valid.
  static const Table t = [] {
    Table t;
    auto& s = t.schemas;
    s["Imageable"] = {{"visibility", tok("inherited")}, {"purpose", tok("default")}};
    s["Gprim"] = {{"doubleSided", Value::of_bool(false)}, {"orientation", tok("rightHanded")}};
    s["Mesh"] = {{"subdivisionScheme", tok("catmullClark")}, {"interpolateBoundary", tok("edgeAndCorner")},
                 {"faceVaryingLinearInterpolation", tok("cornersPlus1")}, {"triangleSubdivisionRule", tok("catmullClark")}};
    s["Cube"] = {{"size", Value::of_double(2.0)}};
    s["Sphere"] = {{"radius", Value::of_double(1.0)}};
    s["Cylinder"] = {{"radius", Value::of_double(1.0)}, {"height", Value::of_double(2.0)}, {"axis", tok("Z")}};
    s["Capsule"] = {{"radius", Value::of_double(0.5)}, {"height", Value::of_double(1.0)}, {"axis", tok("Z")}};
    s["Cone"] = {{"radius", Value::of_double(1.0)}, {"height", Value::of_double(2.0)}, {"axis", tok("Z")}};
    // Plane lists `doubleSided` again; because Plane comes before Gprim in its bases, this true
    // shadows Gprim's false.
    s["Plane"] = {{"width", Value::of_double(2.0)}, {"length", Value::of_double(2.0)}, {"axis", tok("Z")},
                  {"doubleSided", Value::of_bool(true)}};
    s["Camera"] = {{"projection", tok("perspective")},       {"focalLength", fl(50.0)},
                   {"horizontalAperture", fl(20.955)},       {"verticalAperture", fl(15.2908)},
                   {"horizontalApertureOffset", fl(0.0)},    {"verticalApertureOffset", fl(0.0)},
                   {"clippingRange", f2(1.0f, 1000000.0f)},  {"fStop", fl(0.0)},
                   {"focusDistance", fl(0.0)},               {"stereoRole", tok("mono")},
                   {"shutter:open", Value::of_double(0.0)},  {"shutter:close", Value::of_double(0.0)},
                   {"exposure", fl(0.0)}};
    s["Shader"] = {{"info:implementationSource", tok("id")}};
    s["PhysicsScene"] = {{"physics:gravityDirection", f3(0, 0, 0)}, {"physics:gravityMagnitude", fl(-kInf)}};
    s["PhysicsJoint"] = {{"physics:localPos0", f3(0, 0, 0, Kind::Vec3f)}, {"physics:localRot0", quatf(1, 0, 0, 0)},
                         {"physics:localPos1", f3(0, 0, 0, Kind::Vec3f)}, {"physics:localRot1", quatf(1, 0, 0, 0)},
                         {"physics:jointEnabled", Value::of_bool(true)}, {"physics:collisionEnabled", Value::of_bool(false)},
                         {"physics:excludeFromArticulation", Value::of_bool(false)},
                         {"physics:breakForce", fl(kInf)}, {"physics:breakTorque", fl(kInf)}};
    s["PhysicsRevoluteJoint"] = {{"physics:axis", tok("X")}, {"physics:lowerLimit", fl(-kInf)}, {"physics:upperLimit", fl(kInf)}};
    // Copies the revolute entry as it stands at this point, so it must follow the line above;
    // later edits to the revolute entry would not carry over.
    s["PhysicsPrismaticJoint"] = s["PhysicsRevoluteJoint"];
    s["PhysicsSphericalJoint"] = {{"physics:axis", tok("X")}, {"physics:coneAngle0Limit", fl(-1.0)}, {"physics:coneAngle1Limit", fl(-1.0)}};
    s["PhysicsDistanceJoint"] = {{"physics:minDistance", fl(-1.0)}, {"physics:maxDistance", fl(-1.0)}};
    s["PhysicsRigidBodyAPI"] = {{"physics:rigidBodyEnabled", Value::of_bool(true)}, {"physics:kinematicEnabled", Value::of_bool(false)},
                                {"physics:startsAsleep", Value::of_bool(false)}, {"physics:velocity", f3(0, 0, 0)},
                                {"physics:angularVelocity", f3(0, 0, 0)}};
    s["PhysicsMassAPI"] = {{"physics:mass", fl(0.0)}, {"physics:density", fl(0.0)},
                           {"physics:centerOfMass", f3(-INFINITY, -INFINITY, -INFINITY)},
                           {"physics:diagonalInertia", f3(0, 0, 0)}, {"physics:principalAxes", quatf(0, 0, 0, 0)}};
    s["PhysicsCollisionAPI"] = {{"physics:collisionEnabled", Value::of_bool(true)}};
    s["PhysicsMeshCollisionAPI"] = {{"physics:approximation", tok("none")}};
    s["PhysicsMaterialAPI"] = {{"physics:dynamicFriction", fl(0.0)}, {"physics:staticFriction", fl(0.0)},
                               {"physics:restitution", fl(0.0)}, {"physics:density", fl(0.0)}};
    s["PhysicsDriveAPI"] = {{"drive:__INSTANCE__:physics:type", tok("force")},
                            {"drive:__INSTANCE__:physics:maxForce", fl(kInf)},
                            {"drive:__INSTANCE__:physics:targetPosition", fl(0.0)},
                            {"drive:__INSTANCE__:physics:targetVelocity", fl(0.0)},
                            {"drive:__INSTANCE__:physics:damping", fl(0.0)},
                            {"drive:__INSTANCE__:physics:stiffness", fl(0.0)}};
    s["PhysicsLimitAPI"] = {{"limit:__INSTANCE__:physics:low", fl(-kInf)}, {"limit:__INSTANCE__:physics:high", fl(kInf)}};
    // Xform and Scope have no entry of their own in `schemas`, so only Imageable answers for them.
    const std::vector<std::string> xformable = {"Imageable"};
    const std::vector<std::string> gprim = {"Gprim", "Imageable"};
    t.bases["Xform"] = xformable;
    t.bases["Scope"] = xformable;
    t.bases["Camera"] = {"Camera", "Imageable"};
    // Each geometric type with its own entry is searched itself first, then Gprim, then Imageable;
    // for example, Plane resolves to {"Plane", "Gprim", "Imageable"}.
    for (const char* g : {"Mesh", "Cube", "Sphere", "Cylinder", "Capsule", "Cone", "Plane"}) {
      std::vector<std::string> b = {g};
      b.insert(b.end(), gprim.begin(), gprim.end());
      t.bases[g] = b;
    }
    // These types have no own entry, so their bases start at Gprim.
    t.bases["Points"] = gprim;
    t.bases["BasisCurves"] = gprim;
    t.bases["Shader"] = {"Shader"};
    t.bases["PhysicsScene"] = {"PhysicsScene"};
    for (const char* j : {"PhysicsRevoluteJoint", "PhysicsPrismaticJoint", "PhysicsSphericalJoint", "PhysicsDistanceJoint"})
      t.bases[j] = {j, "PhysicsJoint", "Imageable"};
    // The fixed joint has no own entry, so its bases begin at PhysicsJoint.
    t.bases["PhysicsFixedJoint"] = {"PhysicsJoint", "Imageable"};
    t.bases["PhysicsJoint"] = {"PhysicsJoint", "Imageable"};
    return t;
  }();
  return t;
}

const Value* find_in(const std::map<std::string, Value>& attrs, std::string_view name) {
  // The inner maps use the default comparator, so lookup needs a temporary `std::string`; the
  // outer maps use `std::less<>` and take the `string_view` directly.
  auto it = attrs.find(std::string(name));
  return it == attrs.end() ? nullptr : &it->second;
}

}  // namespace

const Value* schema_fallback(std::string_view type_name, std::span<const std::string> api_schemas, std::string_view attribute) {
  const Table& t = table();
  // The typed schema is searched before any API schema, so a type's attribute shadows an applied
  // schema's. For example, a PhysicsJoint with PhysicsCollisionAPI applied reads
  // `physics:collisionEnabled` as false. An unknown or empty type name skips straight to the API
  // schemas.
  if (auto b = t.bases.find(type_name); b != t.bases.end())
    for (const std::string& schema : b->second)
      if (auto s = t.schemas.find(schema); s != t.schemas.end())
        if (const Value* v = find_in(s->second, attribute)) return v;
  // API schemas are tried in list order, so the first one naming the attribute wins.
  for (const std::string& api : api_schemas) {
    const auto colon = api.find(':');
    const std::string_view base = colon == std::string::npos ? std::string_view(api) : std::string_view(api).substr(0, colon);
    auto s = t.schemas.find(base);
    // Unknown schemas, including "NodeDefAPI", give nothing and are passed over.
    if (s == t.schemas.end()) continue;
    if (colon == std::string::npos) {
      if (const Value* v = find_in(s->second, attribute)) return v;
      continue;
    }
    // An instance name given to a schema without placeholder attributes matches nothing, since the
    // loop below skips those names.
    const std::string instance = api.substr(colon + 1);
    for (const auto& [name, value] : s->second) {
      const auto mark = name.find("__INSTANCE__");
      if (mark == std::string::npos) continue;
      // 12 is the length of "__INSTANCE__". For example, with "PhysicsDriveAPI:angular",
      // "drive:__INSTANCE__:physics:stiffness" has its mark at 6 and becomes "drive:" + "angular"
      // + ":physics:stiffness".
      if (name.substr(0, mark) + instance + name.substr(mark + 12) == attribute) return &value;
    }
  }
  // No schema in the chain or the applied list gives the attribute.
  return nullptr;
}

std::span<const std::string> builtin_api_schemas(std::string_view type_name) {
  // The static vector outlives every call, so the returned span stays valid; other types get an
  // empty span.
  static const std::vector<std::string> kShader = {"NodeDefAPI"};
  if (type_name == "Shader") return kShader;
  return {};
}

}  // namespace zorvane_usd
