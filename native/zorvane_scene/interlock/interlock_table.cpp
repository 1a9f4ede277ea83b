/*
 * Builds an interlock table from a scene's sequences, with one row for each action of every step,
 * select-arm steps included, and renders it as Markdown, CSV or JSON. `walk` flattens each program
 * into steps paired with the transitions that admit them. `Table` turns conditions and actions
 * into text. `InputClassifier` resolves each input a condition reads into its kind, writers and
 * wired address, using the derived IO points. `add_step_rows` joins these into rows. A failed IO
 * derivation does not stop the table: hosts fall back to "<cell>", addresses stay empty, and the
 * error is kept in `io_error`.
 */
#include "zorvane_scene/interlock/interlock_table.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/writer.hpp"
#include "zorvane_base/markdown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/naming.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_scene/iomap/derive/io_render.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/seq/validation/program_validation.hpp"

namespace zorvane_scene::interlock {

namespace {

using zorvane_base::cat;
using zorvane_scene::detail::Overloaded;

// Three decimals, trailing zeros and a trailing point dropped.
std::string trimmed(double v) {
  // This strips only when a point is present, so "100" stays whole. For example, "0.200" becomes
  // "0.2", "2.000" becomes "2", and "-0.000" trims to "-0", which is then printed as "0".
  std::string s = zorvane_base::fmt_fixed(v, 3);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s.empty() || s == "-0") return "0";
  return s;
}

// This is a transition that admits a step: the condition plus the step it belongs to, which is the
// source of the "after" column.
struct Admit {
  const seq::Condition* condition;
  const seq::Step* source;
  // For an arm's condition: the arm's index among the source's arms.
  std::optional<std::size_t> arm;
};

// The last arm of several that waits for nothing is the select's
// "otherwise": it is taken only when no earlier arm holds, so it reads as
// the negation of the earlier arms (first match wins), never as TRUE.
bool otherwise_arm(const Admit& a) {
  // Take three arms where arm 2 is Immediately: arm 2 is "otherwise". A lone Immediately arm at
  // index 0 does not qualify and still reads as TRUE.
  return a.arm && *a.arm > 0 && *a.arm + 1 == a.source->select.size() &&
         std::holds_alternative<seq::Condition::Immediately>(a.condition->value);
}

// This is a step as `walk` meets it, with every transition that can lead into it. `first` marks
// only the first top-level step of a program.
struct Walked {
  const seq::Step* step;
  std::vector<Admit> admitting;
  bool first;
};

std::vector<Admit> exits(const std::vector<seq::Step>& steps);

// An empty arm leaves the select directly through its own condition. A non-empty arm leaves
// through the exits of its last step, found recursively.
std::vector<Admit> branch_exits(const seq::Step& step) {
  std::vector<Admit> out;
  for (const seq::SelectArm& arm : step.select) {
    if (arm.steps.empty()) {
      // The arm's index is found by pointer difference from the start of `select`, which is valid
      // because `arm` refers into that vector.
      out.push_back({&arm.condition, &step, static_cast<std::size_t>(&arm - step.select.data())});
    } else {
      for (const Admit& a : exits(arm.steps)) out.push_back(a);
    }
  }
  return out;
}

// These are the transitions that leave a step list. For a plain last step that is its transition;
// for a select last step it is every arm's exit. An empty list has none.
std::vector<Admit> exits(const std::vector<seq::Step>& steps) {
  if (steps.empty()) return {};
  const seq::Step& last = steps.back();
  if (last.select.empty()) return {{&last.transition, &last, std::nullopt}};
  return branch_exits(last);
}

// Arms nest at most seq::kMaxNesting deep, so the recursion is bounded.
void walk(const std::vector<seq::Step>& steps, std::vector<Admit> admitting, bool top, std::vector<Walked>& out) {
  // Steps are recorded in pre-order, so a select step comes before its arm steps. After a plain
  // step, the next step is admitted by that step's transition. After a select, it is admitted by
  // all of the select's exits. Inside an arm, the first step is admitted by the arm's condition.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const seq::Step& step = steps[i];
    out.push_back({&step, admitting, top && i == 0});
    if (step.select.empty()) {
      admitting = {{&step.transition, &step, std::nullopt}};
    } else {
      for (std::size_t k = 0; k < step.select.size(); ++k)
        walk(step.select[k].steps, {{&step.select[k].condition, &step, k}}, false, out);
      admitting = branch_exits(step);
    }
  }
}

