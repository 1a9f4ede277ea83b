// The scene's error set: every one of the thirty variants shows its exact
// message and debug form, and the house rules of messages hold for all.

#include <cctype>

#include <gtest/gtest.h>

#include "zorvane_scene/scene_error.hpp"

namespace {

using zorvane_scene::SceneError;
using K = SceneError::Kind;

struct Case {
  SceneError error;
  const char* message;
  const char* debug;
};

const Case kCases[] = {
    {SceneError::wrong_dof(6, 5), "expected 6 joint positions, got 5", "WrongDof { expected: 6, got: 5 }"},
    {SceneError::make(K::UnknownObstacle, "box"), "unknown obstacle `box`", "UnknownObstacle(\"box\")"},
    {SceneError::make(K::UnknownLink, "tool0"), "unknown link `tool0`", "UnknownLink(\"tool0\")"},
    {SceneError::make(K::AlreadyAttached, "part"), "obstacle `part` is already attached", "AlreadyAttached(\"part\")"},
    {SceneError::make(K::NotAttached, "part"), "obstacle `part` is not attached", "NotAttached(\"part\")"},
    {SceneError::make(K::UnknownSequence, "main"), "unknown sequence `main`", "UnknownSequence(\"main\")"},
    {SceneError::make(K::UnknownSignal, "go"), "unknown signal `go`", "UnknownSignal(\"go\")"},
    {SceneError::make(K::UnknownSensor, "eye"), "unknown sensor `eye`", "UnknownSensor(\"eye\")"},
    {SceneError::make(K::UnknownDevice, "belt"), "unknown device `belt`", "UnknownDevice(\"belt\")"},
    {SceneError::make(K::UnknownCamera, "cam"), "unknown camera `cam`", "UnknownCamera(\"cam\")"},
    {SceneError::make(K::BadCamera, "camera `c`: bad"), "camera `c`: bad", "BadCamera(\"camera `c`: bad\")"},
    {SceneError::make(K::UnknownLidar, "scan"), "unknown lidar `scan`", "UnknownLidar(\"scan\")"},
    {SceneError::make(K::BadLidar, "lidar bad"), "lidar bad", "BadLidar(\"lidar bad\")"},
    {SceneError::make(K::BadGrasp, "grasp bad"), "grasp bad", "BadGrasp(\"grasp bad\")"},
    {SceneError::make(K::BadDynamics, "dyn bad"), "dyn bad", "BadDynamics(\"dyn bad\")"},
    {SceneError::make(K::UnknownRobot, "arm"), "unknown robot `arm`", "UnknownRobot(\"arm\")"},
    {SceneError::make(K::UnknownGroup, "left"), "unknown group `left`", "UnknownGroup(\"left\")"},
    {SceneError::make(K::AmbiguousGroup, "several"), "several", "AmbiguousGroup(\"several\")"},
    {SceneError::make(K::UnknownScenario, "late"), "unknown scenario `late`", "UnknownScenario(\"late\")"},
    {SceneError::make(K::BadScenario, "reserved"), "reserved", "BadScenario(\"reserved\")"},
    {SceneError::make(K::UnsupportedGeometry, "mesh collision shape failed: x"), "mesh collision shape failed: x",
     "UnsupportedGeometry(\"mesh collision shape failed: x\")"},
    {SceneError::make(K::BadMount, "mount bad"), "mount bad", "BadMount(\"mount bad\")"},
    {SceneError::make(K::BadEffect, "effect bad"), "effect bad", "BadEffect(\"effect bad\")"},
    {SceneError::make(K::UnknownIoNode, "plc1"), "unknown I/O node `plc1`", "UnknownIoNode(\"plc1\")"},
    {SceneError::unknown_io_channel("plc1", "DI2"), "unknown channel `DI2` on I/O node `plc1`",
     "UnknownIoChannel(\"plc1\", \"DI2\")"},
    {SceneError::make(K::UnknownIoBinding, "go"), "no binding for `go`", "UnknownIoBinding(\"go\")"},
    {SceneError::make(K::UnknownIoDecl, "aux"), "no I/O declaration for `aux`", "UnknownIoDecl(\"aux\")"},
    {SceneError::make(K::BadIo, "io bad"), "io bad", "BadIo(\"io bad\")"},
    {SceneError::make(K::BadPart, "part bad"), "part bad", "BadPart(\"part bad\")"},
    {SceneError::make(K::UnknownFrame, "home"), "unknown frame `home`", "UnknownFrame(\"home\")"},
};

TEST(SceneErrors, EveryVariantShowsItsExactMessageAndDebugForm) {
  static_assert(std::size(kCases) == SceneError::kKinds);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.debug);
    // The table lists the variants in declared order.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.to_string(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(SceneErrors, GeneratedMessagesStartLowerCaseAndEndWithoutPeriod) {
  for (const Case& c : kCases) {
    const std::string m = c.error.message();
    ASSERT_FALSE(m.empty());
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(m.front()))) << m;
    EXPECT_NE(m.back(), '.') << m;
  }
}

TEST(SceneErrors, DebugFormEscapesNames) {
  EXPECT_EQ(SceneError::make(K::UnknownRobot, "a\"b\n").debug(), "UnknownRobot(\"a\\\"b\\n\")");
}

}  // namespace
