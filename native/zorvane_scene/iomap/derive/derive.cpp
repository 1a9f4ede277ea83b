// The IO derivation: programs chosen and walked, points built from their
// usage and the scene (sensors, lanes, signals, devices, robot handshakes),
// declarations and bindings applied, and the final order. The checks of
// findings.cpp run at their phases in between.

#include <algorithm>
#include <utility>
#include <variant>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/iomap/derive/builder.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/iomap/io_words.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::iomap {

namespace detail {

IoPoint& Builder::point(const std::string& name, std::optional<Aspect> aspect, IoDirection direction,
                        const std::optional<std::string>& host, ChannelKind kind, PointSource source,
                        StatusKind status) {
  auto it = points.find(PointKeyRef{name, aspect, direction, &host});
  if (it == points.end()) {
    IoPoint p;
    p.name = name;
    p.aspect = aspect;
    p.direction = direction;
    p.host = host;
    p.kind = kind;
    p.source = source;
    p.status = PointStatus{status, 0};
    it = points.emplace(PointKey{name, aspect, direction, host}, std::move(p)).first;
  }
  return it->second;
}

void Builder::add(Severity severity, FindingCode code, std::string message, std::vector<StepRef> at) {
  findings.push_back(IoFinding{std::move(message), std::move(at), severity, code});
}

std::pair<PointMap::iterator, PointMap::iterator> Builder::with_identity(const std::string& name,
                                                                         std::optional<Aspect> aspect,
                                                                         IoDirection direction) {
  // The hostless key sorts first among the keys of one identity.
  auto first = points.lower_bound(PointKey{name, aspect, direction, std::nullopt});
  auto last = first;
  while (last != points.end() && last->first.name == name && last->first.aspect == aspect &&
         last->first.direction == direction)
    ++last;
  return {first, last};
}

std::vector<StepRef> sorted_unique(std::vector<StepRef> refs) {
  // Most lists come from one program's walk and are already in order: a
  // strictly increasing list is the answer as it stands.
  const auto strictly = [](const StepRef& a, const StepRef& b) { return !(a < b); };
  if (std::adjacent_find(refs.begin(), refs.end(), strictly) == refs.end()) return refs;
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

}  // namespace detail

namespace {

using zorvane_base::cat;
using detail::Builder;

void append(std::vector<StepRef>& to, const std::vector<StepRef>& from) { to.insert(to.end(), from.begin(), from.end()); }

// Who uses a name, gathered once over every program: per name, the
// programs (in program order) with the steps each records under it. A
// name is then looked up once, not once per program.
using Uses = std::vector<std::pair<const ProgramUsage*, const std::vector<StepRef>*>>;
struct UsageIndex {
  std::map<std::string_view, Uses, std::less<>> writes, reads, awaited;
  std::map<std::pair<std::string_view, DeviceCmd>, Uses> commands;

  explicit UsageIndex(const std::vector<ProgramUsage>& usages) {
    for (const ProgramUsage& u : usages) {
      for (const auto& [name, steps] : u.writes) writes[name].emplace_back(&u, &steps);
      for (const auto& [name, steps] : u.reads) reads[name].emplace_back(&u, &steps);
      for (const auto& [name, steps] : u.awaited_devices) awaited[name].emplace_back(&u, &steps);
      for (const auto& [key, steps] : u.commands) commands[{key.first, key.second}].emplace_back(&u, &steps);
    }
  }

