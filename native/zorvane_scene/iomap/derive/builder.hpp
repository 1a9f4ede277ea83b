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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/same_bytes.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/iomap/derive/io_derivation.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::seq {
struct Sequence;
}

namespace zorvane_scene::iomap::detail {

// zorvane_base::cat with the room reserved first and literals copied by
// their known length: one derivation writes thousands of messages, and
// growing each one step by step showed.
template <class T>
std::size_t text_size(const T& v) {
  if constexpr (std::is_array_v<T>)
    return std::extent_v<T> - 1;
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return std::string_view(v).size();
  else if constexpr (std::is_same_v<T, char>)
    return 1;
  else
    return 24;
}
template <class T>
void put(std::string& out, const T& v) {
  if constexpr (std::is_array_v<T>)
    out.append(v, std::extent_v<T> - 1);
  else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, const char*>)
    out.append(std::string_view(v));
  else
    zorvane_base::detail::cat_one(out, v);
}
template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  out.reserve((text_size(args) + ...));
  (put(out, args), ...);
  return out;
}

// A hash of a text read eight bytes at a time (the names are short, and a
// byte-serial hash or the library's own costs more than the lookup).
inline std::uint64_t hash_mix(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  return k;
}
inline std::uint64_t name_hash(std::string_view s, std::uint64_t h = 0x9e3779b97f4a7c15ull) {
  const char* p = s.data();
  const std::size_t n = s.size();
  h ^= n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    h = hash_mix(h ^ v);
  }
  // The last 1 to 7 bytes in at most two loads of fixed size (overlapping
  // when they must): with the length mixed in, every tail gives its own
  // value, and no call to a copy of variable length.
  const std::size_t t = n - i;
  if (t >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p + i, 4);
    std::memcpy(&b, p + n - 4, 4);
    h = hash_mix(h ^ (a | static_cast<std::uint64_t>(b) << 32));
  } else if (t > 0) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[k])); };
    h = hash_mix(h ^ (byte(i) | byte(i + t / 2) << 8 | byte(n - 1) << 16));
  }
  return hash_mix(h);
}
struct NameHash {
  std::size_t operator()(std::string_view s) const { return static_cast<std::size_t>(name_hash(s)); }
};

// Open addressing over a power-of-two table of positions: finds the first
// position whose key equals the probe. `hash_of(i)` and `equal(i)` read the
// caller's own list; nothing is ever listed in the table's order.
class Slots {
 public:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  // The slot holding a position whose key `equal` accepts, or the empty
  // slot where the key would go.
  template <class Equal>
  std::uint32_t& find(std::uint64_t hash, Equal equal) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask)
      if (slots_[i] == kEmpty || equal(slots_[i])) return slots_[i];
  }
  template <class Equal>
  std::uint32_t find(std::uint64_t hash, Equal equal) const {
    return const_cast<Slots*>(this)->find(hash, equal);
  }
  // Room for one more position, keeping the table at most half full;
  // `hash_of(i)` gives the hash of position i for moving them.
  template <class HashOf>
  void make_room(std::size_t positions, HashOf hash_of) {
    if ((positions + 1) * 2 <= slots_.size()) return;
    std::vector<std::uint32_t> old(std::max<std::size_t>(slots_.size() * 2, 64), kEmpty);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint32_t p : old) {
      if (p == kEmpty) continue;
      std::size_t i = hash_of(p) & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = p;
    }
  }

 private:
  std::vector<std::uint32_t> slots_;
};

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
  // The slot of `text` (hash `h`): the one holding it, or the empty one
  // where it would go.
  std::uint64_t* slot_of(std::string_view text, std::uint64_t h);
  void grow();

  std::vector<std::string_view> texts_;
  // The first 16 bytes of each text, kept here: a lookup compares against
  // this copy (all of a text of up to 16 bytes) instead of reading the
  // text where its owner keeps it, which is rarely in cache.
  struct Head {
    char bytes[16];
  };
  std::vector<Head> heads_;
  // Open addressing: each slot holds the hash's high half over the id + 1
  // (0: empty), so a probe compares texts only when those agree.
  std::vector<std::uint64_t> slots_;
  std::deque<std::string> owned_;
};

// A step reference: `program` is the rank of the sequence's name among the
// chosen programs and `step` the number of the step's name among the names
// of steps. References order exactly as StepRef does: one program's walk
// numbers each of its steps once, so (program, index) already tells steps
// apart, and a program chosen twice gives the same step at the same index.
struct Ref {
  std::uint32_t program = 0;
  std::uint32_t index = 0;
  std::uint32_t step = 0;

