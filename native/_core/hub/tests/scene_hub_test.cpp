// The scene hub: its broadcast (lag reports, senders on many threads), the
// scene and bake copies it hands out, poisoned locks, the hand, studio
// physics, cloth passes and the mesh registry. The threaded cases are also
// the ones the thread-sanitizer configuration runs.

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_scene/records/cloth/cloth_track.hpp"
#include "zorvane_scene/wire/server_message.hpp"

namespace scene_hub_test_file {
namespace {

using _core::hub::Closed;
using _core::hub::DragCommand;
using _core::hub::HandCommand;
using _core::hub::Lagged;
using _core::hub::Received;
using _core::hub::ReleaseCommand;
using _core::hub::SceneHub;
using zorvane_base::Pose;
using zorvane_scene::Scene;
using zorvane_scene::wire::GrabMessage;
using zorvane_session::SequenceTimeline;

// Every test starts from a hub over an empty scene, with no robots, frames or listeners.
std::shared_ptr<SceneHub> empty_hub() { return SceneHub::create(Scene::empty()); }

// A grab that is not held. `grab_json` below is the exact text a subscriber receives for it.
GrabMessage grab(std::string name) { return GrabMessage{std::move(name), false}; }

// The text of a received item, or a description of what came instead.
std::string text_of(const std::optional<Received>& item) {
  // An empty optional means `try_recv` found nothing waiting. A lag is shown with its count, and
  // anything else is the end of the stream.
  if (!item) return "<nothing>";
  if (const auto* t = std::get_if<_core::hub::Text>(&*item)) return **t;
  if (const auto* l = std::get_if<Lagged>(&*item)) return "<lagged " + std::to_string(l->missed) + ">";
  return "<closed>";
}

std::string grab_json(const std::string& name) { return R"({"type":"grab","name":")" + name + R"(","held":false})"; }

TEST(SceneHubBroadcast, NothingIsSentWhileNobodyListens) {
  auto hub = empty_hub();
  EXPECT_FALSE(hub->has_listeners());
  hub->emit(grab("before"));  // dropped, no error
  {
    auto sub = hub->subscribe();
    EXPECT_TRUE(hub->has_listeners());
    // A subscriber reads only what was sent after it subscribed.
    EXPECT_EQ(text_of(sub.try_recv()), "<nothing>");
    hub->emit(grab("during"));
    EXPECT_EQ(text_of(sub.try_recv()), grab_json("during"));
  }
  EXPECT_FALSE(hub->has_listeners());
}

// The hub holds 64 texts per subscriber. The 65th emit pushes out the oldest, m0, which the
// subscriber learns of as a single lag of 1 before reading m1 through m64.
TEST(SceneHubBroadcast, AnIdleSubscriberIsToldOnceWhatItMissedThenReadsTheOldestHeldText) {
  auto hub = empty_hub();
  auto sub = hub->subscribe();
  for (int i = 0; i < 65; ++i) hub->emit(grab("m" + std::to_string(i)));
  EXPECT_EQ(text_of(sub.try_recv()), "<lagged 1>");
  for (int i = 1; i < 65; ++i) EXPECT_EQ(text_of(sub.try_recv()), grab_json("m" + std::to_string(i)));
  EXPECT_EQ(text_of(sub.try_recv()), "<nothing>");
  // 64 unread texts are all still held: no lag.
  for (int i = 0; i < 64; ++i) hub->emit(grab("n" + std::to_string(i)));
  // After draining, 64 fresh texts fit exactly, so reading resumes at n0 with no lag report.
  EXPECT_EQ(text_of(sub.try_recv()), grab_json("n0"));
}

TEST(SceneHubBroadcast, FourThreadsEmittingAtOnceKeepEachSendersOrderAndAccountForEveryText) {
  auto hub = empty_hub();
  auto sub = hub->subscribe();
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  // Maps each sender to the last number read from it. Numbers must only grow, though lags may skip
  // some.
  std::map<int, int> last_seen;  // sender -> last number read
  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  bool ordered = true;
  std::thread reader([&] {
    // Stops once every one of the 4 × 300 texts is accounted for, either read or reported missed.
    // A shortfall would leave `recv` blocking for ever.
    while (received + missed < kThreads * kEach) {
      const Received item = sub.recv();
      if (const auto* l = std::get_if<Lagged>(&item)) {
        missed += l->missed;
        continue;
      }
      const auto value = zorvane_base::json::parse(**std::get_if<_core::hub::Text>(&item));
      ASSERT_TRUE(value);
      const std::string& name = value->find("name")->as_string();
      // Names are the sender's letter followed by its counter, so "c17" decodes to sender 2,
      // number 17.
      const int sender = name[0] - 'a';
      const int n = std::stoi(name.substr(1));
      // A sender's first text only records its number. Each later one must be strictly larger than
      // the one before.
      auto [it, fresh] = last_seen.emplace(sender, n);
      if (!fresh) {
        ordered = ordered && n > it->second;
        it->second = n;
      }
      ++received;
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) hub->emit(grab(std::string(1, static_cast<char>('a' + t)) + std::to_string(i)));
    });
  for (auto& s : senders) s.join();
  reader.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received + missed, static_cast<std::uint64_t>(kThreads * kEach));
  // However far the reader falls behind, the check requires that at least a buffer's worth of 64
  // texts was actually read.
  EXPECT_GE(received, 64u);
}

TEST(SceneHubBroadcast, TextsGoOutInTheOrderTheirPlacesWereTaken) {
  // A place handed over early waits for the ones before it; a place given
  // up unsent lets the ones after it go.
  _core::hub::Broadcast tx(8);
  auto sub = tx.subscribe();
  const auto text = [](std::string t) { return std::make_shared<const std::string>(std::move(t)); };
  auto first = tx.reserve();
  // Held in an optional so `reset` can drop the place without ever sending on it.
  std::optional<_core::hub::Turn> given_up(tx.reserve());
  auto third = tx.reserve();
  // The third place sends two texts at once. They wait behind the first and second places, which
  // are still open.
  third.send({text("c1"), text("c2")});
  // `send` returns false while earlier places are outstanding. The text is still queued and goes
  // out later, after c1 and c2.
  EXPECT_FALSE(tx.send(text("d")));
  EXPECT_EQ(text_of(sub.try_recv()), "<nothing>");
  first.send({text("a")});
  EXPECT_EQ(text_of(sub.try_recv()), "a");
  EXPECT_EQ(text_of(sub.try_recv()), "<nothing>");
  // Dropping the unsent place releases everything queued after it, in order: c1, c2, d.
  given_up.reset();
  for (const char* t : {"c1", "c2", "d"}) EXPECT_EQ(text_of(sub.try_recv()), t);
  // With no place outstanding, a plain send goes out at once and returns true.
  EXPECT_TRUE(tx.send(text("e")));
  EXPECT_EQ(text_of(sub.try_recv()), "e");
}

TEST(SceneHubBroadcast, ASubscriberOutlivingTheHubReadsWhatIsLeftThenTheEnd) {
  auto hub = empty_hub();
  auto sub = hub->subscribe();
  hub->emit(grab("last"));
  // Dropping the only handle ends the hub. Texts already queued stay readable, and after them the
  // subscriber sees the end.
  hub.reset();
  EXPECT_EQ(text_of(sub.try_recv()), grab_json("last"));
  EXPECT_EQ(text_of(sub.recv()), "<closed>");
}

TEST(SceneHub, ScenesAndBakesHandedOutAreCopiesThatLaterEditsDoNotChange) {
  auto hub = empty_hub();
  hub->with_scene([](Scene& s) { s.add_frame("home", Pose::identity()); });
  // `snapshot` hands out a copy, so adding to it leaves the hub's scene with its single frame.
  Scene snap = hub->snapshot();
  snap.add_frame("elsewhere", Pose::identity());
  EXPECT_EQ(hub->with_scene([](const Scene& s) { return s.frames.size(); }), 1u);
  EXPECT_EQ(hub->authored_snapshot().frames.size(), 1u);

  EXPECT_FALSE(hub->baked());
  Scene scene = Scene::empty();
  scene.add_frame("first", Pose::identity());
  SequenceTimeline timeline;
  timeline.sequences = {"cycle"};
  // `store_baked` keeps its own copies: the later edits to `scene` and `timeline` below are not
  // seen by `baked()`.
  hub->store_baked(scene, timeline);
  scene.add_frame("later", Pose::identity());
  timeline.sequences.clear();
  auto baked = hub->baked();
  ASSERT_TRUE(baked);
  EXPECT_EQ(baked->first.frames.size(), 1u);
  EXPECT_EQ(baked->second.sequences.size(), 1u);
  // `baked()` also returns a copy; clearing it leaves the stored timeline with its one sequence.
  baked->second.sequences.clear();
  EXPECT_EQ(hub->baked()->second.sequences.size(), 1u);
  // Storing again replaces the pair as a whole, taking in the two-frame scene and the emptied
  // timeline.
  hub->store_baked(scene, timeline);
  EXPECT_EQ(hub->baked()->first.frames.size(), 2u);
  EXPECT_TRUE(hub->baked()->second.sequences.empty());
}

// The texts studio connections are sent are shared while the state they
// show stands, and built afresh once a structural edit, a posture edit or
// a new bake changed it (or no connection holds them any more).
TEST(SceneHub, ConnectionsShareHandshakeTextsUntilWhatTheyShowChanges) {
  auto model = zorvane_model::RobotModel::from_urdf_str(R"(<robot name="arm">
      <link name="base"/>
      <joint name="shoulder" type="revolute"><parent link="base"/><child link="tool"/>
        <axis xyz="0 1 0"/><limit lower="-3" upper="3" velocity="1" effort="10"/></joint>
      <link name="tool"/>
    </robot>)");
  ASSERT_TRUE(model) << model.error().message();
  auto hub = empty_hub();
  hub->add_robot(std::make_shared<const zorvane_model::RobotModel>(std::move(*model)), "arm", Pose::identity());
  // `same` compares the shared pointers themselves, true only when the very same text objects are
  // handed out. `equal_texts` compares their contents.
  const auto same = [](const std::vector<SceneHub::SharedText>& a, const std::vector<SceneHub::SharedText>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  };
  const auto equal_texts = [](const std::vector<SceneHub::SharedText>& a, const std::vector<SceneHub::SharedText>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) { return *x == *y; });
  };

  auto first = hub->handshake_texts();
  // One revolute robot yields 15 handshake texts. The frames message sits at index 10 and the
  // state message is last.
  ASSERT_EQ(first.size(), 15u);
  EXPECT_TRUE(same(hub->handshake_texts(), first));  // shared while held

  // A posture edit changes only joint values, yet it still makes the next call build new texts.
  hub->with_posture([](Scene& scene) { scene.robots[0].joint_positions = {0.5}; });
  auto moved = hub->handshake_texts();
  EXPECT_FALSE(same(moved, first));
  EXPECT_NE(*moved.back(), *first.back());  // the state message shows the new joint

  hub->with_scene([](Scene& scene) { scene.add_frame("home", Pose::identity()); });
  auto framed = hub->handshake_texts();
  EXPECT_FALSE(same(framed, moved));
  EXPECT_NE(framed[10]->find("home"), std::string::npos);  // the frames message

  // Held by nobody: built again, the same.
  const std::vector<std::string> kept = [&] {
    std::vector<std::string> out;
    for (const auto& t : framed) out.push_back(*t);
    return out;
  }();
  // Once no caller holds the texts, the hub rebuilds on the next request. The rebuilt texts must
  // read the same as before.
  first.clear();
  moved.clear();
  framed.clear();
  auto again = hub->handshake_texts();
  EXPECT_TRUE(std::equal(again.begin(), again.end(), kept.begin(), kept.end(),
                         [](const auto& x, const std::string& y) { return *x == y; }));

  EXPECT_TRUE(equal_texts(again, hub->handshake_texts()));

  auto baking = empty_hub();
  // No sequence result exists before the first bake.
  EXPECT_EQ(baking->last_sequence_result_text(), nullptr);
  SequenceTimeline timeline;
  timeline.sequences = {"cycle"};
  baking->store_baked(Scene::empty(), timeline);
  auto result = baking->last_sequence_result_text();
  ASSERT_NE(result, nullptr);
  // Asked twice without a new bake, the hub returns the same shared text.
  EXPECT_EQ(baking->last_sequence_result_text(), result);
  timeline.sequences = {"other"};
  baking->store_baked(Scene::empty(), timeline);
  auto other = baking->last_sequence_result_text();
  EXPECT_NE(other->find("\"other\""), std::string::npos);
  // A new bake builds a new text and leaves the earlier one unchanged for whoever still holds it.
  EXPECT_EQ(result->find("\"other\""), std::string::npos);
}

