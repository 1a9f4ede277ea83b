// The hub's bake road: one sequence_result per bake (the timeline message
// on success, the error text on failure), the last bake kept only on
// success, scenario refusals answered to the caller alone, and a bake whose
// after-bake passes fail reported as a failure.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_scene/records/rollout/options/rollout_options.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/records/seq/scenario.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/wire/server_message.hpp"

namespace hub_bakes_test_file {
namespace {

using _core::hub::SceneHub;
using zorvane_scene::Scene;
namespace seq = zorvane_scene::seq;

// One program: raise `lane` at once, wait 0.2 s, drop it.
Scene pulse_scene() {
  // The wire defaults to low. The first step raises it and holds until 0.2 s have elapsed. The
  // second step lowers it under a default condition, which the first test shows adds no time, so a
  // bake of this program lasts 0.2 s.
  Scene scene = Scene::empty();
  scene.define_signal("lane", false);
  seq::Step high{
      "high", {seq::Action{seq::Action::Set{"lane", true}}}, seq::Condition{seq::Condition::Elapsed{0.2}}, {}};
  seq::Step low{"low", {seq::Action{seq::Action::Set{"lane", false}}}, seq::Condition{}, {}};
  scene.upsert_sequence(seq::Sequence{"pulse", {high, low}});
  return scene;
}

// Every text received so far.
std::vector<std::string> drain(_core::hub::Subscriber& sub) {
  std::vector<std::string> out;
  // Reads until try_recv returns an empty optional. Items that are not Text are skipped, so only
  // the text messages come back, in the order they arrived.
  while (auto item = sub.try_recv())
    if (const auto* t = std::get_if<_core::hub::Text>(&*item)) out.push_back(**t);
  return out;
}

using zorvane_base::json::Value;

// Every message the hub sends is expected to be valid JSON; the tests read its members through at
// and has.
Value parsed(const std::string& text) { return zorvane_base::json::parse(text).value(); }

// The member `key`; a missing one fails the test through .at on an empty list.
const Value& at(const Value& v, std::string_view key) {
  // A static null Value lets a reference be returned even when the member is absent, so the
  // caller's checks run on null instead of on a dangling reference.
  static const Value null;
  const Value* m = v.find(key);
  // The failure names the missing key and lets the test go on, so one absent member is reported
  // without aborting the remaining checks.
  EXPECT_TRUE(m) << key;
  return m ? *m : null;
}
bool has(const Value& v, std::string_view key) { return v.find(key) != nullptr; }

// The sequence-name list passed to every bake of the pulse program, and what the stored bake is
// expected to record.
const std::vector<std::string> kPulse{"pulse"};

TEST(HubBakes, ASuccessIsStoredAndToldWithItsTimelineMessage) {
  auto hub = SceneHub::create(pulse_scene());
  auto sub = hub->subscribe();
  // The arguments are the sequence names, the scenario name, then defaults. "baseline" is accepted
  // here while "Baseline" is refused below, so scenario names are matched with their case.
  auto baked = hub->simulate_sequences_driven(kPulse, "baseline", {}, nullptr, {});
  ASSERT_TRUE(baked) << baked.error().message();
  // Even with "baseline" given, the timeline records no scenario.
  EXPECT_FALSE(baked->timeline.scenario);
  // The duration is the 0.2 s wait of the first step.
  EXPECT_NEAR(baked->timeline.duration, 0.2, 1e-9);
  EXPECT_EQ(baked->scene.sequences.size(), 1u);
  // baked() holds the scene and timeline pair; the stored timeline's sequences are the names that
  // were baked.
  ASSERT_TRUE(hub->baked());
  EXPECT_EQ(hub->baked()->second.sequences, kPulse);

  // The subscriber was taken before the bake, so the one message it holds is this bake's result.
  const auto texts = drain(sub);
  ASSERT_EQ(texts.size(), 1u);
  const auto msg = parsed(texts[0]);
  EXPECT_EQ(at(msg, "type").as_string(), "sequence_result");
  EXPECT_TRUE(at(msg, "ok").as_bool());
  EXPECT_EQ(at(msg, "sequence").as_string(), "pulse");
  EXPECT_TRUE(at(msg, "planning_time_ms").is_number());
  const auto& timeline = at(msg, "timeline");
  // No robots: n + 1 even samples over the duration; no physics key.
  EXPECT_EQ(at(timeline, "robots").as_array().size(), 0u);
  // With no physics options the physics and contacts members are left out altogether, not sent as
  // null.
  EXPECT_FALSE(has(timeline, "physics"));
  EXPECT_FALSE(has(timeline, "contacts"));
  ASSERT_EQ(at(timeline, "signals").as_array().size(), 1u);
  EXPECT_EQ(at(at(timeline, "signals").as_array()[0], "name").as_string(), "lane");
  // One span per step of the pulse program, which has two.
  EXPECT_EQ(at(timeline, "step_spans").as_array().size(), 2u);
  EXPECT_FALSE(has(at(timeline, "step_spans").as_array()[0], "group"));
}

TEST(HubBakes, AFailureIsToldAndKeepsThePreviousBake) {
  auto hub = SceneHub::create(pulse_scene());
  // A first bake with no scenario succeeds and is stored; it is the bake the failure below must
  // leave in place.
  ASSERT_TRUE(hub->simulate_sequences_driven(kPulse, std::nullopt, {}, nullptr, {}));
  // Subscribing only now keeps the first bake's message out of what is drained.
  auto sub = hub->subscribe();
  const std::vector<std::string> missing{"nope"};
  auto failed = hub->simulate_sequences_driven(missing, std::nullopt, {}, nullptr, {});
  ASSERT_FALSE(failed);
  const auto texts = drain(sub);
  ASSERT_EQ(texts.size(), 1u);
  const auto msg = parsed(texts[0]);
  EXPECT_FALSE(at(msg, "ok").as_bool());
  EXPECT_EQ(at(msg, "sequence").as_string(), "nope");
  // The published error is the same text the caller receives.
  EXPECT_EQ(at(msg, "error").as_string(), failed.error().message());
  EXPECT_TRUE(at(msg, "timeline").is_null());
  // The failed bake did not replace the stored one.
  EXPECT_EQ(hub->baked()->second.sequences, kPulse);
}

TEST(HubBakes, AScenarioThatDoesNotApplyIsTheCallersAlone) {
  auto hub = SceneHub::create(pulse_scene());
  auto sub = hub->subscribe();
  // The capitalised name matches no scenario; the bake is refused before anything is published.
  auto failed = hub->simulate_sequences_driven(kPulse, "Baseline", {}, nullptr, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unknown scenario `Baseline`");
  // A refused scenario reaches no subscriber and stores nothing, unlike the failed bake above.
  EXPECT_TRUE(drain(sub).empty());
  EXPECT_FALSE(hub->baked());
}

TEST(HubBakes, AScenarioIsAppliedToTheCopyTheTimelineKeeps) {
  Scene scene = pulse_scene();
  seq::Scenario high;
  high.name = "high";
  // The scenario starts the wire high, where the authored scene starts it low.
  high.signals = {{"lane", true}};
  ASSERT_TRUE(scene.upsert_scenario(high));
  auto hub = SceneHub::create(std::move(scene));
  auto baked = hub->simulate_sequences_driven(kPulse, "high", {}, nullptr, {});
  ASSERT_TRUE(baked) << baked.error().message();
  EXPECT_EQ(baked->timeline.scenario, "high");
  // The first edge of the wire's track is high at t = 0, taken from the scenario rather than from
  // the authored value.
  EXPECT_EQ(baked->timeline.signals[0].edges.front(), (std::pair<double, bool>{0.0, true}));
  // The scene returned with the bake is the copy with the scenario applied.
  EXPECT_TRUE(baked->scene.signals[0].initial);
  // The live scene is as authored.
  EXPECT_FALSE(hub->authored_snapshot().signals[0].initial);
}

TEST(HubBakes, FailedAfterBakePassesFailTheBakeAndStoreNothing) {
  auto hub = SceneHub::create(pulse_scene());
  // A gripper on a robot the scene does not have: the pass cannot resolve.
  hub->add_cloth(*_core::cloth::PassDecl::parse(
      R"({"cloth":{"name":"towel","kind":"sheet","size":[0.2,0.2],"position":[0,0,0]},"grippers":[{"signal":"lane"}]})"));
  auto sub = hub->subscribe();
  // Capturing stderr keeps whatever the failing pass prints out of the test output; the captured
  // text is read and dropped right after.
  testing::internal::CaptureStderr();
  auto failed = hub->simulate_sequences_driven(kPulse, std::nullopt, {}, nullptr, {});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  // The gripper names no robot and the scene has none, so the pass cannot choose one and the whole
  // bake fails with the pass's text.
  EXPECT_EQ(failed.error().message(),
            "cloth `towel`: the scene has 0 robots; say which one carries the gripper on `lane` (robot=)");
  const auto texts = drain(sub);
  ASSERT_EQ(texts.size(), 1u);
  // The failure is still published to subscribers, with ok false.
  EXPECT_FALSE(at(parsed(texts[0]), "ok").as_bool());
  // Nothing was baked before, so the hub still holds no bake.
  EXPECT_FALSE(hub->baked());
}

TEST(HubBakes, APhysicsBakeRunsForItsDurationUnderItsLabel) {
  auto hub = SceneHub::create(Scene::empty());
  auto sub = hub->subscribe();
  zorvane_scene::rollout::RolloutOptions options;
  options.physics = zorvane_scene::rollout::PhysicsOptions::whole_cell();
  // The last argument sets the length of a bake that has no sequences to time it.
  auto baked = hub->simulate_physics(std::nullopt, options, nullptr, 0.5);
  ASSERT_TRUE(baked) << baked.error().message();
  EXPECT_NEAR(baked->timeline.duration, 0.5, 1e-9);
  // A physics-only bake runs no sequences.
  EXPECT_TRUE(baked->timeline.sequences.empty());
  const auto texts = drain(sub);
  ASSERT_EQ(texts.size(), 1u);
  // With no sequences the bake is labelled "physics".
  EXPECT_EQ(at(parsed(texts[0]), "sequence").as_string(), "physics");
  // A studio connecting later is sent the very message, its wall-clock
  // time included.
  EXPECT_GE(at(parsed(texts[0]), "planning_time_ms").to_double(), 0.0);
  // The message rebuilt from the stored bake serialises to exactly the published text, planning
  // time included.
  const auto replay = zorvane_session::baked_result_message(*hub);
  ASSERT_TRUE(replay);
  EXPECT_EQ(zorvane_scene::wire::server_message_json(*replay), texts[0]);
}

TEST(HubBakes, PublishedAndReplayedResultsCarryTheirLabels) {
  auto hub = SceneHub::create(Scene::empty());
  // Before anything is stored there is nothing to replay.
  EXPECT_FALSE(zorvane_session::baked_result_message(*hub));
  zorvane_session::SequenceTimeline timeline;
  timeline.duration = 1.0;
  timeline.scenario = "night";
  auto sub = hub->subscribe();
  // Publishing under an explicit label keeps that label; the scenario comes from the timeline.
  ASSERT_TRUE(hub->publish_timeline(Scene::empty(), timeline, "live"));
  // emit_timeline takes no label argument.
  ASSERT_TRUE(zorvane_session::emit_timeline(*hub, Scene::empty(), timeline));
  const auto texts = drain(sub);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(at(parsed(texts[0]), "sequence").as_string(), "live");
  EXPECT_EQ(at(parsed(texts[0]), "scenario").as_string(), "night");
  // No planning was timed for a published timeline, so its planning time is null.
  EXPECT_TRUE(at(parsed(texts[0]), "planning_time_ms").is_null());
  // A timeline without sequences is announced with an empty label, and
  // replayed to a newly connected studio as announced.
  EXPECT_EQ(at(parsed(texts[1]), "sequence").as_string(), "");
  const auto replay = zorvane_session::baked_result_message(*hub);
  ASSERT_TRUE(replay);
  EXPECT_EQ(zorvane_scene::wire::server_message_json(*replay), texts[1]);
  // A bake stored unannounced is labelled by its sequences.
  hub->store_baked(Scene::empty(), timeline);
  EXPECT_EQ(zorvane_session::baked_result_message(*hub)->sequence, "physics");
}

TEST(HubBakes, RefusalsOfAStudioBakeAreToldWithTheNormalisedScenario) {
  auto hub = SceneHub::create(Scene::empty());
  auto sub = hub->subscribe();
  // The scenario given here is "baseline", yet the message carries no scenario member: the
  // unmodified scene is sent without a name.
  zorvane_session::emit_physics_refused(*hub, std::string("baseline"));
  // The arguments are the label, the scenario, the reason and the stream number, which arrives as
  // the message's stream member.
  zorvane_session::emit_stream_failed(*hub, "a + b", std::string("jam"), "stopped", 7u);
  const auto texts = drain(sub);
  ASSERT_EQ(texts.size(), 2u);
  const auto refused = parsed(texts[0]);
  EXPECT_EQ(at(refused, "sequence").as_string(), "physics");
  EXPECT_FALSE(has(refused, "scenario"));
  EXPECT_EQ(at(refused, "error").as_string(), zorvane_session::kPhysicsRefused);
  const auto failed = parsed(texts[1]);
  EXPECT_EQ(at(failed, "scenario").as_string(), "jam");
  EXPECT_EQ(at(failed, "stream").as_uint(), 7u);
  // Labels join sequence names with " + "; an empty list gives "physics".
  EXPECT_EQ(zorvane_session::bake_label(std::vector<std::string>{}), "physics");
  EXPECT_EQ(zorvane_session::bake_label(std::vector<std::string>{"pick", "place"}), "pick + place");
}

}  // namespace

TEST(HubBakes, ATimelineOfAnotherSceneIsRefusedAndNeitherStoredNorShown) {
  // A timeline with a robot track the scene has no robot for: refused with
  // the text, the previous bake stays the last one, no studio hears of it.
  auto hub = SceneHub::create(pulse_scene());
  // The pulse bake is stored with a scene of no robots.
  auto baked = hub->simulate_sequences_driven(kPulse, std::nullopt, {}, nullptr, {});
  ASSERT_TRUE(baked) << baked.error().message();
  auto sub = hub->subscribe();
  zorvane_session::SequenceTimeline foreign = baked->timeline;
  // One robot track named "arm" is added to a copy, so the timeline no longer matches the scene it
  // is published with.
  foreign.robots.emplace_back().name = "arm";
  // The mismatch is checked before anything is sent or stored, so the refusal leaves both the
  // subscriber and the stored bake untouched.
  const auto published = hub->publish_timeline(baked->scene, foreign, "foreign");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(),
            "timeline has 1 robot track, the scene 0 robots (was the scene edited after the rollout?) \u2014 "
            "re-simulate and show it again");
  EXPECT_TRUE(drain(sub).empty());
  ASSERT_TRUE(hub->baked());
  // The stored bake is still the original, whose timeline has no robot tracks.
  EXPECT_TRUE(hub->baked()->second.robots.empty());
}
}  // namespace hub_bakes_test_file
