#pragma once
// The T-shirt the garment tests and the OBJ dump for the mesh oracle share:
// half a metre across the chest on 2 cm cells, with a notched neck unless
// asked otherwise.

#include "tarvex_cloth_core/garment.hpp"

namespace tarvex_cloth_core::garment::testing {

inline TShirtPattern test_shirt(GarmentLayers layers = GarmentLayers::Single, SeamJoin seams = SeamJoin::Shared,
                                NeckShape neck = NeckShape::Notch) {
  return TShirtPattern{.body_width = 0.5,
                       .body_length = 0.6,
                       .sleeve_length = 0.16,
                       .sleeve_width = 0.2,
                       .neck_width = 0.18,
                       .front_neck_depth = 0.1,
                       .back_neck_depth = 0.04,
                       .spacing = 0.02,
                       .stitch_length = 0.001,
                       .sleeve_stiffness = 1.0,
                       .seam_stiffness = 1.0,
                       .layers = layers,
                       .seams = seams,
                       .neck = neck};
}

}  // namespace tarvex_cloth_core::garment::testing