TEST(SceneHub, BakesStoredAndReadOnManyThreadsAreWholePairs) {
  auto hub = empty_hub();
  std::atomic<bool> torn = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each pair has as many frames as sequence names.
        const int n = 1 + (i + t) % 3;
        Scene s = Scene::empty();
        SequenceTimeline tl;
        for (int k = 0; k < n; ++k) {
          s.add_frame("f" + std::to_string(k), Pose::identity());
          tl.sequences.push_back("s" + std::to_string(k));
        }
        hub->store_baked(s, tl);
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto b = hub->baked();
        if (!b) continue;
        if (b->first.frames.size() != b->second.sequences.size()) torn = true;
        b->first.frames.clear();  // a copy: the stored pair stays whole
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  ASSERT_TRUE(hub->baked());
  // Every stored pair has at least one frame, so the final one must too.
  EXPECT_FALSE(hub->baked()->first.frames.empty());
}

TEST(SceneHub, AnInternalErrorUnderTheSceneLockPoisonsItAndARefusalDoesNot) {
  auto hub = empty_hub();
  // An ordinary exception (a refusal raised by a caller) leaves the lock
  // usable.
  EXPECT_THROW(hub->with_scene([](Scene&) { throw std::invalid_argument("refused"); }), std::invalid_argument);
  EXPECT_NO_THROW(hub->snapshot());
  EXPECT_THROW(hub->with_scene([](Scene&) { throw zorvane_base::InternalError("broken"); }),
               zorvane_base::InternalError);
  // Tried twice: a poisoned lock stays poisoned and every later acquisition throws.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      hub->snapshot();
      ADD_FAILURE() << "a poisoned scene lock was taken";
    } catch (const zorvane_base::InternalError& e) {
      EXPECT_STREQ(e.what(), "scene mutex poisoned");
    }
  }
  // Other locks are not affected.
  EXPECT_NO_THROW(hub->baked());
}

