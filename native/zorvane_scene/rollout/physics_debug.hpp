#pragma once
// The physics trace switch: on when ZV_PHYS_DEBUG is present with a valid
// UTF-8 value (empty included), read once per process. It prints the
// lowering's LOWER lines and the tick's SUPPLY and SERVO lines on standard
// error.

namespace zorvane_scene::rollout {

bool phys_debug();

}  // namespace zorvane_scene::rollout