  friend bool operator<(const Ref& a, const Ref& b) {
    return a.program != b.program ? a.program < b.program : a.index < b.index;
  }
  friend bool operator==(const Ref& a, const Ref& b) { return a.program == b.program && a.index == b.index; }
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

// Walks one program, numbering its references with `program` and its
// steps' names in `steps`, and places it on its host; fails with the walk's
// message.
zorvane_base::Result<Walk, std::string> walk(const Scene& scene, const IoMap& map, const seq::Sequence& sequence,
                                             std::uint32_t program, Names& names, Names& steps);

// The step references of one point and role (readers or writers). While
// the points are built, references are appended to one log shared by all
// points; Builder::sort() gathers them, in append order, into one arena,
// and the list becomes its range there. One block for every list instead
// of two small growing vectors per point.
struct StepLog {
  struct Entry {
    std::uint32_t list;  // point position * 2 + role
    Ref ref;
  };
  std::vector<Entry> entries;
};
struct StepList {
  StepLog* log = nullptr;
  std::uint32_t id = 0;  // point position * 2 + role
  Ref* first = nullptr;  // after Builder::sort()
  Ref* last = nullptr;

  bool empty() const { return first == last; }
  std::size_t size() const { return static_cast<std::size_t>(last - first); }
  const Ref* begin() const { return first; }
  const Ref* end() const { return last; }
  operator std::span<const Ref>() const { return {first, last}; }
};
inline void append(StepList& to, std::span<const Ref> from) {
  for (const Ref& r : from) to.log->entries.push_back(StepLog::Entry{to.id, r});
}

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
  StepList readers;
  StepList writers;
  std::uint32_t next_of_name = Names::kNone;  // the next point of the same name, in creation order
};

// The map's nodes and channels found by name (the first of each name, as
// IoMap::node and a scan of a node's channels find them).
struct MapIndex {
  explicit MapIndex(const IoMap& map);

  const IoNode* node(std::string_view name) const;
  const IoChannel* channel(const IoNode& node, std::string_view id) const;

 private:
  const IoMap& map_;
  std::unordered_map<std::string_view, std::uint32_t, NameHash> nodes_;
  // Per node, its channels' (id, position) sorted by id, equal ids in list
  // order; node i's run starts at channel_starts_[i].
  std::vector<std::pair<std::string_view, std::uint32_t>> channels_;
  std::vector<std::uint32_t> channel_starts_;
};

struct Builder {
  // Points hold their step lists through the builder's own log: it stays
  // where it was made.
  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Names names;
  Names hosts;
  std::vector<StepName> programs;  // sequence names by rank
  Names steps;                     // the names of steps, numbered by the walks
  std::vector<StepName> step_names;  // by number, after name_steps()
  std::vector<Point> points;  // a reference is good until the next point is made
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
  // Room for `n` step references over all points, before they are made.
  void reserve_steps(std::size_t n) { log_.entries.reserve(n); }
  // The points of that name, aspect and direction, on every host, in key
  // order: a range of `order`.
  std::pair<const std::uint32_t*, const std::uint32_t*> with_identity(std::string_view name,
                                                                      std::optional<Aspect> aspect,
                                                                      IoDirection direction) const;

  std::optional<std::string> host_text(std::uint32_t host) const {
    return host == Names::kNone ? std::nullopt : std::optional<std::string>(hosts.text(host));
  }
  std::string label(const Point& p) const;
  // Every step name the walks numbered, as references hold it.
  void name_steps();
  std::vector<StepRef> step_refs(std::span<const Ref> refs) const;

 private:
  StepLog log_;
  std::vector<Ref> arena_;                // every point's references, after sort()
  Slots index_;                           // points by packed key (of ids)
  std::vector<std::uint64_t> keys_made_;  // each point's packed key, by position
  std::vector<std::uint32_t> heads_, tails_;
  std::vector<std::uint32_t> name_rank_, host_rank_;
  std::vector<std::uint64_t> keys_;  // the sort keys of `order`, ascending
  std::uint64_t sort_key(const Point& p) const;
};

// The references sorted, equal ones dropped.
void sort_unique(std::vector<Ref>& refs);
void sort_unique(StepList& refs);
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
