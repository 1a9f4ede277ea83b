#pragma once
// The IO binding of one controller-program export and the conversions of
// the sequence language's conditions into what a robot controller can
// evaluate by itself: sleeps, waits on one digital input, and boolean tests
// over several inputs. Nothing here reads the scene; everything a
// conversion needs is in the binding and in the condition.
//
// Every test and every write goes through a port's inversion: the wire
// level waited for or written is the logical value exclusive-or `invert`.
//
// Each conversion takes a label naming its place in the program ("step 3
// `pick`", "step 3 `pick` arm 2"), the first placeholder of each message
// and warning. A failure is a message that abandons the whole export.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_export/program.hpp"
#include "zorvane_scene/iomap/derive/sequence_io.hpp"
#include "zorvane_scene/records/seq/program.hpp"

namespace zorvane_scene::script {

using iomap::IoPort;
using zorvane_base::Result;
using zorvane_export::Command;
using zorvane_export::DigitalTest;

// Input keys: a signal name (its level), a device name (its in-position
// contact), a robot name (its controller's idle contact) and "robot/arm"
// (the idle contact of that arm's controller). Output keys: a signal name
// (the coil a Set writes) and a device name (the coil that starts and stops
// it). Keys compare as exact bytes.
struct SequenceIo {
  std::vector<std::string> other_arms;  // the exported robot's other arms, in group order
  std::optional<std::string> robot;     // the exported robot
  std::optional<std::string> group;     // the exported arm; none for the whole robot
  std::map<std::string, IoPort, std::less<>> inputs;
  std::map<std::string, IoPort, std::less<>> outputs;

  // Every entry a port without inversion; no robot, arm or other arms.
  static SequenceIo from_ports(const std::map<std::string, std::uint32_t, std::less<>>& inputs,
                               const std::map<std::string, std::uint32_t, std::less<>>& outputs);
};

// A side-effect-free test for a select guard or a compound wait; not
// simplified.
Result<DigitalTest, std::string> digital_test(const seq::Condition& condition, const SequenceIo& io,
                                              std::string_view label);

// The idle test of one arm of a partner controller (key "robot/arm").
Result<DigitalTest, std::string> arm_idle_test(const SequenceIo& io, std::string_view robot, std::string_view arm,
                                               std::string_view label);

// What it takes for the exported robot itself to be idle: nothing when the
// whole robot is exported (its own moves block the script), else the idle
// tests of the other arms concerned.
Result<std::optional<DigitalTest>, std::string> own_robot_idle(const SequenceIo& io, std::string_view robot,
                                                              std::optional<std::string_view> arm,
                                                              std::string_view label);

// Appends the commands of one step transition and its warnings. `moved`:
// the step started a motion, a toolpath or a ramp, so a wait that ran
// beside that move in simulation now follows it.
Result<void, std::string> lower_condition(const seq::Condition& condition, const SequenceIo& io,
                                          std::string_view label, bool moved, std::vector<Command>& commands,
                                          std::vector<std::string>& warnings);

// Appends the wait for a test, simplified first: an Input is a WaitInput,
// Always nothing, a group a WaitTest.
void push_wait(DigitalTest test, std::vector<Command>& commands);

}  // namespace zorvane_scene::script
