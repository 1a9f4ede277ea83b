// The scene's error set: every one of the thirty variants shows its exact
// message and debug form, and the house rules of messages hold for all.

#include <cctype>

#include <gtest/gtest.h>

#include "zorvane_scene/gear/gear_error.hpp"
#include "zorvane_scene/records/connections/connections_error.hpp"
#include "zorvane_scene/records/mounting/mounting_error.hpp"
#include "zorvane_scene/scene_error.hpp"

namespace scene_errors_test_file {
namespace {

using zorvane_scene::SceneError;
namespace scene_error = zorvane_scene::scene_error;

// One row per scene error variant: the constructed error, the exact display message it must give,
// and the exact debug form, which also labels a failing row in the trace.
struct Case {
  SceneError error;
  const char* message;
  const char* debug;
};

// Rows must follow the variants' declared order, because the first test checks each error's index
// against its row position and the row count against SceneError::kKinds. A new variant needs a row
// at its declared place. Most rows build through make<Kind>(text); WrongDof and UnknownIoChannel
// have their own two-argument factories.
const Case kCases[] = {
    {SceneError::wrong_dof(6, 5), "expected 6 joint positions, got 5", "WrongDof { expected: 6, got: 5 }"},
    {SceneError::make<scene_error::UnknownObstacle>("box"), "unknown obstacle `box`", "UnknownObstacle(\"box\")"},
    {SceneError::make<scene_error::UnknownLink>("tool0"), "unknown link `tool0`", "UnknownLink(\"tool0\")"},
    {SceneError::make<scene_error::AlreadyAttached>("part"), "obstacle `part` is already attached", "AlreadyAttached(\"part\")"},
    {SceneError::make<scene_error::NotAttached>("part"), "obstacle `part` is not attached", "NotAttached(\"part\")"},
    {SceneError::make<scene_error::UnknownSequence>("main"), "unknown sequence `main`", "UnknownSequence(\"main\")"},
    {SceneError::make<scene_error::UnknownSignal>("go"), "unknown signal `go`", "UnknownSignal(\"go\")"},
    {SceneError::make<scene_error::UnknownSensor>("eye"), "unknown sensor `eye`", "UnknownSensor(\"eye\")"},
    {SceneError::make<scene_error::UnknownDevice>("belt"), "unknown device `belt`", "UnknownDevice(\"belt\")"},
    {SceneError::make<scene_error::UnknownCamera>("cam"), "unknown camera `cam`", "UnknownCamera(\"cam\")"},
    {SceneError::make<scene_error::BadCamera>("camera `c`: bad"), "camera `c`: bad", "BadCamera(\"camera `c`: bad\")"},
    {SceneError::make<scene_error::UnknownLidar>("scan"), "unknown lidar `scan`", "UnknownLidar(\"scan\")"},
    {SceneError::make<scene_error::BadLidar>("lidar bad"), "lidar bad", "BadLidar(\"lidar bad\")"},
    {SceneError::make<scene_error::BadGrasp>("grasp bad"), "grasp bad", "BadGrasp(\"grasp bad\")"},
    {SceneError::make<scene_error::BadDynamics>("dyn bad"), "dyn bad", "BadDynamics(\"dyn bad\")"},
    {SceneError::make<scene_error::UnknownRobot>("arm"), "unknown robot `arm`", "UnknownRobot(\"arm\")"},
    {SceneError::make<scene_error::UnknownGroup>("left"), "unknown group `left`", "UnknownGroup(\"left\")"},
    {SceneError::make<scene_error::AmbiguousGroup>("several"), "several", "AmbiguousGroup(\"several\")"},
    {SceneError::make<scene_error::UnknownScenario>("late"), "unknown scenario `late`", "UnknownScenario(\"late\")"},
    {SceneError::make<scene_error::BadScenario>("reserved"), "reserved", "BadScenario(\"reserved\")"},
    {SceneError::make<scene_error::UnsupportedGeometry>("mesh collision shape failed: x"), "mesh collision shape failed: x",
     "UnsupportedGeometry(\"mesh collision shape failed: x\")"},
    {SceneError::make<scene_error::BadMount>("mount bad"), "mount bad", "BadMount(\"mount bad\")"},
    {SceneError::make<scene_error::BadEffect>("effect bad"), "effect bad", "BadEffect(\"effect bad\")"},
    {SceneError::make<scene_error::UnknownIoNode>("plc1"), "unknown I/O node `plc1`", "UnknownIoNode(\"plc1\")"},
    {SceneError::unknown_io_channel("plc1", "DI2"), "unknown channel `DI2` on I/O node `plc1`",
     "UnknownIoChannel(\"plc1\", \"DI2\")"},
    {SceneError::make<scene_error::UnknownIoBinding>("go"), "no binding for `go`", "UnknownIoBinding(\"go\")"},
    {SceneError::make<scene_error::UnknownIoDecl>("aux"), "no I/O declaration for `aux`", "UnknownIoDecl(\"aux\")"},
    {SceneError::make<scene_error::BadIo>("io bad"), "io bad", "BadIo(\"io bad\")"},
    {SceneError::make<scene_error::BadPart>("part bad"), "part bad", "BadPart(\"part bad\")"},
    {SceneError::make<scene_error::UnknownFrame>("home"), "unknown frame `home`", "UnknownFrame(\"home\")"},
    {SceneError::make<scene_error::BadVehicle>("vehicle bad"), "vehicle bad", "BadVehicle(\"vehicle bad\")"},
    {SceneError::make<scene_error::BadDevice>("device bad"), "device bad", "BadDevice(\"device bad\")"},
    {SceneError::make<scene_error::BadSignal>("signal bad"), "signal bad", "BadSignal(\"signal bad\")"},
};

TEST(SceneErrors, EveryVariantShowsItsExactMessageAndDebugForm) {
  // Checked at compile time: a table one row short or one row long fails to build, so no variant
  // can go untested.
  static_assert(std::size(kCases) == SceneError::kKinds);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.debug);
    // The table lists the variants in declared order.
    EXPECT_EQ(c.error.index(), i);
    EXPECT_EQ(c.error.message(), c.message);
    // to_string must give the same text as message, so both ways of printing an error agree.
    EXPECT_EQ(c.error.to_string(), c.message);
    // Messages wrap names in backticks, as in unknown obstacle `box`. Debug forms quote the
    // payload instead, as in UnknownObstacle("box"). Variants that carry a whole sentence, such as
    // BadLidar or BadScenario, use that sentence unchanged as their message.
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Checked across every row: the first character is a lower-case letter and the last is not a
// period. Record errors elsewhere embed such messages after a prefix like "gait: ".
TEST(SceneErrors, GeneratedMessagesStartLowerCaseAndEndWithoutPeriod) {
  for (const Case& c : kCases) {
    const std::string m = c.error.message();
    // The ASSERT ends this row before front() and back() are read on an empty string.
    ASSERT_FALSE(m.empty());
    // The cast to unsigned char keeps std::islower defined for bytes above 127.
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(m.front()))) << m;
    EXPECT_NE(m.back(), '.') << m;
  }
}

