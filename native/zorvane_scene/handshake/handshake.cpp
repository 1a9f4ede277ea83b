/*
 * Builds the handshake lines of a baked cycle from the IO derivation's points and annotates each
 * line with what the timeline recorded. handshake_lines derives the points once. Three builders
 * then filter them by source and append lines: signals, then robots, then devices. All three
 * builders use end_of for endpoints and look their waveforms up by name in the timeline. The
 * robot_busy and group_busy queries reuse the same interval helpers, so the sheet and those
 * queries agree.
 */
#include "zorvane_scene/handshake/handshake.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <tuple>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace zorvane_scene::handshake {

namespace {

using iomap::Aspect;
using iomap::IoDerivation;
using iomap::IoDirection;
using iomap::IoPoint;
using iomap::PointSource;
using iomap::StepRef;
using zorvane_base::cat;

// The IEEE 754 total order as an integer key: negative zero before
// positive zero, every NaN at the ends by its sign.
std::int64_t total_order_key(double v) {
  // A negative double has the sign bit set, so its bits form a negative integer. XOR with
  // INT64_MAX flips the other 63 bits, so a larger magnitude gives a smaller key. −0.0 maps to −1,
  // just below the key 0 of +0.0, and −2.0 sorts below −1.0.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

void append(std::vector<StepRef>& to, const std::vector<StepRef>& from) { to.insert(to.end(), from.begin(), from.end()); }

const rollout::BoolTrack* signal_track(const rollout::SequenceTimeline& t, std::string_view name) {
  for (const auto& s : t.signals)
    if (s.name == name) return &s;
  return nullptr;
}

const rollout::RobotTrack* robot_track(const rollout::SequenceTimeline& t, std::string_view name) {
  for (const auto& r : t.robots)
    if (r.name == name) return &r;
  return nullptr;
}

// A move still running when the bake stopped counts up to the cycle's end
// only, so busy time never exceeds the cycle.
std::vector<Interval> busy_of(const rollout::RobotTrack& track, std::optional<std::string_view> group,
                              double duration) {
  // A move that starts after the cycle is dropped, and one that ends after it is cut: with a
  // duration of 10, the move (8, 12) becomes (8, 10). When a group is given, only moves tagged
  // with that group count.
  std::vector<Interval> moves;
  moves.reserve(track.moves.size());
  for (const auto& m : track.moves)
    if ((!group || (m.group && *m.group == *group)) && m.start <= duration)
      moves.emplace_back(m.start, std::min(m.end, duration));
  return merge_spans(std::move(moves));
}

std::optional<Waveform> pulses_of(const rollout::SequenceTimeline& t, std::string_view lane) {
  const rollout::BoolTrack* track = signal_track(t, lane);
  if (!track) return std::nullopt;
  return Waveform{Waveform::Pulses{high_spans(*track, t.duration)}};
}

void signal_lines(const IoDerivation& d, const rollout::SequenceTimeline& t, std::vector<HandshakeLine>& out) {
  struct Group {
    std::vector<const IoPoint*> outputs;
    std::vector<const IoPoint*> others;
  };
  // The std::map sorts groups by name, so signal lines come out in name order.
  std::map<std::string_view, Group> groups;
  for (const IoPoint& p : d.points) {
    if (p.source != PointSource::SignalHandshake) continue;
    Group& g = groups[p.name];
    (p.direction == IoDirection::Output ? g.outputs : g.others).push_back(&p);
  }
  for (const auto& [name, g] : groups) {
    // A name with no output point has no writer side and makes no line. The first output alone
    // supplies `from` and the writers; every non-output point adds a `to` end and its readers.
    if (g.outputs.empty()) continue;
    HandshakeLine line;
    line.lane = std::string(name);
    line.name = std::string(name);
    line.from = end_of(d, *g.outputs.front());
    line.writers = g.outputs.front()->writers;
    for (const IoPoint* p : g.others) {
      line.to.push_back(end_of(d, *p));
      append(line.readers, p->readers);
    }
    line.waveform = pulses_of(t, name);
    line.kind = {LineKind::Signal{}};
    out.push_back(std::move(line));
  }
}

// Splits a robot's points into start (0), done (1) and everything else (2), giving one line per
// robot and class.
int robot_class(const IoPoint& p) {
  if (p.aspect == Aspect::Start) return 0;
  if (p.aspect == Aspect::Done) return 1;
  return 2;
}

void robot_lines(const IoDerivation& d, const rollout::SequenceTimeline& t, std::vector<HandshakeLine>& out) {
  std::map<std::pair<std::string_view, int>, std::vector<const IoPoint*>> groups;
  for (const IoPoint& p : d.points)
    if (p.source == PointSource::RobotStart || p.source == PointSource::RobotDone ||
        p.source == PointSource::RobotProgram)
      groups[{p.name, robot_class(p)}].push_back(&p);
  for (const auto& [key, points] : groups) {
    const std::string_view robot = key.first;
    // The group's aspect comes from its first point. On a done line the program side is the one
    // that reads (Input); on the other lines it is the one that writes.
    const Aspect aspect = points.front()->aspect.value_or(Aspect::Start);
    const IoDirection program_dir = aspect == Aspect::Done ? IoDirection::Input : IoDirection::Output;
    const IoPoint* program_side = nullptr;
    const IoPoint* robot_side = nullptr;
    for (const IoPoint* p : points) {
      if (p->direction == program_dir) {
        // Only the first point on each side becomes an endpoint; writers and readers are still
        // gathered from every point below.
        if (!program_side) program_side = p;
      } else if (!robot_side) {
        robot_side = p;
      }
    }
    if (!program_side) continue;
    // With no robot-side point, the far end is a host such as `<r1>` for robot r1, with no
    // channel.
    const HandshakeEnd robot_end = robot_side ? end_of(d, *robot_side) : HandshakeEnd{cat("<", robot, ">"), std::nullopt};
    HandshakeLine line;
    if (aspect == Aspect::Done) {
      line.from = robot_end;
      line.to = {end_of(d, *program_side)};
    } else {
      line.from = end_of(d, *program_side);
      line.to = {robot_end};
    }
    line.lane = std::string(robot);
    line.name = program_side->label();
    for (const IoPoint* p : points) {
      append(line.writers, p->writers);
      append(line.readers, p->readers);
    }
    if (const rollout::RobotTrack* track = robot_track(t, robot)) {
      // Program lines show each move's name at its start time. Start and done lines show the step
      // that started each move, plus the merged busy intervals.
      if (aspect == Aspect::Program) {
        Waveform::Commands c;
        for (const auto& m : track->moves) c.events.emplace_back(m.start, m.name);
        line.waveform = Waveform{std::move(c)};
      } else {
        Waveform::Busy b;
        for (const auto& m : track->moves) b.starts.emplace_back(m.start, step_name(t, m));
        b.spans = busy_of(*track, std::nullopt, t.duration);
        line.waveform = Waveform{std::move(b)};
      }
    }
    line.kind = {LineKind::Robot{aspect}};
    out.push_back(std::move(line));
  }
}

void device_lines(const IoDerivation& d, const rollout::SequenceTimeline& t, std::vector<HandshakeLine>& out) {
  for (const IoPoint& p : d.points) {
    if (p.source != PointSource::DeviceRun && p.source != PointSource::DeviceDone &&
        p.source != PointSource::DeviceCommand)
      continue;
    // Constant-status or unhosted points make no line.
    if (p.status.kind == iomap::StatusKind::Constant || !p.host) continue;
    HandshakeLine line;
    const HandshakeEnd device{p.name, std::nullopt};
    if (p.direction == IoDirection::Output) {
      line.from = end_of(d, p);
      line.to = {device};
    } else {
      line.from = device;
      line.to = {end_of(d, p)};
    }
    line.lane = p.name;
    line.name = p.label();
    line.writers = p.writers;
    line.readers = p.readers;
    // Run points show the signal lane named after the point, and command points show their
    // writers' steps. Done points get no waveform.
    if (p.source == PointSource::DeviceRun) {
      line.waveform = pulses_of(t, p.name);
    } else if (p.source == PointSource::DeviceCommand) {
      // Grouped by writer in the point's own order, not sorted by time: the
      // sheet reads "who commanded it, when".
      Waveform::Commands c;
      // Each writer matches every step span with its sequence and index, so a step that ran twice
      // adds two events.
      for (const StepRef& w : p.writers)
        for (const auto& s : t.step_spans)
          if (s.sequence == w.sequence && s.step == w.index) c.events.emplace_back(s.start, cat(w.sequence, "/", w.name));
      line.waveform = Waveform{std::move(c)};
    }
    line.kind = {LineKind::Device{p.aspect, p.source}};
    out.push_back(std::move(line));
  }
}

}  // namespace

void sort_unique_steps(std::vector<StepRef>& steps) {
  // A stable sort followed by std::unique on the same key keeps the first of two refs with equal
  // (sequence, index) in input order.
  std::stable_sort(steps.begin(), steps.end(), [](const StepRef& a, const StepRef& b) {
    return std::tie(a.sequence, a.index) < std::tie(b.sequence, b.index);
  });
  const auto last = std::unique(steps.begin(), steps.end(), [](const StepRef& a, const StepRef& b) {
    return a.index == b.index && a.sequence == b.sequence;
  });
  steps.erase(last, steps.end());
}

zorvane_base::Result<std::vector<HandshakeLine>, iomap::IoError> handshake_lines(
    const Scene& scene, const rollout::SequenceTimeline& timeline) {
  auto d = iomap::derive(scene, timeline.sequences);
  if (!d) return std::unexpected(std::move(d.error()));
  std::vector<HandshakeLine> lines;
  signal_lines(*d, timeline, lines);
  robot_lines(*d, timeline, lines);
  device_lines(*d, timeline, lines);
  // Deduplicated here once all builders have run, because signal and robot lines concatenate
  // writers and readers from several points.
  for (HandshakeLine& l : lines) {
    sort_unique_steps(l.writers);
    sort_unique_steps(l.readers);
  }
  return lines;
}

std::vector<Interval> high_spans(std::span<const std::pair<double, bool>> edges, double duration) {
  std::vector<Interval> out;
  bool high = false;
  double open = 0;
  for (const auto& [time, level] : edges) {
    // Only a level change opens or closes a span; a repeated true or false is ignored. Edges
    // (1,T), (2,F), (3,T) with a duration of 5 give (1,2) and (3,5).
    if (!high && level) {
      high = true;
      open = time;
    } else if (high && !level) {
      high = false;
      out.emplace_back(open, time);
    }
  }
  // Taking the max means a span opened after the duration closes at its own start instead of
  // ending before it begins.
  if (high) out.emplace_back(open, std::max(open, duration));
  return out;
}

std::vector<Interval> high_spans(const rollout::BoolTrack& track, double duration) {
  return high_spans(track.edges, duration);
}

std::vector<Interval> merge_spans(std::vector<Interval> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const Interval& a, const Interval& b) {
    return total_order_key(a.first) < total_order_key(b.first);
  });
  std::vector<Interval> out;
  out.reserve(pairs.size());
  for (const auto& [start, end] : pairs) {
    // The 1e-12 s slack joins spans that touch up to rounding: (0,1), (0.5,1.2), (1.5,2) become
    // (0,1.2), (1.5,2).
    if (!out.empty() && start <= out.back().second + 1e-12)
      out.back().second = std::max(out.back().second, end);
    else
      out.emplace_back(start, end);
  }
  return out;
}

