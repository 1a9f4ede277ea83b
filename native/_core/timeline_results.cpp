/*
 * Implements the Python side of the timeline result classes: their reprs, the level and edge
 * queries on a SignalTrack, and Clearance comparison, each class registered through ClassDef with
 * read-only properties. Every SignalTrack query reads the lane's edges list, whose first entry is
 * the level at time 0. value_at scans that list in order, rising and falling edges compare
 * neighbouring entries, and high spans come from the handshake library, which closes an open span
 * at the lane's duration. The *_object functions move a finished value into a new Python instance.
 */
#include "_core/timeline_results.hpp"

#include <cmath>
#include <cstddef>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/handshake/handshake.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;

// ---- Span -------------------------------------------------------------------------

std::string span_repr(const Span& s) {
  return cat("Span('", s.name, "', ", fmt_fixed(s.start, 3), "s..", fmt_fixed(s.end, 3), "s)");
}

// rv_policy::move makes nanobind move the value into the new Python instance, leaving the argument
// moved-from.
nb::object span_object(Span s) { return nb::cast(std::move(s), nb::rv_policy::move); }

namespace timeline_results_file {
namespace {

nb::object span_name(const Span& s) { return text_to_py(s.name); }
nb::object span_start(const Span& s) { return nb::float_(s.start); }
nb::object span_end(const Span& s) { return nb::float_(s.end); }
// Duration is computed on each read from start and end, not stored.
nb::object span_duration(const Span& s) { return nb::float_(s.end - s.start); }

}  // namespace
}  // namespace timeline_results_file

void register_span(nb::module_& m) {
  using namespace timeline_results_file;
  ClassDef<Span>(m, "Span", "One step's baked interval on a timeline.")
      .property<span_name>("name", "The step name.")
      .property<span_start>("start", "Seconds on the timeline when the step was entered.")
      .property<span_end>("end", "Seconds on the timeline when the step completed.")
      .property<span_duration>("duration", "end - start, seconds.")
      .repr<span_repr>()
      .finish();
}

// ---- SignalTrack --------------------------------------------------------------------

bool value_at(const SignalTrack& s, double t) {
  // A change read a hair early still counts: times arrive from sums of
  // ticks and from user arithmetic.
  const double u = t + 1e-12;
  // Edges are in time order, so the scan stops at the first change after u, and level holds the
  // last value at or before it. Example: edges (0, false), (1, true); t = 0.9999999999995 gives u
  // just past 1, so the result is true.
  bool level = false;
  for (const auto& [time, value] : s.edges) {
    if (time > u) break;
    level = value;
  }
  return level;
}

namespace timeline_results_file {
namespace {

std::vector<double> edges_to(const SignalTrack& s, bool to) {
  std::vector<double> out;
  // Starting at index 1 keeps the first entry, the level at 0, from counting as an edge, and
  // repeated equal levels give none. Example: (0, true), (2, false), (4, true) rise at [4] and
  // fall at [2].
  for (std::size_t i = 1; i < s.edges.size(); ++i)
    if (s.edges[i - 1].second != to && s.edges[i].second == to) out.push_back(s.edges[i].first);
  return out;
}

}  // namespace
}  // namespace timeline_results_file

std::vector<double> rising_edges(const SignalTrack& s) { return timeline_results_file::edges_to(s, true); }
std::vector<double> falling_edges(const SignalTrack& s) { return timeline_results_file::edges_to(s, false); }

std::vector<std::pair<double, double>> high_spans(const SignalTrack& s) {
  // The lane's duration is passed so that a span still high at the last edge closes at the end of
  // the timeline.
  return zorvane_scene::handshake::high_spans(s.edges, s.duration);
}

double high_total(const SignalTrack& s) {
  double total = 0;
  // Example: spans (1, 3) and (4, 5) total 3 seconds.
  for (const auto& [start, end] : high_spans(s)) total += end - start;
  return total;
}

std::string signal_track_repr(const SignalTrack& s) {
  // The count is of rising edges only, so a lane high from time 0 that never falls reads "0
  // rising" with its full duration on.
  return cat("SignalTrack('", s.name, "', ", rising_edges(s).size(), " rising, on ", fmt_fixed(high_total(s), 3),
             "s of ", fmt_fixed(s.duration, 3), "s)");
}

nb::object signal_track_object(SignalTrack s) { return nb::cast(std::move(s), nb::rv_policy::move); }

