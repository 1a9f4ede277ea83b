#pragma once
// The display-asset record: a prim of a USD file or a mesh file drawn in
// place of an owner's plain geometry, placed by a 4 × 4 column-major
// transform (translation in elements 12, 13, 14) from the file's own units
// into the owner's frame in metres.

#include <array>
#include <string>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_scene/wire/geometry_msg.hpp"
#include "zorvane_scene/wire/wire_error.hpp"

namespace zorvane_scene::wire {

// Held exactly as read: nothing checks the prim path or the matrix.
struct VisualAssetMsg {
  std::string url;  // studio: the address to fetch; project file: the path
  std::string prim_path;
  bool color_override = false;
  std::array<double, 16> transform{};
  bool operator==(const VisualAssetMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// Display asset to record: `url` from `mesh_url` of the asset's file path
// (its extension is not used), the rest copied.
VisualAssetMsg visual_asset_msg(const zorvane_model::VisualAsset& asset, const MeshUrlFn& mesh_url);

// Record to display asset, field by field, `url` taken as the file path. A
// matrix element that is not finite is refused, so the scene never holds
// one that a saved project would write as null.
zorvane_base::Result<zorvane_model::VisualAsset, WireError> visual_asset_from_msg(const VisualAssetMsg& msg);

}  // namespace zorvane_scene::wire