TEST(SceneHub, TheHandKeepsOnlyTheNewestCommandUntilTheStreamTakesIt) {
  auto hub = empty_hub();
  EXPECT_FALSE(hub->take_hand_command());
  hub->drag("box", {0, 0, 0.1}, {1, 2, 3});
  // Only the newest command is kept. This drag replaces the one to `box`, and taking it leaves
  // nothing behind.
  hub->drag("arm/link3", {0.1, 0, 0}, {0, 0, 1});
  EXPECT_EQ(hub->take_hand_command(), HandCommand(DragCommand{"arm/link3", {0.1, 0, 0}, {0, 0, 1}}));
  EXPECT_FALSE(hub->take_hand_command());
  hub->release();
  // A release followed by a drag leaves only the drag.
  hub->drag("box", {0, 0, 0}, {0, 0, 0});
  EXPECT_EQ(hub->take_hand_command(), HandCommand(DragCommand{"box", {0, 0, 0}, {0, 0, 0}}));
  hub->drag("box", {0, 0, 0}, {0, 0, 0});
  // A drag followed by a release leaves only the release.
  hub->release();
  EXPECT_EQ(hub->take_hand_command(), HandCommand(ReleaseCommand{}));
  // The held body is the stream's to maintain; commands leave it alone.
  hub->set_held("box");
  hub->release();
  EXPECT_EQ(hub->held(), "box");
}

