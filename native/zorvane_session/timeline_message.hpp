#pragma once
// The timeline message the studio plays a bake back from: every robot
// sampled on a 30 Hz grid with its link poses, every tracked object and
// vehicle evaluated at the same instants, and the steps, lanes, branches
// and contacts copied. The scene is the one the timeline was baked from;
// its robots pair one to one, in order, with the timeline's robot tracks.

#include <optional>
#include <span>
#include <vector>

#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/timeline_msg.hpp"
#include "zorvane_session/baked.hpp"
#include "zorvane_session/session_error.hpp"

namespace zorvane_scene::cloth {
struct ClothTrack;
}

namespace zorvane_session {

// Whether the timeline can be read against the scene: one robot track per
// scene robot, in order and by name, each with parallel knot lists of the
// robot's joint count, and every carried object on a link its robot has.
// The builders below take only timelines that pass; a caller holding a
// timeline from elsewhere refuses it with this error first.
zorvane_base::Result<void, SessionError> timeline_fits(const zorvane_scene::Scene& scene,
                                                       const SequenceTimeline& timeline);

// The whole timeline: each robot's joint track resampled every 1/30 s up to
// its end (the sample times are the first robot's; without robots n + 1
// even steps over the duration, n = max(ceil(30 × duration), 1)), and
// objects and vehicles that never move sent as one pose.
zorvane_scene::wire::TimelineMsg timeline_msg(const zorvane_scene::Scene& scene, const SequenceTimeline& timeline);

// The sample times of timeline_msg's robots and objects, without the
// message (which poses every link of every robot at each of them).
std::vector<double> timeline_msg_times(const SequenceTimeline& timeline);

// The window after `from` seconds, for a streamed bake: the grid points
// k/30 s after `from` up to the duration, contacts begun after `from`.
zorvane_scene::wire::TimelineMsg timeline_window_msg(const zorvane_scene::Scene& scene,
                                                     const SequenceTimeline& timeline, double from);

// The common builder: `times` the sample times, `positions` one joint
// vector per sample for each robot track, `window` the window's start when
// the message is one. A timeline that does not fit the scene, or samples
// that do not fit the times, are an internal fault (InternalError).
zorvane_scene::wire::TimelineMsg timeline_msg_on(const zorvane_scene::Scene& scene, const SequenceTimeline& timeline,
                                                 std::span<const double> times,
                                                 std::span<const std::vector<std::vector<double>>> positions,
                                                 std::optional<double> window);

// One cloth track for the studio: name, triangles and landmarks whole;
// with a window start w only the samples later than w + 1e-9; `held` only
// when some sample holds a vertex. Warnings and failure stay behind.
zorvane_scene::wire::ClothTrackMsg cloth_track_msg(const zorvane_scene::cloth::ClothTrack& track,
                                                   std::optional<double> window);

}  // namespace zorvane_session
