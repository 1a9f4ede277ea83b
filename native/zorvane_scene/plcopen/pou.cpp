/*
 * Builds the SFC body of one PLCopen program as XML fragments and records what that body needs
 * declared. PointIndex finds a derived IO point by name, aspect, direction and host, and Pou::var
 * turns such a point into the variable the program writes, or into a fallback name. Pou collects
 * FB and edge-trigger instances in locals, used variables in externals, and step elements in body,
 * all drawing on shared localIds, rows and taken names. emit_steps walks the steps recursively,
 * calling actions_st and condition_st for each. emit_edges must run after that walk, because
 * condition_st fills edge_calls.
 */
#include "zorvane_scene/plcopen/pou.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/iomap/derive/io_derivation.hpp"
#include "zorvane_scene/plcopen/names.hpp"
#include "zorvane_scene/records/seq/program.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::plcopen {

using zorvane_base::cat;
using iomap::Aspect;

namespace {

// An absent aspect keys as -1, so a lookup without an aspect matches only points registered
// without one.
int aspect_key(std::optional<Aspect> aspect) { return aspect ? static_cast<int>(*aspect) : -1; }

std::string position(std::int64_t x, std::int64_t y) { return cat("<position x=\"", x, "\" y=\"", y, "\"/>"); }

// Every link in the body goes through this helper, so each connected element names the localId of
// the single element feeding it.
std::string connection(std::uint64_t ref) {
  return cat("<connectionPointIn><relPosition x=\"0\" y=\"0\"/><connection refLocalId=\"", ref,
             "\"/></connectionPointIn>");
}

// The text passes through cdata, so ST operators such as < and & need no XML escaping by the
// caller.
std::string st(std::string_view text) { return cat("<ST><xhtml:p>", cdata(text), "</xhtml:p></ST>"); }

std::string joined(std::span<const std::string> parts, std::string_view sep) {
  return zorvane_base::join(parts, sep);
}

}  // namespace

// Each point is registered under two host keys, the wildcard "\n*" and its own host; a point
// without a host gets the key "\n". exact_ also keys on direction, while any_ uses -1 to accept
// either direction.
PointIndex::PointIndex(const iomap::IoDerivation& derivation) : derivation_(derivation) {
  for (std::size_t i = 0; i < derivation.points.size(); ++i) {
    const iomap::IoPoint& p = derivation.points[i];
    const std::string host = p.host ? *p.host : std::string();
    for (const std::string& h : {std::string("\n*"), cat("\n", host)}) {
      // try_emplace keeps the first point for a key, so when two points share name, aspect,
      // direction and host, the earlier one in derivation.points wins.
      exact_.try_emplace(Key{p.name, aspect_key(p.aspect), static_cast<int>(p.direction), h}, i);
      any_.try_emplace(Key{p.name, aspect_key(p.aspect), -1, h}, i);
    }
  }
}

// Host keys start with a line feed, which no host name does ("\n*" keys
// every host together).
const iomap::IoPoint* PointIndex::find_on(std::string_view host, std::string_view name,
                                          std::optional<Aspect> aspect, bool reading) const {
  // The exact direction is tried first and the direction-free key second. For example, a read of a
  // name that only has an Output point still finds that Output point through any_.
  const std::string h = cat("\n", host);
  const auto dir = static_cast<int>(reading ? iomap::IoDirection::Input : iomap::IoDirection::Output);
  if (auto it = exact_.find(View{name, aspect_key(aspect), dir, h}); it != exact_.end())
    return &derivation_.points[it->second];
  if (auto it = any_.find(View{name, aspect_key(aspect), -1, h}); it != any_.end()) return &derivation_.points[it->second];
  return nullptr;
}

// Searches across all hosts, because "\n*" holds every point no matter which host it has.
const iomap::IoPoint* PointIndex::find(std::string_view name, std::optional<Aspect> aspect, bool reading) const {
  return find_on("*", name, aspect, reading);
}