// One row per action of every step, arm steps included.
std::size_t action_count(const std::vector<seq::Step>& steps) {
  // This counts the rows the table will hold, so the row vector can be reserved once.
  std::size_t n = 0;
  for (const seq::Step& step : steps) {
    n += step.actions.size();
    for (const seq::SelectArm& arm : step.select) n += action_count(arm.steps);
  }
  return n;
}

// Renders conditions and actions as text, resolving robot, group and motion names against the
// scene.
class Table {
 public:
  explicit Table(const Scene& scene) : scene_(scene) {}

  std::string robot_label(std::size_t robot, const std::optional<std::string>& group) const {
    const SceneRobot& r = scene_.robots[robot];
    // The group is appended only for a model with more than one group, so a single-arm robot reads
    // as just its name.
    if (group && r.model->groups().size() > 1) return cat(r.name, "/", *group);
    return r.name;
  }

  std::string robot_suffix(const std::optional<std::string>& robot, const std::optional<std::string>& group) const {
    if (robot) {
      // A named robot the scene does not know is printed as given. With no robot named, the suffix
      // names the scene's only robot, or is empty when there are several.
      if (const auto i = scene_.robot_index(*robot)) return cat(" (", robot_label(i->value(), group), ")");
      return cat(" (", *robot, ")");
    }
    if (scene_.robots.size() == 1) return cat(" (", robot_label(0, group), ")");
    return "";
  }

  std::string motion_suffix(const std::string& name) const {
    const auto it = std::find_if(scene_.motions.begin(), scene_.motions.end(),
                                 [&](const motion::Motion& m) { return m.name == name; });
    // A motion not found, or one whose robot index is out of range, gets no suffix. An
    // out-of-range group index is dropped, leaving just the robot.
    if (it == scene_.motions.end() || it->robot.value() >= scene_.robots.size()) return "";
    std::optional<std::string> group;
    const auto& groups = scene_.robots[it->robot.value()].model->groups();
    if (it->group && *it->group < groups.size()) group = groups[*it->group].name;
    return cat(" (", robot_label(it->robot.value(), group), ")");
  }

  std::optional<std::string> ramp_arm(const seq::Action::StartRamp& ramp) const {
    // The robot is resolved as in robot_suffix; when it cannot be resolved there is no arm.
    std::optional<RobotIndex> robot;
    if (ramp.robot)
      robot = scene_.robot_index(*ramp.robot);
    else if (scene_.robots.size() == 1)
      robot = RobotIndex(0);
    if (!robot) return std::nullopt;
    return seq::ramp_arm(scene_, *robot, ramp.targets);
  }

  std::string condition(const seq::Condition& c, const seq::Step& context) const {
    using C = seq::Condition;
    // Done is spelled from the context step's own actions, and All and Any recurse through
    // `group`.
    return std::visit(
        Overloaded{
            [](const C::Immediately&) -> std::string { return "TRUE"; },
            [&](const C::Done&) -> std::string { return done_text(context); },
            [](const C::RobotDone& r) -> std::string { return cat("IDLE(", r.robot, ")"); },
            [](const C::GroupDone& g) -> std::string { return cat("IDLE(", g.robot, "/", g.group, ")"); },
            [](const C::Elapsed& e) -> std::string { return cat("T >= ", trimmed(e.seconds), " s"); },
            [](const C::Signal& s) -> std::string { return s.value ? s.name : cat("NOT ", s.name); },
            [](const C::Rising& s) -> std::string { return cat("RISING(", s.name, ")"); },
            [](const C::Falling& s) -> std::string { return cat("FALLING(", s.name, ")"); },
            [](const C::DeviceDone& d) -> std::string { return cat("INPOS(", d.device, ")"); },
            [&](const C::All& g) -> std::string { return group(g.conditions, " AND ", context); },
            [&](const C::Any& g) -> std::string { return group(g.conditions, " OR ", context); },
        },
        c.value);
  }

  std::vector<std::pair<std::string, InputKind>> inputs(const seq::Condition& c) const {
    std::vector<std::pair<std::string, InputKind>> out;
    collect(c, out);
    return out;
  }

  // The text of an admitting transition; an "otherwise" arm as the
  // negation of the arms before it.
  std::string admit_text(const Admit& a) const {
    // For example, arms "x" and "y" followed by an otherwise arm read as "NOT (x OR y)".
    if (!otherwise_arm(a)) return condition(*a.condition, *a.source);
    std::string out = "NOT (";
    for (std::size_t k = 0; k < *a.arm; ++k) {
      if (k > 0) out += " OR ";
      out += condition(a.source->select[k].condition, *a.source);
    }
    return out + ")";
  }

