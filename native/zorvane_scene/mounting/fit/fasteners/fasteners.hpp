#pragma once
// The fastener review: for every clearance-to-threaded hole pair, the
// declared screw against the tapped thread and the fastener rules of both
// holes, and its engagement and bottoming over the full drawn bounds.
// Millimetres, torques N·m.

#include <optional>
#include <string>

#include "zorvane_model/mounting.hpp"
#include "zorvane_scene/mounting/fit/checks.hpp"
#include "zorvane_scene/mounting/fit/geometry/correspondence.hpp"

namespace zorvane_scene::mounting {
struct GraphPart;
}

namespace zorvane_scene::mounting::fit::fasteners {

void review(const GraphPart& parent, const zorvane_model::mounting::MountInterface& flange_face,
            const GraphPart& child, const zorvane_model::mounting::MountInterface& mount_face,
            const zorvane_model::mounting::detail::MountGeometry& flange_geometry,
            const zorvane_model::mounting::detail::MountGeometry& mount_geometry,
            const std::optional<geometry::HolePairs>& pairs, Checks& checks);

// Diameter and hand first, then the pitch when both give one.
void thread_check(const zorvane_model::mounting::detail::MountThread& actual,
                  const zorvane_model::mounting::detail::MountThread& required, std::string key, Checks& checks);

}  // namespace zorvane_scene::mounting::fit::fasteners