Pou::Pou(const Scene& scene_, const iomap::IoDerivation& derivation_, const PointIndex& index_,
         std::set<std::string>& used_fb_types_, const std::map<std::string, std::uint32_t>& motion_numbers_)
    : scene(scene_),
      derivation(derivation_),
      index(index_),
      used_fb_types(used_fb_types_),
      motion_numbers(motion_numbers_) {}

// Returns fallback when no point matches, or when the matching point is scoped to another host.
// Either way, the name is recorded in externals.
std::string Pou::var(std::string_view name, std::optional<Aspect> aspect, bool reading, std::string_view fallback,
                     std::string_view use) {
  std::string v(fallback);
  // Without per-host names, the point's own variable name from point_var is used.
  if (vars == nullptr) {
    if (const iomap::IoPoint* p = index.find(name, aspect, reading)) v = point_var(*p);
  } else {
    // The program's own host first; a point another controller declares
    // is not this program's to use.
    const iomap::IoPoint* p = index.find_on(host, name, aspect, reading);
    if (p == nullptr) p = index.find(name, aspect, reading);
    if (p != nullptr) {
      // The pointer difference is the point's index. This holds only because index was built over
      // this same derivation, so the pointer lands inside derivation.points.
      const auto i = static_cast<std::size_t>(p - derivation.points.data());
      if (vars->scope[i].empty() || vars->scope[i] == host) v = vars->name[i];
    }
  }
  // try_emplace keeps the type from the first use of a name; a later call asking for a different
  // type changes nothing.
  externals.try_emplace(v, std::string(use));
  return v;
}

// Memoized by the requested name: a second request for the same name returns the same instance,
// and only its type entry is rewritten.
std::string Pou::instance(const std::string& name, const std::string& type, const std::optional<std::string>& robot) {
  auto [it, fresh] = instance_names.try_emplace(name);
  if (fresh) {
    std::string candidate = name;
    // Suffixes start at _2 and compare in folded form against every taken and reserved name. For
    // example, if "r1_motion" is taken, the instance becomes "r1_motion_2".
    for (unsigned k = 2; taken.contains(folded(candidate)) || reserved.contains(folded(candidate)); ++k)
      candidate = suffixed(name, cat("_", k));
    taken.insert(folded(candidate));
    it->second = std::move(candidate);
  }
  const std::string& given = it->second;
  locals[given] = type;
  // Types starting with FB_ are the robot-command stubs; collecting them in used_fb_types lets the
  // document declare only the stubs some program calls.
  if (type.starts_with("FB_")) used_fb_types.insert(type);
  // Recording the instance under its robot is what lets robot_done later wait for that robot's
  // instances.
  if (robot) instances[*robot].insert(given);
  return given;
}

// Nothing is memoized here, so each call takes a fresh name. Step names share taken with instance
// names, so a step never takes an instance's name.
std::string Pou::unique_step(std::string_view name) {
  std::string candidate = ident(name);
  for (unsigned k = 2; taken.contains(folded(candidate)) || reserved.contains(folded(candidate)); ++k)
    candidate = ident(cat(name, "_", k));
  taken.insert(folded(candidate));
  return candidate;
}

// An unresolved robot keeps the given name, or "robot" when no name was given.
std::string Pou::robot_name(const std::optional<std::string>& name) const {
  const auto r = seq::resolve_seq_robot(scene, name ? std::optional<std::string_view>(*name) : std::nullopt);
  if (r) return scene.robot_at(*r).name;
  return name ? *name : std::string("robot");
}

// Rounds to whole milliseconds. For example, 1.5 s becomes 1500 ms, which is not a whole second,
// so the result is T#1500ms; 2.0 s becomes 2000 ms and takes the seconds form through fmt_num.
std::string duration_literal(double seconds) {
  double ms = std::round(seconds * 1000.0);
  if (!(ms > 0)) ms = 0;  // negative and NaN
  if (std::fmod(ms, 1000.0) == 0) return cat("T#", zorvane_base::fmt_num(ms / 1000.0), "s");
  return cat("T#", zorvane_base::fmt_num(ms), "ms");
}