  // What an admitting transition reads: an "otherwise" arm reads the
  // earlier arms' inputs.
  std::vector<std::pair<std::string, InputKind>> admit_inputs(const Admit& a) const {
    std::vector<std::pair<std::string, InputKind>> out;
    if (!otherwise_arm(a)) {
      collect(*a.condition, out);
      return out;
    }
    // The otherwise arm depends on every earlier arm's inputs, so it collects all of them.
    for (std::size_t k = 0; k < *a.arm; ++k) collect(a.source->select[k].condition, out);
    return out;
  }

  const Scene& scene_;

 private:
  std::string group(const std::vector<seq::Condition>& list, std::string_view sep, const seq::Step& context) const {
    // An empty list is TRUE, and a single item gets no parentheses. For example, All of a and b
    // reads "(a AND b)".
    if (list.empty()) return "TRUE";
    if (list.size() == 1) return condition(list[0], context);
    std::string out = "(";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += sep;
      out += condition(list[i], context);
    }
    return out + ")";
  }

  // This lists what the step started: motions, toolpaths, ramps, policies and crouches. A step
  // that starts none of these reads as a bare "DONE".
  static std::string done_text(const seq::Step& step) {
    using A = seq::Action;
    std::vector<std::string> parts;
    for (const seq::Action& a : step.actions) {
      if (const auto* m = std::get_if<A::StartMotion>(&a.value)) parts.push_back(m->motion);
      if (const auto* t = std::get_if<A::StartToolpath>(&a.value)) parts.push_back(t->toolpath);
      if (const auto* r = std::get_if<A::StartRamp>(&a.value)) parts.push_back(r->robot ? cat("ramp ", *r->robot) : "ramp");
      if (const auto* p = std::get_if<A::Policy>(&a.value)) parts.push_back(cat("policy ", p->policy));
      if (const auto* c = std::get_if<A::Crouch>(&a.value)) parts.push_back(c->robot ? cat("crouch ", *c->robot) : "crouch");
    }
    if (parts.empty()) return "DONE";
    return cat("DONE(", zorvane_base::join(parts, ", "), ")");
  }

  // Robot and device inputs carry their kind as a flag; the rest are
  // classified later. Unknown stands for "not flagged" here.
  static void collect(const seq::Condition& c, std::vector<std::pair<std::string, InputKind>>& out) {
    using C = seq::Condition;
    // Duplicates are dropped by the (name, flag) pair, so one name read with two different flags
    // is kept twice. The first reading keeps its position.
    const auto add = [&](const std::string& name, InputKind flag) {
      const std::pair<std::string, InputKind> entry{name, flag};
      if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
    };
    std::visit(Overloaded{
                   [](const C::Immediately&) {},
                   [](const C::Done&) {},
                   [](const C::Elapsed&) {},
                   [&](const C::RobotDone& r) { add(r.robot, InputKind::Robot); },
                   [&](const C::GroupDone& g) { add(g.robot, InputKind::Robot); },
                   [&](const C::Signal& s) { add(s.name, InputKind::Unknown); },
                   [&](const C::Rising& s) { add(s.name, InputKind::Unknown); },
                   [&](const C::Falling& s) { add(s.name, InputKind::Unknown); },
                   [&](const C::DeviceDone& d) { add(d.device, InputKind::Device); },
                   [&](const C::All& g) {
                     for (const auto& x : g.conditions) collect(x, out);
                   },
                   [&](const C::Any& g) {
                     for (const auto& x : g.conditions) collect(x, out);
                   },
               },
               c.value);
  }
};

// `target` is the name the action acts on; `text` is what the output column shows.
struct Output {
  OutputKind kind;
  std::string target;
  std::string text;
};

