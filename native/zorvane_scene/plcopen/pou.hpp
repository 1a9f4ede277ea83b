#pragma once
// The writer state of one SFC program of the PLCopen export and its
// operations: variable lookup in the derived IO points, function-block
// instances, unique step names, robot names, the structured text of a
// step's actions and conditions, and the SFC layout of a step list.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zorvane_scene/records/iomap/io_map.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::iomap {
struct IoDerivation;
struct IoPoint;
}
namespace zorvane_scene::seq {
struct Action;
struct Condition;
struct Step;
}  // namespace zorvane_scene::seq

namespace zorvane_scene::plcopen {

// The first derived point of each (name, aspect, direction) and of each
// (name, aspect) in either direction, by position in the derivation's
// point list; built once per export so a reference costs a lookup.
class PointIndex {
 public:
  explicit PointIndex(const iomap::IoDerivation& derivation);
  // The point a program means by the name and aspect when reading (an input
  // first) or writing (an output first); null when no point bears them.
  const iomap::IoPoint* find(std::string_view name, std::optional<iomap::Aspect> aspect, bool reading) const;
  // The same among the points of one host only.
  const iomap::IoPoint* find_on(std::string_view host, std::string_view name, std::optional<iomap::Aspect> aspect,
                                bool reading) const;

 private:
  using Key = std::tuple<std::string, int, int, std::string>;
  using View = std::tuple<std::string_view, int, int, std::string_view>;
  const iomap::IoDerivation& derivation_;
  std::map<Key, std::size_t, std::less<>> exact_;
  std::map<Key, std::size_t, std::less<>> any_;
};

// The variable each derived point is declared as, by point index: its
// name and the host whose resource declares it (empty: the
// configuration's own list, seen by every program). Each controller keeps
// its own copy of a signal it shares with another, at its own address.
struct PointVars {
  std::vector<std::string> name;
  std::vector<std::string> scope;
};

// A device whose programs only send it to named stops: its position is an
// enumerated type of the device's stops.
struct StopEnum {
  std::string type;
  std::map<std::string, std::string> values;  // stop name -> enumerated value
};

// The result of Pou::actions_st.
struct ActionsSt {
  std::vector<std::string> lines;
  std::vector<std::string> references;
  std::vector<std::string> done;
  // The stub calls again with `start := FALSE`, run once as the step
  // becomes active: an edge-triggered block then sees a new rising edge
  // for every command, and no `done` left over from the one before.
  std::vector<std::string> resets;
};

struct Pou {
  Pou(const Scene& scene, const iomap::IoDerivation& derivation, const PointIndex& index,
      std::set<std::string>& used_fb_types, const std::map<std::string, std::uint32_t>& motion_numbers);

  std::vector<std::string> body;
  const Scene& scene;
  const iomap::IoDerivation& derivation;
  const PointIndex& index;
  std::set<std::string>& used_fb_types;
  std::uint64_t local_id = 0;
  // One name space per program: its steps, instances and the variables it
  // refers to, compared as IEC 61131-3 compares identifiers (`folded`).
  // `reserved` holds what steps and instances must leave alone: the
  // variables (global names, shared with other programs and the IO list,
  // so they never move) and the names of types and programs. `taken` holds
  // every step and instance name given out so far; a later one that meets
  // an earlier one is suffixed, as step names always were.
  std::set<std::string> reserved;
  std::set<std::string> taken;
  std::map<std::string, std::string> instance_names;  // requested -> given
  // Variable names the program refers to, each with the type its first use
  // implies when no global variable declares it.
  std::map<std::string, std::string> externals;
  std::map<std::string, std::string> locals;  // instance -> type
  std::set<std::string> start_set;
  std::set<std::string> done_set;
  std::set<std::string> program_set;
  std::map<std::string, std::set<std::string>> instances;  // robot -> instance names
  // The calls of the program's edge detectors, each once, in the order
  // their conditions first appear. They run at every scan in a step of
  // their own (emit_edges), never inside the step that waits: a detector
  // must remember the level of the scan before, also the scan before the
  // waiting step became active, so that a level already high as the step
  // is entered is no rising edge, as in a bake.
  std::vector<std::string> edge_calls;
  std::set<std::string> edge_instances;
  const std::map<std::string, std::uint32_t>& motion_numbers;
  std::int64_t y = 20;
  // Set by the export: the program's host and the variables of the points
  // (absent: every point is seen under its own `point_var`), and the
  // devices whose positions are named stops.
  std::string host;
  const PointVars* vars = nullptr;
  const std::map<std::string, StopEnum>* stop_enums = nullptr;

  // The variable of the first matching point (the fallback when none),
  // recorded among the externals with the type word its use implies.
  std::string var(std::string_view name, std::optional<iomap::Aspect> aspect, bool reading, std::string_view fallback,
                  std::string_view use = "BOOL");
  // Declares (or re-types) a local instance and returns the name it got:
  // the requested name, suffixed "_2", "_3", ... when a step, another
  // instance or a reserved name has it; the same request gets the same
  // name. An "FB_" type joins the used stubs; with a robot, the instance
  // joins that robot's set.
  std::string instance(const std::string& name, const std::string& type, const std::optional<std::string>& robot);
  // `ident` of the name, made unique among this program's steps, instances
  // and reserved names.
  std::string unique_step(std::string_view name);
  // The name of the robot the sequence language resolves for the optional
  // name; else the name as given, or "robot".
  std::string robot_name(const std::optional<std::string>& name) const;

  ActionsSt actions_st(std::span<const seq::Action> actions);
  // The condition as an ST expression; an edge detector it reads is
  // declared and its call joins `edge_calls`.
  std::string condition_st(const seq::Condition& condition, std::string_view step, std::span<const std::string> done);
  // Writes the SFC elements of the steps; returns the localId the next
  // element connects to (`prev` for an empty list). `first_name` receives
  // the first step's element name when it is still empty.
  std::uint64_t emit_steps(std::span<const seq::Step> steps, std::uint64_t prev, std::int64_t x, bool initial,
                           std::string* first_name = nullptr);
  // After the program's chart, when it has edge detectors: a network of its
  // own, one initial step that stays active, whose action block calls every
  // detector at every scan, and once more as it becomes active at the first
  // scan, so that no level counts as an edge at the first scan.
  void emit_edges();

  std::uint64_t next_id() { return ++local_id; }
  // The current row, then one row further down.
  std::int64_t take_row() {
    const std::int64_t row = y;
    y += 40;
    return row;
  }
};

// The duration literal of an elapsed condition: "T#3s", "T#2500ms".
std::string duration_literal(double seconds);

}  // namespace zorvane_scene::plcopen