// Sorts each action into ST lines run while the step is active, resets run once on activation,
// variable references held while the step is active, and done terms that a Done transition ANDs
// together.
ActionsSt Pou::actions_st(std::span<const seq::Action> actions) {
  ActionsSt out;
  // One stub call; `done` adds the instance's done flag.
  const auto call = [&](const std::string& robot, std::string_view suffix, const std::string& type,
                        const std::string& name_arg, std::string_view tail, bool done) {
    // The instance name is the robot plus the command suffix. Two commands of the same kind for
    // the same robot therefore share one instance within a program.
    const std::string inst = instance(suffixed(ident(robot), suffix), type, robot);
    out.lines.push_back(cat(inst, "(robot := ", st_string(robot), ", name := ", name_arg, ", start := TRUE);", tail));
    out.resets.push_back(cat(inst, "(robot := ", st_string(robot), ", name := ", name_arg, ", start := FALSE);"));
    if (done) out.done.push_back(inst + ".done");
  };
  for (const seq::Action& action : actions) {
    std::visit(
        zorvane_base::Overload{
            [&](const seq::Action::StartMotion& a) {
              std::string robot;
              // A motion is matched by name, and its robot is taken from the first match. An
              // unknown motion falls back to the default robot from robot_name.
              const auto m = std::find_if(scene.motions.begin(), scene.motions.end(),
                                          [&](const motion::Motion& mm) { return mm.name == a.motion; });
              robot = m != scene.motions.end() ? scene.robot_at(m->robot).name : robot_name(std::nullopt);
              // Robots in start_set are driven through IO rather than a stub. Their start variable
              // is held by an N reference, their program number is written only if they are also
              // in program_set, and their done input gates the Done condition.
              if (start_set.contains(robot)) {
                const std::string r = ident(robot);
                out.references.push_back(var(robot, Aspect::Start, false, suffixed(r, "_start")));
                if (program_set.contains(robot)) {
                  const auto n = motion_numbers.find(a.motion);
                  // A motion missing from motion_numbers is written as program 0.
                  const std::uint32_t number = n != motion_numbers.end() ? n->second : 0;
                  out.lines.push_back(cat(var(robot, Aspect::Program, false, suffixed(r, "_program"), "INT"), " := ",
                                          number, "; (* ", a.motion, " *)"));
                }
                out.done.push_back(var(robot, Aspect::Done, true, suffixed(r, "_done")));
              } else {
                call(robot, "_motion", "FB_StartMotion", st_string(a.motion), "", true);
              }
            },
            [&](const seq::Action::StartToolpath& a) {
              call(robot_name(a.robot), "_toolpath", "FB_StartToolpath", st_string(a.toolpath), "", true);
            },
            [&](const seq::Action::StartRamp& a) {
              std::vector<std::string> targets;
              targets.reserve(a.targets.size());
              for (const auto& [joint, value] : a.targets) targets.push_back(cat(joint, "=", st_real(value)));
              call(robot_name(a.robot), "_ramp", "FB_StartRamp", st_string(joined(targets, " ")),
                   cat(" (* ", st_real(a.duration), " s *)"), true);
            },
            [&](const seq::Action::Policy& a) {
              call(robot_name(a.robot), "_policy", "FB_StartPolicy", st_string(a.policy),
                   cat(" (* controller-side policy, ", st_real(a.max_duration), " s max *)"), true);
            },
            [&](const seq::Action::Crouch& a) {
              call(robot_name(a.robot), "_crouch", "FB_Crouch", st_string("crouch"),
                   cat(" (* body ", st_real(a.depth), " m down, ", st_real(a.lean), " rad lean *)"), true);
            },
            [&](const seq::Action::Attach& a) {
              // Attach, Track and Untrack pass false for done, so a Done transition does not wait
              // on them.
              call(robot_name(a.robot), "_attach", "FB_Attach", st_string(a.object), "", false);
            },
            [&](const seq::Action::Track& a) {
              call(robot_name(a.robot), "_track", "FB_Track", st_string(a.object), "", false);
            },
            [&](const seq::Action::Untrack& a) {
              call(robot_name(a.robot), "_untrack", "FB_Untrack", "''", "", false);
            },
            [&](const seq::Action::Detach& a) {
              // Uses one robot-less instance named "detach" for every object. It is not filed
              // under any robot, so robot_done never waits on it.
              const std::string inst = instance("detach", "FB_Detach", std::nullopt);
              out.lines.push_back(cat(inst, "(robot := '', name := ", st_string(a.object), ", start := TRUE);"));
              out.resets.push_back(cat(inst, "(robot := '', name := ", st_string(a.object), ", start := FALSE);"));
            },
            [&](const seq::Action::Set& a) {
              // A signal without a matching output point is written to a variable named after the
              // signal itself.
              out.lines.push_back(
                  cat(var(a.signal, std::nullopt, false, ident(a.signal)), " := ", a.value ? "TRUE" : "FALSE", ";"));
            },
            [&](const seq::Action::Device& a) {
              const std::string& d = a.device;
              const auto dev = std::find_if(scene.devices.begin(), scene.devices.end(),
                                            [&](const seq::Device& x) { return x.name == d; });
              // Source and sink devices have no IO, so they get only a comment line.
              if (dev != scene.devices.end() && (std::holds_alternative<seq::DeviceKind::Source>(dev->kind.value) ||
                                                 std::holds_alternative<seq::DeviceKind::Sink>(dev->kind.value))) {
                out.lines.push_back(cat("(* ", d, ": feeder model, no I/O *)"));
                return;
              }
              const std::string n = ident(d);
              std::visit(
                  zorvane_base::Overload{
                      [&](const seq::DeviceCommand::Start&) {
                        // Start and Stop write the same aspect-less _run variable, with TRUE and
                        // FALSE.
                        out.lines.push_back(cat(var(d, std::nullopt, false, suffixed(n, "_run")), " := TRUE;"));
                      },
                      [&](const seq::DeviceCommand::Stop&) {
                        out.lines.push_back(cat(var(d, std::nullopt, false, suffixed(n, "_run")), " := FALSE;"));
                      },
                      [&](const seq::DeviceCommand::SetSpeed& c) {
                        out.lines.push_back(
                            cat(var(d, Aspect::Speed, false, suffixed(n, "_speed"), "REAL"), " := ", st_real(c.speed), ";"));
                      },
                      [&](const seq::DeviceCommand::MoveTo& c) {
                        out.lines.push_back(cat(var(d, Aspect::Position, false, suffixed(n, "_position"), "REAL"), " := ",
                                                st_real(c.position), ";"));
                      },
                      [&](const seq::DeviceCommand::MoveToStop& c) {
                        // A position takes the type its values need: the
                        // device's stops when its programs only name stops,
                        // else a number, the stop's own position.
                        if (stop_enums != nullptr) {
                          // The enum literal is used only when the device has an enum entry and
                          // that entry lists this stop; otherwise the code falls through to the
                          // numeric stop position.
                          const auto e = stop_enums->find(d);
                          if (e != stop_enums->end()) {
                            const auto v = e->second.values.find(c.stop);
                            if (v != e->second.values.end()) {
                              out.lines.push_back(cat(var(d, Aspect::Position, false, suffixed(n, "_position"), e->second.type),
                                                      " := ", e->second.type, "#", v->second, ";"));
                              return;
                            }
                          }
                        }
                        const std::vector<std::pair<std::string, double>>* stops = nullptr;
                        if (dev != scene.devices.end()) {
                          if (const auto* axis = std::get_if<seq::DeviceKind::LinearAxis>(&dev->kind.value))
                            stops = &axis->stops;
                          if (const auto* lift = std::get_if<seq::DeviceKind::Lift>(&dev->kind.value)) stops = &lift->stops;
                        }
                        // The default iterator is never compared against anything: when stops is
                        // null, the || below short-circuits before reaching the comparison.
                        const auto stop = stops == nullptr ? std::vector<std::pair<std::string, double>>::const_iterator{}
                                                           : std::find_if(stops->begin(), stops->end(),
                                                                          [&](const auto& x) { return x.first == c.stop; });
                        // A device that is not a linear axis or lift, or a stop it lacks, produces
                        // a comment instead of an assignment.
                        if (stops == nullptr || stop == stops->end()) {
                          out.lines.push_back(cat("(* ", d, ": no stop ", c.stop, " *)"));
                          return;
                        }
                        out.lines.push_back(cat(var(d, Aspect::Position, false, suffixed(n, "_position"), "REAL"), " := ",
                                                st_real(stop->second), "; (* ", c.stop, " *)"));
                      },
                      [&](const seq::DeviceCommand::Goto& c) {
                        // The station number is the 1-based index of the first station with that
                        // name on the vehicle's path; it is 0 when the device, the vehicle or the
                        // station is not found. For example, with stations A, B, C, going to B
                        // writes 2.
                        std::size_t number = 0;
                        if (dev != scene.devices.end()) {
                          if (const auto* v = dev->vehicle()) {
                            const auto& stations = v->path.stations;
                            for (std::size_t i = 0; i < stations.size(); ++i) {
                              if (stations[i].first == c.station) {
                                number = i + 1;
                                break;
                              }
                            }
                          }
                        }
                        out.lines.push_back(cat(var(d, Aspect::Station, false, suffixed(n, "_station"), "INT"), " := ",
                                                number, "; (* ", c.station, " *)"));
                        out.references.push_back(var(d, Aspect::Dispatch, false, suffixed(n, "_dispatch")));
                      },
                      [&](const seq::DeviceCommand::Advance& c) {
                        // Advance writes no value: it only holds the index variable as a reference
                        // and notes the distance in a comment.
                        const std::string v = var(d, Aspect::Index, false, suffixed(n, "_index"));
                        out.lines.push_back(cat("(* advance ", st_real(c.distance), " m *)"));
                        out.references.push_back(v);
                      },
                  },
                  a.command.value);
            },
        },
        action.value);
  }
  return out;
}

