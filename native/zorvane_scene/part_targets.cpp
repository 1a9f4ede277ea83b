/*
 * Decides whether a part pinning's target names a resident of the scene, and derives the bill of
 * materials. Each robot's provenance is walked recursively into a robot row plus tool rows, and a
 * controller row is added for robots that need one; those derived names are also what tool and
 * io_node pinnings may target. derive_bom builds rows in a fixed order (robots with their stacks
 * and controllers, devices, sensors, cameras, lidars, I/O nodes, pinned obstacles and groups),
 * applies the first matching pinning to each row, and hands them to merge_rows. derived_rows sorts
 * the derived names once, so the four-argument target_exists can binary-search them.
 */
#include "zorvane_scene/part_targets.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <utility>
#include <variant>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"

#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/records/part/bom.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::part {

namespace {

// A name is a group when some obstacle's name extends it by a slash: for "cell", "cell/table"
// counts, while "cellar" and "cell" itself do not. Each call scans every obstacle.
bool is_group(const Scene& scene, std::string_view name) {
  return std::any_of(scene.obstacles.begin(), scene.obstacles.end(), [&](const Obstacle& o) {
    return o.name.size() > name.size() && o.name.starts_with(name) && o.name[name.size()] == '/';
  });
}

// Linear search, for callers that have no sorted rows at hand.
bool listed(const std::vector<std::string>& rows, std::string_view name) {
  return std::find(rows.begin(), rows.end(), name) != rows.end();
}

// An io_node name is either a node of the I/O map or a derived controller row; the second test
// recomputes every robot's controller need on each call.
bool is_io_node(const Scene& scene, std::string_view name) {
  return scene.io_map.node(name) != nullptr || listed(controller_row_names(scene), name);
}

// Recomputes every robot's tool stack on each call.
bool is_tool(const Scene& scene, std::string_view name) { return listed(tool_row_names(scene), name); }

}  // namespace

// Both lists come back sorted, which the four-argument target_exists needs for its binary
// searches.
DerivedRows derived_rows(const Scene& scene) {
  DerivedRows rows{tool_row_names(scene), controller_row_names(scene)};
  // A thousand pinnings each scanning a thousand names would make a bulk
  // set quadratic.
  std::sort(rows.tools.begin(), rows.tools.end());
  std::sort(rows.controllers.begin(), rows.controllers.end());
  return rows;
}

// Only number attributes are checked; text always passes. The error names the first bad key in the
// map's byte order of names.
zorvane_base::Result<void, SceneError> check_attributes(std::string_view target, const Part& part) {
  for (const auto& [key, value] : part.attributes) {
    // isfinite rejects NaN as well as both infinities.
    if (const double* x = std::get_if<double>(&value); x && !std::isfinite(*x)) {
      return std::unexpected(SceneError::make<scene_error::BadPart>(
          zorvane_base::cat("part `", target, "`: attribute `", key, "` must be a finite number")));
    }
  }
  return {};
}

// IoNode and Tool use the presorted rows. std::less<> compares the string_view with the stored
// strings directly. The other kinds need no derived rows and go to the three-argument overload.
bool target_exists(const Scene& scene, std::string_view name, PartTargetKind kind, const DerivedRows& rows) {
  switch (kind) {
    case PartTargetKind::IoNode:
      return scene.io_map.node(name) != nullptr ||
             std::binary_search(rows.controllers.begin(), rows.controllers.end(), name, std::less<>());
    case PartTargetKind::Tool: return std::binary_search(rows.tools.begin(), rows.tools.end(), name, std::less<>());
    case PartTargetKind::Robot:
    case PartTargetKind::Obstacle:
    case PartTargetKind::Group:
    case PartTargetKind::Sensor:
    case PartTargetKind::Device:
    case PartTargetKind::Camera:
    case PartTargetKind::Lidar: return target_exists(scene, name, kind);
  }
  // Reached only for a value outside the enumerators.
  return false;
}