Output output_of(const Table& t, const seq::Action& action) {
  using A = seq::Action;
  using D = seq::DeviceCommand;
  return std::visit(
      Overloaded{
          [](const A::Set& s) -> Output {
            return {OutputKind::Signal, s.signal, cat(s.signal, s.value ? " := TRUE" : " := FALSE")};
          },
          [](const A::Device& d) -> Output {
            const std::string text = std::visit(
                Overloaded{
                    [&](const D::Start&) { return cat(d.device, ": start"); },
                    [&](const D::Stop&) { return cat(d.device, ": stop"); },
                    [&](const D::SetSpeed& s) { return cat(d.device, ": speed ", trimmed(s.speed)); },
                    [&](const D::MoveTo& m) { return cat(d.device, " \u2192 ", trimmed(m.position)); },
                    [&](const D::Goto& g) { return cat(d.device, " \u2192 ", g.station); },
                    [&](const D::Advance& a) { return cat(d.device, ": advance ", trimmed(a.distance)); },
                    [&](const D::MoveToStop& m) { return cat(d.device, " \u2192 ", m.stop); },
                },
                d.command.value);
            return {OutputKind::Device, d.device, text};
          },
          [&](const A::StartMotion& m) -> Output {
            return {OutputKind::Motion, m.motion, cat("motion ", m.motion, t.motion_suffix(m.motion))};
          },
          [&](const A::StartRamp& r) -> Output {
            std::vector<std::string> joints;
            std::vector<std::string> moves;
            for (const auto& [joint, value] : r.targets) {
              joints.push_back(joint);
              moves.push_back(cat(joint, " \u2192 ", trimmed(value)));
            }
            // A ramp's target is its joint names joined with ", ", and its text pairs each joint
            // with its goal.
            return {OutputKind::Ramp, zorvane_base::join(joints, ", "),
                    cat("ramp ", zorvane_base::join(moves, ", "), t.robot_suffix(r.robot, t.ramp_arm(r)))};
          },
          [&](const A::Policy& p) -> Output {
            return {OutputKind::Motion, p.policy, cat("policy ", p.policy, t.robot_suffix(p.robot, std::nullopt))};
          },
          [&](const A::StartToolpath& p) -> Output {
            return {OutputKind::Toolpath, p.toolpath,
                    cat("toolpath ", p.toolpath, t.robot_suffix(p.robot, std::nullopt))};
          },
          [&](const A::Crouch& c) -> Output {
            const std::string suffix = t.robot_suffix(c.robot, std::nullopt);
            std::string text;
            // Zero depth and zero lean mean standing up. A zero lean drops the lean part of the
            // text.
            if (c.depth == 0 && c.lean == 0)
              text = cat("stand up", suffix);
            else if (c.lean == 0)
              text = cat("crouch ", trimmed(c.depth), suffix);
            else
              text = cat("crouch ", trimmed(c.depth), " lean ", trimmed(c.lean), suffix);
            return {OutputKind::Motion, "crouch", text};
          },
          [&](const A::Attach& a) -> Output {
            return {OutputKind::Grasp, a.object, cat("attach ", a.object, t.robot_suffix(a.robot, a.group))};
          },
          [&](const A::Track& a) -> Output {
            return {OutputKind::Grasp, a.object, cat("track ", a.object, t.robot_suffix(a.robot, a.group))};
          },
          [&](const A::Untrack& u) -> Output {
            // An untrack without a robot has an empty target.
            return {OutputKind::Release, u.robot.value_or(""), cat("untrack", t.robot_suffix(u.robot, u.group))};
          },
          [](const A::Detach& d) -> Output { return {OutputKind::Release, d.object, cat("detach ", d.object)}; },
      },
      action.value);
}

}  // namespace

std::string_view word(OutputKind kind) {
  // The array is indexed by the enum's numeric value, so its order follows the enumerators.
  constexpr std::string_view kWords[] = {"signal", "device", "motion", "ramp", "toolpath", "grasp", "release"};
  return kWords[static_cast<std::size_t>(kind)];
}

std::string_view word(InputKind kind) {
  constexpr std::string_view kWords[] = {"sensor", "signal", "device_lane", "device", "robot", "unknown"};
  return kWords[static_cast<std::size_t>(kind)];
}

namespace {

// The form is "name (kind; written by a, b; address)", and each part after the kind appears only
// when present.
void append_description(std::string& out, const InputRef& in) {
  out += in.name;
  out += " (";
  // The device lane kind is spelled with a space for people here, while `word` gives "device_lane"
  // for CSV and JSON.
  out += in.kind == InputKind::DeviceLane ? std::string_view("device lane") : word(in.kind);
  for (std::size_t i = 0; i < in.written_by.size(); ++i) {
    out += i == 0 ? "; written by " : ", ";
    out += in.written_by[i];
  }
  if (in.address) {
    out += "; ";
    out += *in.address;
  }
  out += ')';
}

// The inputs' descriptions joined by "; ", into a buffer kept between rows.
const std::string& described(const InterlockRow& r, std::string& buffer) {
  // The returned reference is into `buffer`, and it is overwritten by the next call with the same
  // buffer.
  buffer.clear();
  for (std::size_t i = 0; i < r.inputs.size(); ++i) {
    if (i > 0) buffer += "; ";
    append_description(buffer, r.inputs[i]);
  }
  return buffer;
}

void append_joined(std::string& out, const std::vector<std::string>& list, std::string_view sep) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
}

}  // namespace

