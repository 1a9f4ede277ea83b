#include "zorvane_scene/plcopen/plcopen.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/plcopen/names.hpp"
#include "zorvane_scene/plcopen/pou.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"
#include "zorvane_scene/scene.hpp"

#ifndef ZORVANE_VERSION
#error "ZORVANE_VERSION must be defined by the build"
#endif

namespace zorvane_scene::plcopen {

using zorvane_base::cat;
using zorvane_base::unexpected;

namespace {

constexpr std::string_view kFixedTime = "2000-01-01T00:00:00";

struct StubRow {
  std::string_view type;
  std::string_view description;
};
constexpr std::array<StubRow, 9> kStubs{{
    {"FB_StartMotion", "start the named motion program on the robot"},
    {"FB_StartRamp", "run a joint ramp (gripper open/close) on the robot"},
    {"FB_StartToolpath", "start the named process path on the robot"},
    {"FB_StartPolicy", "start the named controller-side policy on the robot"},
    {"FB_Crouch", "lower (or raise back) the walking robot's body, feet planted"},
    {"FB_Attach", "grasp: the robot's tool takes the named object"},
    {"FB_Detach", "release the named object"},
    {"FB_Track", "latch onto a moving part (conveyor tracking)"},
    {"FB_Untrack", "release conveyor tracking"},
}};

// The element that declares a type word: elementary types are written by
// their keyword, a string by the schema's `string` element.
std::string type_element(std::string_view type) {
  if (type == "STRING") return "<string/>";
  if (type == "BOOL" || type == "INT" || type == "REAL") return cat("<", type, "/>");
  return cat("<derived name=\"", xml_attr(type), "\"/>");
}

// `ident` of the name, made unique among `taken` (names as `folded`) by
// "_2", "_3", ... as step names are; recorded.
std::string unique_name(std::set<std::string>& taken, std::string_view name) {
  std::string candidate = ident(name);
  for (unsigned k = 2; taken.contains(folded(candidate)); ++k) candidate = ident(cat(name, "_", k));
  taken.insert(folded(candidate));
  return candidate;
}

std::string global_type(const iomap::IoPoint& p) {
  using iomap::Aspect;
  using iomap::ChannelKind;
  if (p.aspect == Aspect::Position || p.aspect == Aspect::Speed) return "REAL";
  if (p.aspect == Aspect::Station || p.aspect == Aspect::Program) return "INT";
  switch (p.kind) {
    case ChannelKind::Ai:
    case ChannelKind::Ao: return "REAL";
    case ChannelKind::Word: return "INT";
    default: return "BOOL";
  }
}

std::optional<std::string> bound_address(const iomap::IoDerivation& d, const iomap::IoPoint& p) {
  const iomap::BoundChannel w = iomap::bound_channel(d, p);
  if (w.channel == nullptr) return std::nullopt;
  const bool addressed = std::holds_alternative<iomap::IoNodeKind::Plc>(w.node->kind) ||
                         std::holds_alternative<iomap::IoNodeKind::SafetyPlc>(w.node->kind) ||
                         std::holds_alternative<iomap::IoNodeKind::RemoteIo>(w.node->kind);
  if (!addressed) return std::nullopt;
  return w.channel->address;
}

struct Globals {
  std::vector<GlobalVar> list;
  std::map<std::string, std::size_t, std::less<>> by_name;