// Same answers as the four-argument overload, but IoNode and Tool re-derive every robot's rows on
// each call.
bool target_exists(const Scene& scene, std::string_view name, PartTargetKind kind) {
  switch (kind) {
    case PartTargetKind::Robot: return detail::has_name(scene.robots, name);
    case PartTargetKind::Obstacle: return detail::has_name(scene.obstacles, name);
    case PartTargetKind::Group: return is_group(scene, name);
    case PartTargetKind::Sensor: return detail::has_name(scene.sensors, name);
    case PartTargetKind::Device: return detail::has_name(scene.devices, name);
    case PartTargetKind::Camera: return detail::has_name(scene.cameras, name);
    case PartTargetKind::Lidar: return detail::has_name(scene.lidars, name);
    case PartTargetKind::IoNode: return is_io_node(scene, name);
    case PartTargetKind::Tool: return is_tool(scene, name);
  }
  return false;
}

// Checks every kind independently, so one name can yield several hits, for example both robot and
// tool.
std::vector<PartTargetKind> resolve_hits(const Scene& scene, std::string_view name) {
  std::vector<PartTargetKind> hits;
  if (detail::has_name(scene.robots, name)) hits.push_back(PartTargetKind::Robot);
  if (detail::has_name(scene.devices, name)) hits.push_back(PartTargetKind::Device);
  if (detail::has_name(scene.sensors, name)) hits.push_back(PartTargetKind::Sensor);
  if (detail::has_name(scene.cameras, name)) hits.push_back(PartTargetKind::Camera);
  if (detail::has_name(scene.lidars, name)) hits.push_back(PartTargetKind::Lidar);
  if (is_io_node(scene, name)) hits.push_back(PartTargetKind::IoNode);
  if (is_tool(scene, name)) hits.push_back(PartTargetKind::Tool);
  // A group prefix hides an obstacle of the same name.
  if (is_group(scene, name)) {
    hits.push_back(PartTargetKind::Group);
  } else if (detail::has_name(scene.obstacles, name)) {
    hits.push_back(PartTargetKind::Obstacle);
  }
  return hits;
}