std::string InputRef::describe() const {
  std::string out;
  append_description(out, *this);
  return out;
}

namespace {

// The sequences the table covers: the ones named, each checked, or every
// sequence of the scene.
zorvane_base::Result<std::vector<const seq::Sequence*>, std::string> chosen_sequences(
    const Scene& scene, const std::optional<std::vector<std::string>>& sequences) {
  // An unknown name fails the whole table. An empty result is an error, whether the scene has no
  // sequences or an empty list was passed in.
  std::vector<const seq::Sequence*> chosen;
  if (sequences) {
    for (const std::string& name : *sequences) {
      const seq::Sequence* s = scene.sequence(name);
      if (s == nullptr) return std::unexpected(cat("unknown sequence `", name, "`"));
      chosen.push_back(s);
    }
  } else {
    for (const seq::Sequence& s : scene.sequences) chosen.push_back(&s);
  }
  if (chosen.empty()) return std::unexpected(std::string("the scene has no sequences"));
  return chosen;
}

// Writers of signals and devices as "program/step", first recorded first,
// without repeats. (Hash tables here and below only answer lookups;
// nothing is listed in their order.)
using Writers = std::unordered_map<std::string_view, std::vector<std::string>>;

// Every step is walked, arm steps included. Map keys view the signal and device names held in the
// scene, so the map must not outlive it. `who` is one buffer reused for every record.
Writers writers_in(const std::vector<const seq::Sequence*>& chosen) {
  Writers writers;
  std::string who;
  const auto record = [&](const std::string& name, const seq::Sequence& s, const seq::Step& step) {
    who.clear();
    who += s.name;
    who += '/';
    who += step.name;
    auto& list = writers[name];
    if (std::find(list.begin(), list.end(), who) == list.end()) list.push_back(who);
  };
  for (const seq::Sequence* s : chosen) {
    std::vector<Walked> walked;
    walk(s->steps, {}, true, walked);
    for (const Walked& w : walked)
      for (const seq::Action& a : w.step->actions) {
        if (const auto* set = std::get_if<seq::Action::Set>(&a.value)) record(set->signal, *s, *w.step);
        if (const auto* dev = std::get_if<seq::Action::Device>(&a.value)) record(dev->device, *s, *w.step);
      }
  }
  return writers;
}

// What a condition's input is, who writes it and where it is wired: the
// scene's names and the derived points, indexed once for every row.
class InputClassifier {
 public:
  // emplace keeps the first point for each key, so a later point with the same (name, host) is
  // ignored. Keys view names inside `derived_`, which must outlive the classifier.
  InputClassifier(const Scene& scene, const iomap::IoDerivation* derived, Writers writers)
      : scene_(scene), derived_(derived), writers_(std::move(writers)) {
    // The first input point without aspect of each (name, host), in
    // derivation order; and a robot's done input the same way, so `IDLE(r)`
    // carries its wiring as `INPOS(d)` and the signals do.
    if (derived_)
      for (const iomap::IoPoint& p : derived_->points) {
        if (p.direction != iomap::IoDirection::Input || !p.host) continue;
        const std::pair<std::string_view, std::string_view> key(p.name, *p.host);
        if (!p.aspect) inputs_on_host_.emplace(key, &p);
        if (p.aspect == iomap::Aspect::Done && p.source == iomap::PointSource::RobotDone)
          robot_done_on_host_.emplace(key, &p);
      }
    // Lane names of axis and lift stops, "{device}/{stop}".
    for (const seq::Device& d : scene_.devices) {
      const std::vector<std::pair<std::string, double>>* stops = nullptr;
      if (const auto* axis = std::get_if<seq::DeviceKind::LinearAxis>(&d.kind.value)) stops = &axis->stops;
      if (const auto* lift = std::get_if<seq::DeviceKind::Lift>(&d.kind.value)) stops = &lift->stops;
      if (stops == nullptr) continue;
      // Stop lanes are named "{device}/{stop}". For example, axis `slide` with stop `home` gives
      // "slide/home".
      for (const auto& stop : *stops) lanes_.insert(cat(d.name, "/", stop.first));
    }
    for (const auto& x : scene_.sensors) sensor_names_.insert(x.name);
    for (const auto& x : scene_.signals) signal_names_.insert(x.name);
  }

