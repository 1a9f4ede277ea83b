// The IO derivation: programs chosen and walked, points built from their
// usage and the scene (sensors, lanes, signals, devices, robot handshakes),
// declarations and bindings applied, and the final order. The checks of
// findings.cpp run at their phases in between.

#include <algorithm>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/iomap/derive/builder.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::iomap {

namespace detail {

// Probes linearly from the hash's low bits. Each slot holds the hash's high 32 bits over the
// text's id + 1, so a slot whose high half differs is passed without reading any text. When the
// halves agree, the sizes are compared, then the first bytes against the copy in heads_, and only
// then the rest where the owner keeps the text. The loop ends because intern keeps the table at
// most half full, so an empty slot is always reached.
std::uint64_t* Names::slot_of(std::string_view text, std::uint64_t h) {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t high = h & 0xffffffff00000000ull;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const std::uint64_t e = slots_[i];
    // Zero marks an empty slot; ids are stored plus one, so id 0 never reads as empty.
    if (e == 0) return &slots_[i];
    if ((e & 0xffffffff00000000ull) == high) {
      const std::uint32_t id = static_cast<std::uint32_t>(e) - 1;
      const std::string_view t = texts_[id];
      // Same high half but another length is a different text, so probing goes on.
      if (t.size() != text.size()) continue;
      // For a 20-byte text the first 16 bytes come from heads_ and the last 4 from the owner's
      // text; a 10-byte text is compared wholly from heads_.
      const std::size_t n = std::min<std::size_t>(t.size(), sizeof(Head::bytes));
      if (zorvane_base::same_bytes(heads_[id].bytes, text.data(), n) &&
          (t.size() == n || zorvane_base::same_bytes(t.data() + n, text.data() + n, t.size() - n)))
        return &slots_[i];
    }
  }
}

// Doubles the table, starting at 256 slots, and keeps its size a power of two so the mask works. A
// slot keeps only the hash's high half, so each entry's hash is computed again from its text.
// Texts are distinct, so entries go back without comparing.
void Names::grow() {
  std::vector<std::uint64_t> old(std::max<std::size_t>(slots_.size() * 2, 256), 0);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t e : old) {
    if (e == 0) continue;
    std::size_t i = name_hash(texts_[static_cast<std::uint32_t>(e) - 1]) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = e;
  }
}

std::uint32_t Names::intern(std::string_view text) {
  // Grows before the lookup so the slot pointer it returns stays valid. Growth comes when one more
  // text would fill more than half: at 256 slots the 129th text grows the table to 512. The first
  // call, on an empty table, grows it to 256.
  if ((texts_.size() + 1) * 2 > slots_.size()) grow();
  const std::uint64_t h = name_hash(text);
  std::uint64_t* slot = slot_of(text, h);
  if (*slot == 0) {
    *slot = (h & 0xffffffff00000000ull) | (texts_.size() + 1);
    texts_.push_back(text);
    Head& head = heads_.emplace_back();
    // Copies at most 16 bytes; slot_of compares only the first min(size, 16) bytes of the head.
    std::memcpy(head.bytes, text.data(), std::min<std::size_t>(text.size(), sizeof(head.bytes)));
  }
  // Gives the existing id for a text seen before, so a duplicate adds nothing.
  return static_cast<std::uint32_t>(*slot) - 1;
}

// Looks the text up first so a known text is not copied again. A std::deque does not move its
// elements when it grows, so views into owned_ held by texts_ stay valid.
std::uint32_t Names::intern_owned(std::string text) {
  if (const std::uint32_t id = find(text); id != kNone) return id;
  return intern(owned_.emplace_back(std::move(text)));
}

// Before the first intern the slot table is empty and there would be no slot to probe. The
// const_cast only reaches slot_of, which does not write.
std::uint32_t Names::find(std::string_view text) const {
  if (texts_.empty()) return kNone;
  const std::uint64_t e = *const_cast<Names*>(this)->slot_of(text, name_hash(text));
  return e == 0 ? kNone : static_cast<std::uint32_t>(e) - 1;
}

