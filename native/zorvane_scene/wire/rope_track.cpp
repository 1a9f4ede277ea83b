/*
 * Gives a rope's recorded track, its grip events and its connectors a JSON shape, and trims a
 * track for a later timeline window. window_of binary-searches `times`, which must be ascending.
 * It then drops the samples before the last one that precedes w from times, points, held and every
 * connector's poses. Events, segments and warnings are kept whole.
 */
#include "zorvane_scene/wire/rope_track.hpp"

#include <algorithm>

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& RopeEvent::json_desc() {
  static const auto d = json::record<RopeEvent>("RopeEvent", [](auto& r) {
    r.field("signal", &RopeEvent::signal);
    r.field("body", &RopeEvent::body);
    r.field("closed", &RopeEvent::closed);
    r.field("source_time_s", &RopeEvent::source_time_s);
    r.field("applied_time_s", &RopeEvent::applied_time_s);
    r.field("particle", &RopeEvent::particle);
    // write_null makes an open event's missing anchor appear as null instead of dropping the key.
    r.field("local_anchor_m", &RopeEvent::local_anchor_m).write_null();
  });
  return d;
}

const json::RecordDesc& RopeConnectorTrack::json_desc() {
  static const auto d = json::record<RopeConnectorTrack>("RopeConnectorTrack", [](auto& r) {
    r.field("name", &RopeConnectorTrack::name);
    r.field("shape", &RopeConnectorTrack::shape);
    r.field("dimensions_m", &RopeConnectorTrack::dimensions_m);
    r.field("mass_kg", &RopeConnectorTrack::mass_kg);
    r.field("poses", &RopeConnectorTrack::poses);
  });
  return d;
}

const json::RecordDesc& RopeTrack::json_desc() {
  static const auto d = json::record<RopeTrack>("RopeTrack", [](auto& r) {
    r.field("name", &RopeTrack::name);
    r.field("segments", &RopeTrack::segments);
    r.field("radius_m", &RopeTrack::radius_m);
    r.field("times", &RopeTrack::times);
    r.field("points", &RopeTrack::points);
    r.field("held", &RopeTrack::held);
    r.field("events", &RopeTrack::events);
    r.field("connectors", &RopeTrack::connectors);
    r.field("coupling", &RopeTrack::coupling);
    r.field("coordinate_system", &RopeTrack::coordinate_system);
    r.field("solver", &RopeTrack::solver);
    r.field("warnings", &RopeTrack::warnings);
  });
  return d;
}

RopeTrack window_of(const RopeTrack& track, double w) {
  RopeTrack out = track;
  // m counts the times strictly below w. With times {0, 1, 2, 3} and w = 2.5, m is 3 and k below
  // is 2, so samples 0 and 1 are dropped and sample 2 stays as the last one before w.
  const auto m = static_cast<std::size_t>(
      std::lower_bound(track.times.begin(), track.times.end(), w) - track.times.begin());
  if (m < 2) return out;
  const auto cut = [&](auto& list) {
    // Clamped to the list's size, so a list shorter than times is emptied rather than erased past
    // its end.
    const std::size_t k = std::min(m - 1, list.size());
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k));
  };
  cut(out.times);
  cut(out.points);
  cut(out.held);
  for (auto& c : out.connectors) cut(c.poses);
  return out;
}

}  // namespace zorvane_scene::wire