namespace {

using zorvane_model::RobotSource;

// The first pinning of each kind and name, in list order, looked up by
// both: a bill of a thousand residents and as many pinnings would otherwise
// scan the whole list per resident.
class Pinnings {
 public:
  // try_emplace keeps the first entry for each (kind, target) key and ignores later duplicates.
  // The keys are views into scene.parts, so the parts list must not change while this object is in
  // use.
  explicit Pinnings(const Scene& scene) {
    for (const PartEntry& e : scene.parts) first_.try_emplace({e.kind, e.target}, &e.part);
  }
  // Returns nullptr when no pinning of that kind and name exists.
  const Part* operator()(PartTargetKind kind, std::string_view name) const {
    // The pair deduces <PartTargetKind, string_view>, the map's exact key type.
    const auto it = first_.find(std::pair{kind, name});
    return it == first_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::pair<PartTargetKind, std::string_view>, const Part*> first_;
};

// A catalog identity: id, revision and metadata.
struct CatalogOf {
  // Pointers into the RobotSource they were taken from, valid only while that source lives.
  const std::string* id = nullptr;
  const std::string* revision = nullptr;
  const zorvane_model::CatalogMeta* meta = nullptr;
};

// A catalog's own; a composite's base's, else (for an arm only) its tool's.
// A kit is bought as one article, but the robot in it is its base's: the
// controller that comes with it is the base arm's, as it is for the same
// arm with the same tool attached by hand.
std::optional<CatalogOf> catalog_of(const RobotSource& source) {
  // A kit reports its inner robot's identity when the inner one has one; otherwise it reports its
  // own.
  if (const auto* cat = std::get_if<RobotSource::Catalog>(&source.kind)) {
    if (cat->meta.kit)
      if (auto base = catalog_of(*cat->inner)) return base;
    return CatalogOf{&cat->id, &cat->revision, &cat->meta};
  }
  if (const auto* comp = std::get_if<RobotSource::Composite>(&source.kind)) {
    if (auto base = catalog_of(*comp->base)) return base;
    // A Tool composite whose base has no catalog identity yields none; only an Arm falls back to
    // its tool.
    if (comp->role == zorvane_model::CompositeRole::Arm) return catalog_of(*comp->tool);
  }
  return std::nullopt;
}

// Bill categories are dotted words, family first (`sensor.photoelectric`,
// `robot.manipulator`): the last word is the kind, so an arm filed under a
// family is still an arm that comes with a controller.
bool is_manipulator_category(std::string_view category) {
  constexpr std::string_view kKind = "manipulator";
  if (!category.ends_with(kKind)) return false;
  // Example: "robot.manipulator" has 17 characters and the kind word has 11, so index 17-11-1 = 5
  // is tested, which holds '.'. "notmanipulator" fails the same test.
  return category.size() == kKind.size() || category[category.size() - kKind.size() - 1] == '.';
}

// A robot mounted with a gait or a spin, or on a vehicle device with an empty body, needs no
// controller. Otherwise a catalog category decides. Without a category, a non-empty actuated list
// decides.
bool needs_controller(const Scene& scene, const SceneRobot& robot) {
  if (robot.mount) {
    if (robot.mount->gait || !robot.mount->spin.empty()) return false;
    for (const seq::Device& device : scene.devices) {
      if (device.name != robot.mount->device) continue;
      if (const auto* vehicle = device.vehicle(); vehicle && vehicle->body.empty()) return false;
      // Only the first device with the mount's name is consulted.
      break;
    }
  }
  if (const auto cat = catalog_of(robot.model->source); cat && cat->meta->category) {
    return is_manipulator_category(*cat->meta->category);
  }
  return !robot.model->actuated.empty();
}

// A URDF body without any of these is a bare link (a two-arm composition's
// generated body): no article.
bool urdf_gives_row(const std::string& xml) {
  // A plain substring test: any occurrence of these tag openings counts.
  return xml.find("<joint") != std::string::npos || xml.find("<visual") != std::string::npos ||
         xml.find("<collision") != std::string::npos;
}

// The rows a robot's provenance yields, appended to `out`: `row` names the
// row being composed, `tools` is the robot's one tool counter. The first
// row of the robot targets the robot; every later one its own (derived)
// tool name.
void robot_lines(const RobotSource& source, const std::string& robot, const std::string& row,
                 std::string_view default_category, unsigned& tools, std::vector<BomRow>& out, std::size_t first) {
  // `out` is shared by the whole recursion, so only the row landing at index `first` targets the
  // robot. Every later row targets Tool under its own row name, with the third field set.
  const auto push = [&](BomRow r) {
    const bool robot_row = out.size() == first;
    r.names = {row};
    r.targets = {robot_row ? BomTarget{PartTargetKind::Robot, robot, false} : BomTarget{PartTargetKind::Tool, row, true}};
    out.push_back(std::move(r));
  };
  if (const auto* urdf = std::get_if<RobotSource::Urdf>(&source.kind)) {
    // A bare URDF adds nothing. If a composite's base is bare, its tool's row lands at `first` and
    // becomes the robot row.
    if (!urdf_gives_row(urdf->xml)) return;
    BomRow r;
    r.category = default_category;
    push(std::move(r));
  } else if (std::holds_alternative<RobotSource::Usd>(source.kind)) {
    BomRow r;
    r.category = default_category;
    push(std::move(r));
  } else if (const auto* cat = std::get_if<RobotSource::Catalog>(&source.kind)) {
    const zorvane_model::CatalogMeta& m = cat->meta;
    BomRow r;
    // A catalog category overrides the default passed down.
    r.category = m.category ? *m.category : std::string(default_category);
    r.manufacturer = m.manufacturer;
    r.model = m.product;
    r.catalog = CatalogRef{cat->id, cat->revision};
    r.order = m.order;
    // insert_or_assign lets a later spec of the same name replace an earlier one.
    for (const auto& [name, value] : m.specs) r.attributes.insert_or_assign(name, value);
    push(std::move(r));
  } else if (const auto* comp = std::get_if<RobotSource::Composite>(&source.kind)) {
    // The base is walked first, so its row, when it has one, is the robot row.
    robot_lines(*comp->base, robot, row, default_category, tools, out, first);
    if (comp->role == zorvane_model::CompositeRole::Tool) {
      // `tools` counts across the whole robot. For robot "r", the first tool row is "r/tool" and
      // the second is "r/tool2".
      ++tools;
      const std::string tool_row = tools == 1 ? row + "/tool" : row + "/tool" + std::to_string(tools);
      robot_lines(*comp->tool, robot, tool_row, "tool", tools, out, first);
    } else {
      // The arm label is the composite's group, else its prefix with trailing underscores stripped
      // ("left_" gives "left"), else "arm". The row is then "r/left", with default category
      // "robot".
      std::string label = "arm";
      if (comp->group) {
        label = *comp->group;
      } else if (comp->prefix) {
        label = *comp->prefix;
        while (!label.empty() && label.back() == '_') label.pop_back();
      }
      robot_lines(*comp->tool, robot, row + "/" + label, "robot", tools, out, first);
    }
  }
}

// Row names start as the robot's own name, and `first` = 0 makes the first row appended the robot
// row.
std::vector<BomRow> robot_stack(const SceneRobot& robot) {
  std::vector<BomRow> rows;
  unsigned tools = 0;
  robot_lines(robot.model->source, robot.name, robot.name, "robot", tools, rows, 0);
  return rows;
}

// Composes the derived controller row "{robot}/controller", targeting IoNode, with a description
// joined from phrases.
BomRow controller_row(const SceneRobot& robot) {
  BomRow row;
  row.category = "robot_controller";
  const std::string name = robot.name + "/controller";
  row.names = {name};
  row.targets = {BomTarget{PartTargetKind::IoNode, name, true}};
  std::vector<std::string> parts = {"controller for " + robot.name};
  if (const auto cat = catalog_of(robot.model->source)) {
    const zorvane_model::CatalogMeta& m = *cat->meta;
    bool named = false;
    // With exactly one controller listed, it becomes the model directly.
    if (m.controllers.size() == 1) {
      row.manufacturer = m.manufacturer;
      row.model = m.controllers.front();
      named = true;
    } else if (m.controllers.size() >= 2) {
      std::string text = m.manufacturer ? *m.manufacturer + " " : std::string();
      for (std::size_t i = 0; i < m.controllers.size(); ++i) {
        if (i) text += " or ";
        text += m.controllers[i];
      }
      parts.push_back(std::move(text));
    }
    if (m.order && !m.order->includes.empty()) {
      // The include whose name names a controller earliest; a tie keeps the
      // earlier include.
      const zorvane_model::mounting::OrderInclude* chosen = nullptr;
      std::size_t best = 0;
      for (const auto& include : m.order->includes) {
        const auto at = controller_word_at(include.name);
        if (at && (!chosen || *at < best)) {
          chosen = &include;
          best = *at;
        }
      }
      // The catalog reference is set only when an include naming a controller was found.
      if (chosen) {
        row.catalog = CatalogRef{*cat->id, *cat->revision};
        // A single listed controller keeps its model; otherwise the include's part number becomes
        // the model.
        if (!named) {
          row.manufacturer = m.manufacturer;
          row.model = chosen->part_number;
        }
        // The set is named by the order's part number, else the product, else the robot's name.
        const std::string set = m.order->part_number ? *m.order->part_number
                                : m.product           ? *m.product
                                                      : robot.name;
        std::string text = "in the " + set + " set: " + chosen->name;
        if (chosen->note) text += " \u2014 " + *chosen->note;
        parts.push_back(std::move(text));
      }
    }
  }
  // Phrases are joined with "; ", e.g. "controller for r; in the S set: X".
  std::string description;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) description += "; ";
    description += parts[i];
  }
  row.description = std::move(description);
  return row;
}

