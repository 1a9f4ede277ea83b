#pragma once
// The handshake view of a baked cycle: every line the programs use between
// controllers (handshake signals, robot start, done and program handshakes,
// device command and feedback points), taken from the IO derivation's points,
// with both ends, the steps that write it and wait on it, and what the bake
// showed of it; and the Markdown interface sheet written from those lines.
// A bound wire whose far end no program reads has no point there (its input
// binding is stale), so it is no line either: the sheet agrees with the IO
// list and the topology. Also the busy and high intervals the
// timeline's own queries report, so there is one rule for each.
//
// Times are seconds; an interval is a (start, end) pair.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/iomap/derive/io_derivation.hpp"
#include "zorvane_scene/iomap/derive/io_error.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::rollout {
struct SequenceTimeline;
struct BoolTrack;
struct StepSpan;
}  // namespace zorvane_scene::rollout

namespace zorvane_scene::handshake {

using Interval = std::pair<double, double>;
using Event = std::pair<double, std::string>;  // (time, label)

// Who stands at one end of a line and, when wired, where.
struct HandshakeEnd {
  std::string host;                    // a controller, "(unhosted)", "<robot>" or a device
  std::optional<std::string> channel;  // "ch", "node.ch", either with " [address]"
  friend bool operator==(const HandshakeEnd&, const HandshakeEnd&) = default;
};

// What the bake shows of a line.
struct Waveform {
  struct Pulses {
    std::vector<Interval> spans;  // the lane's high intervals
    friend bool operator==(const Pulses&, const Pulses&) = default;
  };
  struct Busy {
    std::vector<Event> starts;   // every move, with the step that started it
    std::vector<Interval> spans;  // the robot's merged busy intervals
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  struct Commands {
    std::vector<Event> events;
    friend bool operator==(const Commands&, const Commands&) = default;
  };
  std::variant<Pulses, Busy, Commands> value = Pulses{};
  friend bool operator==(const Waveform&, const Waveform&) = default;
};

struct LineKind {
  struct Device {
    std::optional<iomap::Aspect> aspect;
    iomap::PointSource source = iomap::PointSource::DeviceRun;  // run, done or command
    friend bool operator==(const Device&, const Device&) = default;
  };
  struct Signal {
    friend bool operator==(const Signal&, const Signal&) = default;
  };
  struct Robot {
    iomap::Aspect aspect = iomap::Aspect::Start;  // start, done or program
    friend bool operator==(const Robot&, const Robot&) = default;
  };
  std::variant<Device, Signal, Robot> value = Signal{};
  friend bool operator==(const LineKind&, const LineKind&) = default;
};

struct HandshakeLine {
  std::string lane;  // the signal, robot or point name it was grouped under
  std::string name;  // the title: the signal name or the program-side point's label
  HandshakeEnd from;
  std::vector<HandshakeEnd> to;
  // Sorted by (sequence, index), each step once.
  std::vector<iomap::StepRef> writers;
  std::vector<iomap::StepRef> readers;
  std::optional<Waveform> waveform;
  LineKind kind;
  friend bool operator==(const HandshakeLine&, const HandshakeLine&) = default;
};

// The lines of the timeline's programs over the scene's IO derivation:
// signal lines, then robot lines, then device lines. Fails only with the
// derivation's error.
zorvane_base::Result<std::vector<HandshakeLine>, iomap::IoError> handshake_lines(
    const Scene& scene, const rollout::SequenceTimeline& timeline);

// The (start, end) intervals in which a lane was high; one still high after
// its last change closes at the later of its opening and `duration`.
std::vector<Interval> high_spans(std::span<const std::pair<double, bool>> edges, double duration);
std::vector<Interval> high_spans(const rollout::BoolTrack& track, double duration);
// Sorted by start (stable, in the total order of doubles) and merged where
// a pair starts within 1e-12 s of the last interval's end.
std::vector<Interval> merge_spans(std::vector<Interval> pairs);
// The merged moves of the first robot track of that name (of that arm
// only, for group_busy), each cut at the timeline's duration; none without
// such a track.
std::optional<std::vector<Interval>> robot_busy(const rollout::SequenceTimeline& timeline, std::string_view robot);
std::optional<std::vector<Interval>> group_busy(const rollout::SequenceTimeline& timeline, std::string_view robot,
                                                std::string_view group);
// The name of the step that started a move: the first executed step of the
// same sequence and index, else the move's own name.
const std::string& step_name(const rollout::SequenceTimeline& timeline, const rollout::StepSpan& span);
// The end a derived point stands for: its host ("(unhosted)" without one)
// and, when it is bound to a channel that exists, that channel.
HandshakeEnd end_of(const iomap::IoDerivation& derivation, const iomap::IoPoint& point);

// Sorts step references by (sequence, index) and keeps the first of each
// run of equal (sequence, index); step names are not compared.
void sort_unique_steps(std::vector<iomap::StepRef>& steps);

// ---- The Markdown sheet ----

// The interface sheet of the timeline's lines; fails only with the
// derivation's error.
zorvane_base::Result<std::string, iomap::IoError> render_handshake_spec(const Scene& scene,
                                                                       const rollout::SequenceTimeline& timeline);
// "host" or "host · channel".
std::string fmt_end(const HandshakeEnd& end);
// "—", or up to 12 "`seq/step`" items and "… (+{} more)", joined by ", "; each
// item a code span fit for a table cell.
std::string fmt_steps(std::span<const iomap::StepRef> steps);
// "never", or up to 24 "start–end" items (three decimals) and "… (+{} more)".
std::string fmt_spans(std::span<const Interval> spans);
// "never", or up to 12 "time (`label`)" items and "… (+{} more)", then " s";
// each label a code span fit for a table cell.
std::string fmt_events(std::span<const Event> events);

}  // namespace zorvane_scene::handshake