// step supplies the step name for elapsed-time tests, and done supplies the terms a Done condition
// ANDs together.
std::string Pou::condition_st(const seq::Condition& condition, std::string_view step,
                              std::span<const std::string> done) {
  // Uses the robot's IO done input when it is in done_set. Otherwise it ANDs the .done of every
  // instance recorded for the robot so far in this program, including instances from earlier
  // steps, or returns TRUE if there are none. For example, it could return "r1_motion.done AND
  // r1_ramp.done".
  const auto robot_done = [&](const std::string& robot) -> std::string {
    if (done_set.contains(robot)) return var(robot, Aspect::Done, true, suffixed(ident(robot), "_done"));
    const auto it = instances.find(robot);
    if (it == instances.end() || it->second.empty()) return "TRUE";
    std::vector<std::string> parts;
    for (const std::string& inst : it->second) parts.push_back(inst + ".done");
    return joined(parts, " AND ");
  };
  const auto edge = [&](const std::string& name, std::string_view suffix, const std::string& type) {
    const std::string v = var(name, std::nullopt, true, ident(name));
    const std::string inst = instance(suffixed(v, suffix), type, std::nullopt);
    // The insert check ensures each trigger instance gets only one CLK call in the edges step,
    // however many conditions test that edge.
    if (edge_instances.insert(inst).second) edge_calls.push_back(cat(inst, "(CLK := ", v, ");"));
    return inst + ".Q";
  };
  const auto group = [&](const std::vector<seq::Condition>& list, std::string_view op,
                         std::string_view empty) -> std::string {
    // An empty group has no members to join: it reads as the neutral
    // element of its operator, never as "()".
    if (list.empty()) return std::string(empty);
    std::vector<std::string> parts;
    parts.reserve(list.size());
    for (const seq::Condition& c : list) parts.push_back(condition_st(c, step, done));
    // A single member needs no parentheses. For example, All[a, Any[]] gives "(a AND FALSE)".
    if (parts.size() == 1) return parts.front();
    return cat("(", joined(parts, op), ")");
  };
  return std::visit(
      zorvane_base::Overload{
          [&](const seq::Condition::Immediately&) -> std::string { return "TRUE"; },
          [&](const seq::Condition::Done&) -> std::string {
            // A step whose actions contribute no done terms, for example one that only sets
            // signals, advances on the first scan.
            return done.empty() ? std::string("TRUE") : joined(done, " AND ");
          },
          [&](const seq::Condition::RobotDone& c) { return robot_done(c.robot); },
          [&](const seq::Condition::GroupDone& c) { return robot_done(c.robot); },
          [&](const seq::Condition::Elapsed& c) { return cat(step, ".T >= ", duration_literal(c.seconds)); },
          [&](const seq::Condition::Signal& c) {
            const std::string v = var(c.name, std::nullopt, true, ident(c.name));
            return c.value ? v : "NOT " + v;
          },
          [&](const seq::Condition::Rising& c) { return edge(c.name, "_rise", "R_TRIG"); },
          [&](const seq::Condition::Falling& c) { return edge(c.name, "_fall", "F_TRIG"); },
          [&](const seq::Condition::DeviceDone& c) {
            return var(c.device, std::nullopt, true, suffixed(ident(c.device), "_done"));
          },
          [&](const seq::Condition::All& c) { return group(c.conditions, " AND ", "TRUE"); },
          [&](const seq::Condition::Any& c) { return group(c.conditions, " OR ", "FALSE"); },
      },
      condition.value);
}

