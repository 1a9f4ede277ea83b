#pragma once
// A robot referenced from its own stage keeps that stage's physics, and the
// stage measures in its own units: a centimetre stage holds a 0.3 m slide
// limit as 30 and a 5 N force cap as 500. The export's layer declares
// metres and kilograms, and a scale on the robot's prim only resizes what
// lies in the prims' own spaces (transforms, shapes, joint frames, centres
// of mass); every other measured value is written again over the
// reference, converted, so a reader of the export reads it in the export's
// units.

#include <optional>
#include <string_view>

namespace zorvane_usd {
class LayerBuilder;
class Stage;
}  // namespace zorvane_usd

namespace zorvane_usd::stage_export {

struct OpenedStage;

// Powers of the length and mass units an attribute's value carries.
struct Dimension {
  int length = 0;
  int mass = 0;
};

// The dimension of attribute `name` on prim `prim` (of type `type`) when
// it is a measured value the stage's units scale and the prim's transform
// does not; none otherwise. The stage is read for a mimic joint's
// reference, whose kind sets its gearing's units.
std::optional<Dimension> unit_dimension(const Stage& stage, std::string_view prim, std::string_view type,
                                        std::string_view name);

// Over the robot prim `robot`, which references `root` of `stage`: every
// measured value below the root, in metres and kilograms. Nothing when the
// stage already measures in them.
void author_unit_overrides(LayerBuilder& b, const OpenedStage& stage, std::string_view root, std::string_view robot);

}  // namespace zorvane_usd::stage_export