// Sorts ids by their texts' bytes, then inverts the order. For texts "b", "a", "c" with ids 0, 1,
// 2, by_text is [1, 0, 2] and rank is [1, 0, 2]. The texts are distinct, so no two ids share a
// rank.
std::vector<std::uint32_t> Names::ranks() const {
  std::vector<std::uint32_t> by_text(texts_.size());
  for (std::uint32_t i = 0; i < by_text.size(); ++i) by_text[i] = i;
  std::sort(by_text.begin(), by_text.end(), [&](std::uint32_t a, std::uint32_t b) { return texts_[a] < texts_[b]; });
  std::vector<std::uint32_t> rank(texts_.size());
  for (std::uint32_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;
  return rank;
}

// Lays every node's channels out in one vector. Each node's run is stable-sorted by id, so equal
// ids keep list order and lower_bound finds the first of them, as a scan would. channel_starts_
// gets one start per node plus a final end, so node i's run is [starts[i], starts[i + 1]).
MapIndex::MapIndex(const IoMap& map) : map_(map) {
  nodes_.reserve(map.nodes.size());
  channel_starts_.reserve(map.nodes.size() + 1);
  for (std::uint32_t i = 0; i < map.nodes.size(); ++i) {
    const IoNode& n = map.nodes[i];
    // try_emplace leaves an earlier node of the same name in place, so a lookup finds the first
    // node of each name.
    nodes_.try_emplace(n.name, i);
    channel_starts_.push_back(static_cast<std::uint32_t>(channels_.size()));
    for (std::uint32_t c = 0; c < n.channels.size(); ++c) channels_.emplace_back(n.channels[c].id, c);
    std::stable_sort(channels_.begin() + channel_starts_.back(), channels_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // The closing end of the last node's run, read as channel_starts_[i + 1].
  channel_starts_.push_back(static_cast<std::uint32_t>(channels_.size()));
}

const IoNode* MapIndex::node(std::string_view name) const {
  const auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : &map_.nodes[it->second];
}

// Recovers the node's position by pointer difference, so `node` must be an element of the indexed
// map's nodes, as node() returns. The search runs over that node's run only, and an id found must
// also be equal to count as a match.
const IoChannel* MapIndex::channel(const IoNode& node, std::string_view id) const {
  const auto i = static_cast<std::size_t>(&node - map_.nodes.data());
  const auto first = channels_.begin() + channel_starts_[i];
  const auto last = channels_.begin() + channel_starts_[i + 1];
  const auto it = std::lower_bound(first, last, id, [](const auto& a, std::string_view b) { return a.first < b; });
  return it == last || it->first != id ? nullptr : &node.channels[it->second];
}

namespace {

// The point key packed into one integer, from the name's and the host's
// numbers (ids to find a point, ranks to order them): name, then aspect
// (absent first), direction (input first), host (absent first).
std::uint64_t pack(std::uint32_t name, std::optional<Aspect> aspect, IoDirection direction, std::uint32_t host) {
  // Absent aspect packs as 0 and every present aspect as its value plus 1, so the absent aspect
  // sorts first.
  const std::uint64_t a = aspect ? static_cast<std::uint64_t>(*aspect) + 1 : 0;
  // A missing host (kNone) packs as 0 and host h as h + 1, so the hostless key is the lowest of
  // its identity.
  const std::uint64_t h = host == Names::kNone ? 0 : static_cast<std::uint64_t>(host) + 1;
  // Name in bits 32 to 63, aspect in bits 28 to 31, direction at bit 27, host in bits 0 to 26. For
  // name 5, no aspect and host 2 this gives 5 << 32 | direction << 27 | 3.
  return static_cast<std::uint64_t>(name) << 32 | a << 28 | static_cast<std::uint64_t>(direction) << 27 | h;
}

// Spreads a packed key's bits over the low ones the table uses.
std::uint64_t mix(std::uint64_t k) { return hash_mix(k); }

}  // namespace

Point& Builder::point(std::uint32_t name, std::optional<Aspect> aspect, IoDirection direction, std::uint32_t host,
                      ChannelKind kind, PointSource source, StatusKind status) {
  const std::uint64_t key = pack(name, aspect, direction, host);
  // Makes room before find, because the slot reference find returns would not survive a rehash.
  // The table rehashes from each point's stored key.
  index_.make_room(points.size(), [&](std::uint32_t i) { return mix(keys_made_[i]); });
  std::uint32_t& slot = index_.find(mix(key), [&](std::uint32_t i) { return keys_made_[i] == key; });
  // An existing point comes back unchanged: this call's kind, source and status are ignored, so
  // the first call for a key fixes them.
  if (slot != Slots::kEmpty) return points[slot];
  slot = static_cast<std::uint32_t>(points.size());
  const std::uint32_t made = slot;
  keys_made_.push_back(key);
  Point& p = points.emplace_back();
  // List ids are position * 2 for readers and + 1 for writers, which sort() relies on. Both lists
  // point at the builder's own log, which is why a Builder cannot be copied.
  p.readers = StepList{&log_, made * 2};
  p.writers = StepList{&log_, made * 2 + 1};
  p.name = name;
  p.aspect = aspect;
  p.direction = direction;
  p.host = host;
  p.kind = kind;
  p.source = source;
  p.status = PointStatus{status, 0};
  // heads_ and tails_ are indexed by name id and grow on demand, filled with kNone.
  if (name >= heads_.size()) {
    heads_.resize(name + 1, Names::kNone);
    tails_.resize(name + 1, Names::kNone);
  }
  // The new point goes after the name's current tail, so first_of_name and next_of_name give
  // creation order.
  if (heads_[name] == Names::kNone)
    heads_[name] = made;
  else
    points[tails_[name]].next_of_name = made;
  tails_[name] = made;
  return p;
}

void Builder::add(Severity severity, FindingCode code, std::string message, std::vector<StepRef> at) {
  findings.push_back(IoFinding{std::move(message), std::move(at), severity, code});
}

// Uses the same packing as the lookup key, but with byte-order ranks in place of ids. Comparing
// the integers then orders points by name text, aspect, direction and host text.
std::uint64_t Builder::sort_key(const Point& p) const {
  return pack(name_rank_[p.name], p.aspect, p.direction, p.host == Names::kNone ? Names::kNone : host_rank_[p.host]);
}

void Builder::sort() {
  name_rank_ = names.ranks();
  host_rank_ = hosts.ranks();
  // Bucketed by name rank first (a counting sort), then each name's few
  // points sorted by the whole key.
  std::vector<std::uint32_t> by_name(names.size() + 1, 0);
  // Counts are stored one slot to the right, so after the prefix sums by_name[r] is where rank r
  // starts. Counts 2, 0, 1 give [0, 2, 2, 3].
  for (const Point& p : points) ++by_name[name_rank_[p.name] + 1];
  for (std::size_t i = 1; i < by_name.size(); ++i) by_name[i] += by_name[i - 1];
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(points.size());
  {
    std::vector<std::uint32_t> fill(by_name.begin(), by_name.end() - 1);
    // Each point lands in its name's bucket, in creation order.
    for (std::uint32_t i = 0; i < points.size(); ++i) keyed[fill[name_rank_[points[i].name]]++] = {sort_key(points[i]), i};
  }
  // Buckets of one point are already in order. The packed keys of distinct points differ, because
  // ranks map ids one to one.
  for (std::size_t r = 0; r + 1 < by_name.size(); ++r)
    if (by_name[r + 1] - by_name[r] > 1) std::sort(keyed.begin() + by_name[r], keyed.begin() + by_name[r + 1]);
  // Every list's references into one arena, lists in point order, each in
  // append order (a stable counting sort of the log).
  std::vector<std::uint32_t> starts(points.size() * 2 + 1, 0);
  // The same counting sort over the log: list 2i holds point i's readers and 2i + 1 its writers.
  // Point i's readers therefore end exactly where its writers begin.
  for (const StepLog::Entry& e : log_.entries) ++starts[e.list + 1];
  for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  arena_.resize(log_.entries.size());
  std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
  for (const StepLog::Entry& e : log_.entries) arena_[fill[e.list]++] = e.ref;
  // The log is released; a reference appended after sort() would not reach the arena.
  log_.entries = {};
  // These pointers point into arena_, which is not resized after this.
  for (std::uint32_t i = 0; i < points.size(); ++i) {
    points[i].readers.first = arena_.data() + starts[2 * i];
    points[i].readers.last = arena_.data() + starts[2 * i + 1];
    points[i].writers.first = arena_.data() + starts[2 * i + 1];
    points[i].writers.last = arena_.data() + starts[2 * i + 2];
  }
  order.resize(keyed.size());
  keys_.resize(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    order[i] = keyed[i].second;
    keys_[i] = keyed[i].first;
  }
}

std::pair<const std::uint32_t*, const std::uint32_t*> Builder::with_identity(std::string_view name,
                                                                             std::optional<Aspect> aspect,
                                                                             IoDirection direction) const {
  // A name never interned has no points, so the range is empty.
  const std::uint32_t id = names.find(name);
  if (id == Names::kNone) return {order.data(), order.data()};
  // The hostless key sorts first among the keys of one identity, and the
  // next identity starts past the largest host.
  const std::uint64_t low = pack(name_rank_[id], aspect, direction, Names::kNone);
  // Keeps the name, aspect and direction bits and sets all 27 host bits, so [low, high] covers the
  // hostless key and every host of this identity. For key X this is X to X | 0x7ffffff.
  const std::uint64_t high = low | ((std::uint64_t{1} << 27) - 1);
  const auto first = std::lower_bound(keys_.begin(), keys_.end(), low);
  // The search starts at `first`, because upper_bound never lies before it.
  const auto last = std::upper_bound(first, keys_.end(), high);
  return {order.data() + (first - keys_.begin()), order.data() + (last - keys_.begin())};
}

// Gives the point's name, followed by a dot and the aspect's word when it has an aspect.
std::string Builder::label(const Point& p) const {
  std::string out(names.text(p.name));
  if (p.aspect) {
    out += '.';
    out += word(*p.aspect);
  }
  return out;
}

// Number i's name lands at step_names[i], matching Ref::step. The names must come after every
// walk, because the walks number the steps.
void Builder::name_steps() {
  std::vector<std::string_view> texts(steps.size());
  for (std::uint32_t i = 0; i < steps.size(); ++i) texts[i] = steps.text(i);
  step_names = StepName::of_all(texts);
}

// Maps each reference's program rank and step number to their names. It needs name_steps() to have
// run.
std::vector<StepRef> Builder::step_refs(std::span<const Ref> refs) const {
  std::vector<StepRef> out;
  out.reserve(refs.size());
  for (const Ref& r : refs) out.push_back(StepRef{programs[r.program], r.index, step_names[r.step]});
  return out;
}

// `strictly` flags the first pair that is not strictly increasing. With no such pair the list is
// sorted and holds no duplicates. Duplicates are refs equal in program and index.
void sort_unique(std::vector<Ref>& refs) {
  // Most lists come from one program's walk and are already in order: a
  // strictly increasing list is the answer as it stands.
  const auto strictly = [](const Ref& a, const Ref& b) { return !(a < b); };
  if (std::adjacent_find(refs.begin(), refs.end(), strictly) == refs.end()) return;
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
}

void sort_unique(StepList& refs) {
  const auto strictly = [](const Ref& a, const Ref& b) { return !(a < b); };
  if (std::adjacent_find(refs.first, refs.last, strictly) == refs.last) return;
  std::sort(refs.first, refs.last);
  // Duplicates are dropped by moving `last` down; the references past it stay in the arena but
  // fall outside the list.
  refs.last = std::unique(refs.first, refs.last);
}

// Takes the vector by value, so the caller can move its list in.
std::vector<Ref> sorted_unique(std::vector<Ref> refs) {
  sort_unique(refs);
  return refs;
}

}  // namespace detail

namespace {

using detail::cat;
using detail::Builder;
using detail::Names;
using detail::Point;
using detail::Ref;
using detail::UseKind;
using detail::Walk;

// Overloads the StepList append brought in below, so each call picks its version by the target's
// type.
void append(std::vector<Ref>& to, std::span<const Ref> from) { to.insert(to.end(), from.begin(), from.end()); }
using detail::append;

// Who uses a name, gathered once over every program: the uses of all
// programs sorted (stably, so in program order, then walk order) by kind,
// name and command class, with where each run starts.
struct UsageIndex {
  struct Entry {
    std::uint32_t program;  // position among the chosen programs
    Ref ref;
  };
  std::vector<Entry> entries;
  // Bucket b's entries are [starts[b], starts[b + 1]).
  std::vector<std::uint32_t> starts;  // per bucket, then the end
  std::uint32_t known = 0;            // names numbered when the index was built

  // Four use kinds times five command classes per name. bucket() gives name * 20 + kind * 5 + cmd,
  // so name 2 with Read (kind 1) lands at 45 + cmd.
  static constexpr std::uint32_t kBuckets = 4 * 5;
  static std::uint32_t bucket(std::uint32_t name, UseKind kind, DeviceCmd cmd) {
    return name * kBuckets + static_cast<std::uint32_t>(kind) * 5 + static_cast<std::uint32_t>(cmd);
  }

  // A counting sort: counts are stored one slot right and summed into starts, then filled in
  // program order and walk order. That keeps each bucket stable, as the entries' order needs.
  UsageIndex(const std::vector<Walk>& walks, std::uint32_t names) : known(names) {
    starts.assign(static_cast<std::size_t>(names) * kBuckets + 1, 0);
    std::size_t total = 0;
    for (const Walk& w : walks) {
      total += w.uses.size();
      for (const detail::Use& u : w.uses) ++starts[bucket(u.name, u.kind, u.cmd) + 1];
    }
    for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    entries.resize(total);
    std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
    for (std::uint32_t p = 0; p < walks.size(); ++p)
      for (const detail::Use& u : walks[p].uses) entries[fill[bucket(u.name, u.kind, u.cmd)]++] = Entry{p, u.ref};
  }

  std::span<const Entry> of(UseKind kind, std::uint32_t name, DeviceCmd cmd = DeviceCmd::Run) const {
    // A name numbered after the index was built has no buckets, so it has no uses.
    if (name >= known) return {};
    const std::uint32_t b = bucket(name, kind, cmd);
    return {entries.data() + starts[b], entries.data() + starts[b + 1]};
  }
};

// The uses of a name grouped by the program's host: groups in host order,
// steps in program order. The groups live in buffers kept for the next
// call, which replaces them.
struct HostGroup {
  std::uint32_t host;
  std::span<const Ref> steps;
};

struct Context {
  Builder& b;
  const UsageIndex& uses;
  const IoMap& map;
  const std::vector<Walk>& walks;
  std::vector<std::uint32_t> program_host;       // host id of each chosen program
  std::vector<std::uint32_t> program_host_rank;  // that host's place in byte order
  std::unordered_map<std::string_view, const IoDecl*, detail::NameHash> decls;

  // Orders the entries' positions stably by their program's host rank, so groups come in host byte
  // order and steps keep program and walk order. The returned spans point into this Context's
  // buffers, which the next call clears. A caller must be done with one result before asking
  // again.
  std::span<const HostGroup> by_host(std::span<const UsageIndex::Entry> entries) {
    groups_.clear();
    refs_.clear();
    keyed_.clear();
    if (entries.empty()) return {};
    for (std::uint32_t i = 0; i < entries.size(); ++i) keyed_.emplace_back(program_host_rank[entries[i].program], i);
    std::stable_sort(keyed_.begin(), keyed_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    refs_.reserve(keyed_.size());
    for (std::size_t i = 0; i < keyed_.size(); ++i) {
      const auto& e = entries[keyed_[i].second];
      // Host ranks are distinct per host, so a change of rank starts the next host's group.
      if (i == 0 || keyed_[i].first != keyed_[i - 1].first) groups_.push_back(HostGroup{program_host[e.program], {}});
      refs_.push_back(e.ref);
    }
    // The spans, once the steps stopped moving.
    std::size_t at = 0;
    // A second pass over keyed_ measures each group's run. It is built only after refs_ is full,
    // so no span sees a reallocation.
    for (std::size_t g = 0, i = 0; g < groups_.size(); ++g) {
      const std::uint32_t rank = keyed_[i].first;
      const std::size_t from = at;
      while (i < keyed_.size() && keyed_[i].first == rank) ++i, ++at;
      groups_[g].steps = std::span<const Ref>(refs_.data() + from, at - from);
    }
    return groups_;
  }

  const IoDecl* declaration(std::string_view name) const {
    const auto it = decls.find(name);
    return it == decls.end() ? nullptr : it->second;
  }

  // by_host's buffers.
  std::vector<HostGroup> groups_;
  std::vector<Ref> refs_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed_;  // (host rank, entry)
};

std::optional<DeclRole> role_of(const IoDecl* decl) { return decl ? decl->role : std::nullopt; }

// A sensor, or a lane read as one.
void sensor_points(Context& c, std::string_view text, std::uint32_t name) {
  // An excluded sensor makes no point. Otherwise each host whose programs read the name gets one
  // Di input with its reading steps.
  if (role_of(c.declaration(text)) == DeclRole::Exclude) return;
  const auto groups = c.by_host(c.uses.of(UseKind::Read, name));
  for (const HostGroup& g : groups) {
    Point& p = c.b.point(name, std::nullopt, IoDirection::Input, g.host, ChannelKind::Di, PointSource::Sensor,
                         StatusKind::Unbound);
    append(p.readers, g.steps);
  }
  // A sensor nobody reads still gets one hostless input, so it appears in the table.
  if (groups.empty())
    c.b.point(name, std::nullopt, IoDirection::Input, Names::kNone, ChannelKind::Di, PointSource::Sensor,
              StatusKind::Unbound);
}

void signal_points(Context& c, const std::string& text) {
  const auto role = role_of(c.declaration(text));
  if (role == DeclRole::Exclude) return;
  Builder& b = c.b;
  const std::uint32_t name = b.names.intern(text);
  const auto writes = c.uses.of(UseKind::Write, name);
  const auto readers = c.by_host(c.uses.of(UseKind::Read, name));
  std::vector<Ref> all_writers;
  all_writers.reserve(writes.size());
  for (const auto& e : writes) all_writers.push_back(e.ref);
  std::vector<Ref> all_readers;
  for (const HostGroup& g : readers) append(all_readers, g.steps);
  // Writes come in program order, so this is the host of the first writing program, or kNone when
  // nothing writes.
  const std::uint32_t first_writer = writes.empty() ? Names::kNone : c.program_host[writes.front().program];
  const auto out = IoDirection::Output;
  const auto in = IoDirection::Input;

  const auto point = [&](IoDirection dir, std::uint32_t host, PointSource source, StatusKind status) -> Point& {
    const ChannelKind kind = dir == in ? ChannelKind::Di : ChannelKind::Do;
    return b.point(name, std::nullopt, dir, host, kind, source, status);
  };
  const auto both = [&](Point& p) {
    append(p.writers, all_writers);
    append(p.readers, all_readers);
  };

  // An undeclared or internal signal with no use gets only an info finding and no point.
  if (!role || role == DeclRole::Internal) {
    if (writes.empty() && readers.empty()) {
      b.add(Severity::Info, FindingCode::Unreferenced,
            cat("signal `", text, "` is defined but no program writes or reads it"));
      return;
    }
  }
  // Undeclared signals are placed by their use. Read only: an input on each reading host. Written
  // only: an output on the first writer's host. Read only on that same host: one internal point.
  // Otherwise a handshake. For a signal written on A and read on A and B, A gets an output with
  // every writer and reader, and B an input with B's readers.
  if (!role) {
    if (writes.empty()) {
      for (const HostGroup& g : readers)
        append(point(in, g.host, PointSource::SignalReadOnly, StatusKind::Unbound).readers, g.steps);
    } else if (readers.empty()) {
      append(point(out, first_writer, PointSource::SignalWriteOnly, StatusKind::Unbound).writers, all_writers);
    } else if (readers.size() == 1 && readers.front().host == first_writer) {
      both(point(out, first_writer, PointSource::SignalInternal, StatusKind::Internal));
    } else {
      both(point(out, first_writer, PointSource::SignalHandshake, StatusKind::Unbound));
      for (const HostGroup& g : readers) {
        if (g.host == first_writer) continue;
        append(point(in, g.host, PointSource::SignalHandshake, StatusKind::Unbound).readers, g.steps);
      }
    }
    return;
  }
  switch (*role) {
    case DeclRole::Internal: {
      // Uses the first writer's host, else the first reader group's host, which is the lowest in
      // byte order. An unused internal signal has already returned above.
      std::uint32_t host = first_writer;
      if (host == Names::kNone && !readers.empty()) host = readers.front().host;
      both(point(out, host, PointSource::SignalInternal, StatusKind::Internal));
      return;
    }
    case DeclRole::Output:
      // With no writer, first_writer is kNone and the output is hostless.
      both(point(out, first_writer, PointSource::SignalWriteOnly, StatusKind::Unbound));
      return;
    case DeclRole::Input:
      // A declared input nobody reads becomes one hostless input that still carries the writing
      // steps.
      if (readers.empty()) {
        append(point(in, Names::kNone, PointSource::SignalReadOnly, StatusKind::Unbound).writers, all_writers);
      } else {
        for (const HostGroup& g : readers) {
          Point& p = point(in, g.host, PointSource::SignalReadOnly, StatusKind::Unbound);
          append(p.readers, g.steps);
          // Every reader host's input gets all the writers, wherever they run.
          append(p.writers, all_writers);
        }
      }
      return;
    case DeclRole::Exclude: return;
  }
}

struct CommandRow {
  DeviceCmd cmd;
  std::optional<Aspect> aspect;
  ChannelKind kind;
  PointSource source;
};

// Each command class gives one point with its aspect, channel kind and source. Goto has two rows,
// so a program using goto makes both a dispatch Do point and a station Word point.
constexpr CommandRow kCommandRows[] = {
    {DeviceCmd::Run, std::nullopt, ChannelKind::Do, PointSource::DeviceRun},
    {DeviceCmd::Index, Aspect::Index, ChannelKind::Do, PointSource::DeviceCommand},
    {DeviceCmd::Goto, Aspect::Dispatch, ChannelKind::Do, PointSource::DeviceCommand},
    {DeviceCmd::Goto, Aspect::Station, ChannelKind::Word, PointSource::DeviceCommand},
    {DeviceCmd::Move, Aspect::Position, ChannelKind::Word, PointSource::DeviceCommand},
    {DeviceCmd::Speed, Aspect::Speed, ChannelKind::Ao, PointSource::DeviceCommand},
};

void device_points(Context& c, const seq::Device& device) {
  const std::string& text = device.name;
  const auto role = role_of(c.declaration(text));
  if (role == DeclRole::Exclude) return;
  Builder& b = c.b;
  const std::uint32_t name = b.names.intern(text);
  const bool declared_output = role == DeclRole::Output;
  const auto& kind = device.kind.value;
  const bool magazine = std::holds_alternative<seq::DeviceKind::Source>(kind) ||
                        std::holds_alternative<seq::DeviceKind::Sink>(kind);
  // An undeclared source or sink gets only a hostless cosmetic Do point, carrying its Run
  // commands. Its other commands and awaits make no points.
  if (magazine && !declared_output) {
    Point& p = b.point(name, std::nullopt, IoDirection::Output, Names::kNone, ChannelKind::Do,
                       PointSource::DeviceCosmetic, StatusKind::Cosmetic);
    for (const auto& e : c.uses.of(UseKind::Command, name, DeviceCmd::Run)) append(p.writers, std::span(&e.ref, 1));
    return;
  }
  bool made = false;
  // Each command class in use gives one output on the host of the first program, in program order,
  // that issues it. Its steps are sorted and deduplicated.
  for (const CommandRow& row : kCommandRows) {
    const auto entries = c.uses.of(UseKind::Command, name, row.cmd);
    if (entries.empty()) continue;
    std::vector<Ref> steps;
    steps.reserve(entries.size());
    for (const auto& e : entries) steps.push_back(e.ref);
    steps = detail::sorted_unique(std::move(steps));
    Point& p = b.point(name, row.aspect, IoDirection::Output, c.program_host[entries.front().program], row.kind,
                       row.source, StatusKind::Unbound);
    append(p.writers, steps);
    made = true;
    if (row.kind == ChannelKind::Word || row.kind == ChannelKind::Ao)
      b.add(Severity::Info, FindingCode::WordUnexpressible,
            cat("`", b.label(p), "` is a ", display_word(row.kind),
                " point (numeric command) \u2014 listed in the table, not carried by a bool channel; the URScript "
                "lowering keeps it as a comment"),
            b.step_refs(steps));
  }
  // Each host whose programs await the device gets one Di input for its completion.
  for (const HostGroup& g : c.by_host(c.uses.of(UseKind::Awaited, name))) {
    Point& p = b.point(name, std::nullopt, IoDirection::Input, g.host, ChannelKind::Di, PointSource::DeviceDone,
                       StatusKind::Unbound);
    append(p.readers, g.steps);
    made = true;
  }
  // Only a device with no command and no await reaches this. A running conveyor gets a hostless
  // constant output, and a declared output a hostless unbound one. Any other device gets an info
  // finding and no point.
  if (made) return;
  const auto* conveyor = std::get_if<seq::DeviceKind::Conveyor>(&kind);
  const bool running = conveyor != nullptr && conveyor->running;
  if (running || declared_output) {
    b.point(name, std::nullopt, IoDirection::Output, Names::kNone, ChannelKind::Do, PointSource::DeviceRun,
            running ? StatusKind::Constant : StatusKind::Unbound);
    return;
  }
  b.add(Severity::Info, FindingCode::Unreferenced,
        cat("device `", text, "` is defined but no program commands or awaits it"));
}

// The first robot_controller node driving the robot, if any.
const IoNode* controller_of(const IoMap& map, const std::string& robot) {
  // Scans nodes in map order and returns the first robot controller whose robot list holds the
  // name.
  for (const IoNode& n : map.nodes) {
    const auto* rc = std::get_if<IoNodeKind::RobotController>(&n.kind);
    if (rc != nullptr && std::find(rc->robots.begin(), rc->robots.end(), robot) != rc->robots.end()) return &n;
  }
  return nullptr;
}

// For each robot a program starts or awaits, a start and done pair is made on both sides of the
// handshake. The program's host gets the start output and the done input. The controller, when one
// drives the robot, gets the start input and the done output. A robot with no controller stands
// under the host text "<robot>".
void robot_points(Context& c, const Scene& scene, std::uint32_t program) {
  Builder& b = c.b;
  const Walk& u = c.walks[program];
  const std::uint32_t own = c.program_host[program];
  const auto in = IoDirection::Input;
  const auto out = IoDirection::Output;
  for (const auto& [index, entry] : u.started) {
    const std::string& robot = scene.robots[index].name;
    const IoNode* node = controller_of(c.map, robot);
    const std::string host = node ? node->name : cat("<", robot, ">");
    // When that host text equals the program's own host, no handshake points are made.
    if (host == u.host) continue;  // the program runs on the robot's own controller
    const std::uint32_t name = b.names.intern(robot);
    const std::vector<Ref> steps = detail::sorted_unique(entry.first);
    append(b.point(name, Aspect::Start, out, own, ChannelKind::Do, PointSource::RobotStart, StatusKind::Unbound)
               .writers,
           steps);
    append(b.point(name, Aspect::Done, in, own, ChannelKind::Di, PointSource::RobotDone, StatusKind::Unbound)
               .readers,
           steps);
    if (node != nullptr) {
      // The controller becomes a host id here, after the host ranks used for grouping were taken;
      // sort() ranks hosts again.
      const std::uint32_t theirs = b.hosts.intern(node->name);
      append(b.point(name, Aspect::Start, in, theirs, ChannelKind::Di, PointSource::RobotStart, StatusKind::Unbound)
                 .readers,
             steps);
      append(b.point(name, Aspect::Done, out, theirs, ChannelKind::Do, PointSource::RobotDone, StatusKind::Unbound)
                 .writers,
             steps);
    }
    const std::set<std::string>& names = entry.second;
    // The set is ordered and holds distinct motion names. Two or more, such as {"a", "b"}, add a
    // program-number word output on the program's host and an info finding listing "a, b".
    if (names.size() >= 2) {
      append(b.point(name, Aspect::Program, out, own, ChannelKind::Word, PointSource::RobotProgram,
                     StatusKind::Unbound)
                 .writers,
             steps);
      std::vector<std::string> list(names.begin(), names.end());
      b.add(Severity::Info, FindingCode::WordUnexpressible,
            cat("`", robot, ".program` selects among ", list.size(), " motions (", zorvane_base::join(list, ", "),
                ") \u2014 a program-number word, listed in the table only"),
            b.step_refs(steps));
    }
  }
  // A robot that is only awaited gets its done pair on both sides, carrying the awaiting steps.
  for (const auto& [index, steps] : u.awaited_robots) {
    const std::string& robot = scene.robots[index].name;
    const IoNode* node = controller_of(c.map, robot);
    const std::string host = node ? node->name : cat("<", robot, ">");
    if (host == u.host) continue;
    const std::uint32_t name = b.names.intern(robot);
    append(b.point(name, Aspect::Done, in, own, ChannelKind::Di, PointSource::RobotDone, StatusKind::Unbound)
               .readers,
           steps);
    if (node != nullptr)
      append(b.point(name, Aspect::Done, out, b.hosts.intern(node->name), ChannelKind::Do, PointSource::RobotDone,
                     StatusKind::Unbound)
                 .readers,
             steps);
  }
}

bool is_scene_name(const Scene& scene, std::string_view name) {
  return zorvane_scene::detail::find_by_name(scene.signals, name) != nullptr ||
         zorvane_scene::detail::find_by_name(scene.sensors, name) != nullptr ||
         zorvane_scene::detail::find_by_name(scene.devices, name) != nullptr;
}

void apply_declarations(Builder& b, const Scene& scene, const IoMap& map) {
  // Applies each declaration's kind and safety flag to every aspect-less point of its name, on any
  // direction and host. Safety is only ever set, never cleared here.
  for (const IoDecl& d : map.decls) {
    // The aspect-less points of the name, on any direction and host.
    bool any = false;
    const std::uint32_t id = b.names.find(d.name);
    for (std::uint32_t i = id == Names::kNone ? Names::kNone : b.first_of_name(id); i != Names::kNone;
         i = b.points[i].next_of_name) {
      Point& p = b.points[i];
      if (p.aspect) continue;
      any = true;
      if (d.kind) p.kind = *d.kind;
      if (d.safety) p.safety = true;
    }
    if (any) continue;
    // A declaration with no aspect-less point, but with an input or output role, adds one hostless
    // Declared point of the declared kind. Without a declared kind it takes Di for an input or Do
    // for an output.
    if (d.role == DeclRole::Input || d.role == DeclRole::Output) {
      const bool input = d.role == DeclRole::Input;
      Point& p = b.point(b.names.intern(d.name), std::nullopt, input ? IoDirection::Input : IoDirection::Output,
                         Names::kNone, d.kind.value_or(input ? ChannelKind::Di : ChannelKind::Do),
                         PointSource::Declared, StatusKind::Unbound);
      p.safety = d.safety;
      continue;
    }
    // Scene names left without points, such as excluded ones, pass without a finding.
    if (is_scene_name(scene, d.name)) continue;
    if (d.role == DeclRole::Exclude)
      b.add(Severity::Error, FindingCode::UnknownRef,
            cat("declaration `", d.name, "` excludes a name that is not a signal, sensor or device"));
    else
      b.add(Severity::Error, FindingCode::UnknownRef,
            cat("declaration `", d.name,
                "` names nothing in the scene \u2014 give it role=input or role=output to add an unmodelled point"));
  }
}

void apply_bindings(Builder& b, const IoMap& map, const detail::MapIndex& index) {
  // Each node's reach as host numbers, worked out on first use; a name in
  // the chain that is no point's host can match no point and is left out.
  std::vector<std::optional<std::vector<std::uint32_t>>> reaches(map.nodes.size());
  // Each binding is checked in order: node, channel, whether any point is behind it, then host. A
  // failed check adds one finding and skips the binding. A binding's position i is recorded in the
  // status of the points it binds.
  for (std::size_t i = 0; i < map.bindings.size(); ++i) {
    const IoBinding& binding = map.bindings[i];
    const auto label = [&] { return binding.point.label(); };
    const IoNode* node = index.node(binding.node);
    if (node == nullptr) {
      b.add(Severity::Error, FindingCode::UnknownRef,
            cat("binding `", label(), "` names node `", binding.node, "`, which does not exist"));
      continue;
    }
    const IoChannel* channel = index.channel(*node, binding.channel);
    if (channel == nullptr) {
      b.add(Severity::Error, FindingCode::UnknownRef,
            cat("binding `", label(), "` names channel `", binding.node, ".", binding.channel,
                "`, which does not exist"));
      continue;
    }
    const auto [first, last] = b.with_identity(binding.point.name, binding.point.aspect, binding.point.direction);
    if (first == last) {
      b.add(Severity::Warning, FindingCode::StaleBinding,
            cat("binding `", label(), "` on ", binding.node, ".", binding.channel,
                " has no point behind it any more \u2014 the sequences no longer use `", binding.point.name,
                "` that way (or the program set left it out)"));
      continue;
    }
    // The reach is worked out once per node, on its first binding, and reused by later bindings on
    // that node.
    auto& reach = reaches[static_cast<std::size_t>(node - map.nodes.data())];
    if (!reach) {
      reach.emplace();
      for (const std::string& name : map.reach(binding.node))
        if (const std::uint32_t h = b.hosts.find(name); h != Names::kNone) reach->push_back(h);
    }
    bool any = false;
    for (const std::uint32_t* it = first; it != last; ++it) {
      const std::uint32_t host = b.points[*it].host;
      // A hostless point matches any node; a hosted point must have its host in the node's reach.
      if (host == Names::kNone || std::find(reach->begin(), reach->end(), host) != reach->end()) any = true;
    }
    if (!any) {
      std::string hosts;
      for (const std::uint32_t* it = first; it != last; ++it) {
        if (it != first) hosts += " / ";
        const std::uint32_t h = b.points[*it].host;
        // A hostless point adds an empty part to the host list.
        if (h != Names::kNone) hosts += b.hosts.text(h);
      }
      b.add(Severity::Error, FindingCode::HostMismatch,
            cat("binding `", label(), "` sits on ", binding.node, ".", binding.channel, ", but the point lives on ",
                hosts, " \u2014 bind it there (or uplink ", binding.node, " to that controller)"));
      continue;
    }
    for (const std::uint32_t* it = first; it != last; ++it) {
      Point& p = b.points[*it];
      if (p.host != Names::kNone && std::find(reach->begin(), reach->end(), p.host) == reach->end()) continue;
      // A kind mismatch is reported, but the point is still bound below.
      if (!accepts(p.kind, channel->kind))
        b.add(Severity::Error, FindingCode::Kind,
              cat("`", label(), "` is a ", display_word(p.kind), " point but ", binding.node, ".", binding.channel,
                  " is a ", display_word(channel->kind), " channel"));
      const StatusKind s = p.status.kind;
      // Only unbound, cosmetic or constant points take the binding. A point already bound keeps
      // its first binding, and an internal one is not bound.
      if (s == StatusKind::Unbound || s == StatusKind::Cosmetic || s == StatusKind::Constant)
        p.status = PointStatus{StatusKind::Bound, i};
      if (binding.safety) p.safety = true;
    }
  }
}

}  // namespace

zorvane_base::Result<IoDerivation, IoError> derive(const Scene& scene,
                                                    const std::optional<std::vector<std::string>>& sequences) {
  // 1 and 2. Programs chosen and walked, each placed on its host.
  std::vector<const seq::Sequence*> chosen;
  // An explicit list keeps its given order and fails on the first name the scene lacks. Without a
  // list, every sequence is chosen in scene order.
  if (sequences) {
    chosen.reserve(sequences->size());
    for (const std::string& name : *sequences) {
      const seq::Sequence* s = scene.sequence(name);
      if (s == nullptr) return std::unexpected(IoError(io_error::UnknownSequence{name}));
      chosen.push_back(s);
    }
  } else {
    chosen.reserve(scene.sequences.size());
    for (const seq::Sequence& s : scene.sequences) chosen.push_back(&s);
  }
  Builder b;
  // Step references carry their program's rank among the chosen names.
  Names program_names;
  // A name chosen twice is interned once, so both walks share one rank.
  for (const seq::Sequence* s : chosen) program_names.intern(s->name);
  const std::vector<std::uint32_t> program_rank = program_names.ranks();
  {
    std::vector<std::string_view> by_rank(program_names.size());
    // by_rank lists the distinct program names in byte order, so programs[rank] names the program
    // whose references carry that rank.
    for (std::uint32_t i = 0; i < program_names.size(); ++i) by_rank[program_rank[i]] = program_names.text(i);
    b.programs = StepName::of_all(by_rank);
  }

  const IoMap& map = scene.io_map;
  std::vector<Walk> walks;
  walks.reserve(chosen.size());
  for (const seq::Sequence* s : chosen) {
    // A walk failing stops the whole derivation with that sequence's name and the walk's message.
    auto w = detail::walk(scene, map, *s, program_rank[program_names.find(s->name)], b.names, b.steps);
    if (!w) return std::unexpected(IoError(io_error::Walk{s->name, std::move(w.error())}));
    walks.push_back(std::move(*w));
  }

  // Step names are made only now, after every walk has numbered its steps.
  b.name_steps();

  const detail::MapIndex index(map);
  const detail::CheckInput in{scene, map, index, walks};
  // Phases A and B.
  detail::check_map(in, b);
  // 5 to 9. Points of sensors, lanes, signals, devices and robot handshakes.
  const UsageIndex uses(walks, b.names.size());
  // A use lands in one or two points' lists (a signal's writers go to its
  // output and to a declared input), and most names make one or two points.
  b.reserve_steps(2 * uses.entries.size());
  b.points.reserve(2 * (b.names.size() + scene.sensors.size() + scene.signals.size() + scene.devices.size()) + 16);
  // Program hosts are interned first, so every program host has a host id and a rank below.
  Context c{b, uses, map, walks, {}, {}, {}, {}, {}, {}};
  c.program_host.reserve(walks.size());
  for (const Walk& w : walks) c.program_host.push_back(b.hosts.intern(w.host));
  // These ranks are taken before robot controllers are interned. Only program hosts are looked up
  // in them.
  const std::vector<std::uint32_t> host_rank = b.hosts.ranks();
  for (const std::uint32_t h : c.program_host) c.program_host_rank.push_back(host_rank[h]);
  c.decls.reserve(map.decls.size());
  for (const IoDecl& d : map.decls) c.decls.try_emplace(d.name, &d);

  // The first call for a point key fixes its kind, source and status. This order — sensors, lanes,
  // signals, devices, robots — decides which one defines a point when names coincide.
  for (const seq::Sensor& s : scene.sensors) sensor_points(c, s.name, b.names.intern(s.name));
  for (const seq::Device& d : scene.devices) {
    if (const auto* axis = std::get_if<seq::DeviceKind::LinearAxis>(&d.kind.value))
      for (const auto& stop : axis->stops) {
        // A lane is named "device/stop", built here, so the Names keeps its own copy.
        std::string lane = cat(d.name, "/", stop.first);
        const std::uint32_t id = b.names.intern_owned(lane);
        sensor_points(c, b.names.text(id), id);
      }
  }
  for (const seq::SignalDef& s : scene.signals) signal_points(c, s.name);
  for (const seq::Device& d : scene.devices) device_points(c, d);
  for (std::uint32_t p = 0; p < walks.size(); ++p) robot_points(c, scene, p);
  // 10 and 11, with phases C and D.
  apply_declarations(b, scene, map);
  // Declarations may still create points, so they run before sort(); bindings need with_identity,
  // so they run after it.
  b.sort();
  b.findings.reserve(b.findings.size() + b.points.size() + 2 * map.bindings.size() + map.decls.size() + 64);
  apply_bindings(b, map, index);
  // Phases E to I.
  detail::check_points(in, b);

  // 12. Steps in step order; cosmetic points after all others.
  IoDerivation out;
  out.points.reserve(b.points.size());
  std::vector<std::uint32_t> cosmetic;
  // Each list is sorted and deduplicated only as its point is emitted, then turned into named step
  // references.
  const auto emit = [&](Point& p) {
    IoPoint& o = out.points.emplace_back();
    o.name = b.names.text(p.name);
    o.aspect = p.aspect;
    o.direction = p.direction;
    o.host = b.host_text(p.host);
    o.kind = p.kind;
    o.source = p.source;
    o.safety = p.safety;
    o.status = p.status;
    detail::sort_unique(p.readers);
    detail::sort_unique(p.writers);
    o.readers = b.step_refs(p.readers);
    o.writers = b.step_refs(p.writers);
  };
  // Points come out in key order, with the cosmetic ones held back and emitted after all others.
  for (const std::uint32_t i : b.order) {
    if (b.points[i].status.kind == StatusKind::Cosmetic)
      cosmetic.push_back(i);
    else
      emit(b.points[i]);
  }
  for (const std::uint32_t i : cosmetic) emit(b.points[i]);
  out.findings = std::move(b.findings);
  out.sequences.reserve(walks.size());
  out.placement.reserve(walks.size());
  // Placement pairs each walked program with its host, in chosen order.
  for (const Walk& w : walks) {
    out.sequences.push_back(w.sequence->name);
    out.placement.emplace_back(w.sequence->name, w.host);
  }
  out.map = map;
  return out;
}

// Derives over every sequence and collects the names of aspect-less inputs. Sorting and dropping
// duplicates leave one entry for a name read on several hosts. A failed derivation gives its
// message instead.
zorvane_base::Result<std::vector<std::string>, std::string> input_wires(const Scene& scene) {
  auto d = derive(scene, std::nullopt);
  if (!d) return std::unexpected(d.error().message());
  std::vector<std::string> out;
  for (const IoPoint& p : d->points)
    if (p.direction == IoDirection::Input && !p.aspect) out.push_back(p.name);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zorvane_scene::iomap
