#pragma once
// The fallback values of the schemas the readers use (UsdGeom, camera,
// UsdShade, UsdPhysics): what an attribute reads as when no layer authors
// it. Multiple-apply schemas are named with their instance
// ("PhysicsDriveAPI:angular") and give the instance's attributes
// ("drive:angular:physics:stiffness").

#include <span>
#include <string>
#include <string_view>

namespace zorvane_usd {

class Value;

// The fallback of `attribute` on a prim of type `type_name` with the applied
// schemas `api_schemas`; null when no schema gives one.
const Value* schema_fallback(std::string_view type_name, std::span<const std::string> api_schemas,
                             std::string_view attribute);

// The API schemas a typed schema carries built in (a Shader is a
// NodeDefAPI), listed before the authored ones.
std::span<const std::string> builtin_api_schemas(std::string_view type_name);

}  // namespace zorvane_usd