  // Robot inputs get only an address from the done points, while device inputs also get their
  // writers. Other names are tried as sensor, then stop lane, then signal. A name matching none
  // stays Unknown with neither writers nor address.
  InputRef classify(const std::pair<std::string, InputKind>& in, const std::string& host) const {
    InputRef ref{in.first, in.second, {}, std::nullopt};
    if (in.second == InputKind::Robot) {
      ref.address = address(robot_done_on_host_, in.first, host);
      return ref;
    }
    if (in.second == InputKind::Device) {
      ref.written_by = writers_of(in.first);
      ref.address = address(inputs_on_host_, in.first, host);
      return ref;
    }
    if (sensor_names_.contains(in.first)) {
      ref.kind = InputKind::Sensor;
    } else {
      if (lanes_.contains(in.first)) {
        ref.kind = InputKind::DeviceLane;
        for (const seq::Device& d : scene_.devices)
          if (in.first.size() > d.name.size() && in.first.starts_with(d.name) && in.first[d.name.size()] == '/') {
            ref.written_by = writers_of(d.name);
            break;
          }
      } else if (signal_names_.contains(in.first)) {
        ref.kind = InputKind::Signal;
        ref.written_by = writers_of(in.first);
      } else {
        ref.kind = InputKind::Unknown;
        return ref;
      }
    }
    ref.address = address(inputs_on_host_, in.first, host);
    return ref;
  }

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
      const std::hash<std::string_view> h;
      // This mixes the two string hashes so that (a, b) and (b, a) usually hash apart.
      return h(p.first) * 31 + h(p.second);
    }
  };
  using OnHost = std::unordered_map<std::pair<std::string_view, std::string_view>, const iomap::IoPoint*, PairHash>;

  std::vector<std::string> writers_of(const std::string& name) const {
    const auto it = writers_.find(name);
    return it == writers_.end() ? std::vector<std::string>{} : it->second;
  }

  std::optional<std::string> address(const OnHost& points, const std::string& name, const std::string& host) const {
    if (!derived_) return std::nullopt;
    const auto found = points.find({name, host});
    if (found != points.end()) {
      const iomap::IoPoint& p = *found->second;
      // Only a point bound to a binding index inside the map's bindings gets an address.
      if (p.status.kind != iomap::StatusKind::Bound || p.status.binding >= derived_->map.bindings.size())
        return std::nullopt;
      const iomap::IoBinding& b = derived_->map.bindings[p.status.binding];
      if (const iomap::IoNode* node = derived_->map.node(b.node))
        for (const iomap::IoChannel& c : node->channels)
          if (c.id == b.channel && c.address) return cat(b.node, ".", b.channel, " [", *c.address, "]");
      return cat(b.node, ".", b.channel);
    }
    return std::nullopt;
  }

  const Scene& scene_;
  const iomap::IoDerivation* derived_;
  Writers writers_;
  OnHost inputs_on_host_, robot_done_on_host_;
  std::unordered_set<std::string> lanes_;
  std::unordered_set<std::string_view> sensor_names_, signal_names_;
};

// The rows of one step: one per action, all sharing the condition that
// admits the step, its predecessors and its inputs.
void add_step_rows(InterlockTable& table, const Table& t, const InputClassifier& inputs_of, const seq::Sequence& s,
                   const std::string& host, const Walked& w, const std::vector<Admit>& cycle_exits) {
  std::vector<Admit> admitting = w.admitting;
  // Programs loop, so the first step is also admitted by the exits of the cycle's last step.
  if (w.first) admitting.insert(admitting.end(), cycle_exits.begin(), cycle_exits.end());
  std::vector<std::string> texts;
  std::vector<std::string> after;
  std::vector<std::pair<std::string, InputKind>> names;
  for (const Admit& a : admitting) {
    // Arms that end alike (two waits of 0.2 s) admit the next step by
    // one condition text: it is listed once.
    std::string text = t.admit_text(a);
    // Entries are de-duplicated while keeping first-seen order, for condition texts, predecessor
    // names and input names alike.
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
    if (std::find(after.begin(), after.end(), a.source->name) == after.end()) after.push_back(a.source->name);
    for (auto& n : t.admit_inputs(a))
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  std::string condition = texts.empty() ? "TRUE" : zorvane_base::join(texts, " OR ");
  // A first step with nothing else admitting it reads "START". Otherwise it reads "START OR "
  // followed by the joined texts; a step that is not first and has no admitting texts reads
  // "TRUE".
  if (w.first) condition = texts.empty() ? "START" : cat("START OR ", condition);
  std::vector<InputRef> inputs;
  for (const auto& n : names) inputs.push_back(inputs_of.classify(n, host));
  // The step's rows share its condition, predecessors and inputs: the
  // last row takes them over.
  const auto& actions = w.step->actions;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    Output o = output_of(t, actions[i]);
    InterlockRow& row = table.rows.emplace_back();
    row.program = s.name;
    row.host = host;
    row.step = w.step->name;
    row.kind = o.kind;
    row.target = std::move(o.target);
    row.output = std::move(o.text);
    // Every row but the last takes a copy, and the last takes the originals by move.
    if (i + 1 < actions.size()) {
      row.condition = condition;
      row.after = after;
      row.inputs = inputs;
    } else {
      row.condition = std::move(condition);
      row.after = std::move(after);
      row.inputs = std::move(inputs);
    }
  }
}

}  // namespace