// Scans every node; a robot listed by a controller node gets no derived controller row.
bool listed_by_controller_node(const Scene& scene, const std::string& robot) {
  for (const iomap::IoNode& node : scene.io_map.nodes) {
    if (const auto* rc = std::get_if<iomap::IoNodeKind::RobotController>(&static_cast<const iomap::IoNodeKind::variant&>(node.kind))) {
      if (std::find(rc->robots.begin(), rc->robots.end(), robot) != rc->robots.end()) return true;
    }
  }
  return false;
}

// Sources and sinks map to "device", but they only reach the bill when pinned.
std::string_view device_category(const seq::Device& d) {
  return std::visit(zorvane_base::Overload{
                        [](const seq::DeviceKind::Conveyor&) { return std::string_view("conveyor"); },
                        [](const seq::DeviceKind::LinearAxis&) { return std::string_view("axis.linear"); },
                        [](const seq::DeviceKind::Vehicle&) { return std::string_view("vehicle"); },
                        [](const seq::DeviceKind::Lift&) { return std::string_view("lift"); },
                        [](const seq::DeviceKind::Source&) { return std::string_view("device"); },
                        [](const seq::DeviceKind::Sink&) { return std::string_view("device"); },
                    },
                    d.kind.value);
}

std::string_view node_category(const iomap::IoNode& n) {
  return std::visit(zorvane_base::Overload{
                        [](const iomap::IoNodeKind::Plc&) { return std::string_view("plc"); },
                        [](const iomap::IoNodeKind::SafetyPlc&) { return std::string_view("plc.safety"); },
                        [](const iomap::IoNodeKind::RemoteIo&) { return std::string_view("io.remote"); },
                        [](const iomap::IoNodeKind::RobotController&) { return std::string_view("robot_controller"); },
                        [](const iomap::IoNodeKind::Other&) { return std::string_view("other"); },
                    },
                    static_cast<const iomap::IoNodeKind::variant&>(n.kind));
}

