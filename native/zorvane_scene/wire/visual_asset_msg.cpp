/*
 * Converts display assets to and from their wire record: the record's JSON layout, an outbound
 * copy that puts the URL from `mesh_url` where the file path was, and an inbound copy that checks
 * the matrix before it builds the asset.
 */
#include "zorvane_scene/wire/visual_asset_msg.hpp"

#include <cmath>

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& VisualAssetMsg::json_desc() {
  static const auto d = json::record<VisualAssetMsg>("VisualAssetMsg", [](auto& r) {
    r.field("url", &VisualAssetMsg::url).doc("URL at runtime, source path in a saved project.");
    r.field("prim_path", &VisualAssetMsg::prim_path);
    // Since `color_override` defaults to false, the key is written only for an asset that sets it.
    r.field("color_override", &VisualAssetMsg::color_override).omit_if_default();
    r.field("transform", &VisualAssetMsg::transform);
  });
  return d;
}

VisualAssetMsg visual_asset_msg(const zorvane_model::VisualAsset& asset, const MeshUrlFn& mesh_url) {
  VisualAssetMsg m;
  // Only the first element of the pair that `mesh_url` returns is kept.
  m.url = mesh_url(asset.url).first;
  m.prim_path = asset.prim_path;
  m.color_override = asset.color_override;
  m.transform = asset.transform;
  return m;
}

zorvane_base::Result<zorvane_model::VisualAsset, WireError> visual_asset_from_msg(const VisualAssetMsg& msg) {
  // Checks all 16 elements in order and stops at the first one that is not finite, such as a NaN
  // or an infinity, returning that value under the name "visual asset transform".
  for (const double v : msg.transform)
    if (!std::isfinite(v)) return std::unexpected(WireError(wire_error::NonFinite{"visual asset transform", v}));
  // The braces fill the members by position in VisualAsset's order, with `transform` before
  // `color_override`, which is not the record's order.
  return zorvane_model::VisualAsset{msg.url, msg.prim_path, msg.transform, msg.color_override};
}

}  // namespace zorvane_scene::wire