zorvane_base::Result<InterlockTable, std::string> interlock_table(
    const Scene& scene, const std::optional<std::vector<std::string>>& sequences) {
  auto selected = chosen_sequences(scene, sequences);
  if (!selected) return std::unexpected(std::move(selected).error());
  const std::vector<const seq::Sequence*>& chosen = *selected;

  InterlockTable table;
  for (const seq::Sequence* s : chosen) table.sequences.push_back(s->name);
  // A derivation failure is recorded, not returned, and the table is built without hosts or
  // addresses.
  auto derived = iomap::derive(scene, table.sequences);
  if (!derived) table.io_error = derived.error().message();

  const Table t(scene);
  const InputClassifier inputs_of(scene, derived ? &*derived : nullptr, writers_in(chosen));

  std::size_t row_count = 0;
  for (const seq::Sequence* s : chosen) row_count += action_count(s->steps);
  // One row per action, over the same steps `walk` visits, so the reserved size is exact.
  table.rows.reserve(row_count);
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const seq::Sequence& s = *chosen[k];
    std::string host = "<cell>";
    // The placement is matched to programs by position; without it, the host stays "<cell>".
    if (derived && k < derived->placement.size()) host = derived->placement[k].second;
    std::vector<Walked> walked;
    walk(s.steps, {}, true, walked);
    const std::vector<Admit> cycle_exits = exits(s.steps);
    for (const Walked& w : walked) {
      // A step without actions adds no rows, but its transition still admits the next step through
      // `walk`.
      if (w.step->actions.empty()) continue;
      add_step_rows(table, t, inputs_of, s, host, w, cycle_exits);
    }
  }
  return table;
}

// Rows are grouped into one section per program. Each section's heading takes its host from the
// program's first row.
std::string InterlockTable::to_markdown() const {
  using zorvane_base::append_md_text;
  using zorvane_base::md_code;
  using zorvane_base::MdSpan;
  std::string out = cat("# Interlock table \u2014 ", zorvane_base::md_text(zorvane_base::join(sequences, ", ")), "\n\n");
  out +=
      "Each row is an output a step switches and the condition that admits the step \u2014 the previous step's "
      "transition, an arm's condition, or the cycle's last transition for a first step (`START OR \u2026`). Inputs "
      "name what the condition reads; a signal carries the program and step that writes it.\n";
  if (io_error) out += cat("\nHosts and addresses not derived: ", zorvane_base::md_text(*io_error), "\n\n");
  // Programs in order of first appearance, each with its rows in order.
  std::vector<std::string_view> programs;
  std::vector<std::vector<const InterlockRow*>> program_rows;
  for (const InterlockRow& r : rows) {
    // The common case of consecutive rows of one program is found without a scan; any other row
    // searches the list, or appends a new program.
    std::size_t k = 0;
    // Rows of one program come together: the last program is checked first.
    if (!programs.empty() && programs.back() == r.program)
      k = programs.size() - 1;
    else
      for (k = 0; k < programs.size() && programs[k] != r.program; ++k) {
      }
    if (k == programs.size()) {
      programs.push_back(r.program);
      program_rows.emplace_back();
    }
    program_rows[k].push_back(&r);
  }
  std::string buffer, after;
  for (std::size_t k = 0; k < programs.size(); ++k) {
    // The program name is an inline code span, while host, step, predecessors and inputs are
    // escaped as Markdown text.
    out += cat("\n## ", md_code(programs[k], MdSpan::Inline), " on ", zorvane_base::md_text(program_rows[k].front()->host),
               "\n\n");
    out += "| step | output | condition | after | inputs |\n|---|---|---|---|---|\n";
    for (const InterlockRow* r : program_rows[k]) {
      out += "| ";
      append_md_text(out, r->step);
      out += " | ";
      out += word(r->kind);
      out += ' ';
      out += md_code(r->output, MdSpan::Cell);
      out += " | ";
      out += md_code(r->condition, MdSpan::Cell);
      out += " | ";
      after.clear();
      append_joined(after, r->after, ", ");
      append_md_text(out, after);
      out += " | ";
      append_md_text(out, described(*r, buffer));
      out += " |\n";
    }
  }
  return out;
}