// Whether a device gives a row without a pinning: sources and sinks never;
// a vehicle that only carries robots on an empty body, or carries a walker
// or a spun robot, is part of what it carries.
bool device_gives_row(const Scene& scene, const seq::Device& d) {
  // Returning false here still lets a pinned device get a row.
  if (std::holds_alternative<seq::DeviceKind::Source>(d.kind.value) ||
      std::holds_alternative<seq::DeviceKind::Sink>(d.kind.value))
    return false;
  // For a device that is not a vehicle, v is null, so only the gait and spin test can drop it.
  for (const SceneRobot& r : scene.robots) {
    if (!r.mount || r.mount->device != d.name) continue;
    if (const auto* v = d.vehicle(); v && v->body.empty()) return false;
    if (r.mount->gait || !r.mount->spin.empty()) return false;
  }
  return true;
}

}  // namespace

// Index 0 is skipped because robot_lines makes that row target the robot, whichever source
// produced it.
std::vector<std::string> tool_row_names(const Scene& scene) {
  std::vector<std::string> out;
  for (const SceneRobot& robot : scene.robots) {
    std::vector<BomRow> rows = robot_stack(robot);
    for (std::size_t i = 1; i < rows.size(); ++i) out.push_back(std::move(rows[i].names.front()));
  }
  return out;
}

// Uses the same rule as derive_bom, but does not check controller nodes, so a robot's name appears
// here even when a node lists it.
std::vector<std::string> controller_row_names(const Scene& scene) {
  std::vector<std::string> out;
  for (const SceneRobot& robot : scene.robots) {
    if (needs_controller(scene, robot)) out.push_back(robot.name + "/controller");
  }
  return out;
}