// The error sets of the gear resolvers, the mounting checks and the
// connection plan: the variant names the prefix or the subject, and the
// debug form shows the payload quoted.
TEST(SceneErrors, RecordErrorSetsShowTheirPrefixesAndDebugForms) {
  namespace gear = zorvane_scene::gear;
  namespace mounting = zorvane_scene::mounting;
  namespace cx = zorvane_scene::connections;
  // Message and debug text are rendered when the row is built, because gear, mounting and
  // connection errors share no common type; the expected strings travel alongside them.
  struct Row {
    std::string message;
    std::string debug;
    const char* want_message;
    const char* want_debug;
  };
  // Generic lambda: it works for each of the three error families and needs only their message()
  // and debug() members.
  const auto row = [](const auto& e, const char* m, const char* d) { return Row{e.message(), e.debug(), m, d}; };
  // A nested gait error gets the "gait: " prefix in its message, and its own debug form appears
  // inside Gait(...). InvalidReference has no payload, so its debug form is the bare name.
  // ForeignProperty and WrongDof show named fields.
  const Row rows[] = {
      row(gear::GearError(gear::gear_error::Gait{zorvane_scene::gait::gait_error::TooFewLegs{1}}),
          "gait: a gait needs at least 2 legs, got 1", "Gait(TooFewLegs { count: 1 })"),
      row(gear::GearError(gear::gear_error::WheelsAtStance{"wheel `w`: x"}), "wheels (at the stance): wheel `w`: x",
          "WheelsAtStance(\"wheel `w`: x\")"),
      row(gear::GearError(gear::gear_error::WheelsAsMounted{"y"}), "wheels (as mounted, to roll): y",
          "WheelsAsMounted(\"y\")"),
      row(gear::GearError(gear::gear_error::WrongDof{12, 3}), "expected 12 joint positions, got 3",
          "WrongDof { expected: 12, got: 3 }"),
      row(mounting::MountingError(mounting::mounting_error::NotFixed{"flange"}),
          "mounting frame `flange` must be fixed to the model root", "NotFixed(\"flange\")"),
      row(mounting::MountingError(mounting::mounting_error::InvalidReference{}),
          "invalid carrier mounting reference: expected a pinned identity, frame and finite unit pose",
          "InvalidReference"),
      row(cx::ConnectionError(cx::connections_error::ForeignProperty{"p", "logic"}),
          "p: logic is not a property of this medium", "ForeignProperty { port: \"p\", key: \"logic\" }"),
      row(cx::ConnectionError(cx::connections_error::BadPortName{"a b"}),
          "invalid or duplicate connection port: \"a b\"", "BadPortName(\"a b\")"),
  };
  // SCOPED_TRACE tags any failing expectation with the row's expected debug form.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want_debug);
    EXPECT_EQ(r.message, r.want_message);
    EXPECT_EQ(r.debug, r.want_debug);
  }
}

TEST(SceneErrors, DebugFormEscapesNames) {
  // The payload holds a double quote and a newline. In the quoted debug form they must come back
  // escaped as \" and \n.
  EXPECT_EQ(SceneError::make<scene_error::UnknownRobot>("a\"b\n").debug(), "UnknownRobot(\"a\\\"b\\n\")");
}

}  // namespace
}  // namespace scene_errors_test_file
