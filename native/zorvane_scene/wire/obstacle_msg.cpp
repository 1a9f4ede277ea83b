/*
 * Describes the JSON keys of an obstacle record and builds records from the scene, one per
 * obstacle in the scene's order. Each part goes to its own converter (geometry, visual asset,
 * pose, material, legend, attachment, physics), and mesh_url is passed to the ones that reference
 * meshes. The attachment is looked up in the scene by obstacle name rather than read from the
 * obstacle, which is why the scene is needed alongside it.
 */
#include "zorvane_scene/wire/obstacle_msg.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& ObstacleMsg::json_desc() {
  static const auto d = json::record<ObstacleMsg>("ObstacleMsg", [](auto& r) {
    r.field("name", &ObstacleMsg::name);
    r.field("geometry", &ObstacleMsg::geometry);
    r.field("visual_asset", &ObstacleMsg::visual_asset);
    r.field("pose", &ObstacleMsg::pose).doc("World pose.");
    // A record missing this key reads as true, and the same holds for visible below.
    r.field("enabled", &ObstacleMsg::enabled)
        .defaulted(true)
        .doc("Disabled obstacles render but are excluded from collision checking.");
    r.field("visible", &ObstacleMsg::visible)
        .defaulted(true)
        .doc(
            "Invisible obstacles still collide; they are simply not drawn. Files\n"
            "written before this existed have every obstacle visible, which is\n"
            "what they meant.");
    // Left out of written records while it holds its default, so most records carry no walkable
    // key.
    r.field("walkable", &ObstacleMsg::walkable)
        .omit_if_default()
        .doc(
            "A walkable top face — a stair tread, a mezzanine slab: footfalls of\n"
            "a walking machine snap onto it. Files written before this existed\n"
            "have no walkable surfaces, which is what they meant.");
    r.field("color", &ObstacleMsg::color)
        .doc(
            "Display colour, linear RGB, from the scene file's\n"
            "`primvars:displayColor`. Absent means \"no authored appearance\": the\n"
            "studio then draws the obstacle as a neutral collision proxy.");
    r.field("material", &ObstacleMsg::material)
        .doc(
            "How the surface takes light. Absent means \"no authored appearance\",\n"
            "same as `color`: the studio picks. Projects written before this\n"
            "existed simply have no material, which is the same thing.");
    r.field("legend", &ObstacleMsg::legend)
        .doc(
            "What the colours mean, when they mean something (a film map's\n"
            "micron ramp). Absent for ordinary scenery.");
    // write_null makes an unattached obstacle show attached_to as an explicit null instead of
    // omitting the key.
    r.field("attached_to", &ObstacleMsg::attached_to)
        .write_null()
        .doc("Present while the obstacle is attached to (grasped by) a robot link.");
    r.field("physics", &ObstacleMsg::physics)
        .doc(
            "Authored physics properties. Absent for ordinary scenery — files\n"
            "written before this existed simply have none, which is what they\n"
            "meant.");
  });
  return d;
}

ObstacleMsg obstacle_msg(const Scene& scene, const Obstacle& obstacle, const MeshUrlFn& mesh_url) {
  ObstacleMsg m;
  m.name = obstacle.name;
  m.geometry = geometry_msg(obstacle.geometry, mesh_url);
  // Optional parts are converted only when present, and otherwise the record's field stays absent.
  // The colour is copied as it stands, absence included.
  if (obstacle.visual_asset) m.visual_asset = visual_asset_msg(*obstacle.visual_asset, mesh_url);
  m.pose = pose_msg(obstacle.pose);
  m.enabled = obstacle.enabled;
  m.visible = obstacle.visible;
  m.walkable = obstacle.walkable;
  m.color = obstacle.color;
  if (obstacle.material) m.material = material_msg(*obstacle.material);
  if (obstacle.legend) m.legend = legend_msg(*obstacle.legend);
  // A null from scene.attachment means the obstacle is not attached, so attached_to stays empty
  // and is written as null.
  if (const Attachment* a = scene.attachment(obstacle.name)) m.attached_to = attachment_msg(scene, *a);
  if (obstacle.physics) m.physics = physics_msg(*obstacle.physics);
  return m;
}

ObstaclesMessage obstacles_message(const Scene& scene, const MeshUrlFn& mesh_url) {
  ObstaclesMessage out;
  // Reserved once at the obstacle count, since each obstacle yields exactly one record.
  out.obstacles.reserve(scene.obstacles.size());
  for (const Obstacle& o : scene.obstacles) out.obstacles.push_back(obstacle_msg(scene, o, mesh_url));
  return out;
}

}  // namespace zorvane_scene::wire
