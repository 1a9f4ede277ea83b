/*
 * Gives a scenario a JSON shape and converts between ScenarioMsg and seq::Scenario. A scenario is
 * a name plus overrides of signals, obstacle poses and robot start joints, and a list of forced
 * faults. Each list goes through detail::map_list element by element, so both directions keep the
 * order and any duplicates as they are. Faults are a union tagged by `kind`, with the variants
 * stuck, open and node_down; each conversion visits the variant and builds the same alternative on
 * the other side. Poses go out through pose_msg unchanged and come back through pose_from_msg,
 * which normalises their quaternions.
 */
#include "zorvane_scene/wire/scenario_msg.hpp"

#include <utility>

#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/wire/map_list.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;
using zorvane_scene::detail::Overloaded;

const json::UnionDesc& FaultMsg::json_desc() {
  static const auto d = json::tagged_union<FaultMsg>("FaultMsg", "kind", [](auto& u) {
    u.doc(
        "A forced input of a scenario: a contact stuck at a value, or an open\n"
        "wire (input level low — the functional value follows the binding's\n"
        "polarity).");
    u.template variant<Stuck>("stuck", "Stuck", [](auto& r) {
      r.field("target", &Stuck::target);
      r.field("value", &Stuck::value);
    });
    u.template variant<Open>("open", "Open", [](auto& r) { r.field("target", &Open::target); });
    // Only node_down carries a doc text of its own. stuck differs from open by also forcing a
    // value.
    u.template variant<NodeDown>(
        "node_down", "NodeDown", [](auto& r) { r.field("target", &NodeDown::target); },
        "An I/O node dropped off: every input wired on it opens.");
  });
  return d;
}

const json::RecordDesc& ScenarioSignalMsg::json_desc() {
  static const auto d = json::record<ScenarioSignalMsg>("ScenarioSignalMsg", [](auto& r) {
    r.doc("An internal-signal initial value a scenario overrides.");
    r.field("name", &ScenarioSignalMsg::name);
    r.field("value", &ScenarioSignalMsg::value);
  });
  return d;
}

const json::RecordDesc& ScenarioObstacleMsg::json_desc() {
  static const auto d = json::record<ScenarioObstacleMsg>("ScenarioObstacleMsg", [](auto& r) {
    r.doc("An obstacle pose a scenario overrides.");
    r.field("name", &ScenarioObstacleMsg::name);
    r.field("pose", &ScenarioObstacleMsg::pose);
  });
  return d;
}

const json::RecordDesc& ScenarioJointsMsg::json_desc() {
  static const auto d = json::record<ScenarioJointsMsg>("ScenarioJointsMsg", [](auto& r) {
    r.doc("A robot start configuration a scenario overrides.");
    r.field("robot", &ScenarioJointsMsg::robot);
    r.field("positions", &ScenarioJointsMsg::positions);
  });
  return d;
}

const json::RecordDesc& ScenarioMsg::json_desc() {
  static const auto d = json::record<ScenarioMsg>("ScenarioMsg", [](auto& r) {
    r.doc(
        "A named initial-state delta — one row of the cell's test-case matrix.\n"
        "The unmodified scene is the reserved scenario `baseline`.");
    r.field("name", &ScenarioMsg::name);
    // The four lists are omit_if_default, so a scenario that overrides nothing is written as its
    // name alone.
    r.field("signals", &ScenarioMsg::signals).omit_if_default();
    r.field("obstacles", &ScenarioMsg::obstacles).omit_if_default();
    r.field("joints", &ScenarioMsg::joints).omit_if_default();
    r.field("faults", &ScenarioMsg::faults)
        .omit_if_default()
        .doc("Inputs forced for the whole run (absent in older files).");
  });
  return d;
}

ScenarioMsg scenario_msg(const seq::Scenario& s) {
  using F = seq::Fault;
  ScenarioMsg m;
  m.name = s.name;
  // Each scene pair becomes one record, its first as the name and its second as the initial value.
  m.signals = detail::map_list<ScenarioSignalMsg>(s.signals, [](const auto& p) {
    return ScenarioSignalMsg{p.first, p.second};
  });
  m.obstacles = detail::map_list<ScenarioObstacleMsg>(s.obstacles, [](const auto& p) {
    return ScenarioObstacleMsg{p.first, pose_msg(p.second)};
  });
  m.joints = detail::map_list<ScenarioJointsMsg>(s.joints, [](const auto& p) {
    return ScenarioJointsMsg{p.first, p.second};
  });
  // A seq::Fault alternative with no branch here, or in scenario_from_msg, stops compilation,
  // because std::visit needs every alternative handled.
  m.faults = detail::map_list<FaultMsg>(s.faults, [](const F& f) {
    return std::visit(Overloaded{
                          [](const F::Stuck& x) -> FaultMsg { return FaultMsg::Stuck{x.target, x.value}; },
                          [](const F::Open& x) -> FaultMsg { return FaultMsg::Open{x.target}; },
                          [](const F::NodeDown& x) -> FaultMsg { return FaultMsg::NodeDown{x.target}; },
                      },
                      f.value);
  });
  return m;
}

// Never refuses. Nothing here checks names, targets or joint counts, and pose_from_msg never
// fails.
seq::Scenario scenario_from_msg(const ScenarioMsg& m) {
  using F = seq::Fault;
  seq::Scenario s;
  s.name = m.name;
  s.signals = detail::map_list<std::pair<std::string, bool>>(m.signals, [](const ScenarioSignalMsg& x) {
    return std::pair<std::string, bool>{x.name, x.value};
  });
  s.obstacles = detail::map_list<std::pair<std::string, zorvane_base::Pose>>(
      m.obstacles, [](const ScenarioObstacleMsg& x) {
        // A quaternion of all zeros reads as the identity here rather than being refused.
        // pose_from_msg turns a tiny or NaN squared length into the identity.
        return std::pair<std::string, zorvane_base::Pose>{x.name, pose_from_msg(x.pose)};
      });
  s.joints = detail::map_list<std::pair<std::string, std::vector<double>>>(m.joints, [](const ScenarioJointsMsg& x) {
    return std::pair<std::string, std::vector<double>>{x.robot, x.positions};
  });
  s.faults = detail::map_list<F>(m.faults, [](const FaultMsg& f) {
    return F{std::visit(Overloaded{
                            [](const FaultMsg::Stuck& x) -> F::Variant { return F::Stuck{x.target, x.value}; },
                            [](const FaultMsg::Open& x) -> F::Variant { return F::Open{x.target}; },
                            [](const FaultMsg::NodeDown& x) -> F::Variant { return F::NodeDown{x.target}; },
                        },
                        static_cast<const FaultMsg::variant&>(f))};
  });
  return s;
}

}  // namespace zorvane_scene::wire
