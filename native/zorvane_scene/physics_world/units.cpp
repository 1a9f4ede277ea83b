/*
 * Groups the scene's obstacles into rigid units and decides each unit's engine kind, body
 * properties and reason. Without the `world` option, derive_units keeps only enabled obstacles
 * whose first namesake declares dynamic properties. With it, Lookups is built once: the first
 * obstacle of each name, the first pinning of each target, and the names moved by devices, grasped
 * alone or pinned as obstacles. unit_key folds each obstacle's name to a key, and derive_units
 * groups obstacles by key and picks an anchor. decide then applies its rules in order, the first
 * match winning, and the list is sorted by anchor index.
 */
#include "zorvane_scene/physics_world/units.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/records/dynamics/part_mass.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::physics_world {

using zorvane_base::cat;
using zorvane_physics::BodyKind;
using zorvane_physics::BodyProps;
using NameSet = std::set<std::string, std::less<>>;

namespace {

// Categories whose parts stay put while `anchored` holds: any that begins
// with one of these.
constexpr std::string_view kEquipmentPrefixes[] = {
    "structure.", "machine_tool", "conveyor", "fixture.", "sensor.",  "hmi.",
    "io.",        "power_supply", "robot_controller", "vehicle.", "feeder.",
};
// Categories of goods that move: one of these, or one of these followed by
// "." and a subcategory ("pallet.euro", not "palletizer").
constexpr std::string_view kLooseCategories[] = {
    "workpiece", "pallet", "tray", "carton", "tote", "bin", "box", "unit_load", "part", "stock", "package",
};

// A plain prefix test, so "conveyor_belt" and "sensor.laser" both match; the dotted prefixes only
// match subcategories.
bool is_equipment(std::string_view category) {
  return std::ranges::any_of(kEquipmentPrefixes, [&](std::string_view p) { return category.starts_with(p); });
}

bool is_loose(std::string_view category) {
  return std::ranges::any_of(kLooseCategories, [&](std::string_view l) {
    // The size check guards the index into `category`: "pallet.euro" matches because its seventh
    // character is '.', while "palletizer" fails on 'i'.
    return category == l || (category.starts_with(l) && category.size() > l.size() && category[l.size()] == '.');
  });
}

// Below this much under the ground a unit is a floor slab, not a body
// resting on the ground.
constexpr double kSlabDepth = 0.01;  // m

// Engine defaults with only the kind and mass replaced; an empty mass stays empty.
BodyProps dynamic_defaults(std::optional<double> mass) {
  BodyProps p = zorvane_physics::default_body_props();
  p.kind = BodyKind::Dynamic;
  p.mass = mass;
  return p;
}

// The first obstacle of each name and the first pinning of each target,
// built once: what Scene::resolved_body_props looks up by a scan per call.
struct Names {
  std::map<std::string_view, ObstacleIndex, std::less<>> obstacle;
  std::map<std::string_view, const part::PartEntry*, std::less<>> first_pin;

  // emplace keeps the first entry for a repeated name or target, so later duplicates are never
  // looked up. The keys view the scene's strings and first_pin points into scene.parts, so a Names
  // must not outlive its scene.
  explicit Names(const Scene& scene) {
    for (std::size_t i = 0; i < scene.obstacles.size(); ++i) {
      obstacle.emplace(scene.obstacles[i].name, ObstacleIndex(i));
    }
    for (const part::PartEntry& entry : scene.parts) first_pin.emplace(entry.target, &entry);
  }

  const Obstacle* named(const Scene& scene, std::string_view key) const {
    const auto it = obstacle.find(key);
    // Maps the stored index back into scene.obstacles; null when no obstacle has the name.
    return it == obstacle.end() ? nullptr : &scene.obstacles[it->second.value()];
  }
  const part::PartEntry* pin(std::string_view target) const {
    const auto it = first_pin.find(target);
    return it == first_pin.end() ? nullptr : it->second;
  }
  // Scene::resolved_body_props of an obstacle that states properties.
  BodyProps resolved(const Obstacle& o) const {
    // Callers pass only obstacles whose physics is set; the mass is completed from the first
    // pinning of the obstacle's name, or from null when there is none.
    BodyProps props = *o.physics;
    dynamics::complete_mass(props, pin(o.name));
    return props;
  }
};

std::vector<Unit> declared_units(const Scene& scene) {
  const Names names(scene);
  std::vector<Unit> units;
  for (std::size_t i = 0; i < scene.obstacles.size(); ++i) {
    const Obstacle& o = scene.obstacles[i];
    // The properties resolve by name: the first obstacle of the name.
    const Obstacle& first = *names.named(scene, o.name);
    // The namesake lookup just above cannot be null, since every obstacle's own name is in the
    // map. A disabled obstacle is skipped even when its namesake is dynamic, and an enabled
    // duplicate takes its first namesake's properties.
    if (!o.enabled || !first.physics) continue;
    BodyProps props = names.resolved(first);
    // Each kept unit has one member, which is also its anchor.
    if (props.kind != BodyKind::Dynamic) continue;
    units.push_back(
        Unit{std::move(props), o.name, {ObstacleIndex(i)}, "declared dynamic", ObstacleIndex(i), BodyKind::Dynamic});
  }
  return units;
}

// The name sets the grouping and the rules look up, built once.
struct Lookups : Names {
  NameSet device_moved;
  NameSet grasped;
  NameSet pinned_obstacles;  // targets of obstacle pinnings