TEST(SceneHub, StudioPhysicsStartsOnForTheWholeCell) {
  auto hub = empty_hub();
  const auto whole = zorvane_scene::rollout::PhysicsOptions::whole_cell();
  EXPECT_EQ(hub->physics_options(), whole);
  EXPECT_TRUE(whole.world);
  EXPECT_EQ(whole.substeps, 4u);
  // Passing nullopt turns studio physics off altogether. Passing options afterwards turns it on
  // with exactly those options.
  hub->set_studio_physics(std::nullopt);
  EXPECT_FALSE(hub->physics_options());
  zorvane_scene::rollout::PhysicsOptions mine;
  mine.ground = 0.0;
  hub->set_studio_physics(mine);
  EXPECT_EQ(hub->physics_options(), mine);
}

// A sheet lying at the origin; `extra` adds keys to the declaration.
_core::cloth::PassDecl sheet(const std::string& name, const std::string& extra = "") {
  // `extra` is spliced after the cloth object inside the outer braces, so it must begin with a
  // comma.
  auto d = _core::cloth::PassDecl::parse(R"({"cloth":{"name":")" + name +
                                         R"(","kind":"sheet","size":[0.1,0.1],"spacing":0.05,"position":[0,0,0]})" +
                                         extra + "}");
  if (!d) throw std::runtime_error(d.error());
  return *d;
}