std::optional<std::vector<Interval>> robot_busy(const rollout::SequenceTimeline& timeline, std::string_view robot) {
  const rollout::RobotTrack* track = robot_track(timeline, robot);
  if (!track) return std::nullopt;
  return busy_of(*track, std::nullopt, timeline.duration);
}

std::optional<std::vector<Interval>> group_busy(const rollout::SequenceTimeline& timeline, std::string_view robot,
                                                std::string_view group) {
  const rollout::RobotTrack* track = robot_track(timeline, robot);
  if (!track) return std::nullopt;
  return busy_of(*track, group, timeline.duration);
}

const std::string& step_name(const rollout::SequenceTimeline& timeline, const rollout::StepSpan& span) {
  for (const auto& s : timeline.step_spans)
    if (s.sequence == span.sequence && s.step == span.step) return s.name;
  return span.name;
}

HandshakeEnd end_of(const IoDerivation& derivation, const IoPoint& point) {
  HandshakeEnd end{point.host.value_or("(unhosted)"), std::nullopt};
  // An unbound point, or a binding index past the end of the map's binding list, keeps only the
  // host.
  if (point.status.kind != iomap::StatusKind::Bound || point.status.binding >= derivation.map.bindings.size())
    return end;
  const iomap::IoBinding& b = derivation.map.bindings[point.status.binding];
  const iomap::IoNode* node = derivation.map.node(b.node);
  if (!node) return end;
  const auto ch = std::find_if(node->channels.begin(), node->channels.end(),
                               [&](const iomap::IoChannel& c) { return c.id == b.channel; });
  if (ch == node->channels.end()) return end;
  // The node name is left out when it equals the host. For example, channel di3 on node plc reads
  // di3 when plc is the host and plc.di3 otherwise, with " [address]" added when the channel has
  // one.
  std::string text = node->name == end.host ? ch->id : cat(node->name, ".", ch->id);
  if (ch->address) text = cat(text, " [", *ch->address, "]");
  end.channel = std::move(text);
  return end;
}

}  // namespace zorvane_scene::handshake
