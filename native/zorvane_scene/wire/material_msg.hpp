#pragma once
// The surface material record of an obstacle (metalness, roughness, an
// optional opacity and an optional finish name) and its conversions to and
// from the scene's material.

#include <optional>
#include <string>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/obstacle.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

// Values as read, without a range check; `finish` may hold any text.
struct MaterialMsg {
  float metalness = 0;
  float roughness = 0;
  std::optional<float> opacity;
  std::optional<std::string> finish;
  bool operator==(const MaterialMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Scene material to record: values copied, the finish as its name.
MaterialMsg material_msg(const Material& material);

// Record to scene material: metalness, roughness and opacity clamped to
// [0, 1]; "wood", "checker_plate" and "plastic" (exactly) become finishes,
// any other name none. A value that is not a number is refused, since the
// scene would otherwise keep it and write null into a saved project.
zorvane_base::Result<Material, WireError> material_from_msg(const MaterialMsg& msg);

}  // namespace zorvane_scene::wire
