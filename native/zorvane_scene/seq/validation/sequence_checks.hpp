#pragma once
// The checks rollout preparation runs for each requested sequence before it
// builds a rollout: the sequence itself, the equipment its programs drive
// (vehicles, lifts and linear axes), the robots that walk on vehicles, the
// sensors that ride on them, and last the sequence's steps with the program
// checks. Each stops at the first fault and returns one sentence; nothing
// in the scene changes. Metres, seconds, radians; angles in messages are
// degrees.

#include "zorvane_base/error.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/seq/validation/validation_error.hpp"

namespace zorvane_scene {
class Scene;
}  // namespace zorvane_scene

namespace zorvane_scene::seq {

struct Device;

// The sequence's own checks, then every device of the scene in scene order
// (vehicles, lifts, linear axes), the walkers on vehicles, the sensor
// mounts, and validate_steps from a fresh state. A fault in the steps is a
// StepFault with the failing step's index; every other fault is a Fault.
zorvane_base::Result<void, ValidationError> validate_sequence(const Scene& scene, const Sequence& sequence);

// The vehicle rules for one vehicle device (other kinds pass).
zorvane_base::Result<void, ValidationError> validate_vehicle(const Scene& scene, const Device& device);

// The lift rules for one lift device (other kinds pass).
zorvane_base::Result<void, ValidationError> validate_lift(const Scene& scene, const Device& device);

// A linear axis must move at a positive speed, or it never reaches a target
// (other kinds pass).
zorvane_base::Result<void, ValidationError> validate_axis(const Device& device);

}  // namespace zorvane_scene::seq