TEST(SceneHubCloth, ReDeclaredPassesMoveToTheEndAndRemovalSaysWhetherOneWent) {
  auto hub = empty_hub();
  hub->add_cloth(sheet("towel"));
  hub->add_cloth(sheet("sheet"));
  // Declaring `towel` again replaces it and moves it after `sheet`.
  hub->add_cloth(sheet("towel", R"(,"step":0.5)"));
  EXPECT_EQ(hub->cloth_names(), (std::vector<std::string>{"sheet", "towel"}));
  // Removal reports false when no pass has the name and true when one was removed.
  EXPECT_FALSE(hub->remove_cloth("shirt"));
  EXPECT_TRUE(hub->remove_cloth("sheet"));
  EXPECT_EQ(hub->cloth_names(), std::vector<std::string>{"towel"});
}

TEST(SceneHubCloth, EachBakeGetsItsOwnPassFailuresAndKeepsItsTracks) {
  auto hub = empty_hub();
  const Scene scene = Scene::empty();
  SequenceTimeline timeline;
  timeline.duration = 0.2;

  EXPECT_TRUE(hub->after_bake(scene, timeline).empty());
  EXPECT_TRUE(timeline.cloths.empty());
  EXPECT_TRUE(hub->cloth_errors().empty());

  // A pass that runs attaches its track; run again, it replaces it.
  hub->add_cloth(sheet("towel"));
  // With a duration of 0.2, the towel's track runs from time 0 to 0.2.
  EXPECT_TRUE(hub->after_bake(scene, timeline).empty());
  ASSERT_EQ(timeline.cloths.size(), 1u);
  const auto first = timeline.cloths[0];
  EXPECT_EQ(first->name, "towel");
  EXPECT_EQ(first->times.front(), 0.0);
  EXPECT_EQ(first->times.back(), 0.2);
  EXPECT_TRUE(hub->after_bake(scene, timeline).empty());
  ASSERT_EQ(timeline.cloths.size(), 1u);
  // A second run attaches a new track object under the same name instead of keeping the old one.
  EXPECT_NE(timeline.cloths[0], first);

  // One that cannot resolve is printed and listed once, and leaves the
  // track of its name alone.
  hub->add_cloth(sheet("towel", R"(,"grippers":[{"signal":"grip"}])"));
  // Stderr is captured to check that the failure is printed exactly once, with the hub's prefix.
  testing::internal::CaptureStderr();
  const auto failures = hub->after_bake(scene, timeline);
  const std::string printed = testing::internal::GetCapturedStderr();
  // The resolution refusal, prefixed with the pass's name. An empty scene has 0 robots, so the
  // gripper cannot be placed.
  const std::string text = "cloth `towel`: the scene has 0 robots; say which one carries the gripper on `grip` (robot=)";
  EXPECT_EQ(failures, std::vector<std::string>{text});
  EXPECT_EQ(printed, "zorvane: " + text + "\n");
  EXPECT_EQ(hub->cloth_errors(), failures);
  // The failed pass leaves the towel track from the previous bake in the timeline.
  ASSERT_EQ(timeline.cloths.size(), 1u);
  EXPECT_EQ(timeline.cloths[0]->name, "towel");

  // The next bake, without the pass, reports nothing of the last one's.
  hub->remove_cloth("towel");
  // The failures list is rebuilt on each bake, so last bake's failure is gone.
  EXPECT_TRUE(hub->after_bake(scene, timeline).empty());
  EXPECT_TRUE(hub->cloth_errors().empty());
}

TEST(SceneHubCloth, ATrackThatStoppedEarlyIsAttachedAndSaidSo) {
  // So heavy a cloth cannot take its first step.
  auto hub = empty_hub();
  auto heavy = _core::cloth::PassDecl::parse(
      R"({"cloth":{"name":"towel","kind":"sheet","size":[0.1,0.1],"spacing":0.05,"position":[0,0,0],"density":1e200}})");
  ASSERT_TRUE(heavy) << heavy.error();
  hub->add_cloth(*heavy);
  SequenceTimeline timeline;
  timeline.duration = 0.2;
  testing::internal::CaptureStderr();
  // A run that stopped early does not count as a failure: its track is attached and the stop is
  // recorded on it.
  EXPECT_TRUE(hub->after_bake(Scene::empty(), timeline).empty());
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_EQ(timeline.cloths.size(), 1u);
  const auto& failure = timeline.cloths[0]->failure;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->first, 0.0);
  EXPECT_TRUE(failure->second.starts_with("Core(")) << failure->second;
  // The stop time is printed to two decimals, followed by the recorded reason.
  EXPECT_EQ(printed, "zorvane: cloth `towel` stopped at 0.00 s: " + failure->second + "\n");
  EXPECT_TRUE(hub->cloth_errors().empty());
}

