#pragma once
// The obstacle record: what an obstacle is, where it stands, how checks,
// bakes and the studio treat it and whether a robot carries it; and the
// `obstacles` server message, the whole list in scene order. In studio
// messages every URL is one the studio server hands out, in the project
// file the source path.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/attachment_msg.hpp"
#include "zorvane_scene/wire/geometry_msg.hpp"
#include "zorvane_scene/wire/legend_msg.hpp"
#include "zorvane_scene/wire/material_msg.hpp"
#include "zorvane_scene/wire/physics_msg.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"
#include "zorvane_scene/wire/visual_asset_msg.hpp"

namespace zorvane_scene::wire {

// A plain value; names are not checked against any scene.
struct ObstacleMsg {
  std::string name;
  GeometryMsg geometry;
  std::optional<VisualAssetMsg> visual_asset;
  PoseMsg pose;  // world pose
  bool enabled = true;
  bool visible = true;
  bool walkable = false;
  std::optional<std::array<float, 3>> color;  // linear RGB
  std::optional<MaterialMsg> material;
  std::optional<LegendMsg> legend;
  std::optional<AttachmentMsg> attached_to;  // always written, null when free
  std::optional<PhysicsMsg> physics;
  bool operator==(const ObstacleMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The record of one scene obstacle: its fields copied, mesh and asset URLs
// from `mesh_url`, `attached_to` from the first attachment naming it.
ObstacleMsg obstacle_msg(const Scene& scene, const Obstacle& obstacle, const MeshUrlFn& mesh_url);

// The `obstacles` server message: one record per obstacle, in scene order.
struct ObstaclesMessage {
  std::vector<ObstacleMsg> obstacles;
};
ObstaclesMessage obstacles_message(const Scene& scene, const MeshUrlFn& mesh_url);

}  // namespace zorvane_scene::wire
