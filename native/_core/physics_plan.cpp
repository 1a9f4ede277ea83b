// The Python `PhysicsPlan` class and `Scene.physics_plan`: the audit of what
// a physics bake would hand the engine, read before anything is run.

#include <algorithm>
#include <string>
#include <utility>

#include "_core/args.hpp"
#include "_core/bake_args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/physics_world/physics_plan.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_scene::physics_world::PlannedKind;

namespace physics_plan_file {
namespace {

// Holds the library plan by value; only getters and read-only methods are registered on it, so
// Python cannot change it.
struct PhysicsPlan {
  zorvane_scene::physics_world::PhysicsPlan plan;
};
using Self = PhysicsPlan;

constexpr Callable kPhysicsPlan{
    "Scene.physics_plan", "(physics=None)",
    "Audits what a physics bake would hand the engine: without `physics` the\n"
    "whole cell on a ground at z = 0; with a zv.Physics its settings; with\n"
    "True, an engine name or False the declared scope. Nothing is run."};
// Without a `physics` argument, the audit uses the whole-cell settings with the ground forced to
// 0.0, the same default a world-scope bake gets. With an argument that physics_request turns into
// no settings, default-constructed PhysicsOptions are audited.
nb::object physics_plan(Scene& self, Args& a) {
  zorvane_scene::rollout::PhysicsOptions settings;
  if (!a.given("physics")) {
    settings = zorvane_scene::rollout::PhysicsOptions::whole_cell();
    settings.ground = 0.0;
  } else {
    // The engine a request would make is never made: the audit runs none.
    const PhysicsRequest request = physics_request(a.get("physics"));
    if (request.settings) settings = *request.settings;
  }
  // The plan is built from an authored snapshot copy rather than from the hub's scene itself.
  const zorvane_scene::Scene copy = self.hub->authored_snapshot();
  return nb::cast(Self{zorvane_scene::physics_world::physics_plan(copy, settings)}, nb::rv_policy::move);
}

// Counts rows of kind Dynamic for the repr; rows ground, fixed, dynamic, dynamic give 2.
std::size_t dynamic_count(const Self& s) {
  return static_cast<std::size_t>(std::count_if(s.plan.rows.begin(), s.plan.rows.end(),
                                                 [](const auto& r) { return r.kind == PlannedKind::Dynamic; }));
}

// Each access builds a new list of new dicts, so changing one returned dict does not change the
// plan or later reads; mass_kg is None when the row carries no mass.
nb::object get_rows(const Self& s) {
  nb::list out;
  for (const auto& row : s.plan.rows) {
    nb::dict d;
    d["name"] = text_to_py(row.name);
    d["kind"] = text_to_py(zorvane_scene::physics_world::planned_kind_name(row.kind));
    d["members"] = text_list(row.members);
    d["reason"] = text_to_py(row.reason);
    d["mass_kg"] = row.mass_kg ? nb::object(nb::float_(*row.mass_kg)) : nb::none();
    out.append(d);
  }
  return out;
}

constexpr Callable kDynamic{"PhysicsPlan.dynamic", "()", "The names of the dynamic rows, in row order."};
// Uses the same Dynamic filter as dynamic_count, so len(plan.dynamic()) matches the dynamic count
// shown in the repr.
nb::object dynamic(const Self& s, Args&) {
  nb::list out;
  for (const auto& row : s.plan.rows)
    if (row.kind == PlannedKind::Dynamic) out.append(text_to_py(row.name));
  return out;
}

nb::object get_mirrors(const Self& s) { return nb::int_(s.plan.mirrors); }
nb::object get_overlaps(const Self& s) {
  nb::list out;
  // Each overlap becomes an immutable (unit, obstacle) tuple of strings, in the plan's order.
  for (const auto& [unit, obstacle] : s.plan.overlaps) out.append(nb::make_tuple(text_to_py(unit), text_to_py(obstacle)));
  return out;
}

constexpr Callable kToMarkdown{"PhysicsPlan.to_markdown", "()", "The plan as a Markdown table."};
nb::object to_markdown(const Self& s, Args&) { return text_to_py(s.plan.to_markdown()); }

// len() counts rows only; mirrors are counted separately and are not part of it.
std::size_t plan_len(const Self& s) { return s.plan.rows.size(); }

// For 4 rows, 2 of them dynamic, with mirrors 1 and no overlaps, this gives "PhysicsPlan(4 bodies,
// 2 dynamic, 1 mirrored, 0 overlapping)".
std::string plan_repr(const Self& s) {
  return cat("PhysicsPlan(", s.plan.rows.size(), " bodies, ", dynamic_count(s), " dynamic, ", s.plan.mirrors,
             " mirrored, ", s.plan.overlaps.size(), " overlapping)");
}

}  // namespace
}  // namespace physics_plan_file

void add_scene_physics_plan_methods(SceneClass& c) { c.method<physics_plan_file::kPhysicsPlan, physics_plan_file::physics_plan>(); }

void register_physics_plan(nb::module_& m) {
  using namespace physics_plan_file;
  ClassDef<Self>(m, "PhysicsPlan",
                 "The audit of a physics bake's lowering (`Scene.physics_plan`): one row\n"
                 "per rigid unit the engine would see — what it is (`ground`, `fixed`,\n"
                 "`dynamic`), which obstacles it carries, the rule that decided it and\n"
                 "its mass — so a world-scope bake can be read before it is run.")
      .property<get_rows>("rows", "One dict per planned body: name, kind, members, reason, mass_kg.")
      .method<kDynamic, dynamic>()
      .property<get_mirrors>("mirrors", "Enabled obstacles lowered as individual kinematic mirrors.")
      .property<get_overlaps>("overlaps", "(unit, obstacle) pairs that start the bake interpenetrating.")
      .method<kToMarkdown, to_markdown>()
      .len<plan_len>()
      .repr<plan_repr>()
      .finish();
}

}  // namespace _core