  static const Uses& of(const std::map<std::string_view, Uses, std::less<>>& m, std::string_view name) {
    static const Uses none;
    const auto it = m.find(name);
    return it == m.end() ? none : it->second;
  }
  const Uses& command(std::string_view device, DeviceCmd cmd) const {
    static const Uses none;
    const auto it = commands.find({device, cmd});
    return it == commands.end() ? none : it->second;
  }
};

// The uses of a name grouped by the program's host: groups in host order,
// steps in program order.
std::map<std::string, std::vector<StepRef>> by_host(const Uses& uses) {
  std::map<std::string, std::vector<StepRef>> out;
  for (const auto& [u, steps] : uses) append(out[u->host], *steps);
  return out;
}

const IoDecl* declaration(const IoMap& map, std::string_view name) {
  return zorvane_scene::detail::find_by_name(map.decls, name);
}

std::optional<DeclRole> role_of(const IoDecl* decl) { return decl ? decl->role : std::nullopt; }

// A sensor, or a lane read as one.
void sensor_points(Builder& b, const UsageIndex& uses, const IoMap& map, const std::string& name) {
  if (role_of(declaration(map, name)) == DeclRole::Exclude) return;
  const auto groups = by_host(UsageIndex::of(uses.reads, name));
  for (const auto& [host, steps] : groups) {
    IoPoint& p = b.point(name, std::nullopt, IoDirection::Input, host, ChannelKind::Di, PointSource::Sensor,
                         StatusKind::Unbound);
    append(p.readers, steps);
  }
  if (groups.empty())
    b.point(name, std::nullopt, IoDirection::Input, std::nullopt, ChannelKind::Di, PointSource::Sensor,
            StatusKind::Unbound);
}

void signal_points(Builder& b, const UsageIndex& uses, const IoMap& map, const std::string& name) {
  const auto role = role_of(declaration(map, name));
  if (role == DeclRole::Exclude) return;
  std::vector<std::pair<std::string, const std::vector<StepRef>*>> writers;
  for (const auto& [u, steps] : UsageIndex::of(uses.writes, name)) writers.emplace_back(u->host, steps);
  const auto readers = by_host(UsageIndex::of(uses.reads, name));
  std::vector<StepRef> all_writers;
  for (const auto& w : writers) append(all_writers, *w.second);
  std::vector<StepRef> all_readers;
  for (const auto& [host, steps] : readers) append(all_readers, steps);
  const std::optional<std::string> first_writer =
      writers.empty() ? std::nullopt : std::optional<std::string>(writers.front().first);
  const auto out = IoDirection::Output;
  const auto in = IoDirection::Input;

  const auto point = [&](IoDirection dir, const std::optional<std::string>& host, PointSource source,
                         StatusKind status) -> IoPoint& {
    const ChannelKind kind = dir == in ? ChannelKind::Di : ChannelKind::Do;
    return b.point(name, std::nullopt, dir, host, kind, source, status);
  };
  const auto both = [&](IoPoint& p) {
    append(p.writers, all_writers);
    append(p.readers, all_readers);
  };

  if (!role || role == DeclRole::Internal) {
    if (writers.empty() && readers.empty()) {
      b.add(Severity::Info, FindingCode::Unreferenced,
            cat("signal `", name, "` is defined but no program writes or reads it"));
      return;
    }
  }
  if (!role) {
    if (writers.empty()) {
      for (const auto& [host, steps] : readers)
        append(point(in, host, PointSource::SignalReadOnly, StatusKind::Unbound).readers, steps);
    } else if (readers.empty()) {
      append(point(out, first_writer, PointSource::SignalWriteOnly, StatusKind::Unbound).writers, all_writers);
    } else if (readers.size() == 1 && readers.begin()->first == *first_writer) {
      both(point(out, first_writer, PointSource::SignalInternal, StatusKind::Internal));
    } else {
      both(point(out, first_writer, PointSource::SignalHandshake, StatusKind::Unbound));
      for (const auto& [host, steps] : readers) {
        if (host == *first_writer) continue;
        append(point(in, host, PointSource::SignalHandshake, StatusKind::Unbound).readers, steps);
      }
    }
    return;
  }
  switch (*role) {
    case DeclRole::Internal: {
      std::optional<std::string> host = first_writer;
      if (!host && !readers.empty()) host = readers.begin()->first;
      both(point(out, host, PointSource::SignalInternal, StatusKind::Internal));
      return;
    }
    case DeclRole::Output:
      both(point(out, first_writer, PointSource::SignalWriteOnly, StatusKind::Unbound));
      return;
    case DeclRole::Input:
      if (readers.empty()) {
        append(point(in, std::nullopt, PointSource::SignalReadOnly, StatusKind::Unbound).writers, all_writers);
      } else {
        for (const auto& [host, steps] : readers) {
          IoPoint& p = point(in, host, PointSource::SignalReadOnly, StatusKind::Unbound);
          append(p.readers, steps);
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

constexpr CommandRow kCommandRows[] = {
    {DeviceCmd::Run, std::nullopt, ChannelKind::Do, PointSource::DeviceRun},
    {DeviceCmd::Index, Aspect::Index, ChannelKind::Do, PointSource::DeviceCommand},
    {DeviceCmd::Goto, Aspect::Dispatch, ChannelKind::Do, PointSource::DeviceCommand},
    {DeviceCmd::Goto, Aspect::Station, ChannelKind::Word, PointSource::DeviceCommand},
    {DeviceCmd::Move, Aspect::Position, ChannelKind::Word, PointSource::DeviceCommand},
    {DeviceCmd::Speed, Aspect::Speed, ChannelKind::Ao, PointSource::DeviceCommand},
};

void device_points(Builder& b, const UsageIndex& uses, const IoMap& map, const seq::Device& device) {
  const std::string& name = device.name;
  const auto role = role_of(declaration(map, name));
  if (role == DeclRole::Exclude) return;
  const bool declared_output = role == DeclRole::Output;
  const auto& kind = device.kind.value;
  const bool magazine = std::holds_alternative<seq::DeviceKind::Source>(kind) ||
                        std::holds_alternative<seq::DeviceKind::Sink>(kind);
  if (magazine && !declared_output) {
    IoPoint& p = b.point(name, std::nullopt, IoDirection::Output, std::nullopt, ChannelKind::Do,
                         PointSource::DeviceCosmetic, StatusKind::Cosmetic);
    for (const auto& [u, steps] : uses.command(name, DeviceCmd::Run)) append(p.writers, *steps);
    return;
  }
  bool made = false;
  for (const CommandRow& row : kCommandRows) {
    const std::string* host = nullptr;
    std::vector<StepRef> steps;
    for (const auto& [u, refs] : uses.command(name, row.cmd)) {
      if (host == nullptr) host = &u->host;
      append(steps, *refs);
    }
    if (host == nullptr) continue;
    steps = detail::sorted_unique(std::move(steps));
    IoPoint& p = b.point(name, row.aspect, IoDirection::Output, *host, row.kind, row.source, StatusKind::Unbound);
    append(p.writers, steps);
    made = true;
    if (row.kind == ChannelKind::Word || row.kind == ChannelKind::Ao)
      b.add(Severity::Info, FindingCode::WordUnexpressible,
            cat("`", p.label(), "` is a ", display_word(row.kind),
                " point (numeric command) \u2014 listed in the table, not carried by a bool channel; the URScript "
                "lowering keeps it as a comment"),
            steps);
  }
  for (const auto& [host, steps] : by_host(UsageIndex::of(uses.awaited, name))) {
    IoPoint& p = b.point(name, std::nullopt, IoDirection::Input, host, ChannelKind::Di, PointSource::DeviceDone,
                         StatusKind::Unbound);
    append(p.readers, steps);
    made = true;
  }
  if (made) return;
  const auto* conveyor = std::get_if<seq::DeviceKind::Conveyor>(&kind);
  const bool running = conveyor != nullptr && conveyor->running;
  if (running || declared_output) {
    b.point(name, std::nullopt, IoDirection::Output, std::nullopt, ChannelKind::Do, PointSource::DeviceRun,
            running ? StatusKind::Constant : StatusKind::Unbound);
    return;
  }
  b.add(Severity::Info, FindingCode::Unreferenced,
        cat("device `", name, "` is defined but no program commands or awaits it"));
}

// The first robot_controller node driving the robot, if any.
const IoNode* controller_of(const IoMap& map, const std::string& robot) {
  for (const IoNode& n : map.nodes) {
    const auto* rc = std::get_if<IoNodeKind::RobotController>(&n.kind);
    if (rc != nullptr && std::find(rc->robots.begin(), rc->robots.end(), robot) != rc->robots.end()) return &n;
  }
  return nullptr;
}

void robot_points(Builder& b, const Scene& scene, const IoMap& map, const ProgramUsage& u) {
  const auto in = IoDirection::Input;
  const auto out = IoDirection::Output;
  for (const auto& [index, entry] : u.started) {
    const std::string& robot = scene.robots[index].name;
    const IoNode* node = controller_of(map, robot);
    const std::string host = node ? node->name : cat("<", robot, ">");
    if (host == u.host) continue;  // the program runs on the robot's own controller
    const std::vector<StepRef> steps = detail::sorted_unique(entry.first);
    append(b.point(robot, Aspect::Start, out, u.host, ChannelKind::Do, PointSource::RobotStart, StatusKind::Unbound)
               .writers,
           steps);
    append(b.point(robot, Aspect::Done, in, u.host, ChannelKind::Di, PointSource::RobotDone, StatusKind::Unbound)
               .readers,
           steps);
    if (node != nullptr) {
      append(b.point(robot, Aspect::Start, in, node->name, ChannelKind::Di, PointSource::RobotStart,
                     StatusKind::Unbound)
                 .readers,
             steps);
      append(b.point(robot, Aspect::Done, out, node->name, ChannelKind::Do, PointSource::RobotDone,
                     StatusKind::Unbound)
                 .writers,
             steps);
    }
    const std::set<std::string>& names = entry.second;
    if (names.size() >= 2) {
      append(b.point(robot, Aspect::Program, out, u.host, ChannelKind::Word, PointSource::RobotProgram,
                     StatusKind::Unbound)
                 .writers,
             steps);
      std::vector<std::string> list(names.begin(), names.end());
      b.add(Severity::Info, FindingCode::WordUnexpressible,
            cat("`", robot, ".program` selects among ", list.size(), " motions (", zorvane_base::join(list, ", "),
                ") \u2014 a program-number word, listed in the table only"),
            steps);
    }
  }
  for (const auto& [index, steps] : u.awaited_robots) {
    const std::string& robot = scene.robots[index].name;
    const IoNode* node = controller_of(map, robot);
    const std::string host = node ? node->name : cat("<", robot, ">");
    if (host == u.host) continue;
    append(b.point(robot, Aspect::Done, in, u.host, ChannelKind::Di, PointSource::RobotDone, StatusKind::Unbound)
               .readers,
           steps);
    if (node != nullptr)
      append(b.point(robot, Aspect::Done, out, node->name, ChannelKind::Do, PointSource::RobotDone,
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
  for (const IoDecl& d : map.decls) {
    // The aspect-less keys of a name lead its range: (name, none, ...).
    bool any = false;
    for (auto it = b.points.lower_bound(detail::PointKey{d.name, std::nullopt, IoDirection::Input, std::nullopt});
         it != b.points.end() && it->first.name == d.name && !it->first.aspect; ++it) {
      any = true;
      if (d.kind) it->second.kind = *d.kind;
      if (d.safety) it->second.safety = true;
    }
    if (any) continue;
    if (d.role == DeclRole::Input || d.role == DeclRole::Output) {
      const bool input = d.role == DeclRole::Input;
      IoPoint& p = b.point(d.name, std::nullopt, input ? IoDirection::Input : IoDirection::Output, std::nullopt,
                           d.kind.value_or(input ? ChannelKind::Di : ChannelKind::Do), PointSource::Declared,
                           StatusKind::Unbound);
      p.safety = d.safety;
      continue;
    }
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

// The channel kinds a point's kind accepts.
bool accepts(ChannelKind point, ChannelKind channel) {
  using K = ChannelKind;
  switch (point) {
    case K::Di:
    case K::SafeDi: return channel == K::Di || channel == K::SafeDi;
    case K::Do:
    case K::SafeDo: return channel == K::Do || channel == K::SafeDo;
    case K::Ai:
    case K::Ao:
    case K::Word: return channel == point;
  }
  return false;
}

void apply_bindings(Builder& b, const IoMap& map) {
  for (std::size_t i = 0; i < map.bindings.size(); ++i) {
    const IoBinding& binding = map.bindings[i];
    const std::string label = binding.point.label();
    const IoNode* node = map.node(binding.node);
    if (node == nullptr) {
      b.add(Severity::Error, FindingCode::UnknownRef,
            cat("binding `", label, "` names node `", binding.node, "`, which does not exist"));
      continue;
    }
    const auto channel = std::find_if(node->channels.begin(), node->channels.end(),
                                      [&](const IoChannel& c) { return c.id == binding.channel; });
    if (channel == node->channels.end()) {
      b.add(Severity::Error, FindingCode::UnknownRef,
            cat("binding `", label, "` names channel `", binding.node, ".", binding.channel, "`, which does not exist"));
      continue;
    }
    const auto [first, last] = b.with_identity(binding.point.name, binding.point.aspect, binding.point.direction);
    if (first == last) {
      b.add(Severity::Warning, FindingCode::StaleBinding,
            cat("binding `", label, "` on ", binding.node, ".", binding.channel,
                " has no point behind it any more \u2014 the sequences no longer use `", binding.point.name,
                "` that way (or the program set left it out)"));
      continue;
    }
    const std::vector<std::string> reach = map.reach(binding.node);
    std::vector<IoPoint*> accepted;
    std::vector<std::string> hosts;
    for (auto it = first; it != last; ++it) {
      const auto& host = it->first.host;
      if (!host || std::find(reach.begin(), reach.end(), *host) != reach.end())
        accepted.push_back(&it->second);
      hosts.push_back(host.value_or(""));
    }
    if (accepted.empty()) {
      b.add(Severity::Error, FindingCode::HostMismatch,
            cat("binding `", label, "` sits on ", binding.node, ".", binding.channel, ", but the point lives on ",
                zorvane_base::join(hosts, " / "), " \u2014 bind it there (or uplink ", binding.node,
                " to that controller)"));
      continue;
    }
    for (IoPoint* p : accepted) {
      if (!accepts(p->kind, channel->kind))
        b.add(Severity::Error, FindingCode::Kind,
              cat("`", label, "` is a ", display_word(p->kind), " point but ", binding.node, ".", binding.channel,
                  " is a ", display_word(channel->kind), " channel"));
      const StatusKind s = p->status.kind;
      if (s == StatusKind::Unbound || s == StatusKind::Cosmetic || s == StatusKind::Constant)
        p->status = PointStatus{StatusKind::Bound, i};
      if (binding.safety) p->safety = true;
    }
  }
}

}  // namespace

zorvane_base::Result<IoDerivation, IoError> derive(const Scene& scene,
                                                    const std::optional<std::vector<std::string>>& sequences) {
  // 1 and 2. Programs chosen and walked, each placed on its host.
  std::vector<const seq::Sequence*> chosen;
  if (sequences) {
    chosen.reserve(sequences->size());
    for (const std::string& name : *sequences) {
      const seq::Sequence* s = scene.sequence(name);
      if (s == nullptr) return std::unexpected(IoError(io_error::UnknownSequence{name}));
      chosen.push_back(s);
    }
  } else {
    for (const seq::Sequence& s : scene.sequences) chosen.push_back(&s);
  }
  const IoMap& map = scene.io_map;
  std::vector<ProgramUsage> usages;
  usages.reserve(chosen.size());
  for (const seq::Sequence* s : chosen) {
    auto u = usage(scene, map, *s);
    if (!u) return std::unexpected(IoError(io_error::Walk{s->name, std::move(u.error())}));
    usages.push_back(std::move(*u));
  }

  Builder b;
  const detail::CheckInput in{scene, map, usages};
  // Phases A and B.
  detail::check_map(in, b);
  // 5 to 9. Points of sensors, lanes, signals, devices and robot handshakes.
  const UsageIndex uses(usages);
  for (const seq::Sensor& s : scene.sensors) sensor_points(b, uses, map, s.name);
  for (const seq::Device& d : scene.devices) {
    if (const auto* axis = std::get_if<seq::DeviceKind::LinearAxis>(&d.kind.value))
      for (const auto& stop : axis->stops) sensor_points(b, uses, map, cat(d.name, "/", stop.first));
  }
  for (const seq::SignalDef& s : scene.signals) signal_points(b, uses, map, s.name);
  for (const seq::Device& d : scene.devices) device_points(b, uses, map, d);
  for (const ProgramUsage& u : usages) robot_points(b, scene, map, u);
  // 10 and 11, with phases C and D.
  apply_declarations(b, scene, map);
  apply_bindings(b, map);
  // Phases E to I.
  detail::check_points(in, b);

  // 12. Steps in step order; cosmetic points after all others.
  IoDerivation out;
  out.points.reserve(b.points.size());
  std::vector<IoPoint> cosmetic;
  for (auto& [key, p] : b.points) {
    p.readers = detail::sorted_unique(std::move(p.readers));
    p.writers = detail::sorted_unique(std::move(p.writers));
    (p.status.kind == StatusKind::Cosmetic ? cosmetic : out.points).push_back(std::move(p));
  }
  for (IoPoint& p : cosmetic) out.points.push_back(std::move(p));
  out.findings = std::move(b.findings);
  for (const ProgramUsage& u : usages) {
    out.sequences.push_back(u.sequence);
    out.placement.emplace_back(u.sequence, u.host);
  }
  out.map = map;
  return out;
}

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
