/*
 * Converts an obstacle's surface material between the scene and its wire record and describes the
 * record's JSON keys. Writing names the finish through finish_name. Reading refuses NaN values,
 * clamps the rest into [0, 1] and turns only the three known finish names back into a finish.
 */
#include "zorvane_scene/wire/material_msg.hpp"

#include <algorithm>
#include <cmath>

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& MaterialMsg::json_desc() {
  static const auto d = json::record<MaterialMsg>("MaterialMsg", [](auto& r) {
    r.doc(
        "Metalness/roughness, the pair every viewer zorvane hands a scene to\n"
        "already speaks (glTF, USD Preview Surface, three.js).");
    r.field("metalness", &MaterialMsg::metalness);
    r.field("roughness", &MaterialMsg::roughness);
    r.field("opacity", &MaterialMsg::opacity);
    r.field("finish", &MaterialMsg::finish)
        .doc(
            "A surface pattern the studio draws over the colour: `wood`,\n"
            "`checker_plate` or `plastic`. A name this build does not know is\n"
            "dropped on the way in, so a newer project still opens.");
  });
  return d;
}

namespace {

// Gives the record word for each finish. The empty string after the switch is reached only for a
// value outside the three enumerators.
const char* finish_name(Finish f) {
  switch (f) {
    case Finish::Wood: return "wood";
    case Finish::CheckerPlate: return "checker_plate";
    case Finish::Plastic: return "plastic";
  }
  return "";
}

}  // namespace

MaterialMsg material_msg(const Material& material) {
  MaterialMsg m;
  m.metalness = material.metalness;
  m.roughness = material.roughness;
  m.opacity = material.opacity;
  if (material.finish) m.finish = finish_name(*material.finish);
  return m;
}

zorvane_base::Result<Material, WireError> material_from_msg(const MaterialMsg& msg) {
  // Infinities clamp to the ends of the range; only a NaN has no place in it.
  const auto refuse = [](const char* what, float v) {
    return std::unexpected(WireError(wire_error::NonFinite{what, static_cast<double>(v)}));
  };
  // Checks run in field order, so a record with NaN in both metalness and roughness reports
  // metalness.
  if (std::isnan(msg.metalness)) return refuse("material metalness", msg.metalness);
  if (std::isnan(msg.roughness)) return refuse("material roughness", msg.roughness);
  if (msg.opacity && std::isnan(*msg.opacity)) return refuse("material opacity", *msg.opacity);
  Material m;
  // Clamping keeps infinities as the ends of the range: +inf metalness becomes 1, -inf roughness
  // becomes 0, and an opacity of 1.5 becomes 1.
  m.metalness = std::clamp(msg.metalness, 0.0f, 1.0f);
  m.roughness = std::clamp(msg.roughness, 0.0f, 1.0f);
  if (msg.opacity) m.opacity = std::clamp(*msg.opacity, 0.0f, 1.0f);
  // An unknown name such as "glass" leaves the finish unset rather than failing, so the rest of
  // the material still loads.
  if (msg.finish) {
    if (*msg.finish == "wood") m.finish = Finish::Wood;
    else if (*msg.finish == "checker_plate") m.finish = Finish::CheckerPlate;
    else if (*msg.finish == "plastic") m.finish = Finish::Plastic;
  }
  return m;
}

}  // namespace zorvane_scene::wire