// Returns the localId that the next element must connect to. first_name receives the first step's
// name, and only the first step at the top level becomes the initial step.
std::uint64_t Pou::emit_steps(std::span<const seq::Step> steps, std::uint64_t prev, std::int64_t x, bool initial,
                              std::string* first_name) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const seq::Step& step = steps[i];
    const std::string name = unique_step(step.name);
    if (first_name && first_name->empty()) *first_name = name;
    const bool is_initial = initial && i == 0;
    const std::uint64_t id = next_id();
    const std::int64_t row = take_row();
    body.push_back(cat("<step localId=\"", id, "\" name=\"", xml_attr(name), "\"",
                       is_initial ? " initialStep=\"true\"" : "", ">", position(x, row),
                       is_initial ? std::string() : connection(prev), "<connectionPointOut formalParameter=\"\"/></step>"));
    // A step with select arms emits a divergence instead of its own actions and transition; each
    // arm's steps continue the chart until the arms converge.
    if (!step.select.empty()) {
      const std::uint64_t div = next_id();
      std::string outs;
      for (std::size_t k = 0; k < step.select.size(); ++k) outs += "<connectionPointOut formalParameter=\"\"/>";
      const std::int64_t div_row = take_row();
      body.push_back(cat("<selectionDivergence localId=\"", div, "\">", position(x, div_row), connection(id), outs,
                         "</selectionDivergence>"));
      const std::int64_t start = y;
      std::int64_t tallest = start;
      std::vector<std::string> texts;
      std::vector<std::uint64_t> tails;
      for (std::size_t k = 0; k < step.select.size(); ++k) {
        const seq::SelectArm& arm = step.select[k];
        // Every arm starts at the same row in its own column, 160 apart. tallest tracks the
        // deepest arm so the convergence sits below all of them.
        y = start;
        std::string text = condition_st(arm.condition, name, {});
        // A trailing Immediately arm after at least one other arm becomes the negation of the
        // earlier arms. For example, arms a, b, Immediately give "NOT (a OR b)", so the last arm
        // fires only when no earlier arm does.
        const bool otherwise = std::holds_alternative<seq::Condition::Immediately>(arm.condition.value) &&
                               k + 1 == step.select.size() && k > 0;
        if (otherwise) text = cat("NOT (", joined(texts, " OR "), ")");
        texts.push_back(text);
        const std::int64_t ax = x + 160 * static_cast<std::int64_t>(k);
        const std::uint64_t tr = next_id();
        const std::int64_t r = take_row();
        // The priority follows the arm order, so when several arm conditions are true, the earlier
        // arm wins.
        body.push_back(cat("<transition localId=\"", tr, "\" priority=\"", k + 1, "\">", position(ax, r),
                           connection(div), "<connectionPointOut/><condition><inline name=\"\">", st(text),
                           "</inline></condition></transition>"));
        // An arm with no steps returns its own transition's id, so the convergence connects
        // straight to that transition.
        tails.push_back(emit_steps(arm.steps, tr, ax, false));
        tallest = std::max(tallest, y);
      }
      const std::uint64_t conv = next_id();
      std::string ins;
      for (const std::uint64_t t : tails) ins += connection(t);
      body.push_back(cat("<selectionConvergence localId=\"", conv, "\">", position(x, tallest), ins,
                         "<connectionPointOut/></selectionConvergence>"));
      // Resumes 40 below the deepest arm, so the following elements do not overlap any arm.
      y = tallest + 40;
      prev = conv;
      continue;
    }
    // Actions are built before the transition so that the done terms, and any instances they
    // record for robot_done, are available to this step's condition.
    ActionsSt a = actions_st(step.actions);
    const std::string cond = condition_st(step.transition, name, a.done);
    // A step with nothing to run gets no action block, only its transition.
    if (!a.lines.empty() || !a.references.empty()) {
      const std::uint64_t block = next_id();
      const std::int64_t r = take_row();
      std::string acts;
      for (const std::string& ref : a.references) {
        acts += cat("<action localId=\"", next_id(), "\" qualifier=\"N\"><relPosition x=\"0\" y=\"0\"/><reference name=\"",
                    xml_attr(ref), "\"/></action>");
      }
      // The resets run once, as the step becomes active, ahead of the
      // calls that start the commands again.
      if (!a.resets.empty()) {
        acts += cat("<action localId=\"", next_id(), "\" qualifier=\"P\"><relPosition x=\"0\" y=\"0\"/><inline>",
                    st(joined(a.resets, "\n")), "</inline></action>");
      }
      if (!a.lines.empty()) {
        acts += cat("<action localId=\"", next_id(), "\" qualifier=\"N\"><relPosition x=\"0\" y=\"0\"/><inline>",
                    st(joined(a.lines, "\n")), "</inline></action>");
      }
      body.push_back(cat("<actionBlock localId=\"", block, "\">", position(x + 60, r), connection(id), acts,
                         "</actionBlock>"));
    }
    const std::uint64_t tr = next_id();
    const std::int64_t r = take_row();
    body.push_back(cat("<transition localId=\"", tr, "\">", position(x, r), connection(id),
                       "<connectionPointOut/><condition><inline name=\"\">", st(cond),
                       "</inline></condition></transition>"));
    prev = tr;
  }
  return prev;
}

