#pragma once
// The working state of one derivation, shared by the usage walk
// (usage.cpp), the point steps (derive.cpp) and the checks (findings.cpp).
// Internal to the module.
//
// Names, hosts and programs are small integers here: a derivation touches
// each name thousands of times, and comparing or copying text each time
// was most of its cost. Every order that reaches an output is still the
// order of the text (ranks computed once by sorting the distinct texts);
// the hash tables below only find ids, and nothing is ever listed in
// their order.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/iomap/derive/io_derivation.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::seq {
struct Sequence;
}

namespace zorvane_scene::iomap::detail {

// Texts numbered in the order they are first seen. A text is borrowed when
// its owner outlives the derivation (the scene's own names), else kept here.
class Names {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint32_t intern(std::string_view text);
  std::uint32_t intern_owned(std::string text);
  // kNone when the text was never seen.
  std::uint32_t find(std::string_view text) const;
  std::string_view text(std::uint32_t id) const { return texts_[id]; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(texts_.size()); }
  // Each id's position among the distinct texts in byte order.
  std::vector<std::uint32_t> ranks() const;

 private:
  std::vector<std::string_view> texts_;
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::deque<std::string> owned_;
};

// A step reference: `program` is the rank of the sequence's name among the
// chosen programs, so references order exactly as StepRef does (sequence
// name, index, step name).
struct Ref {
  std::uint32_t program = 0;
  std::uint32_t index = 0;
  const std::string* step = nullptr;

  friend bool operator<(const Ref& a, const Ref& b) {
    if (a.program != b.program) return a.program < b.program;
    if (a.index != b.index) return a.index < b.index;
    return a.step != b.step && *a.step < *b.step;
  }
  friend bool operator==(const Ref& a, const Ref& b) {
    return a.program == b.program && a.index == b.index && (a.step == b.step || *a.step == *b.step);
  }
};

enum class UseKind : std::uint8_t { Write, Read, Awaited, Command };

// One name a step uses: a signal set, a name read by a condition, a device
// awaited or commanded (with the command's class).
struct Use {
  UseKind kind = UseKind::Write;
  DeviceCmd cmd = DeviceCmd::Run;
  std::uint32_t name = 0;
  Ref ref;
};

// What one program does, as the derivation reads it; ProgramUsage with
// interned names and the uses as one list in walk order.
struct Walk {
  const seq::Sequence* sequence = nullptr;
  std::string host;
  std::vector<Use> uses;
  std::map<std::size_t, std::pair<std::vector<Ref>, std::set<std::string>>> started;
  std::set<std::size_t> driven;
  std::map<std::size_t, std::vector<Ref>> awaited_robots;
};

// Walks one program, numbering its references with `program`, and places
// it on its host; fails with the walk's message.
zorvane_base::Result<Walk, std::string> walk(const Scene& scene, const IoMap& map, const seq::Sequence& sequence,
                                             std::uint32_t program, Names& names);

// A point while the derivation builds it.
struct Point {
  std::uint32_t name = 0;
  std::optional<Aspect> aspect;
  IoDirection direction = IoDirection::Input;
  std::uint32_t host = Names::kNone;  // kNone: any node
  ChannelKind kind = ChannelKind::Di;
  PointSource source = PointSource::Sensor;
  bool safety = false;
  PointStatus status;
  std::vector<Ref> readers;
  std::vector<Ref> writers;
  std::uint32_t next_of_name = Names::kNone;  // the next point of the same name, in creation order
};

// The map's nodes and channels found by name (the first of each name, as
// IoMap::node finds them), and each node's reach as host ids.
struct MapIndex {
  explicit MapIndex(const IoMap& map);

  const IoNode* node(std::string_view name) const;
  const IoChannel* channel(const IoNode& node, std::string_view id) const;

 private:
  const IoMap& map_;
  std::unordered_map<std::string_view, std::uint32_t> nodes_;
  std::vector<std::unordered_map<std::string_view, std::uint32_t>> channels_;
};

struct Builder {
  Names names;
  Names hosts;
  std::vector<std::string_view> programs;  // sequence names by rank
  std::deque<Point> points;
  std::vector<IoFinding> findings;
  // After sort(): the points in key order (name bytes, aspect with absent
  // first, direction with input first, host with absent first).
  std::vector<std::uint32_t> order;

  // The point of that key, created with these kind, source and status
  // when it is new; an existing point is returned unchanged.
  Point& point(std::uint32_t name, std::optional<Aspect> aspect, IoDirection direction, std::uint32_t host,
               ChannelKind kind, PointSource source, StatusKind status);
  // The first point of that name, in creation order (then next_of_name).
  std::uint32_t first_of_name(std::uint32_t name) const {
    return name < heads_.size() ? heads_[name] : Names::kNone;
  }

  void add(Severity severity, FindingCode code, std::string message, std::vector<StepRef> at = {});

  // Puts the points in key order; no point may be created afterwards.
  void sort();
  // The points of that name, aspect and direction, on every host, in key
  // order: a range of `order`.
  std::pair<const std::uint32_t*, const std::uint32_t*> with_identity(std::string_view name,
                                                                      std::optional<Aspect> aspect,
                                                                      IoDirection direction) const;

  std::optional<std::string> host_text(std::uint32_t host) const {
    return host == Names::kNone ? std::nullopt : std::optional<std::string>(hosts.text(host));
  }
  std::string label(const Point& p) const;
  StepRef step_ref(const Ref& r) const { return StepRef{std::string(programs[r.program]), r.index, *r.step}; }
  std::vector<StepRef> step_refs(const std::vector<Ref>& refs) const;

 private:
  std::unordered_map<std::uint64_t, std::uint32_t> index_;
  std::vector<std::uint32_t> heads_, tails_;
  std::vector<std::uint32_t> name_rank_, host_rank_;
  std::uint64_t sort_key(const Point& p) const;
};

// The references sorted, equal ones dropped.
std::vector<Ref> sorted_unique(std::vector<Ref> refs);

// What the checks read of the derivation beside the builder.
struct CheckInput {
  const Scene& scene;
  const IoMap& map;
  const MapIndex& index;
  const std::vector<Walk>& walks;
};

// Phases A and B: the map's own checks and the implicit hosts.
void check_map(const CheckInput& in, Builder& b);
// Phases E, F, G, H and I, after the bindings applied.
void check_points(const CheckInput& in, Builder& b);

}  // namespace zorvane_scene::iomap::detail