  // device_moved and grasped gather every device and every sequence, with grasped descending into
  // branch arms.
  explicit Lookups(const Scene& scene) : Names(scene) {
    for (const part::PartEntry& entry : scene.parts) {
      if (entry.kind == part::PartTargetKind::Obstacle) pinned_obstacles.insert(entry.target);
    }
    for (const seq::Device& device : scene.devices) {
      for (const std::string& name : moved_obstacle_names(device)) device_moved.insert(name);
    }
    for (const seq::Sequence& sequence : scene.sequences) grasped_alone(sequence.steps, grasped);
  }
};

// The key an obstacle's name settles on: the name itself when it is final,
// else the nearest ancestor ("a/b" for "a/b/c", then "a") that names an
// obstacle or a part target, walked again from there.
std::string_view unit_key(const Scene& scene, const Lookups& lookups, std::string_view name) {
  // A key that names only a part target and no obstacle is never final, so the walk continues past
  // it.
  const auto final_here = [&](std::string_view key) {
    const Obstacle* o = lookups.named(scene, key);
    if (o == nullptr) return false;
    return o->physics.has_value() || o->walkable || lookups.device_moved.contains(key) ||
           lookups.grasped.contains(key) || lookups.pinned_obstacles.contains(key);
  };
  std::string_view key = name;
  while (!final_here(key)) {
    std::optional<std::string_view> parent;
    // Tries the longest prefix first: for "a/b/c" the cut at 3 gives "a/b", then the cut at 1
    // gives "a". A leading '/' yields the empty prefix at cut 0, and the loop then stops rather
    // than searching from cut - 1.
    for (std::size_t cut = key.rfind('/'); cut != std::string_view::npos;
         cut = cut == 0 ? std::string_view::npos : key.rfind('/', cut - 1)) {
      const std::string_view prefix = key.substr(0, cut);
      if (lookups.obstacle.contains(prefix) || lookups.first_pin.contains(prefix)) {
        parent = prefix;
        break;
      }
    }
    // With no named ancestor, the walk keeps the current key, possibly the original name. Each
    // step shortens the key, so the loop ends.
    if (!parent) break;
    key = *parent;
  }
  return key;
}

// The rule that decides a unit's kind, properties and reason, given its
// key, anchor and members (anchor first).
Unit decide(const Scene& scene, const Lookups& lookups, const rollout::PhysicsOptions& options, std::string key,
            ObstacleIndex anchor, std::vector<ObstacleIndex> members) {
  // settle moves the unit out, so each path returns through it exactly once.
  Unit unit{zorvane_physics::default_body_props(), std::move(key), std::move(members), "", anchor, BodyKind::Kinematic};
  const auto settle = [&](BodyKind kind, std::string reason) {
    unit.kind = kind;
    unit.reason = std::move(reason);
    return std::move(unit);
  };

  // The first pinning of the key names the unit's category and mass.
  const part::PartEntry* pin = lookups.pin(unit.name);
  // Category and mass come from the key's first pinning; the mass may stay empty even when a pin
  // exists.
  const std::optional<std::string>& category = pin ? pin->part.category : std::nullopt;
  const std::optional<double> part_mass = pin ? dynamics::part_mass(pin->part) : std::nullopt;
  const auto loose = [&] {
    unit.props = dynamic_defaults(part_mass);
    // Yields, for example, "loose (pallet.euro)", or "loose (unpinned)" when there is no pin or
    // the pin has no category.
    return settle(BodyKind::Dynamic, cat("loose (", category ? *category : std::string("unpinned"), ")"));
  };

  bool present = false;
  double lowest = std::numeric_limits<double>::infinity();
  // A member counts when it is enabled or walkable. lowest is the minimum z of those members'
  // world boxes, and it stays infinite when no collider gives a box.
  for (ObstacleIndex m : unit.members) {
    const Obstacle& o = scene.obstacles[m.value()];
    if (!o.enabled && !o.walkable) continue;
    present = true;
    if (const auto box = scene.colliders[m.value()]->aabb(o.pose)) lowest = std::min(lowest, box->min.z());
  }

  const Obstacle* keyed = lookups.named(scene, unit.name);
  // Rule order matters: a walkable obstacle that is also grasped stays kinematic, because the
  // walkable check comes first.
  if (!present) return settle(BodyKind::Kinematic, "no collision geometry (not lowered)");
  if (keyed != nullptr && keyed->physics) {
    unit.props = lookups.resolved(*keyed);
    if (unit.props.kind == BodyKind::Dynamic) return settle(BodyKind::Dynamic, "declared dynamic");
    return settle(BodyKind::Kinematic, "declared static");
  }
  // The attachment is looked up by the anchor's name, not the key; the reason reads "carried by
  // <robot>/<link>".
  if (const Attachment* a = scene.attachment(scene.obstacles[anchor.value()].name)) {
    const SceneRobot& robot = scene.robot_at(a->robot);
    unit.props = dynamic_defaults(part_mass);
    return settle(BodyKind::Dynamic, cat("carried by ", robot.name, "/", robot.model->links[a->link.value()].name));
  }
  if (keyed != nullptr && lookups.device_moved.contains(unit.name)) {
    return settle(BodyKind::Kinematic, "moved by a device");
  }
  if (keyed != nullptr && keyed->walkable) return settle(BodyKind::Kinematic, "walkable floor");
  if (keyed != nullptr && lookups.grasped.contains(unit.name)) {
    unit.props = dynamic_defaults(part_mass);
    return settle(BodyKind::Dynamic, "grasped by a program");
  }
  // With ground 0, a lowest z of -0.02 is below -0.01 and counts as a slab, while -0.005 does not;
  // an infinite lowest skips this rule.
  if (options.ground && std::isfinite(lowest) && lowest < *options.ground - kSlabDepth) {
    return settle(BodyKind::Kinematic, "below the ground (a floor slab)");
  }
  // Only under `anchored`: an equipment prefix wins over a loose category. A pin on a non-obstacle
  // target with any other category becomes equipment, "equipment (unnamed)" when it has no
  // category. Everything else falls through to loose.
  if (options.anchored) {
    if (category && is_equipment(*category)) return settle(BodyKind::Kinematic, cat("equipment (", *category, ")"));
    if (category && is_loose(*category)) return loose();
    if (pin != nullptr && pin->kind != part::PartTargetKind::Obstacle) {
      return settle(BodyKind::Kinematic, cat("equipment (", category ? *category : std::string("unnamed"), ")"));
    }
  }
  return loose();
}

}  // namespace

