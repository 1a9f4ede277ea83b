// Test-only command line over the scene hub and the studio messages, so the
// Python suites can hold them against Python's json and pinocchio.
//
//   studio_cli cell < cell.json   # scene_init, then state, one per line
//   studio_cli kinds              # one message of every declared server kind
//   studio_cli equipment          # devices, then sensors, of a cell built
//                                 # through the Python methods' equipment calls
//
// cell.json: {"robots": [{"urdf": path, "name": text, "base": [x, y, z, qx,
// qy, qz, qw], "q": [...]}], "obstacles": [{"name": text, "size": [x, y,
// z], "position": [x, y, z]}]}. The messages are built under the hub's
// scene lock and reach the output through a subscription to its
// broadcast, as a studio receives them.
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "_core/hub/equipment_calls.hpp"
#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_session/edits.hpp"
#include "zorvane_session/emits.hpp"
#include "zorvane_session/equipment.hpp"

namespace json = zorvane_base::json;
using namespace zorvane_scene::wire;
using zorvane_base::Pose;

namespace {

// Takes the first three entries of a JSON array as doubles, for example [1, 2, 3] gives {1.0, 2.0,
// 3.0}. Entries after the third are never read.
std::array<double, 3> vec3(const json::Value& v) {
  const auto& a = v.as_array();
  return {a[0].to_double(), a[1].to_double(), a[2].to_double()};
}

// Writes the text to stderr and returns exit status 1, so a command can end with `return
// fail(...)`.
int fail(const std::string& text) {
  std::cerr << "error: " << text << "\n";
  return 1;
}

// Prints every text the subscriber holds, one per line.
void drain(_core::hub::Subscriber& sub) {
  // Items are pulled until `try_recv` gives an empty result. Any item that is not `Text` is
  // dropped without output. A `Text` is itself dereferenced to reach the value that is printed.
  while (auto item = sub.try_recv()) {
    if (const auto* t = std::get_if<_core::hub::Text>(&*item)) std::cout << **t << "\n";
  }
}

// Reads the whole of stdin as one JSON document. It adds each robot, then each obstacle, to a
// fresh hub scene, and stops at the first failure with status 1. It then emits one scene-init
// message and one state message and prints what the subscriber received.
int cell() {
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto spec = json::parse(input);
  if (!spec) return fail(spec.error().message());
  // The subscription is taken before anything is emitted, so both messages emitted below reach its
  // queue.
  auto hub = _core::hub::SceneHub::create(zorvane_scene::Scene::empty());
  auto sub = hub->subscribe();
  // "robots" is required: the result of `find` is dereferenced directly. "obstacles" below is
  // tested first and so may be left out.
  for (const json::Value& r : spec->find("robots")->as_array()) {
    auto model = zorvane_model::RobotModel::from_urdf_file(r.find("urdf")->as_string());
    if (!model) return fail(model.error().message());
    const auto& b = r.find("base")->as_array();
    // The seven base values are read as position x, y, z followed by quaternion qx, qy, qz, qw.
    const Pose X_WB = Pose::from_xyz_quat({b[0].to_double(), b[1].to_double(), b[2].to_double()},
                                          {b[3].to_double(), b[4].to_double(), b[5].to_double(), b[6].to_double()});
    std::vector<double> q;
    for (const json::Value& v : r.find("q")->as_array()) q.push_back(v.to_double());
    // The robot is added and its joint positions are set inside one `with_scene` call, so both
    // happen under the same scene lock. The joints are set on the index of the name `add_robot`
    // returns, and the callback's result decides success.
    const auto done = hub->with_scene([&](zorvane_scene::Scene& s) {
      const std::string name = s.add_robot(std::make_shared<const zorvane_model::RobotModel>(std::move(*model)),
                                           r.find("name")->as_string(), X_WB);
      return s.set_joint_positions_for(*s.robot_index(name), q);
    });
    if (!done) return fail(done.error().message());
  }
  // Each obstacle is a box at its position with the identity quaternion {0, 0, 0, 1}, so cell.json
  // cannot give an obstacle a rotation.
  if (const json::Value* obstacles = spec->find("obstacles")) {
    for (const json::Value& o : obstacles->as_array()) {
      const auto size = vec3(*o.find("size"));
      const auto added = hub->with_scene([&](zorvane_scene::Scene& s) {
        return s.add_obstacle(o.find("name")->as_string(), zorvane_model::Box{Eigen::Vector3d(size[0], size[1], size[2])},
                              Pose::from_xyz_quat(vec3(*o.find("position")), {0, 0, 0, 1}));
      });
      if (!added) return fail(added.error().message());
    }
  }
  // Mesh paths are turned into URLs by the hub. `no_asset` answers nullopt for every robot index,
  // so no robot asset is attached.
  const auto mesh_url = [&](const std::string& path) { return hub->mesh_url(path); };
  const RobotAssetFn no_asset = [](std::size_t) { return std::nullopt; };
  // Both messages are built under the scene lock, and each is emitted only after `with_scene` has
  // returned.
  const ServerMessage init =
      hub->with_scene([&](zorvane_scene::Scene& s) { return SceneInitMessage{SceneDescriptionMsg::from_scene(s, mesh_url, no_asset)}; });
  hub->emit(init);
  const ServerMessage state = hub->with_scene([](zorvane_scene::Scene& s) { return state_message_with_ik(s, std::nullopt); });
  hub->emit(state);
  drain(sub);
  return 0;
}

// Every declared server kind, with the absent values of each rule.
int kinds() {
  auto hub = _core::hub::SceneHub::create(zorvane_scene::Scene::empty());
  auto sub = hub->subscribe();
  // `crate` sets only its name and geometry, so every other field stays at its default. `shelf`
  // starts as a copy of it and then fills in each optional field, which shows one obstacle with
  // the fields absent and one with them present.
  ObstacleMsg crate;
  crate.name = "crate";
  crate.geometry = GeometryMsg::Sphere{0.5};
  ObstacleMsg shelf = crate;
  shelf.name = "shelf";
  shelf.walkable = true;
  shelf.color = std::array<float, 3>{0.5f, 0.5f, 0.5f};
  shelf.material = MaterialMsg{0.1f, 0.9f, std::nullopt, "wood"};
  shelf.attached_to = AttachmentMsg{std::nullopt, "tool", PoseMsg{}, {"tool"}};
  shelf.physics = PhysicsMsg{true, std::nullopt, 0.5, 0, 0, 0, true};
  StateMessage state;
  // "arm" carries joint values, a link pose and an IK status, while "other" has empty lists and
  // nullopt. This gives both forms of each robot-state field.
  RobotStateMsg robot{"arm", {0.5}, PoseMsg{}, {PoseMsg{}}, IkStatusMsg{true, 0.001, 0.002, std::nullopt}};
  state.robots = {robot, RobotStateMsg{"other", {}, PoseMsg{}, {}, std::nullopt}};
  // One collision pair mixes a link reference with an obstacle reference, covering both collider
  // variants.
  state.collisions = {CollisionPairMsg{ColliderRefMsg::Link{"arm", "tool"}, ColliderRefMsg::Obstacle{"crate"}}};
  SceneDescriptionMsg scene;
  RobotDescMsg desc;
  desc.name = "arm";
  desc.links = {LinkMsg{"tool", {VisualMsg{PoseMsg{}, GeometryMsg::Box{{1, 1, 1}}, std::nullopt, std::nullopt}}}};
  desc.joints = {JointMsg{"j", zorvane_model::JointType::Revolute, 0, std::array<double, 2>{-1, 1}, std::nullopt}};
  desc.tcp_link = "tool";
  desc.groups = {GroupMsg{"arm", {0}, "tool", "base", std::nullopt}};
  scene.robots = {desc};
  // The array pairs filled and empty forms of the same kind. There is a state with content and a
  // default `StateMessage`. There is a scan with a true flag and no text, and one with a false
  // flag and the text "no bake". There is a USD document with text and one with only an error
  // text.
  const ServerMessage messages[] = {
      SceneInitMessage{scene},
      ObstaclesMessage{{crate, shelf}},
      FramesMessage{{FrameMsg{"home", PoseMsg{}}}},
      state,
      StateMessage{},
      SequencesMessage{{SequenceMsg{"main", {}}}, {SignalDefMsg{"busy", false}}},
      ScanResultMessage{true, "front", std::nullopt, {{1, 2, 3}}},
      ScanResultMessage{false, "front", "no bake", {}},
      GrabMessage{"crate", true},
      UsdDocumentMessage{true, "cell", "#usda 1.0\n", std::nullopt, {"approximated"}},
      UsdDocumentMessage{false, "cell", std::nullopt, "no bake", {}},
  };
  // The messages are emitted in array order into the subscription taken above.
  for (const ServerMessage& m : messages) hub->emit(m);
  drain(sub);
  return 0;
}

// A cell of every device kind and every watch form, built as the Python
// Scene's methods build it; a studio receives each insert's message, and
// the last devices and sensors messages are printed.
int equipment() {
  namespace seq = zorvane_scene::seq;
  // No subscription exists while the cell is built, so the messages from each insert are not
  // printed. Only the two emits after the subscribe at the end reach the output.
  auto hub = _core::hub::SceneHub::create(zorvane_scene::Scene::empty());
  // The obstacles are added before any device, because the vehicles, the door and the lift below
  // refer to some of these names. Each one is a 0.5 x 0.5 x 0.1 box.
  for (const char* name : {"agv/deck", "agv/mast/top", "agvx", "lift/car", "crate"}) {
    zorvane_model::Box box;
    box.size = Eigen::Vector3d(0.5, 0.5, 0.1);
    if (!zorvane_session::add_obstacle(*hub, name, box, Pose::identity())) return fail("obstacle");
  }
  // The AGV sets every optional vehicle field: drive, turn radius, reverse, arrival behaviour and
  // tray. The drone below sets the aerial-only fields instead.
  _core::hub::VehicleCall agv;
  agv.name = "agv";
  agv.body = {"agv/", "agv/deck"};
  agv.path = {{0, 0}, {4, 0, 0.25}, {4, 3}};
  agv.stations = {{"press", 2}, {"load", 0}};
  agv.drive = "steered";
  agv.turn_radius = 0.8;
  agv.allow_reverse = true;
  agv.arrive = _core::hub::Named<std::string>{{"press", "reverse"}};
  agv.tray_pose = Pose::from_xyz_quat({0, 0, 0.4}, {0, 0, 0.6, 0.8});
  agv.tray_size = std::array<double, 3>{0.6, 0.4, 0.05};
  _core::hub::VehicleCall drone;
  drone.name = "drone";
  drone.path = {{0, 0, 1}, {1, 1, 2}};
  drone.stations = {{"pad", 0}};
  drone.drive = "aerial";
  drone.climb_speed = 1;
  drone.descent_speed = 0.5;
  drone.fixed_yaw = 0.25;
  _core::hub::LinearAxisCall door{"door", {"crate"}, {0, 0, 3}, 0.2, {0, 0.76}, 0.1, {{"open", 0.76}, {"closed", 0}}};
  _core::hub::LiftCall lift{"lift", {"lift"}, Pose::from_xyz_quat({3, 0, 3}, {0, 0, 0, 1}), {1, 1, 1},
                            {{"2F", 3}, {"1F", 0}}, 0.5, {0, 0, 1}, "2F"};
  seq::DeviceKind::Source source{{"crate", "crate"}, Pose::identity(), Eigen::Vector3d(0, 0.3, 0), Pose::identity(), 2, true};
  seq::DeviceKind::Sink sink{Pose::identity(), Eigen::Vector3d::Ones(), "feeder"};
  seq::DeviceKind::Conveyor belt{Pose::identity(), Eigen::Vector3d(2, 0.4, 0.1), Eigen::Vector3d(0.3, 0, 0), true};
  // Converting the door can fail on its own. Its error is reported before any device has been
  // inserted.
  auto door_device = _core::hub::linear_axis_device(door);
  if (!door_device) return fail(door_device.error().message());
  // `||` short-circuits, so insertion stops at the first failure. Devices already added stay in
  // the hub, but the process exits with status 1 anyway.
  if (!_core::hub::add_vehicle(*hub, agv) || !_core::hub::add_vehicle(*hub, drone) || !_core::hub::add_lift(*hub, lift) ||
      !_core::hub::add_source(*hub, seq::Device{"feeder", {source}}) || !_core::hub::add_sink(*hub, seq::Device{"sink", {sink}})) {
    return fail("device");
  }
  // The door and the belt are inserted through the session's `upsert_device` rather than an add
  // call of the hub.
  if (!zorvane_session::upsert_device(*hub, std::move(*door_device)) ||
      !zorvane_session::upsert_device(*hub, seq::Device{"belt", {belt}})) {
    return fail("device");
  }
  using Names = std::optional<std::vector<std::string>>;
  // `none` and `empty` differ on purpose: nullopt versus an empty list. This lets the watch forms
  // compare an absent name list with an empty one.
  const Names none;
  const Names empty = std::vector<std::string>{};
  const std::vector<seq::SensorWatch> watches = {
      _core::hub::sensor_watch(none, false, none, {}),
      _core::hub::sensor_watch(empty, true, none, {}),
      _core::hub::sensor_watch(std::vector<std::string>{"crate"}, false, none, {}),
      _core::hub::sensor_watch(none, false, std::vector<std::string>{"arm"}, {}),
      _core::hub::sensor_watch(none, false, none, _core::hub::Named<std::string>{{"arm", "left"}}),
      _core::hub::sensor_watch(none, true, none, {}),
  };
  // The sensors are named s0 to s5.
  for (std::size_t i = 0; i < watches.size(); ++i) {
    seq::SensorKind kind{seq::SensorKind::Zone{Pose::from_xyz_quat({0, 0, 1}, {0, 0, 0, 1}), Eigen::Vector3d(1, 1, 2)}};
    // Even indexes keep the zone, odd indexes get a beam, so the six watches cover both sensor
    // kinds.
    if (i % 2 == 1) kind.value = seq::SensorKind::Beam{Eigen::Vector3d(0, -1, 0.5), Eigen::Vector3d(0, 1, 0.5), 0.005};
    std::optional<std::string> mount;
    // Only s0 is mounted, on "agv"; the others have no mount.
    if (i == 0) mount = "agv";
    if (!zorvane_session::upsert_sensor(*hub, seq::Sensor{"s" + std::to_string(i), kind, watches[i], mount})) return fail("sensor");
  }
  // The subscription is taken only after every insert, so exactly what `emit_devices` and then
  // `emit_sensors` send is printed, devices first.
  auto sub = hub->subscribe();
  zorvane_session::emit_devices(*hub);
  zorvane_session::emit_sensors(*hub);
  drain(sub);
  return 0;
}

}  // namespace

// The first argument selects the command. The exit status is 0 on success, 1 from `fail` and 2 for
// an unknown or missing command.
int main(int argc, char** argv) {
  // Testing `argc` keeps `argv[1]` from being read when no argument is given. The empty string
  // that results then matches no command.
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "cell") return cell();
  if (cmd == "kinds") return kinds();
  if (cmd == "equipment") return equipment();
  std::cerr << "usage: studio_cli cell|kinds|equipment\n";
  return 2;
}