TEST(SceneHubMeshes, EqualPathsShareAnIdAndExtensionsAreLowerCased) {
  auto hub = empty_hub();
  using P = std::pair<std::string, std::string>;
  // Ids are handed out in the order paths are first seen, and extensions are lower-cased.
  EXPECT_EQ(hub->mesh_url("/data/arm/Base.STL"), P("/meshes/0", "stl"));
  // A doubled slash, "./" and a trailing slash all normalise to the first path, so it keeps id 0.
  EXPECT_EQ(hub->mesh_url("/data//arm/./Base.STL/"), P("/meshes/0", "stl"));
  EXPECT_EQ(hub->mesh_url("parts/bracket.obj"), P("/meshes/1", "obj"));
  // A leading "." counts: a second id for the same file.
  EXPECT_EQ(hub->mesh_url("./parts/bracket.obj"), P("/meshes/2", "obj"));
  // A name without an extension gets an empty type. A leading dot, as in ".hidden", does not start
  // an extension.
  EXPECT_EQ(hub->mesh_url("parts/README"), P("/meshes/3", ""));
  EXPECT_EQ(hub->mesh_url("parts/.hidden"), P("/meshes/4", ""));
  // Nothing in the cell uses these files, so none is served.
  EXPECT_FALSE(hub->mesh_path(1));
  EXPECT_FALSE(hub->mesh_path(5));
}

TEST(SceneHubMeshes, AUsdFileThatCannotBePackagedIsServedAloneAndReportedOnce) {
  auto hub = empty_hub();
  using P = std::pair<std::string, std::string>;
  // Takes id 0, so the USD file below receives id 1.
  hub->mesh_url("/data/a.stl");
  testing::internal::CaptureStderr();
  EXPECT_EQ(hub->mesh_url("/data/cell/Fixture.USDA"), P("/mesh-assets/1/Fixture.USDA", "usda"));
  // The second request gives the same address, and the captured output shows the failure was
  // printed only once.
  EXPECT_EQ(hub->mesh_url("/data/cell/Fixture.USDA"), P("/mesh-assets/1/Fixture.USDA", "usda"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "zorvane: USD assets: failed to open USD stage `/data/cell/Fixture.USDA`: no file at `/data/cell/Fixture.USDA`\n");
}

TEST(SceneHubMeshes, RobotStagesAreAddressedByRobotIndexAndFileName) {
  auto hub = empty_hub();
  // The address combines the robot index with the file's name alone; the directory is not part of
  // it.
  EXPECT_EQ(hub->robot_asset_url(2, "/robots/arm/arm.usd"), "/usd-assets/2/arm.usd");
  EXPECT_EQ(hub->robot_asset_url(0, "/robots/arm/arm.usd/"), "/usd-assets/0/arm.usd");
  // A path that ends in ".." or is just "/" has no file name, so no address is given.
  EXPECT_FALSE(hub->robot_asset_url(0, "/robots/arm/.."));
  EXPECT_FALSE(hub->robot_asset_url(0, "/"));
}

TEST(SceneHub, NowMsCountsUpFromTheFirstCall) {
  auto hub = empty_hub();
  const double a = hub->now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double b = hub->now_ms();
  EXPECT_GE(a, 0.0);
  // A 5 ms sleep is checked against 4 ms, leaving room for clock granularity.
  EXPECT_GE(b - a, 4.0);
}

TEST(SceneHub, AnOwningHandleComesFromABorrowedHub) {
  auto hub = empty_hub();
  SceneHub& borrowed = *hub;
  // `handle` gives a shared pointer to the same hub. The use count of 2 shows it shares ownership
  // with `hub`.
  auto again = borrowed.handle();
  EXPECT_EQ(again.get(), hub.get());
  EXPECT_EQ(hub.use_count(), 2);
}

}  // namespace
}  // namespace scene_hub_test_file