std::span<const std::string> moved_obstacle_names(const seq::Device& device) {
  using K = seq::DeviceKind;
  // The returned span views the device's own list and stays valid only while the device does.
  return std::visit(detail::Overloaded{
                        [](const K::Conveyor&) { return std::span<const std::string>(); },
                        [](const K::LinearAxis& d) { return std::span<const std::string>(d.objects); },
                        [](const K::Source& d) { return std::span<const std::string>(d.pool); },
                        [](const K::Sink&) { return std::span<const std::string>(); },
                        [](const K::Vehicle& d) { return std::span<const std::string>(d.body); },
                        [](const K::Lift& d) { return std::span<const std::string>(d.car); },
                    },
                    device.kind.value);
}

// Steps with two or more Attach actions add nothing; branch arms are searched whatever the step
// itself held.
void grasped_alone(std::span<const seq::Step> steps, std::set<std::string, std::less<>>& names) {
  for (const seq::Step& step : steps) {
    const std::string* only = nullptr;
    std::size_t attaches = 0;
    for (const seq::Action& action : step.actions) {
      if (const auto* attach = std::get_if<seq::Action::Attach>(&action.value)) {
        ++attaches;
        only = &attach->object;
      }
    }
    if (attaches == 1) names.insert(*only);
    for (const seq::SelectArm& arm : step.select) grasped_alone(arm.steps, names);
  }
}

std::vector<Unit> derive_units(const Scene& scene, const rollout::PhysicsOptions& options) {
  // Without `world`, `ground` and `anchored` are ignored.
  if (!options.world) return declared_units(scene);

  const Lookups lookups(scene);
  // Keys in byte order; members arrive in obstacle order.
  std::map<std::string, std::vector<ObstacleIndex>, std::less<>> groups;
  for (std::size_t i = 0; i < scene.obstacles.size(); ++i) {
    const std::string_view key = unit_key(scene, lookups, scene.obstacles[i].name);
    auto it = groups.find(key);
    if (it == groups.end()) it = groups.emplace(std::string(key), std::vector<ObstacleIndex>{}).first;
    it->second.push_back(ObstacleIndex(i));
  }

  std::vector<Unit> units;
  units.reserve(groups.size());
  for (auto& [key, members] : groups) {
    const auto named = lookups.obstacle.find(key);
    // The anchor is the first obstacle named by the key; when the key names only a part target, it
    // is the first member in obstacle order.
    const ObstacleIndex anchor = named != lookups.obstacle.end() ? named->second : members.front();
    // Anchor first, the others keep obstacle order.
    std::stable_partition(members.begin(), members.end(), [&](ObstacleIndex m) { return m == anchor; });
    units.push_back(decide(scene, lookups, options, key, anchor, std::move(members)));
  }
  // The groups iterate in key byte order, so this sort restores obstacle order by anchor index.
  std::ranges::sort(units, {}, &Unit::anchor);
  return units;
}

}  // namespace zorvane_scene::physics_world
