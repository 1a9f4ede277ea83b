#pragma once
// The small result classes of timeline queries: `Span` (one step's baked
// interval), `SignalTrack` (one waveform lane with its edge and high-time
// queries) and `Clearance` (the tightest robot-to-environment approach).
// Each holds plain copies and no reference to the timeline; none has a
// Python constructor.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace _core {

struct Span {
  std::string name;
  double start = 0;  // s on the timeline
  double end = 0;    // s
};

struct SignalTrack {
  std::string name;
  std::vector<std::pair<double, bool>> edges;  // (s, level) in time order, the first the level at 0
  zorvane_scene::rollout::LaneKind kind = zorvane_scene::rollout::LaneKind::Signal;
  double duration = 0;  // s, of the timeline the lane came from
};

struct Clearance {
  std::optional<std::pair<std::string, std::string>> pair;  // (robot side, obstacle) while touching
  double distance = 0;                                      // m; 0 or less while touching
  double t = 0;                                             // s, when it was first reached
};

// "Span('pick', 1.250s..2.500s)".
std::string span_repr(const Span& s);

// The level at t: a change counts from 1e-12 s before its time; false
// before the first change and on a lane without changes.
bool value_at(const SignalTrack& s, double t);
// Times of low-to-high (high-to-low) changes; the first change is no edge.
std::vector<double> rising_edges(const SignalTrack& s);
std::vector<double> falling_edges(const SignalTrack& s);
// The intervals the lane was high, the last closed at the duration.
std::vector<std::pair<double, double>> high_spans(const SignalTrack& s);
double high_total(const SignalTrack& s);
// "SignalTrack('lane', 1 rising, on 2.000s of 5.000s)".
std::string signal_track_repr(const SignalTrack& s);

// "Clearance(contact at t=1.000s: link <-> box)", "Clearance(contact at
// t=1.000s)" or "Clearance(0.2500 m at t=2.500s)".
std::string clearance_repr(const Clearance& c);

nanobind::object span_object(Span s);
nanobind::object signal_track_object(SignalTrack s);
nanobind::object clearance_object(Clearance c);

void register_span(nanobind::module_& m);
void register_signal_track(nanobind::module_& m);
void register_clearance(nanobind::module_& m);

}  // namespace _core
