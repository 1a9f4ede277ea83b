// The IO checks, in their phases: the map's own checks and the implicit
// hosts (A, B) before any point is built; duplicates, unbound points,
// wiring, safety, drivers and capacity, shared and dotted names (E to I)
// after the bindings applied. The checks that run while points are built
// (P, C, D) sit with their steps in derive.cpp.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/iomap/derive/builder.hpp"
#include "zorvane_scene/iomap/io_words.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::iomap::detail {

namespace {

using zorvane_base::cat;
using zorvane_base::join;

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

bool is_safety_channel(ChannelKind k) { return k == ChannelKind::SafeDi || k == ChannelKind::SafeDo; }

std::string_view family(ChannelKind k) {
  switch (k) {
    case ChannelKind::Di:
    case ChannelKind::SafeDi: return "DI";
    case ChannelKind::Do:
    case ChannelKind::SafeDo: return "DO";
    case ChannelKind::Ai: return "AI";
    case ChannelKind::Ao: return "AO";
    case ChannelKind::Word: return "Word";
  }
  return "Word";
}

std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

struct Description {
  const char* text;
  Severity severity;
};

Description unbound_description(const IoPoint& p) {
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
  return {"", Severity::Info};
}

// The binding a bound point carries, when its position is inside the list.
const IoBinding* binding_of(const IoPoint& p, const IoMap& map) {
  if (p.status.kind != StatusKind::Bound || p.status.binding >= map.bindings.size()) return nullptr;
  return &map.bindings[p.status.binding];
}

const IoChannel* channel_of(const IoMap& map, const IoBinding& binding) {
  const IoNode* node = map.node(binding.node);
  if (node == nullptr) return nullptr;
  for (const IoChannel& c : node->channels)
    if (c.id == binding.channel) return &c;
  return nullptr;
}

// The first input point of the name without aspect, in key order.
const IoPoint* pair_point(const PointMap& points, const std::string& name) {
  for (auto it = points.lower_bound(PointKey{name, std::nullopt, IoDirection::Input, std::nullopt});
       it != points.end() && it->first.name == name && !it->first.aspect &&
       it->first.direction == IoDirection::Input;
       ++it)
    return &it->second;
  return nullptr;
}

void duplicates(const IoMap& map, Builder& b) {
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> on_channel;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> on_tag;
  for (const IoBinding& x : map.bindings) {
    on_channel[{x.node, x.channel}].push_back(x.point.label());
    if (x.tag) on_tag[{x.node, *x.tag}].push_back(x.point.label());
  }
  for (const auto& [key, labels] : on_channel)
    if (labels.size() >= 2)
      b.add(Severity::Error, FindingCode::Duplicate,
            cat("channel ", key.first, ".", key.second, " is bound to ", labels.size(), " points: ", join(labels, ", ")));
  for (const auto& [key, labels] : on_tag)
    if (labels.size() >= 2)
      b.add(Severity::Error, FindingCode::Duplicate,
            cat("tag `", key.second, "` on ", key.first, " names ", labels.size(), " points: ", join(labels, ", ")));
  for (const IoNode& node : map.nodes) {
    std::map<std::string, std::vector<std::string>> by_address;
    for (const IoChannel& c : node.channels)
      if (c.address) by_address[*c.address].push_back(c.id);
    for (const auto& [address, ids] : by_address)
      if (ids.size() >= 2)
        b.add(Severity::Error, FindingCode::Duplicate,
              cat("address `", address, "` on ", node.name, " is shared by channels ", join(ids, ", ")));
  }
}

void unbound(Builder& b) {
  std::vector<IoFinding> out;
  for (const auto& [key, p] : b.points) {
    if (p.status.kind != StatusKind::Unbound) continue;
    if (p.source == PointSource::SignalInternal || p.source == PointSource::DeviceCosmetic) continue;
    const Description d = unbound_description(p);
    std::vector<StepRef> at = p.writers;
    at.insert(at.end(), p.readers.begin(), p.readers.end());
    const std::string host = p.host.value_or("(any node)");
    const bool implicit = p.host && !p.host->empty() && p.host->front() == '<';
    out.push_back(IoFinding{
        cat("`", p.label(), "` (", display_word(p.kind), " ", d.text, ") has no channel on ", host,
            implicit ? " \u2014 its host is implicit; declare the node that runs the program (programs=)" : ""),
        sorted_unique(std::move(at)), d.severity, FindingCode::Unbound});
  }
  for (IoFinding& f : out) b.findings.push_back(std::move(f));
}

void wiring(const IoMap& map, const PointMap& points, std::vector<IoFinding>& g) {
  const auto add = [&](Severity s, FindingCode c, std::string m) { g.push_back(IoFinding{std::move(m), {}, s, c}); };
  for (const auto& [key, p] : points) {
    const IoBinding* binding = binding_of(p, map);
    if (binding == nullptr) continue;
    const IoChannel* channel = channel_of(map, *binding);
    if (channel == nullptr) continue;
    const std::string where = cat(binding->node, ".", binding->channel);
    if (p.safety && !is_safety_channel(channel->kind))
      add(Severity::Warning, FindingCode::Safety,
          cat("`", p.label(), "` is a safety point but ", where, " is a standard ", display_word(channel->kind),
              " channel"));
    else if (!p.safety && is_safety_channel(channel->kind))
      add(Severity::Warning, FindingCode::Safety,
          cat("`", p.label(), "` is a standard point on the safety channel ", where));
    if (!binding->device || !channel->electrical) continue;
    const Electrical& dev = *binding->device;
    const Electrical& ch = *channel->electrical;
    if (dev.voltage && ch.voltage && std::fabs(*dev.voltage - *ch.voltage) > 0.5)
      add(Severity::Warning, FindingCode::Voltage,
          cat("`", p.label(), "` (", *dev.voltage, " V) is wired to ", where, " (", *ch.voltage, " V)"));
    if (dev.logic && ch.logic && *dev.logic != *ch.logic)
      add(Severity::Warning, FindingCode::Polarity,
          cat("`", p.label(), "` is a ", upper(word(*dev.logic)), " device on ", where, ", which expects ",
              upper(word(*ch.logic))));
  }
}

void safety_unread(const PointMap& points, std::vector<IoFinding>& g) {
  for (const auto& [key, p] : points)
    if (p.safety && p.direction == IoDirection::Input && p.readers.empty())
      g.push_back(IoFinding{cat("safety input `", p.label(),
                                "` is read by no program \u2014 forcing it in a scenario changes nothing (AND it into "
                                "the transitions that must not fire without it)"),
                            {}, Severity::Warning, FindingCode::SafetyUnread});
}

void safety_pairs(const IoMap& map, const PointMap& points, std::vector<IoFinding>& g) {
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
    const IoPoint* a = pair_point(points, d.name);
    const IoPoint* b = pair_point(points, pair);
    if (a == nullptr || b == nullptr) continue;
    const IoBinding* ba = binding_of(*a, map);
    const IoBinding* bb = binding_of(*b, map);
    std::string inner;
    if (!ba && !bb) continue;
    if (ba && !bb) {
      inner = cat("`", d.name, "` is bound, `", pair, "` is not");
    } else if (bb && !ba) {
      inner = cat("`", pair, "` is bound, `", d.name, "` is not");
    } else if (ba->node != bb->node) {
      inner = cat("`", d.name, "` is on ", ba->node, " and `", pair, "` on ", bb->node, " \u2014 one safety module");
    } else {
      const IoChannel* ca = channel_of(map, *ba);
      const IoChannel* cb = channel_of(map, *bb);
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

void drivers(const PointMap& points, std::vector<IoFinding>& g) {
  for (const auto& [key, p] : points) {
    if (p.direction != IoDirection::Output || p.source == PointSource::DeviceCosmetic) continue;
    std::set<std::string> programs;
    for (const StepRef& w : p.writers) programs.insert(w.sequence);
    if (programs.size() < 2) continue;
    const std::vector<std::string> names(programs.begin(), programs.end());
    g.push_back(IoFinding{cat("`", p.label(), "` is driven by ", names.size(), " programs (", join(names, ", "),
                              ") \u2014 every coil, device and robot belongs to one program (pass the program set "
                              "you would simulate together)"),
                          p.writers, Severity::Error, FindingCode::MultipleDrivers});
  }
}

void capacity(const IoMap& map, const PointMap& points, std::vector<IoFinding>& g) {
  std::map<std::pair<std::string, std::string>, std::size_t> needed;
  for (const auto& [key, p] : points) {
    const StatusKind s = p.status.kind;
    if (s != StatusKind::Bound && s != StatusKind::Unbound && s != StatusKind::Constant) continue;
    if (!p.host || map.node(*p.host) == nullptr) continue;
    ++needed[{*p.host, std::string(family(p.kind))}];
  }
  for (const auto& [key, need] : needed) {
    const auto& [host, fam] = key;
    std::size_t available = 0;
    std::vector<std::string> names;
    for (const IoNode* n : map.reaching(host)) {
      names.push_back(n->name);
      for (const IoChannel& c : n->channels)
        if (family(c.kind) == fam) ++available;
    }
    if (available < need)
      g.push_back(IoFinding{cat(host, " needs ", need, " ", fam, " but has ", available, " (", join(names, " + "),
                                ") \u2014 add a module or a station"),
                            {}, Severity::Warning, FindingCode::Capacity});
  }
}

void shared_names(const Scene& scene, Builder& b) {
  std::map<std::string, std::vector<std::string_view>> words;
  for (const auto& s : scene.signals) words[s.name].push_back("signal");
  for (const auto& s : scene.sensors) words[s.name].push_back("sensor");
  for (const auto& d : scene.devices) words[d.name].push_back("device");
  for (const auto& r : scene.robots) words[r.name].push_back("robot");
  for (const auto& [name, list] : words) {
    if (list.size() < 2) continue;
    std::string joined;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) joined += " and a ";
      joined += list[i];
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
  for (const ProgramUsage& u : in.usages)
    if (u.host == "<cell>")
      b.add(Severity::Info, FindingCode::ImplicitHost,
            cat("program `", u.sequence, "` drives ", u.driven.size(),
                " robot(s) and lands on the implicit `<cell>` host \u2014 declare the node that runs it (programs=) "
                "to place its I/O"));
}

void check_points(const CheckInput& in, Builder& b) {
  duplicates(in.map, b);
  unbound(b);
  std::vector<IoFinding> g;
  wiring(in.map, b.points, g);
  safety_unread(b.points, g);
  safety_pairs(in.map, b.points, g);
  drivers(b.points, g);
  capacity(in.map, b.points, g);
  for (IoFinding& f : g) b.findings.push_back(std::move(f));
  shared_names(in.scene, b);
}

}  // namespace zorvane_scene::iomap::detail