// Each derived row looks up its pinning by the same kind and name that target_exists accepts, so
// any pinning that passes validation can find its row.
Bom derive_bom(const Scene& scene) {
  const Pinnings pinning(scene);
  std::vector<BomRow> rows;
  // 1. Robots, each with its stack and its controller.
  for (const SceneRobot& robot : scene.robots) {
    std::vector<BomRow> stack = robot_stack(robot);
    for (std::size_t i = 0; i < stack.size(); ++i) {
      // Row 0 is pinned as the robot. Later rows are pinned as tools by their row name, e.g.
      // "r/tool".
      const Part* p = i == 0 ? pinning(PartTargetKind::Robot, robot.name)
                             : pinning(PartTargetKind::Tool, stack[i].names.front());
      if (p) stack[i].apply(*p);
      rows.push_back(std::move(stack[i]));
    }
    // When a controller node lists the robot, section 6 instead lets that node take a pinning made
    // on "{robot}/controller".
    if (needs_controller(scene, robot) && !listed_by_controller_node(scene, robot.name)) {
      BomRow c = controller_row(robot);
      if (const Part* p = pinning(PartTargetKind::IoNode, c.names.front())) c.apply(*p);
      rows.push_back(std::move(c));
    }
  }
  // A default Part (optional fields empty, qty 1), used as the base of rows with no pinning.
  const Part kNone;
  // 2. Devices.
  for (const seq::Device& d : scene.devices) {
    const Part* p = pinning(PartTargetKind::Device, d.name);
    // A pinned device always gets a row, even a source or a sink.
    if (!p && !device_gives_row(scene, d)) continue;
    BomRow r = BomRow::from_part(PartTargetKind::Device, device_category(d), d.name, kNone);
    if (p) r.apply(*p);
    rows.push_back(std::move(r));
  }
  // 3. Sensors: zones and beams; vision and field sensors are the camera's
  // and the lidar's.
  for (const seq::Sensor& s : scene.sensors) {
    std::string_view category;
    if (std::holds_alternative<seq::SensorKind::Zone>(s.kind.value)) {
      category = "sensor.area";
    } else if (std::holds_alternative<seq::SensorKind::Beam>(s.kind.value)) {
      category = "sensor.photoelectric";
    } else {
      // Other sensor kinds give no row, even when pinned.
      continue;
    }
    BomRow r = BomRow::from_part(PartTargetKind::Sensor, category, s.name, kNone);
    if (const Part* p = pinning(PartTargetKind::Sensor, s.name)) r.apply(*p);
    rows.push_back(std::move(r));
  }
  // 4, 5. Cameras and lidars.
  for (const seq::Camera& c : scene.cameras) {
    BomRow r = BomRow::from_part(PartTargetKind::Camera, "sensor.camera", c.name, kNone);
    if (const Part* p = pinning(PartTargetKind::Camera, c.name)) r.apply(*p);
    rows.push_back(std::move(r));
  }
  for (const seq::Lidar& l : scene.lidars) {
    BomRow r = BomRow::from_part(PartTargetKind::Lidar, "sensor.lidar", l.name, kNone);
    if (const Part* p = pinning(PartTargetKind::Lidar, l.name)) r.apply(*p);
    rows.push_back(std::move(r));
  }
  // 6. I/O nodes; a controller node also answers to its robots' controller
  // row names.
  for (const iomap::IoNode& n : scene.io_map.nodes) {
    BomRow r = BomRow::from_part(PartTargetKind::IoNode, node_category(n), n.name, kNone);
    if (n.model) r.model = n.model;
    if (const auto* other = std::get_if<iomap::IoNodeKind::Other>(&static_cast<const iomap::IoNodeKind::variant&>(n.kind))) r.description = other->label;
    const Part* p = pinning(PartTargetKind::IoNode, n.name);
    // The node's own pinning wins. Otherwise the first robot in its list with a
    // "{robot}/controller" pinning supplies one.
    if (const auto* rc = std::get_if<iomap::IoNodeKind::RobotController>(&static_cast<const iomap::IoNodeKind::variant&>(n.kind)); !p && rc) {
      for (const std::string& robot : rc->robots)
        if ((p = pinning(PartTargetKind::IoNode, robot + "/controller"))) break;
    }
    if (p) r.apply(*p);
    rows.push_back(std::move(r));
  }
  // 7. Pinned obstacles and groups.
  for (const PartEntry& e : scene.parts) {
    // Unlike the lookups above, every entry gives a row, duplicates included, so merging them is
    // left to merge_rows.
    if (e.kind == PartTargetKind::Obstacle || e.kind == PartTargetKind::Group)
      rows.push_back(BomRow::from_part(e.kind, "part", e.target, e.part));
  }
  return Bom{merge_rows(std::move(rows))};
}

}  // namespace zorvane_scene::part

namespace zorvane_scene {

// Derives the bill afresh on every call; nothing is cached on the scene.
part::Bom Scene::bom() const { return part::derive_bom(*this); }

}  // namespace zorvane_scene