  const GlobalVar* find(std::string_view name) const {
    const auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : &list[it->second];
  }
  void add(GlobalVar v) {
    if (by_name.contains(v.name)) return;
    by_name.emplace(v.name, list.size());
    list.push_back(std::move(v));
  }
};

// The stops of a linear axis or a lift; null for other devices.
const std::vector<std::pair<std::string, double>>* stops_of(const seq::Device& d) {
  if (const auto* axis = std::get_if<seq::DeviceKind::LinearAxis>(&d.kind.value)) return &axis->stops;
  if (const auto* lift = std::get_if<seq::DeviceKind::Lift>(&d.kind.value)) return &lift->stops;
  return nullptr;
}

void position_commands(const std::vector<seq::Step>& steps, std::map<std::string, std::pair<bool, bool>>& out) {
  for (const seq::Step& step : steps) {
    for (const seq::Action& a : step.actions) {
      const auto* d = std::get_if<seq::Action::Device>(&a.value);
      if (d == nullptr) continue;
      if (std::holds_alternative<seq::DeviceCommand::MoveTo>(d->command.value)) out[d->device].first = true;
      if (std::holds_alternative<seq::DeviceCommand::MoveToStop>(d->command.value)) out[d->device].second = true;
    }
    for (const seq::SelectArm& arm : step.select) position_commands(arm.steps, out);
  }
}

// An enumerated type for each device the chosen programs only send to named
// stops (a number and a stop name cannot share one variable): its values
// are the device's stops, in their order, as unique identifiers.
std::map<std::string, StopEnum> stop_types(const Scene& scene, const std::vector<std::string>& names,
                                           std::set<std::string>& type_names, std::string& elements) {
  std::map<std::string, std::pair<bool, bool>> uses;  // device -> (numbers, stops)
  for (const std::string& n : names) position_commands(scene.sequence(n)->steps, uses);
  std::map<std::string, StopEnum> out;
  for (const seq::Device& d : scene.devices) {
    const auto use = uses.find(d.name);
    const auto* stops = stops_of(d);
    if (use == uses.end() || use->second.first || !use->second.second || stops == nullptr || stops->empty() ||
        out.contains(d.name))
      continue;
    StopEnum e;
    e.type = unique_name(type_names, cat(d.name, "_stops"));
    std::set<std::string> taken;
    std::string values;
    for (const auto& [stop, position] : *stops) {
      if (e.values.contains(stop)) continue;
      const std::string v = unique_name(taken, stop);
      e.values.emplace(stop, v);
      values += cat("<value name=\"", xml_attr(v), "\"/>");
    }
    elements += cat("<dataType name=\"", xml_attr(e.type), "\"><baseType><enum><values>", values,
                    "</values></enum></baseType><documentation><xhtml:p>",
                    cdata(cat("the stops of `", d.name, "`")), "</xhtml:p></documentation></dataType>");
    out.emplace(d.name, std::move(e));
  }
  return out;
}

// The variables of the derived points: a point on a host that runs an
// exported program is declared in that host's resource, any other in the
// configuration. Within a resource one (name, aspect) is one variable;
// distinct names that reduce to one identifier (in any case) are told
// apart as step names are ("v_rifi", "v_rifi_2"), and a configuration
// variable takes no name a resource uses, so no declaration hides another.
struct Declared {
  PointVars vars;
  std::map<std::string, Globals> resources;  // host -> its variables
  Globals config;
};

Declared point_globals(const Scene& scene, const iomap::IoDerivation& d, const std::vector<std::string>& hosts,
                       const std::map<std::string, StopEnum>& stop_enums) {
  Declared out;
  out.vars.name.resize(d.points.size());
  out.vars.scope.resize(d.points.size());
  std::set<std::string> in_resources;
  std::map<std::string, std::set<std::string>> taken;
  std::map<std::string, std::map<std::pair<std::string, int>, std::string>> by_key;
  for (const bool resources : {true, false}) {
    for (std::size_t i = 0; i < d.points.size(); ++i) {
      const iomap::IoPoint& p = d.points[i];
      const bool hosted = p.host && std::find(hosts.begin(), hosts.end(), *p.host) != hosts.end();
      if (hosted != resources) continue;
      const std::string scope = hosted ? *p.host : std::string();
      out.vars.scope[i] = scope;
      if (p.status.kind == iomap::StatusKind::Cosmetic) {
        out.vars.name[i] = point_var(p);
        continue;
      }
      auto& keys = by_key[scope];
      const std::pair<std::string, int> key(p.name, p.aspect ? static_cast<int>(*p.aspect) : -1);
      if (const auto it = keys.find(key); it != keys.end()) {
        out.vars.name[i] = it->second;
        continue;
      }
      const std::string base = point_var(p);
      std::string name = base;
      for (unsigned k = 2;
           taken[scope].contains(folded(name)) || (!hosted && in_resources.contains(folded(name))); ++k)
        name = suffixed(base, cat("_", k));
      taken[scope].insert(folded(name));
      if (hosted) in_resources.insert(folded(name));
      keys.emplace(key, name);
      out.vars.name[i] = name;
      GlobalVar v;
      v.name = name;
      v.type = global_type(p);
      if (p.aspect == iomap::Aspect::Position) {
        if (const auto e = stop_enums.find(p.name); e != stop_enums.end()) v.type = e->second.type;
      }
      if (v.type == "BOOL" && !p.aspect) {
        for (const seq::SignalDef& s : scene.signals) {
          if (s.name == p.name) {
            v.initial = s.initial ? "TRUE" : "FALSE";
            break;
          }
        }
      }
      v.address = bound_address(d, p);
      v.documentation = cat(iomap::word(p.source), " ", p.label(), " (", iomap::display_word(p.kind), ")",
                            p.host ? cat(" on ", *p.host) : std::string());
      (hosted ? out.resources[scope] : out.config).add(std::move(v));
    }
  }
  return out;
}

std::string variable_elements(const Globals& g) {
  std::string vars;
  for (const GlobalVar& v : g.list) {
    vars += cat("<variable name=\"", xml_attr(v.name), "\"",
                v.address ? cat(" address=\"", xml_attr(*v.address), "\"") : std::string(), "><type>",
                type_element(v.type), "</type>",
                v.initial ? cat("<initialValue><simpleValue value=\"", *v.initial, "\"/></initialValue>") : std::string(),
                "<documentation><xhtml:p>", cdata(v.documentation), "</xhtml:p></documentation></variable>");
  }
  return vars;
}

std::map<std::string, std::uint32_t> motion_numbers(const Scene& scene) {
  std::map<std::string, std::uint32_t> out;
  std::map<std::size_t, std::uint32_t> counters;
  for (const motion::Motion& m : scene.motions) {
    const std::uint32_t n = ++counters[m.robot.value()];
    out[m.name] = n;
  }
  return out;
}

bool drives_robot(const iomap::IoMap& map, const std::string& host, const std::string& robot) {
  const iomap::IoNode* node = map.node(host);
  if (!node) return false;
  const auto* rc = std::get_if<iomap::IoNodeKind::RobotController>(&node->kind);
  if (!rc) return false;
  for (const std::string& r : rc->robots) {
    if (r == robot) return true;
  }
  return false;
}

// 1. The sequences to export: the options' list, each checked, or every
// sequence of the scene.
zorvane_base::Result<std::vector<std::string>, PlcopenError> selected_sequences(const Scene& scene,
                                                                               const PlcopenOptions& options) {
  std::vector<std::string> names;
  if (options.sequences) {
    for (const std::string& n : *options.sequences) {
      if (!scene.sequence(n)) return unexpected(PlcopenError(plcopen_error::UnknownSequence{n}));
    }
    names = *options.sequences;
  } else {
    for (const seq::Sequence& s : scene.sequences) names.push_back(s.name);
  }
  if (names.empty()) return unexpected(PlcopenError(plcopen_error::NoSequences{}));
  return names;
}

// The host of every program, and the hosts in the order they first occur:
// one resource each.
struct ProgramHosts {
  std::vector<std::string> of_program;
  std::vector<std::string> in_order;
};

ProgramHosts program_hosts(const iomap::IoDerivation& d, const std::vector<std::string>& names) {
  ProgramHosts out;
  for (const std::string& seq_name : names) {
    std::string host = "<cell>";
    for (const auto& [p, h] : d.placement) {
      if (p == seq_name) {
        host = h;
        break;
      }
    }
    if (std::find(out.in_order.begin(), out.in_order.end(), host) == out.in_order.end()) out.in_order.push_back(host);
    out.of_program.push_back(std::move(host));
  }
  return out;
}

// The step that closes a program's chart: the lone initial step of an
// empty sequence, a jump back to the first step when the cycle repeats, or
// a final step.
void close_chart(Pou& pou, const seq::Sequence& sequence, const std::string& first, std::uint64_t last,
                 const PlcopenOptions& options) {
  const std::uint64_t id = pou.next_id();
  const std::int64_t row = pou.take_row();
  const std::string pos = cat("<position x=\"40\" y=\"", row, "\"/>");
  const std::string in = cat("<connectionPointIn><relPosition x=\"0\" y=\"0\"/><connection refLocalId=\"", last,
                             "\"/></connectionPointIn>");
  if (sequence.steps.empty()) {
    pou.body.push_back(cat("<step localId=\"", id, "\" name=\"init\" initialStep=\"true\">", pos,
                           "<connectionPointOut formalParameter=\"\"/></step>"));
  } else if (options.cycle) {
    pou.body.push_back(cat("<jumpStep localId=\"", id, "\" targetName=\"", xml_attr(first), "\">", pos, in,
                           "</jumpStep>"));
  } else {
    pou.body.push_back(cat("<step localId=\"", id, "\" name=\"", xml_attr(pou.unique_step("end_of_cycle")), "\">",
                           pos, in, "</step>"));
  }
}

// What a program sees: its resource's variables, then the configuration's.
const GlobalVar* visible_to(const Globals& own, const Declared& declared, const std::string& name) {
  if (const GlobalVar* g = own.find(name)) return g;
  return declared.config.find(name);
}

// A program's interface: the globals it uses, typed as declared where it
// sees them, and its function block instances.
std::string program_interface(const Pou& pou, const Globals& own, const Declared& declared) {
  std::string iface;
  if (!pou.externals.empty()) {
    iface += "<externalVars>";
    for (const auto& [name, use] : pou.externals) {
      const GlobalVar* g = visible_to(own, declared, name);
      iface += cat("<variable name=\"", xml_attr(name), "\"><type>", type_element(g ? g->type : use),
                   "</type></variable>");
    }
    iface += "</externalVars>";
  }
  if (!pou.locals.empty()) {
    iface += "<localVars>";
    for (const auto& [name, type] : pou.locals) {
      iface += cat("<variable name=\"", xml_attr(name), "\"><type><derived name=\"", xml_attr(type),
                   "\"/></type></variable>");
    }
    iface += "</localVars>";
  }
  return iface;
}

// 6. Stubs of the function blocks the programs call.
std::string function_block_stubs(const std::set<std::string>& used_fb_types) {
  std::string stubs;
  for (const StubRow& s : kStubs) {
    if (!used_fb_types.contains(std::string(s.type))) continue;
    stubs += cat("<pou name=\"", s.type,
                 "\" pouType=\"functionBlock\"><interface><inputVars><variable name=\"robot\"><type><string/></type>"
                 "</variable><variable name=\"name\"><type><string/></type></variable><variable name=\"start\"><type>"
                 "<BOOL/></type></variable></inputVars><outputVars><variable name=\"done\"><type><BOOL/></type>"
                 "</variable></outputVars></interface><body><ST><xhtml:p>",
                 cdata("(* zorvane stub: replace with the controller interface *)\ndone := start;"),
                 "</xhtml:p></ST></body><documentation><xhtml:p>", cdata(s.description),
                 "</xhtml:p></documentation></pou>");
  }
  return stubs;
}

// A resource's host and its programs, in the order they were written.
struct ResourceGroup {
  std::string host;
  std::vector<std::string> programs;
};

// 7. Resources, one per host; names unique as program names are. Each
// program instance is "{program}_inst", stepped on by "_2", "_3", ... as
// variables are, when that name is already one its resource sees: a
// variable of the resource or the configuration, a POU or type name, the
// configuration's or a resource's name, or an earlier instance beside it.
// Chosen here, once every program has added its variables.
std::string resource_elements(const std::vector<ResourceGroup>& groups, Declared& declared,
                              const std::set<std::string>& type_names, const PlcopenOptions& options) {
  std::set<std::string> resource_names;
  std::vector<std::string> named;
  for (const ResourceGroup& group : groups) {
    std::string base = "plc";
    if (groups.size() >= 2 && group.host != "<cell>") {
      std::string_view h = group.host;
      while (!h.empty() && (h.front() == '<' || h.front() == '>')) h.remove_prefix(1);
      while (!h.empty() && (h.back() == '<' || h.back() == '>')) h.remove_suffix(1);
      base = std::string(h);
    }
    named.push_back(unique_name(resource_names, base));
  }
  std::set<std::string> seen = type_names;
  seen.insert(resource_names.begin(), resource_names.end());
  seen.insert(folded(ident(options.name)));
  for (const GlobalVar& v : declared.config.list) seen.insert(folded(v.name));
  std::string resources;
  for (std::size_t r = 0; r < groups.size(); ++r) {
    const Globals& own = declared.resources[groups[r].host];
    std::set<std::string> taken = seen;
    for (const GlobalVar& v : own.list) taken.insert(folded(v.name));
    std::string instances;
    for (const std::string& program : groups[r].programs) {
      const std::string base = suffixed(program, "_inst");
      std::string name = base;
      for (unsigned k = 2; taken.contains(folded(name)); ++k) name = suffixed(base, cat("_", k));
      taken.insert(folded(name));
      instances += cat("<pouInstance name=\"", xml_attr(name), "\" typeName=\"", xml_attr(program), "\"/>");
    }
    const std::string vars = variable_elements(own);
    resources += cat("<resource name=\"", xml_attr(named[r]), "\"><task name=\"main\" interval=\"T#",
                     options.task_interval_ms, "ms\" priority=\"0\">", instances, "</task>",
                     vars.empty() ? std::string() : cat("<globalVars>", vars, "</globalVars>"), "</resource>");
  }
  return resources;
}

// 9. The document.
std::string project_document(const PlcopenOptions& options, const std::vector<std::string>& names,
                             const std::string& data_types, const std::string& stubs, const std::string& programs,
                             const std::string& resources, const std::string& vars) {
  std::string out;
  out.reserve(programs.size() + vars.size() + stubs.size() + resources.size() + 1024);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<project xmlns=\"http://www.plcopen.org/xml/tc6_0201\" xmlns:xhtml=\"http://www.w3.org/1999/xhtml\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
  out += cat("<fileHeader companyName=\"zorvane\" productName=\"zorvane\" productVersion=\"", ZORVANE_VERSION,
             "\" creationDateTime=\"", kFixedTime, "\" contentDescription=\"",
             xml_attr(cat("zorvane cell `", options.name, "` \u2014 SFC programs ", zorvane_base::join(names, ", "))),
             "\"/>\n");
  out += cat("<contentHeader name=\"", xml_attr(options.name), "\" modificationDateTime=\"", kFixedTime,
             "\"><coordinateInfo><fbd><scaling x=\"0\" y=\"0\"/></fbd><ld><scaling x=\"0\" y=\"0\"/></ld><sfc>"
             "<scaling x=\"0\" y=\"0\"/></sfc></coordinateInfo></contentHeader>\n");
  out += data_types.empty() ? std::string("<types><dataTypes/><pous>") : cat("<types><dataTypes>", data_types,
                                                                              "</dataTypes><pous>");
  out += stubs;
  out += programs;
  out += "</pous></types>\n";
  out += cat("<instances><configurations><configuration name=\"", xml_attr(ident(options.name)), "\">", resources,
             "<globalVars>", vars, "</globalVars></configuration></configurations></instances>\n");
  out += "</project>\n";
  return out;
}

}  // namespace

zorvane_base::Result<std::string, PlcopenError> render_plcopen(const Scene& scene, const PlcopenOptions& options) {
  // 1. Selection.
  auto selected = selected_sequences(scene, options);
  if (!selected) return unexpected(std::move(selected).error());
  const std::vector<std::string>& names = *selected;

  // 2. Derivation.
  auto derived = iomap::derive(scene, names);
  if (!derived) return unexpected(PlcopenError(plcopen_error::Derivation{derived.error().message()}));
  const iomap::IoDerivation& d = *derived;
  const PointIndex index(d);
  const ProgramHosts hosts = program_hosts(d, names);

  // Program names are unique among the POUs, the stubs' and the data
  // types' names included, so a sequence listed twice or names that reduce
  // to one identifier still give a loadable project.
  std::set<std::string> pou_names;
  for (const StubRow& s : kStubs) pou_names.insert(folded(s.type));
  std::string data_types;
  const std::map<std::string, StopEnum> stop_enums = stop_types(scene, names, pou_names, data_types);
  std::vector<std::string> programs_named;
  for (const std::string& n : names) programs_named.push_back(unique_name(pou_names, scene.sequence(n)->name));
  // No step or instance of a program takes the name of a type or a program:
  // the edge detectors' standard blocks among them.
  std::set<std::string> type_names = pou_names;
  for (const std::string_view t : {"R_TRIG", "F_TRIG"}) type_names.insert(folded(t));

  // 3, 4. Point variables and motion program numbers.
  Declared declared = point_globals(scene, d, hosts.in_order, stop_enums);
  const std::map<std::string, std::uint32_t> numbers = motion_numbers(scene);

  // 5. Programs.
  std::set<std::string> used_fb_types;
  std::string programs;
  std::vector<ResourceGroup> groups;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const seq::Sequence& sequence = *scene.sequence(names[k]);
    const std::string& program = programs_named[k];
    const std::string& host = hosts.of_program[k];
    Globals& own = declared.resources[host];
    const auto writer = [&](Pou& pou, std::set<std::string> reserved) {
      pou.host = host;
      pou.vars = &declared.vars;
      pou.stop_enums = &stop_enums;
      for (const iomap::IoPoint& p : d.points) {
        if (p.host != host || drives_robot(d.map, host, p.name)) continue;
        if (p.source == iomap::PointSource::RobotStart) pou.start_set.insert(p.name);
        if (p.source == iomap::PointSource::RobotDone) pou.done_set.insert(p.name);
        if (p.source == iomap::PointSource::RobotProgram) pou.program_set.insert(p.name);
      }
      pou.reserved = std::move(reserved);
      std::string first;
      const std::uint64_t last = pou.emit_steps(sequence.steps, 0, 40, true, &first);
      close_chart(pou, sequence, first, last, options);
      pou.emit_edges();
    };
    // A step is named before the actions that follow it refer to their
    // variables: a first pass learns every variable the program refers to
    // (which no step or instance name changes), so the written pass can
    // keep steps and instances off them.
    Pou probe(scene, d, index, used_fb_types, numbers);
    writer(probe, type_names);
    std::set<std::string> reserved = type_names;
    for (const auto& [name, use] : probe.externals) reserved.insert(folded(name));
    Pou pou(scene, d, index, used_fb_types, numbers);
    writer(pou, std::move(reserved));

    programs += cat("<pou name=\"", xml_attr(program), "\" pouType=\"program\"><interface>",
                    program_interface(pou, own, declared), "</interface><body><SFC>");
    for (const std::string& e : pou.body) programs += e;
    programs += cat("</SFC></body><documentation><xhtml:p>", cdata(cat("zorvane sequence `", sequence.name, "`")),
                    "</xhtml:p></documentation></pou>");

    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.host == host; });
    if (group == groups.end()) {
      groups.push_back(ResourceGroup{host, {program}});
    } else {
      group->programs.push_back(program);
    }
    for (const auto& [name, use] : pou.externals) {
      if (visible_to(own, declared, name)) continue;
      own.add(GlobalVar{name, "referenced by the program; not in the derived I/O map", std::nullopt, std::nullopt,
                        use});
    }
  }

  // 6, 7, 8, 9.
  const std::string stubs = function_block_stubs(used_fb_types);
  const std::string resources = resource_elements(groups, declared, type_names, options);
  const std::string vars = variable_elements(declared.config);
  return project_document(options, names, data_types, stubs, programs, resources, vars);
}

}  // namespace zorvane_scene::plcopen