std::string InterlockTable::to_csv() const {
  // The nine columns follow the header order, and predecessors are joined by "; ".
  std::string out = "program,host,step,kind,target,output,condition,after,inputs\n";
  std::string buffer, after;
  for (const InterlockRow& r : rows) {
    after.clear();
    append_joined(after, r.after, "; ");
    const std::string_view fields[] = {r.program, r.host,      r.step,  word(r.kind),          r.target,
                                       r.output,  r.condition, after,   described(r, buffer)};
    for (std::size_t i = 0; i < 9; ++i) {
      if (i > 0) out += ',';
      // append_csv_cell writes each field. The loop bound of 9 must match the size of `fields`.
      iomap::append_csv_cell(out, fields[i]);
    }
    out += '\n';
  }
  return out;
}

std::string InterlockTable::to_json() const {
  // Written straight as text, laid out exactly as the JSON writer's
  // indented style (two spaces a level, "[]" for an empty list, no final
  // line break): the table runs to thousands of rows, and the writer's
  // per-token bookkeeping was most of the cost.
  using zorvane_base::json::append_string;
  std::string out;
  // Each new line opens with a line break followed by two spaces per level.
  const auto indent = [&](std::size_t depth) {
    out += '\n';
    out.append(2 * depth, ' ');
  };
  // A comma precedes every member but the first, then the key starts on its own line.
  const auto member = [&](std::size_t depth, bool first, std::string_view key) {
    if (!first) out += ',';
    indent(depth);
    out += '"';
    out += key;
    out += "\": ";
  };
  // An empty list is written inline as "[]". Otherwise each item sits one level deeper, and the
  // closing bracket returns to `depth`.
  const auto texts = [&](std::size_t depth, const std::vector<std::string>& list) {
    if (list.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      indent(depth + 1);
      append_string(out, list[i]);
    }
    indent(depth);
    out += ']';
  };
  const auto text = [&](std::size_t depth, bool first, std::string_view key, std::string_view value) {
    member(depth, first, key);
    append_string(out, value);
  };
  out += '{';
  member(1, true, "sequences");
  texts(1, sequences);
  member(1, false, "rows");
  if (rows.empty()) out += "[]";
  else {
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const InterlockRow& r = rows[i];
      if (i > 0) out += ',';
      indent(2);
      out += '{';
      text(3, true, "program", r.program);
      text(3, false, "host", r.host);
      text(3, false, "step", r.step);
      text(3, false, "kind", word(r.kind));
      text(3, false, "target", r.target);
      text(3, false, "output", r.output);
      text(3, false, "condition", r.condition);
      member(3, false, "after");
      texts(3, r.after);
      member(3, false, "inputs");
      if (r.inputs.empty()) out += "[]";
      else {
        out += '[';
        for (std::size_t k = 0; k < r.inputs.size(); ++k) {
          const InputRef& in = r.inputs[k];
          if (k > 0) out += ',';
          indent(4);
          out += '{';
          text(5, true, "name", in.name);
          text(5, false, "kind", word(in.kind));
          member(5, false, "written_by");
          texts(5, in.written_by);
          member(5, false, "address");
          // A missing address is written as JSON null, not as an empty string.
          if (in.address)
            append_string(out, *in.address);
          else
            out += "null";
          indent(4);
          out += '}';
        }
        indent(3);
        out += ']';
      }
      indent(2);
      out += '}';
    }
    indent(1);
    out += ']';
  }
  // `io_error` comes last and is null when the derivation succeeded.
  member(1, false, "io_error");
  if (io_error)
    append_string(out, *io_error);
  else
    out += "null";
  indent(0);
  out += '}';
  return out;
}

}  // namespace zorvane_scene::interlock
