// The IO checks, in their phases: the map's own checks and the implicit
// hosts (A, B) before any point is built; duplicates, unbound points,
// wiring, safety, drivers and capacity, shared and dotted names (E to I)
// after the bindings applied. The checks that run while points are built
// (P, C, D) sit with their steps in derive.cpp.

#include <algorithm>
#include <array>
#include <unordered_map>
#include <span>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/iomap/derive/builder.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::iomap::detail {

namespace {

using zorvane_base::join;

// Maps the kind's alternative position to a word for messages (0 plc, 1 safety_plc, 2 remote_io, 3
// robot_controller, anything later "other"), so reordering the alternatives of IoNodeKind changes
// these words.
std::string_view node_kind_word(const IoNodeKind& kind) {
  switch (kind.index()) {
    case 0: return "plc";
    case 1: return "safety_plc";
    case 2: return "remote_io";
    case 3: return "robot_controller";
    default: return "other";
  }
}

template <class List>
bool has_name(const List& list, std::string_view name) {
  return zorvane_scene::detail::find_by_name(list, name) != nullptr;
}

// Only SafeDi and SafeDo count as safety channels; wiring compares this with each point's own
// safety flag.
bool is_safety_channel(ChannelKind k) { return k == ChannelKind::SafeDi || k == ChannelKind::SafeDo; }

// ASCII-only uppercasing: only 'a' to 'z' change, every other byte passes through, so "ab1"
// becomes "AB1".
std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The phrase and severity of one unbound finding, chosen by the point's source.
struct Description {
  const char* text;
  Severity severity;
};

// Severity follows what an unbound point breaks. A sensor is an Error only when some program reads
// it, and a Warning otherwise. A device command is an Error only on a Do channel (a start); any
// other kind is an Info table entry. SignalInternal and DeviceCosmetic fall through to an empty
// phrase, and unbound() skips them before calling here.
Description unbound_description(const Point& p) {
  switch (p.source) {
    case PointSource::Sensor:
      return p.readers.empty() ? Description{"a sensor nobody reads", Severity::Warning}
                               : Description{"a sensor the sequences read", Severity::Error};
    case PointSource::SignalHandshake: return {"a handshake wire", Severity::Error};
    case PointSource::SignalWriteOnly:
      return {"an output-coil candidate (a coil, or just a flag?)", Severity::Warning};
    case PointSource::SignalReadOnly:
      return {"an external-input candidate (a contact, or a constant?)", Severity::Warning};
    case PointSource::DeviceRun: return {"a device run coil", Severity::Error};
    case PointSource::DeviceDone: return {"an in-position input", Severity::Error};
    case PointSource::DeviceCommand:
      return p.kind == ChannelKind::Do ? Description{"a device start", Severity::Error}
                                       : Description{"a numeric command (table only)", Severity::Info};
    case PointSource::RobotStart: return {"a robot start", Severity::Error};
    case PointSource::RobotDone: return {"a robot done contact", Severity::Error};
    case PointSource::RobotProgram: return {"a program-number word (table only)", Severity::Info};
    case PointSource::Declared: return {"a declared point", Severity::Error};
    case PointSource::SignalInternal:
    case PointSource::DeviceCosmetic: break;  // never reported unbound
  }
  // Reached only by the two skipped sources, or by a source value outside the listed cases.
  return {"", Severity::Info};
}

// The binding a bound point carries, when its position is inside the list.
const IoBinding* binding_of(const Point& p, const IoMap& map) {
  // Any status other than Bound, or a binding position not below bindings.size(), gives null
  // instead of an index past the list.
  if (p.status.kind != StatusKind::Bound || p.status.binding >= map.bindings.size()) return nullptr;
  return &map.bindings[p.status.binding];
}

// Resolves the node by name and then the channel by id inside it. It is null when either is
// missing, and callers then skip the point.
const IoChannel* channel_of(const MapIndex& index, const IoBinding& binding) {
  const IoNode* node = index.node(binding.node);
  return node == nullptr ? nullptr : index.channel(*node, binding.channel);
}

// The first input point of the name without aspect, in key order.
const Point* pair_point(const Builder& b, const std::string& name) {
  // with_identity yields the positions of points with this name, no aspect and input direction;
  // only the first is used.
  const auto [first, last] = b.with_identity(name, std::nullopt, IoDirection::Input);
  return first == last ? nullptr : &b.points[*first];
}

// Hands every group of two or more items with equal keys to `report`, as
// their positions in list order, groups in key order. `key(i)` is null for
// an item without a key. Groups are found through a hash table; only the
// repeated keys are sorted (most keys are unique).
template <class K, class Key, class Hash, class Report>
void equal_runs(std::size_t n, Key key, Hash hash, Report report) {
  // Slots maps a key hash to the first position of its key. next chains the later positions of
  // that key in list order, and last holds the chain's tail; both are indexed by position and
  // ended by kEmpty. count is kept at each first position. For keys a,b,a,c,a this gives
  // next[0]=2, next[2]=4, count[0]=3, repeated=[0], and report receives {0,2,4}. Positions are
  // 32-bit.
  Slots slots;
  std::vector<std::uint64_t> hashes(n);
  std::vector<std::uint32_t> next(n, Slots::kEmpty), last(n, Slots::kEmpty), count(n, 0);
  std::vector<std::uint32_t> repeated;  // the first position of each repeated key
  for (std::uint32_t i = 0; i < n; ++i) {
    const K* k = key(i);
    if (k == nullptr) continue;
    hashes[i] = hash(*k);
    // Lets the table grow before the insert; the lambda gives the stored hash of any position
    // already held, so keys are not rehashed.
    slots.make_room(i, [&](std::uint32_t p) { return hashes[p]; });
    // The match compares stored hashes first and the keys second, so two different keys with equal
    // hashes stay apart.
    std::uint32_t& slot = slots.find(hashes[i], [&](std::uint32_t p) { return hashes[p] == hashes[i] && *key(p) == *k; });
    if (slot == Slots::kEmpty) {
      slot = i;
      last[i] = i;
      count[i] = 1;
      continue;
    }
    // Appends i after the current tail of the group that begins at slot.
    next[last[slot]] = i;
    last[slot] = i;
    // Pushing only when the count reaches 2 lists each repeated key once, by its first position.
    if (++count[slot] == 2) repeated.push_back(slot);
  }
  // Sorting the first positions by key puts the groups in key order. Inside a group the chain
  // already runs in rising position.
  std::sort(repeated.begin(), repeated.end(), [&](std::uint32_t x, std::uint32_t y) { return *key(x) < *key(y); });
  std::vector<std::uint32_t> run;
  for (const std::uint32_t first : repeated) {
    run.clear();
    for (std::uint32_t i = first; i != Slots::kEmpty; i = next[i]) run.push_back(i);
    report(std::span<const std::uint32_t>(run));
  }
}

// Three Error checks, one finding per group: one node and channel bound more than once, one node
// and tag used by more than one binding, and one address shared by channels of the same node.
void duplicates(const IoMap& map, Builder& b) {
  using Pair = std::pair<std::string_view, std::string_view>;
  // The separator keeps ("ab", "c") and ("a", "bc") apart.
  const auto pair_hash = [](const Pair& p) { return name_hash(p.second, name_hash(p.first) * 31 + 1); };
  // The points' labels joined by ", ", after the message's head.
  const auto labels = [&](std::string head, std::span<const std::uint32_t> run) {
    // Each point is written as its name, or as name.aspect when it has an aspect. Bindings 1 and 4
    // on node N channel c for points a and b give "channel N.c is bound to 2 points: a, b".
    for (std::size_t k = 0; k < run.size(); ++k) {
      const IoPointId& id = map.bindings[run[k]].point;
      if (k > 0) head += ", ";
      head += id.name;
      if (id.aspect) {
        head += '.';
        head += word(*id.aspect);
      }
    }
    return head;
  };
  {
    // The keys view strings owned by map.bindings, which must not change while they are in use.
    std::vector<Pair> keys;
    keys.reserve(map.bindings.size());
    for (const IoBinding& x : map.bindings) keys.emplace_back(x.node, x.channel);
    equal_runs<Pair>(keys.size(), [&](std::uint32_t i) { return &keys[i]; }, pair_hash, [&](std::span<const std::uint32_t> run) {
      const IoBinding& x = map.bindings[run.front()];
      b.add(Severity::Error, FindingCode::Duplicate,
            labels(cat("channel ", x.node, ".", x.channel, " is bound to ", run.size(), " points: "), run));
    });
  }
  {
    // An untagged binding gets nullopt, and equal_runs skips a null key, so untagged bindings
    // never collide.
    std::vector<std::optional<Pair>> keys;
    keys.reserve(map.bindings.size());
    for (const IoBinding& x : map.bindings)
      keys.push_back(x.tag ? std::optional<Pair>(Pair(x.node, *x.tag)) : std::nullopt);
    equal_runs<Pair>(keys.size(), [&](std::uint32_t i) { return keys[i] ? &*keys[i] : nullptr; }, pair_hash,
                     [&](std::span<const std::uint32_t> run) {
                       const IoBinding& x = map.bindings[run.front()];
                       b.add(Severity::Error, FindingCode::Duplicate,
                             labels(cat("tag `", *x.tag, "` on ", x.node, " names ", run.size(), " points: "), run));
                     });
  }
  // Addresses are grouped per node, so the same address on two different nodes is not reported
  // here; channels without an address are skipped.
  for (const IoNode& node : map.nodes) {
    const auto& channels = node.channels;
    equal_runs<std::string>(
        channels.size(), [&](std::uint32_t i) { return channels[i].address ? &*channels[i].address : nullptr; },
        [](const std::string& a) { return name_hash(a); },
        [&](std::span<const std::uint32_t> run) {
          std::vector<std::string> ids;
          for (const std::uint32_t i : run) ids.push_back(channels[i].id);
          b.add(Severity::Error, FindingCode::Duplicate,
                cat("address `", *channels[run.front()].address, "` on ", node.name, " is shared by channels ",
                    join(ids, ", ")));
        });
  }
}

// Walks points in b.order and skips any that is not Unbound, and internal or cosmetic sources.
// Each finding's step refs are the point's writers followed by its readers, sorted and made unique
// before conversion.
void unbound(Builder& b) {
  std::vector<Ref> at;
  for (const std::uint32_t i : b.order) {
    const Point& p = b.points[i];
    if (p.status.kind != StatusKind::Unbound) continue;
    if (p.source == PointSource::SignalInternal || p.source == PointSource::DeviceCosmetic) continue;
    const Description d = unbound_description(p);
    at.assign(p.writers.begin(), p.writers.end());
    at.insert(at.end(), p.readers.begin(), p.readers.end());
    // A point with no host is reported against "(any node)".
    const std::string_view host = p.host == Names::kNone ? std::string_view("(any node)") : b.hosts.text(p.host);
    // Host texts starting with '<' (the "<robot>" and "<cell>" fallbacks of usage) are implicit.
    // The empty test keeps front() off an empty text.
    const bool implicit = !host.empty() && p.host != Names::kNone && host.front() == '<';
    b.add(d.severity, FindingCode::Unbound,
          cat("`", b.label(p), "` (", display_word(p.kind), " ", d.text, ") has no channel on ", host,
              implicit ? " \u2014 its host is implicit; declare the node that runs the program (programs=)" : ""),
          (sort_unique(at), b.step_refs(at)));
    at.clear();
  }
}

// Only bound points whose node and channel both resolve are checked. Findings go into g, not into
// the builder.
void wiring(const CheckInput& in, const Builder& b, std::vector<IoFinding>& g) {
  const auto add = [&](Severity s, FindingCode c, std::string m) { g.push_back(IoFinding{std::move(m), {}, s, c}); };
  for (const std::uint32_t i : b.order) {
    const Point& p = b.points[i];
    const IoBinding* binding = binding_of(p, in.map);
    if (binding == nullptr) continue;
    const IoChannel* channel = channel_of(in.index, *binding);
    if (channel == nullptr) continue;
    const std::string where = cat(binding->node, ".", binding->channel);
    // The else-if gives a point at most one safety finding: a safety point on a standard channel,
    // or a standard point on a safety channel.
    if (p.safety && !is_safety_channel(channel->kind))
      add(Severity::Warning, FindingCode::Safety,
          cat("`", b.label(p), "` is a safety point but ", where, " is a standard ", display_word(channel->kind),
              " channel"));
    else if (!p.safety && is_safety_channel(channel->kind))
      add(Severity::Warning, FindingCode::Safety,
          cat("`", b.label(p), "` is a standard point on the safety channel ", where));
    // The electrical checks need device data on the binding and electrical data on the channel.
    // Each field is compared only when both sides carry it.
    if (!binding->device || !channel->electrical) continue;
    const Electrical& dev = *binding->device;
    const Electrical& ch = *channel->electrical;
    // A tolerance of 0.5 V in either direction: 24 against 24.4 passes, 24 against 12 warns.
    if (dev.voltage && ch.voltage && std::fabs(*dev.voltage - *ch.voltage) > 0.5)
      add(Severity::Warning, FindingCode::Voltage,
          cat("`", b.label(p), "` (", *dev.voltage, " V) is wired to ", where, " (", *ch.voltage, " V)"));
    if (dev.logic && ch.logic && *dev.logic != *ch.logic)
      add(Severity::Warning, FindingCode::Polarity,
          cat("`", b.label(p), "` is a ", upper(word(*dev.logic)), " device on ", where, ", which expects ",
              upper(word(*ch.logic))));
  }
}

void safety_unread(const Builder& b, std::vector<IoFinding>& g) {
  for (const std::uint32_t i : b.order) {
    const Point& p = b.points[i];
    // A safety input with no readers cannot affect any transition.
    if (p.safety && p.direction == IoDirection::Input && p.readers.empty())
      g.push_back(IoFinding{cat("safety input `", b.label(p),
                                "` is read by no program \u2014 forcing it in a scenario changes nothing (AND it into "
                                "the transitions that must not fire without it)"),
                            {}, Severity::Warning, FindingCode::SafetyUnread});
  }
}

// Checks each declared pair. Both names must resolve to input points, at least one must be bound,
// and if both are bound they need one node, one channel kind and one invert flag.
void safety_pairs(const CheckInput& in, const Builder& points, std::vector<IoFinding>& g) {
  const IoMap& map = in.map;
  for (const IoDecl& d : map.decls) {
    if (!d.pair) continue;
    const std::string& pair = *d.pair;
    // A pair declared on both names is checked once, from the name that
    // sorts first; one declared on the later name alone is still checked.
    if (pair < d.name) {
      const IoDecl* other = zorvane_scene::detail::find_by_name(map.decls, pair);
      const bool names_back = std::any_of(map.decls.begin(), map.decls.end(), [&](const IoDecl& o) {
        return o.name == pair && o.pair && *o.pair == d.name;
      });
      if (other != nullptr && names_back) continue;
    }
    const Point* a = pair_point(points, d.name);
    const Point* b = pair_point(points, pair);
    // No finding when either name has no input point.
    if (a == nullptr || b == nullptr) continue;
    const IoBinding* ba = binding_of(*a, map);
    const IoBinding* bb = binding_of(*b, map);
    std::string inner;
    // Two unbound halves give no pair finding here.
    if (!ba && !bb) continue;
    if (ba && !bb) {
      inner = cat("`", d.name, "` is bound, `", pair, "` is not");
    } else if (bb && !ba) {
      inner = cat("`", pair, "` is bound, `", d.name, "` is not");
    } else if (ba->node != bb->node) {
      inner = cat("`", d.name, "` is on ", ba->node, " and `", pair, "` on ", bb->node, " \u2014 one safety module");
    } else {
      // A channel that does not resolve counts as no kind, so two unresolved channels compare
      // equal and fall through to the polarity test.
      const IoChannel* ca = channel_of(in.index, *ba);
      const IoChannel* cb = channel_of(in.index, *bb);
      const std::optional<ChannelKind> ka = ca ? std::optional(ca->kind) : std::nullopt;
      const std::optional<ChannelKind> kb = cb ? std::optional(cb->kind) : std::nullopt;
      if (ka != kb)
        inner = cat("`", d.name, "` and `", pair, "` sit on channels of different kinds");
      else if (ba->invert != bb->invert)
        inner = cat("`", d.name, "` and `", pair, "` are wired with different polarity");
      else
        continue;
    }
    g.push_back(IoFinding{cat("safety pair ", inner), {}, Severity::Error, FindingCode::SafetyPair});
  }
}

// Output points other than cosmetic ones are checked. The distinct programs among their writers
// are counted, and two or more is an Error. Writers from programs 3, 1, 3 reduce to {1, 3}, which
// gives a finding listing both names.
void drivers(const Builder& b, std::vector<IoFinding>& g) {
  std::vector<std::uint32_t> programs;  // ranks, so in name order
  for (const std::uint32_t i : b.order) {
    const Point& p = b.points[i];
    if (p.direction != IoDirection::Output || p.source == PointSource::DeviceCosmetic) continue;
    programs.clear();
    for (const Ref& w : p.writers) programs.push_back(w.program);
    // Sort plus unique leaves each program once. Because programs are ranks, the names come out in
    // name order.
    std::sort(programs.begin(), programs.end());
    programs.erase(std::unique(programs.begin(), programs.end()), programs.end());
    if (programs.size() < 2) continue;
    std::string names;
    for (std::size_t k = 0; k < programs.size(); ++k) {
      if (k > 0) names += ", ";
      names += b.programs[programs[k]].view();
    }
    g.push_back(IoFinding{cat("`", b.label(p), "` is driven by ", programs.size(), " programs (", names,
                              ") \u2014 every coil, device and robot belongs to one program (pass the program set "
                              "you would simulate together)"),
                          b.step_refs(p.writers), Severity::Error, FindingCode::MultipleDrivers});
  }
}

// Counts, per host and per family, the points that need a channel (Bound, Unbound or Constant),
// with SafeDi folded into DI and SafeDo into DO. These counts are compared with every channel of
// those families on the nodes map.reaching gives for the host.
void capacity(const CheckInput& in, const Builder& b, std::vector<IoFinding>& g) {
  const IoMap& map = in.map;
  // The families in the order of their words: AI, AO, DI, DO, Word.
  constexpr std::string_view kFamilies[] = {"AI", "AO", "DI", "DO", "Word"};
  const auto family_index = [](ChannelKind k) -> std::size_t {
    switch (k) {
      case ChannelKind::Ai: return 0;
      case ChannelKind::Ao: return 1;
      case ChannelKind::Di:
      case ChannelKind::SafeDi: return 2;
      case ChannelKind::Do:
      case ChannelKind::SafeDo: return 3;
      case ChannelKind::Word: return 4;
    }
    // Reached only for a kind outside the listed cases, which is counted as Word.
    return 4;
  };
  std::vector<std::array<std::size_t, 5>> needed(b.hosts.size(), std::array<std::size_t, 5>{});
  // A cache per host: -1 not looked up yet, 0 not a node (for example "<cell>"), 1 a node. Points
  // on non-node hosts are not counted.
  std::vector<std::int8_t> is_node(b.hosts.size(), -1);
  for (const std::uint32_t i : b.order) {
    const Point& p = b.points[i];
    const StatusKind s = p.status.kind;
    if (s != StatusKind::Bound && s != StatusKind::Unbound && s != StatusKind::Constant) continue;
    if (p.host == Names::kNone) continue;
    if (is_node[p.host] < 0) is_node[p.host] = in.index.node(b.hosts.text(p.host)) != nullptr;
    if (!is_node[p.host]) continue;
    ++needed[p.host][family_index(p.kind)];
  }
  std::vector<std::uint32_t> hosts;
  for (std::uint32_t h = 0; h < needed.size(); ++h)
    if (is_node[h] > 0) hosts.push_back(h);
  // Hosts are handled in text order so the findings come out in a stable order.
  std::sort(hosts.begin(), hosts.end(), [&](std::uint32_t x, std::uint32_t y) { return b.hosts.text(x) < b.hosts.text(y); });
  for (const std::uint32_t h : hosts) {
    const std::string_view host = b.hosts.text(h);
    // available counts every channel on the reaching nodes, bound or not. A host needing 10 DI
    // with 8 DI and SafeDi channels in total gets "needs 10 DI but has 8".
    const std::vector<const IoNode*> reaching = map.reaching(host);
    std::array<std::size_t, 5> available{};
    for (const IoNode* n : reaching)
      for (const IoChannel& c : n->channels) ++available[family_index(c.kind)];
    for (std::size_t f = 0; f < 5; ++f) {
      const std::size_t need = needed[h][f];
      if (need == 0 || available[f] >= need) continue;
      std::vector<std::string> names;
      for (const IoNode* n : reaching) names.push_back(n->name);
      g.push_back(IoFinding{cat(host, " needs ", need, " ", kFamilies[f], " but has ", available[f], " (",
                                join(names, " + "), ") \u2014 add a module or a station"),
                            {}, Severity::Warning, FindingCode::Capacity});
    }
  }
}

// Warns when one name is used across (or within) the scene's signal, sensor, device and robot
// lists, and when a signal name contains a dot.
void shared_names(const Scene& scene, Builder& b) {
  // (name, word) in list order: signals, sensors, devices, robots.
  std::vector<std::pair<std::string_view, std::string_view>> words;
  words.reserve(scene.signals.size() + scene.sensors.size() + scene.devices.size() + scene.robots.size());
  for (const auto& s : scene.signals) words.emplace_back(s.name, "signal");
  for (const auto& s : scene.sensors) words.emplace_back(s.name, "sensor");
  for (const auto& d : scene.devices) words.emplace_back(d.name, "device");
  for (const auto& r : scene.robots) words.emplace_back(r.name, "robot");
  // stable_sort keeps list order within one name, so the words read signal, sensor, device, robot.
  // Two signals with one name give "a signal and a signal".
  std::stable_sort(words.begin(), words.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  // [i, j) is the run of entries sharing words[i]'s name; j starts the next run.
  for (std::size_t i = 0, j = 0; i < words.size(); i = j) {
    while (j < words.size() && words[j].first == words[i].first) ++j;
    if (j - i < 2) continue;
    const std::string_view name = words[i].first;
    std::string joined;
    for (std::size_t k = i; k < j; ++k) {
      if (k > i) joined += " and a ";
      joined += words[k].second;
    }
    b.add(Severity::Warning, FindingCode::NameClash,
          cat("`", name, "` names a ", joined, " \u2014 signal lanes are one namespace, so the I/O point is ambiguous"));
  }
  for (const auto& s : scene.signals)
    if (s.name.find('.') != std::string::npos)
      b.add(Severity::Warning, FindingCode::NameClash,
            cat("signal `", s.name,
                "` contains `.` \u2014 it reads like a `name.aspect` label (device commands, robot handshakes) in the "
                "I/O table"));
}

}  // namespace

// Checks the map against the scene before any point is built, adding to the builder directly. It
// checks: node programs that are not sequences; programs on nodes other than plc or
// robot_controller; unknown robots; uplinks to unknown nodes; programs listed more than once; pair
// names that are neither declared nor a signal or sensor; and walks that land on "<cell>".
void check_map(const CheckInput& in, Builder& b) {
  const IoMap& map = in.map;
  const Scene& scene = in.scene;
  for (const IoNode& node : map.nodes) {
    for (const std::string& program : node.programs)
      if (!has_name(scene.sequences, program))
        b.add(Severity::Error, FindingCode::UnknownRef,
              cat("node `", node.name, "` lists program `", program, "`, which is not a sequence"));
    const bool runs = std::holds_alternative<IoNodeKind::Plc>(node.kind) ||
                      std::holds_alternative<IoNodeKind::RobotController>(node.kind);
    if (!node.programs.empty() && !runs)
      b.add(Severity::Error, FindingCode::UnknownRef,
            cat("node `", node.name, "` is a ", node_kind_word(node.kind),
                " and cannot run programs (only plc / robot_controller do)"));
    if (const auto* rc = std::get_if<IoNodeKind::RobotController>(&node.kind))
      for (const std::string& robot : rc->robots)
        if (!scene.robot_index(robot))
          b.add(Severity::Error, FindingCode::UnknownRef,
                cat("node `", node.name, "` lists robot `", robot, "`, which is not in the scene"));
    if (node.uplink && map.node(node.uplink->parent) == nullptr)
      b.add(Severity::Error, FindingCode::UnknownRef,
            cat("node `", node.name, "` uplinks to `", node.uplink->parent, "`, which is not a node"));
  }
  // std::map yields the multihost findings in program-name order. A node listing one program twice
  // also counts twice and is reported.
  std::map<std::string, std::vector<std::string>> listings;
  for (const IoNode& node : map.nodes)
    for (const std::string& program : node.programs) listings[program].push_back(node.name);
  for (const auto& [program, nodes] : listings)
    if (nodes.size() >= 2)
      b.add(Severity::Error, FindingCode::ProgramMultihost,
            cat("program `", program, "` is listed by nodes ", join(nodes, ", "),
                " \u2014 one program runs on one controller"));
  for (const IoDecl& d : map.decls) {
    if (!d.pair) continue;
    if (has_name(map.decls, *d.pair) || has_name(scene.sensors, *d.pair) || has_name(scene.signals, *d.pair)) continue;
    b.add(Severity::Error, FindingCode::UnknownRef,
          cat("declaration `", d.name, "` pairs with `", *d.pair, "`, which is neither declared nor a signal / sensor"));
  }
  for (const Walk& u : in.walks)
    if (u.host == "<cell>")
      b.add(Severity::Info, FindingCode::ImplicitHost,
            cat("program `", u.sequence->name, "` drives ", u.driven.size(),
                " robot(s) and lands on the implicit `<cell>` host \u2014 declare the node that runs it (programs=) "
                "to place its I/O"));
}

// Fixes the order of findings: duplicates and unbound points first, then wiring, safety, driver
// and capacity findings gathered in g and appended together, and name clashes last.
void check_points(const CheckInput& in, Builder& b) {
  duplicates(in.map, b);
  unbound(b);
  std::vector<IoFinding> g;
  wiring(in, b, g);
  safety_unread(b, g);
  safety_pairs(in, b, g);
  drivers(b, g);
  capacity(in, b, g);
  for (IoFinding& f : g) b.findings.push_back(std::move(f));
  shared_names(in.scene, b);
}

}  // namespace zorvane_scene::iomap::detail
