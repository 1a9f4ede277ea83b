// The hub's project documents: an upload applies as a whole or not at all
// (a document refused at a late step leaves the live cell exactly as it
// was and tells no studio), a good one replaces the cell and sends the
// whole picture, and the document text refuses numbers JSON cannot hold.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_scene/project/project_file.hpp"
#include "zorvane_session/edits.hpp"

namespace {

using _core::hub::SceneHub;
using zorvane_base::Pose;
using zorvane_scene::Scene;

std::shared_ptr<SceneHub> cell() {
  auto model = zorvane_model::RobotModel::from_urdf_str(R"(<robot name="arm">
    <link name="base"><collision><geometry><box size="0.2 0.2 0.1"/></geometry></collision></link>
    <joint name="shoulder" type="revolute"><parent link="base"/><child link="hand"/>
      <origin xyz="0 0 0.1"/><axis xyz="0 1 0"/><limit lower="-3" upper="3" velocity="1" effort="10"/></joint>
    <link name="hand"><collision><geometry><box size="0.05 0.05 0.05"/></geometry></collision></link>
  </robot>)");
  auto hub = SceneHub::create(Scene::with_base(std::make_shared<const zorvane_model::RobotModel>(std::move(*model)),
                                               Pose::identity()));
  EXPECT_TRUE(zorvane_session::add_obstacle(*hub, "crate", zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)},
                                            Pose::from_xyz_quat({2, 0, 0}, {0, 0, 0, 1})));
  EXPECT_TRUE(hub->allow_link_obstacle_contact(zorvane_session::RobotChoice{std::nullopt}, "hand", "crate"));
  return hub;
}

std::vector<std::string> drained(_core::hub::Subscriber& studio) {
  std::vector<std::string> types;
  while (auto item = studio.try_recv())
    types.push_back(zorvane_base::json::parse(**std::get_if<_core::hub::Text>(&*item))->find("type")->as_string());
  return types;
}

}  // namespace

TEST(HubProject, AnUploadAppliesWholeOrNotAtAll) {
  auto hub = cell();
  auto studio = hub->subscribe();
  const std::string before = hub->project_json().value();
  auto document = zorvane_scene::project::ProjectFile::from_json(before).value();

  // Refused at the contacts, after the obstacles would have been replaced.
  auto late = document;
  late.obstacles.clear();
  late.obstacles.push_back(document.obstacles[0]);
  late.obstacles[0].name = "bin";
  late.allowed_contacts[0].link = "wing";
  auto refused = hub->apply_project_text(late.to_json(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "project does not fit this scene: allowed contact references unknown link `wing`");
  EXPECT_EQ(hub->project_json().value(), before);
  EXPECT_TRUE(drained(studio).empty());
  // A text that does not read changes nothing either.
  EXPECT_EQ(hub->apply_project_text("{", {}).error().message(), "invalid project JSON: EOF while parsing an object at line 1 column 1");

  // A good one replaces the cell, contacts included, and is shown afresh.
  auto moved = document;
  moved.obstacles[0].pose.position = {3, 0, 0};
  ASSERT_TRUE(hub->apply_project_text(moved.to_json(), {}));
  ASSERT_TRUE(hub->apply_project_text(moved.to_json(), {}));
  EXPECT_EQ(hub->project_json().value(), moved.to_json());
  const auto sent = drained(studio);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "obstacles");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "scene_init"), 0);
  EXPECT_EQ(sent.back(), "state");
}

TEST(HubProject, TheDocumentTextRefusesNumbersJsonCannotHold) {
  auto hub = cell();
  hub->with_scene([](Scene& scene) { scene.obstacles[0].pose.translation.x() = NAN; });
  auto text = hub->project_json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "field `obstacles[0].pose.position[0]` holds NaN, which JSON cannot represent");
}

TEST(HubProject, AnUploadKeepsTheCellsRobots) {
  // A live cell cannot rebuild its robots: a document whose robot is built
  // otherwise is refused naming the robot, before its name is applied.
  auto hub = cell();
  const std::string before = hub->project_json().value();
  const auto document = zorvane_scene::project::ProjectFile::from_json(before).value();
  const auto refusal = [](std::string_view what) {
    return std::string("project does not fit this scene: robot `arm` ") + std::string(what) +
           " than the cell's; a studio keeps the robots it has (load the project from Python to change them)";
  };
  using Edit = void (*)(zorvane_scene::project::ProjectRobotMsg&);
  struct Case {
    const char* name;
    Edit edit;
    std::string message;  // empty: applied
  };
  const Case cases[] = {
      {"a joint limit edited in the URDF",
       [](auto& r) {
         auto& xml = std::get<zorvane_scene::project::RobotSourceMsg::Urdf>(r.source).xml;
         xml.replace(xml.find("upper=\"3\""), 9, "upper=\"1\"");
       },
       refusal("is built from another source")},
      {"a planning group added", [](auto& r) { r.groups.push_back({"arm", "hand", {"shoulder"}, std::nullopt}); },
       refusal("declares other planning groups")},
      {"a link pair allowed", [](auto& r) { r.allowed_collisions.emplace_back("base", "hand"); },
       refusal("allows other link pairs")},
      {"the cell's own download", [](auto&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto upload = document;
    c.edit(upload.robots[0]);
    if (!c.message.empty()) upload.robots[0].name = "renamed";
    auto applied = hub->apply_project_text(upload.to_json(), {});
    if (c.message.empty()) {
      EXPECT_TRUE(applied) << applied.error().message();
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.message);
    EXPECT_EQ(hub->project_json().value(), before);
  }
}