// Emits a separate initial step that runs all edge-trigger calls, both once on activation and
// every cycle, so R_TRIG and F_TRIG see each scan. Because edge_calls is filled by condition_st,
// this must run after every condition has been built.
void Pou::emit_edges() {
  if (edge_calls.empty()) return;
  const std::string calls = st(joined(edge_calls, "\n"));
  const std::uint64_t id = next_id();
  body.push_back(cat("<step localId=\"", id, "\" name=\"", xml_attr(unique_step("edges")), "\" initialStep=\"true\">",
                     position(40, take_row()), "<connectionPointOut formalParameter=\"\"/></step>"));
  const std::uint64_t block = next_id();
  const std::int64_t r = take_row();
  const std::uint64_t prime = next_id();
  const std::uint64_t every = next_id();
  body.push_back(cat("<actionBlock localId=\"", block, "\">", position(100, r), connection(id), "<action localId=\"",
                     prime, "\" qualifier=\"P\"><relPosition x=\"0\" y=\"0\"/><inline>", calls,
                     "</inline></action><action localId=\"", every,
                     "\" qualifier=\"N\"><relPosition x=\"0\" y=\"0\"/><inline>", calls,
                     "</inline></action></actionBlock>"));
}

}  // namespace zorvane_scene::plcopen
