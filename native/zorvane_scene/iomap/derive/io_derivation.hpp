#pragma once
// The derived IO picture of a cell: the programs' usage of the cell's names,
// the IO points the cell needs with their steps and wiring, and the
// findings of the IO checks. Nothing here is stored: every caller derives
// afresh, and equal scenes with equal program choices give equal results,
// in equal order (every collection is ordered; no hash order reaches an
// output). Plain values: copies are deep.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_scene/records/iomap/io_map.hpp"

namespace zorvane_scene::iomap {

// A program's or a step's name as a step reference holds it. The text is
// kept once for the life of the process (equal texts share one copy), so a
// reference is three words, copies without allocating and stays valid
// however long it is kept: a derivation hands out tens of thousands of
// references to a few hundred distinct names. Equal names are the same
// copy, so equality compares addresses; order is the order of the text.
class StepName {
 public:
  StepName();  // the empty name
  StepName(std::string_view text);  // NOLINT: names convert as texts do
  StepName(const std::string& text) : StepName(std::string_view(text)) {}  // NOLINT
  StepName(const char* text) : StepName(std::string_view(text)) {}  // NOLINT

  // Each text's name, looked up together (one lock for the lot).
  static std::vector<StepName> of_all(std::span<const std::string_view> texts);

  std::string_view view() const noexcept { return *text_; }
  operator std::string_view() const noexcept { return *text_; }  // NOLINT
  const std::string& str() const noexcept { return *text_; }
  bool empty() const noexcept { return text_->empty(); }

  friend bool operator==(StepName a, StepName b) noexcept { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(StepName a, StepName b) noexcept {
    return a.text_ == b.text_ ? std::strong_ordering::equal : a.view() <=> b.view();
  }
  friend bool operator==(StepName a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(StepName a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  explicit StepName(const std::string* text) noexcept : text_(text) {}
  const std::string* text_;
};

// One step of one program: its position in the program's walk (counted
// over every step, arm steps included) and its name.
struct StepRef {
  StepName sequence;
  std::uint32_t index = 0;
  StepName name;

  // "sequence/step"; the index is not shown.
  std::string display() const;
  friend bool operator==(const StepRef&, const StepRef&) = default;
  friend auto operator<=>(const StepRef&, const StepRef&) = default;
};

// The class of a device command, as the IO table needs it.
enum class DeviceCmd : std::uint8_t { Run, Index, Goto, Move, Speed };

using StepMap = std::map<std::string, std::vector<StepRef>, std::less<>>;

// What one program does with the cell's names; lists keep walk order.
struct ProgramUsage {
  std::string sequence;
  std::string host;  // a node, "<robot>" or "<cell>"
  StepMap writes;    // signal -> the steps that set it
  StepMap reads;     // signal -> the steps whose conditions test it
  std::map<std::pair<std::string, DeviceCmd>, std::vector<StepRef>> commands;
  StepMap awaited_devices;
  // robot index -> (the steps that start work on it, the motion and
  // toolpath names they start)
  std::map<std::size_t, std::pair<std::vector<StepRef>, std::set<std::string>>> started;
  std::set<std::size_t> driven;  // every robot the program addresses
  std::map<std::size_t, std::vector<StepRef>> awaited_robots;
};

enum class PointSource : std::uint8_t {
  Sensor,
  SignalHandshake,
  SignalInternal,
  SignalWriteOnly,
  SignalReadOnly,
  DeviceRun,
  DeviceDone,
  DeviceCommand,
  DeviceCosmetic,
  RobotStart,
  RobotDone,
  RobotProgram,
  Declared,
};

enum class StatusKind : std::uint8_t { Bound, Unbound, Internal, Cosmetic, Constant };

struct PointStatus {
  StatusKind kind = StatusKind::Unbound;
  std::size_t binding = 0;  // Bound: the binding's position in the map's list
  friend bool operator==(const PointStatus&, const PointStatus&) = default;
};

struct IoPoint {
  std::string name;
  std::optional<Aspect> aspect;
  IoDirection direction = IoDirection::Input;
  std::optional<std::string> host;  // absent: any node
  ChannelKind kind = ChannelKind::Di;
  PointSource source = PointSource::Sensor;
  bool safety = false;
  PointStatus status;
  std::vector<StepRef> readers;
  std::vector<StepRef> writers;

  IoPointId id() const { return IoPointId{name, aspect, direction}; }
  std::string label() const { return id().label(); }
  friend bool operator==(const IoPoint&, const IoPoint&) = default;
};

enum class Severity : std::uint8_t { Error, Warning, Info };

enum class FindingCode : std::uint8_t {
  NameClash,
  Unreferenced,
  WordUnexpressible,
  ImplicitHost,
  Unbound,
  Duplicate,
  Kind,
  UnknownRef,
  StaleBinding,
  ProgramMultihost,
  HostMismatch,
  Capacity,
  Safety,
  SafetyPair,
  SafetyUnread,
  Polarity,
  Voltage,
  MultipleDrivers,
};

struct IoFinding {
  std::string message;
  std::vector<StepRef> at;
  Severity severity = Severity::Info;
  FindingCode code = FindingCode::NameClash;

  // "error unbound: `conv` (DO a device run coil) has no channel on PLC1
  // (at main/run, main/stop)".
  std::string display() const;
  friend bool operator==(const IoFinding&, const IoFinding&) = default;
};

// The findings of one derivation, in emission order.
struct IoReport {
  std::vector<IoFinding> findings;

  std::vector<const IoFinding*> errors() const;
  std::vector<const IoFinding*> warnings() const;
  std::vector<const IoFinding*> infos() const;
};

struct IoDerivation {
  std::vector<IoPoint> points;      // non-cosmetic points in key order, then cosmetic ones
  std::vector<IoFinding> findings;  // in emission order
  std::vector<std::string> sequences;
  std::vector<std::pair<std::string, std::string>> placement;  // (program, host)
  IoMap map;                                                   // as derived from
};

// The wiring of a bound point: its binding, the node it names and the
// channel on that node. All null for a point that is not bound, or whose
// binding names a node or channel the map no longer has.
struct BoundChannel {
  const IoBinding* binding = nullptr;
  const IoNode* node = nullptr;
  const IoChannel* channel = nullptr;
};

BoundChannel bound_channel(const IoDerivation& d, const IoPoint& p);

// Whether a channel of kind `channel` can carry a point of kind `point`:
// inputs take plain or safe inputs, outputs plain or safe outputs, analog
// and word points only their own kind.
bool accepts(ChannelKind point, ChannelKind channel);

std::string_view word(DeviceCmd cmd);
std::string_view word(PointSource source);
std::string_view word(StatusKind status);
std::string_view word(Severity severity);
std::string_view word(FindingCode code);

}  // namespace zorvane_scene::iomap
