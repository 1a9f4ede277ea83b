// Test-only command line over the scene hub and the studio messages, so the
// Python suites can hold them against Python's json and pinocchio.
//
//   studio_cli cell < cell.json   # scene_init, then state, one per line
//   studio_cli kinds              # one message of every declared server kind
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

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_scene/wire/server_message.hpp"

namespace json = zorvane_base::json;
using namespace zorvane_scene::wire;
using zorvane_base::Pose;

namespace {

std::array<double, 3> vec3(const json::Value& v) {
  const auto& a = v.as_array();
  return {a[0].to_double(), a[1].to_double(), a[2].to_double()};
}

int fail(const std::string& text) {
  std::cerr << "error: " << text << "\n";
  return 1;
}

// Prints every text the subscriber holds, one per line.
void drain(_core::hub::Subscriber& sub) {
  while (auto item = sub.try_recv()) {
    if (const auto* t = std::get_if<_core::hub::Text>(&*item)) std::cout << **t << "\n";
  }
}

int cell() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto spec = json::parse(input);
  if (!spec) return fail(spec.error().message());
  auto hub = _core::hub::SceneHub::create(zorvane_scene::Scene::empty());
  auto sub = hub->subscribe();
  for (const json::Value& r : spec->find("robots")->as_array()) {
    auto model = zorvane_model::RobotModel::from_urdf_file(r.find("urdf")->as_string());
    if (!model) return fail(model.error().message());
    const auto& b = r.find("base")->as_array();
    const Pose X_WB = Pose::from_xyz_quat({b[0].to_double(), b[1].to_double(), b[2].to_double()},
                                          {b[3].to_double(), b[4].to_double(), b[5].to_double(), b[6].to_double()});
    std::vector<double> q;
    for (const json::Value& v : r.find("q")->as_array()) q.push_back(v.to_double());
    const auto done = hub->with_scene([&](zorvane_scene::Scene& s) {
      const std::string name = s.add_robot(std::make_shared<const zorvane_model::RobotModel>(std::move(*model)),
                                           r.find("name")->as_string(), X_WB);
      return s.set_joint_positions_for(*s.robot_index(name), q);
    });
    if (!done) return fail(done.error().message());
  }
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
  const auto mesh_url = [&](const std::string& path) { return hub->mesh_url(path); };
  const RobotAssetFn no_asset = [](std::size_t) { return std::nullopt; };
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
  RobotStateMsg robot{"arm", {0.5}, PoseMsg{}, {PoseMsg{}}, IkStatusMsg{true, 0.001, 0.002, std::nullopt}};
  state.robots = {robot, RobotStateMsg{"other", {}, PoseMsg{}, {}, std::nullopt}};
  state.collisions = {CollisionPairMsg{ColliderRefMsg::Link{"arm", "tool"}, ColliderRefMsg::Obstacle{"crate"}}};
  SceneDescriptionMsg scene;
  RobotDescMsg desc;
  desc.name = "arm";
  desc.links = {LinkMsg{"tool", {VisualMsg{PoseMsg{}, GeometryMsg::Box{{1, 1, 1}}, std::nullopt, std::nullopt}}}};
  desc.joints = {JointMsg{"j", zorvane_model::JointType::Revolute, 0, std::array<double, 2>{-1, 1}, std::nullopt}};
  desc.tcp_link = "tool";
  desc.groups = {GroupMsg{"arm", {0}, "tool", "base", std::nullopt}};
  scene.robots = {desc};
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
  for (const ServerMessage& m : messages) hub->emit(m);
  drain(sub);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "cell") return cell();
  if (cmd == "kinds") return kinds();
  std::cerr << "usage: studio_cli cell|kinds\n";
  return 2;
}
