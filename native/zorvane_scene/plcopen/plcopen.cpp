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
#include "zorvane_scene/iomap/io_words.hpp"
#include "zorvane_scene/plcopen/names.hpp"
#include "zorvane_scene/plcopen/pou.hpp"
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
  return type == "STRING" ? std::string("<string/>") : cat("<", type, "/>");
}

// `ident` of the name, made unique among `taken` by "_2", "_3", ... as step
// names are; recorded.
std::string unique_name(std::set<std::string>& taken, std::string_view name) {
  std::string candidate = ident(name);
  for (unsigned k = 2; taken.contains(candidate); ++k) candidate = ident(cat(name, "_", k));
  taken.insert(candidate);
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
  if (p.status.kind != iomap::StatusKind::Bound || p.status.binding >= d.map.bindings.size()) return std::nullopt;
  const iomap::IoBinding& b = d.map.bindings[p.status.binding];
  const iomap::IoNode* node = d.map.node(b.node);
  if (!node) return std::nullopt;
  const bool addressed = std::holds_alternative<iomap::IoNodeKind::Plc>(node->kind) ||
                         std::holds_alternative<iomap::IoNodeKind::SafetyPlc>(node->kind) ||
                         std::holds_alternative<iomap::IoNodeKind::RemoteIo>(node->kind);
  if (!addressed) return std::nullopt;
  for (const iomap::IoChannel& c : node->channels) {
    if (c.id == b.channel) return c.address;
  }
  return std::nullopt;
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

Globals point_globals(const Scene& scene, const iomap::IoDerivation& d) {
  Globals g;
  for (const iomap::IoPoint& p : d.points) {
    if (p.status.kind == iomap::StatusKind::Cosmetic) continue;
    GlobalVar v;
    v.name = point_var(p);
    if (g.by_name.contains(v.name)) continue;
    v.type = global_type(p);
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
    g.add(std::move(v));
  }
  return g;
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

}  // namespace

zorvane_base::Result<std::string, PlcopenError> render_plcopen(const Scene& scene, const PlcopenOptions& options) {
  // 1. Selection.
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

  // 2. Derivation.
  auto derived = iomap::derive(scene, names);
  if (!derived) return unexpected(PlcopenError(plcopen_error::Derivation{derived.error().message()}));
  const iomap::IoDerivation& d = *derived;
  const PointIndex index(d);

  // 3, 4. Point variables and motion program numbers.
  Globals globals = point_globals(scene, d);
  const std::map<std::string, std::uint32_t> numbers = motion_numbers(scene);

  // 5. Programs. Program names are unique among the POUs, the stubs'
  // names included, so a sequence listed twice or names that reduce to one
  // identifier still give a loadable project.
  std::set<std::string> used_fb_types;
  std::set<std::string> pou_names;
  for (const StubRow& s : kStubs) pou_names.insert(std::string(s.type));
  std::string programs;
  std::vector<std::pair<std::string, std::string>> groups;  // (host, pouInstance elements)
  for (const std::string& seq_name : names) {
    const seq::Sequence& sequence = *scene.sequence(seq_name);
    const std::string program = unique_name(pou_names, sequence.name);
    std::string host = "<cell>";
    for (const auto& [p, h] : d.placement) {
      if (p == sequence.name) {
        host = h;
        break;
      }
    }
    Pou pou(scene, d, index, used_fb_types, numbers);
    for (const iomap::IoPoint& p : d.points) {
      if (p.host != host || drives_robot(d.map, host, p.name)) continue;
      if (p.source == iomap::PointSource::RobotStart) pou.start_set.insert(p.name);
      if (p.source == iomap::PointSource::RobotDone) pou.done_set.insert(p.name);
      if (p.source == iomap::PointSource::RobotProgram) pou.program_set.insert(p.name);
    }
    std::string first;
    const std::uint64_t last = pou.emit_steps(sequence.steps, 0, 40, true, &first);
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

    std::string iface;
    if (!pou.externals.empty()) {
      iface += "<externalVars>";
      for (const auto& [name, use] : pou.externals) {
        const GlobalVar* g = globals.find(name);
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
    programs += cat("<pou name=\"", xml_attr(program), "\" pouType=\"program\"><interface>", iface,
                    "</interface><body><SFC>");
    for (const std::string& e : pou.body) programs += e;
    programs += cat("</SFC></body><documentation><xhtml:p>", cdata(cat("zorvane sequence `", sequence.name, "`")),
                    "</xhtml:p></documentation></pou>");

    const std::string inst = cat("<pouInstance name=\"", xml_attr(program), "_inst\" typeName=\"", xml_attr(program),
                                 "\"/>");
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == host; });
    if (group == groups.end()) {
      groups.emplace_back(host, inst);
    } else {
      group->second += inst;
    }
    for (const auto& [name, use] : pou.externals) {
      if (globals.find(name)) continue;
      globals.add(GlobalVar{name, "referenced by the program; not in the derived I/O map", std::nullopt, std::nullopt,
                            use});
    }
  }

  // 6. Stubs of the function blocks the programs call.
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

  // 7. Resources, one per host; names unique as program names are.
  std::string resources;
  std::set<std::string> resource_names;
  for (const auto& [host, instances] : groups) {
    std::string base = "plc";
    if (groups.size() >= 2 && host != "<cell>") {
      std::string_view h = host;
      while (!h.empty() && (h.front() == '<' || h.front() == '>')) h.remove_prefix(1);
      while (!h.empty() && (h.back() == '<' || h.back() == '>')) h.remove_suffix(1);
      base = std::string(h);
    }
    const std::string name = unique_name(resource_names, base);
    resources += cat("<resource name=\"", xml_attr(name), "\"><task name=\"main\" interval=\"T#",
                     options.task_interval_ms, "ms\" priority=\"0\">", instances, "</task></resource>");
  }

  // 8. Global variables.
  std::string vars;
  for (const GlobalVar& v : globals.list) {
    vars += cat("<variable name=\"", xml_attr(v.name), "\"",
                v.address ? cat(" address=\"", xml_attr(*v.address), "\"") : std::string(), "><type>",
                type_element(v.type), "</type>",
                v.initial ? cat("<initialValue><simpleValue value=\"", *v.initial, "\"/></initialValue>") : std::string(),
                "<documentation><xhtml:p>", cdata(v.documentation), "</xhtml:p></documentation></variable>");
  }

  // 9. The document.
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
  out += "<types><dataTypes/><pous>";
  out += stubs;
  out += programs;
  out += "</pous></types>\n";
  out += cat("<instances><configurations><configuration name=\"", xml_attr(ident(options.name)), "\">", resources,
             "<globalVars>", vars, "</globalVars></configuration></configurations></instances>\n");
  out += "</project>\n";
  return out;
}

}  // namespace zorvane_scene::plcopen