namespace timeline_results_file {
namespace {

constexpr Callable kValueAt{"SignalTrack.value_at", "(t)",
                            "The lane's level at `t` seconds (a change counts from its own time on)."};
// `t` is required here, since a.number is called without a default.
nb::object st_value_at(const SignalTrack& s, Args& a) { return nb::bool_(value_at(s, a.number("t"))); }

constexpr Callable kRising{"SignalTrack.rising_edges", "()", "Times of every low-to-high change, seconds."};
nb::object st_rising(const SignalTrack& s, Args&) { return float_list(rising_edges(s)); }

constexpr Callable kFalling{"SignalTrack.falling_edges", "()", "Times of every high-to-low change, seconds."};
nb::object st_falling(const SignalTrack& s, Args&) { return float_list(falling_edges(s)); }

constexpr Callable kHighSpans{"SignalTrack.high_spans", "()",
                              "The `(start, end)` intervals the lane was high; one still high at the end\n"
                              "closes at the timeline's duration."};
nb::object st_high_spans(const SignalTrack& s, Args&) {
  nb::list out;
  for (const auto& [start, end] : high_spans(s)) out.append(nb::make_tuple(start, end));
  return out;
}

constexpr Callable kHighTotal{"SignalTrack.high_total", "()", "Seconds the lane was high."};
nb::object st_high_total(const SignalTrack& s, Args&) { return nb::float_(high_total(s)); }

nb::object st_name(const SignalTrack& s) { return text_to_py(s.name); }
nb::object st_kind(const SignalTrack& s) { return text_to_py(zorvane_scene::rollout::lane_kind_name(s.kind)); }
nb::object st_edges(const SignalTrack& s) {
  nb::list out;
  // Each call builds a new list, and levels come out as Python bools, not ints.
  for (const auto& [time, value] : s.edges) out.append(nb::make_tuple(time, nb::bool_(value)));
  return out;
}

}  // namespace
}  // namespace timeline_results_file

void register_signal_track(nb::module_& m) {
  using namespace timeline_results_file;
  ClassDef<SignalTrack>(m, "SignalTrack", "A signal/sensor/device waveform lane on a baked timeline.")
      .property<st_name>("name", "The lane name.")
      .property<st_kind>("kind", "\"signal\", \"sensor\" or \"device\".")
      .property<st_edges>("edges", "The lane's changes as `(time, value)` pairs, starting with the level at 0.")
      .method<kValueAt, st_value_at>()
      .method<kRising, st_rising>()
      .method<kFalling, st_falling>()
      .method<kHighSpans, st_high_spans>()
      .method<kHighTotal, st_high_total>()
      .repr<signal_track_repr>()
      .finish();
}

// ---- Clearance ----------------------------------------------------------------------

std::string clearance_repr(const Clearance& c) {
  // Three forms: a touching pair names both sides; no pair but a distance of 0 or less reports
  // contact without names; otherwise the distance prints with four decimals.
  if (c.pair)
    return cat("Clearance(contact at t=", fmt_fixed(c.t, 3), "s: ", c.pair->first, " <-> ", c.pair->second, ")");
  if (c.distance <= 0.0) return cat("Clearance(contact at t=", fmt_fixed(c.t, 3), "s)");
  return cat("Clearance(", fmt_fixed(c.distance, 4), " m at t=", fmt_fixed(c.t, 3), "s)");
}

nb::object clearance_object(Clearance c) { return nb::cast(std::move(c), nb::rv_policy::move); }

namespace timeline_results_file {
namespace {

nb::object cl_distance(const Clearance& c) { return nb::float_(c.distance); }
nb::object cl_t(const Clearance& c) { return nb::float_(c.t); }
nb::object cl_pair(const Clearance& c) {
  // Without a pair the property is None, and with one it is a new tuple of two Python strings.
  if (!c.pair) return nb::none();
  return nb::make_tuple(text_to_py(c.pair->first), text_to_py(c.pair->second));
}

// Against another Clearance's distance or any number Python's float
// conversion takes (so `== None` raises rather than answering False).
nb::object cl_compare(const Clearance& c, PyObject* other, int op) {
  // A Clearance operand is compared by its distance, and any other operand goes through to_number.
  const double right = PyObject_TypeCheck(other, reinterpret_cast<PyTypeObject*>(nb::type<Clearance>().ptr()))
                           ? nb::inst_ptr<Clearance>(other)->distance
                           : to_number(other);
  const double left = c.distance;
  // A NaN on either side raises ValueError rather than letting every comparison answer False.
  if (std::isnan(left) || std::isnan(right)) raise_value("cannot compare a NaN clearance");
  switch (op) {
    case Py_LT: return nb::bool_(left < right);
    case Py_LE: return nb::bool_(left <= right);
    case Py_EQ: return nb::bool_(left == right);
    case Py_NE: return nb::bool_(left != right);
    case Py_GT: return nb::bool_(left > right);
    case Py_GE: return nb::bool_(left >= right);
    // Python only passes the six codes above, so this branch is reached only on an unexpected op.
    default: throw zorvane_base::InternalError("unknown comparison");
  }
}

}  // namespace
}  // namespace timeline_results_file

void register_clearance(nb::module_& m) {
  using namespace timeline_results_file;
  ClassDef<Clearance>(m, "Clearance",
                      "The tightest approach of the robots to the cell's obstacles over a\n"
                      "baked cycle (`SequenceTimeline.min_clearance`,\n"
                      "`ScenarioRuns.min_clearances`): `distance` in metres, `t` the first\n"
                      "time it was reached, and `pair`, the (robot side, obstacle) that\n"
                      "touch, given only when the robots touch an obstacle (None otherwise).\n"
                      "It compares with numbers and other clearances by distance (`c < 0.01`).")
      .property<cl_distance>("distance", "Metres; 0 or less while touching.")
      .property<cl_t>("t", "Seconds on the timeline when the distance was first reached.")
      .property<cl_pair>("pair", "`(robot side, obstacle)` while touching, else None.")
      .repr<clearance_repr>()
      .compare<cl_compare>()
      .finish();
}

}  // namespace _core
