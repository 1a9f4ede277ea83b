/*
 * Defines the Python `Physics` class on top of the plain `Physics` record. The constructor first
 * converts the keyword arguments into a record and then validates it. Each property getter turns
 * one field into a new Python object, and the repr prints every field. `register_physics` joins
 * the constructor, getters and repr through `ClassDef`; no setter is registered, so from Python
 * the record can only be read. `physics_options_of` copies the record into the rollout's
 * `PhysicsOptions`, and that is where the ground default that depends on `world` is applied.
 */
#include "_core/physics.hpp"

#include <cmath>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "_core/repr_text.hpp"
#include "zorvane_base/text.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::fmt_num;

namespace physics_file {
namespace {

// The ground default this text states (0 under world=True, no plane otherwise) is applied in
// physics_options_of, not here, so the `ground` property of a record built without ground stays
// None.
constexpr std::string_view kPhysicsDoc =
    "Physics settings for a bake: pass as physics= to simulate_sequence,\n"
    "simulate_sequences, open_rollout, simulate_physics or serve_studio.\n"
    "\n"
    "world=False is the declared scope: only obstacles marked with\n"
    "set_physics and robots declared with set_robot_physics belong to the\n"
    "engine (the same as physics=True). world=True hands the engine the\n"
    "whole cell: every obstacle folds into a rigid unit by its name\n"
    "hierarchy and part identity; a unit stays a kinematic mirror only when\n"
    "authoring or identity says so (declared not dynamic, moved by a device,\n"
    "a walkable floor, an equipment part pin); everything else is dynamic.\n"
    "\n"
    "ground is a static plane at that height; when absent, a bake uses a\n"
    "plane at height 0 under world=True and none otherwise. The plane has\n"
    "friction 0.5 and restitution 0, averaged with a body's own where they\n"
    "touch (Scene.set_physics says how to stand on other figures).\n"
    "anchored=False lets even the equipment loose. substeps are engine steps\n"
    "per tick of the 100 Hz scan; gravity is the engine's gravity vector\n"
    "(m/s^2), (0, 0, -9.81) by default (the signature shows it as ...).\n"
    "\n"
    "Under the world scope every robot is an articulated body. powered=True\n"
    "drives every joint with its servo, the planned positions being the\n"
    "command; False switches the motors off, leaving the travel limits and a\n"
    "viscous drag of passive_damping (N m s/rad), so the machine folds under\n"
    "gravity; None is powered while a program runs and unpowered in\n"
    "simulate_physics. Walking and flying robots float; an arm keeps its\n"
    "stand.\n"
    "\n"
    "settle is the tail in seconds: once every program has ended the engine\n"
    "runs on until everything it owns is at rest or the tail runs out; 0\n"
    "ends the bake where the programs end. A bake's max_duration does not\n"
    "count the tail.";

// The names and defaults in this signature text must agree with those read in make_physics;
// gravity is shown as ..., and its real default is the tuple passed to a.tuple3.
constexpr Callable kPhysicsNew{
    "Physics",
    "(engine='tarvex', world=False, ground=None, anchored=True, substeps=4, gravity=..., powered=None, "
    "passive_damping=1.0, settle=0.0)",
    ""};

// Not below zero and finite; -0 passes.
bool non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// The checks run in a fixed order: passive_damping, settle, engine, substeps, ground, gravity. The
// first failing check raises, so Physics(engine='x', settle=-1) reports the settle message, not
// the engine one.
Physics make_physics(Args& a) {
  Physics p;
  // Conversion in parameter order first; validation after, in its own order.
  p.engine = a.text("engine", "tarvex");
  p.world = a.flag("world", false);
  p.ground = a.opt_number("ground");
  p.anchored = a.flag("anchored", true);
  p.substeps = a.unsigned32("substeps", 4);
  p.gravity = a.tuple3("gravity", {0.0, 0.0, -9.81});
  p.powered = a.opt_flag("powered");
  p.passive_damping = a.number("passive_damping", 1.0);
  p.settle = a.number("settle", 0.0);

  // NaN and both infinities fail non_negative because std::isfinite rejects them, so
  // passive_damping=float('nan') raises here rather than failing the >= comparison unnoticed.
  if (!non_negative(p.passive_damping))
    raise_value(cat("passive_damping must be non-negative, got ", fmt_num(p.passive_damping)));
  if (!non_negative(p.settle))
    raise_value(cat("settle must be a non-negative number of seconds, got ", fmt_num(p.settle)));
  if (p.engine != "tarvex") raise_value(cat("unknown physics engine `", p.engine, "` (available: \"tarvex\")"));
  if (p.substeps == 0) raise_value("substeps must be at least 1");
  // Only an absent ground skips this check; a negative finite height such as -0.5 is accepted.
  if (p.ground && !std::isfinite(*p.ground)) raise_value(cat("ground must be finite, got ", fmt_num(*p.ground)));
  for (double g : p.gravity)
    if (!std::isfinite(g)) raise_value("gravity must be finite");
  return p;
}

// An absent optional becomes None, so `ground` and `powered` read back as None exactly when they
// were not given.
nb::object optional_float(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }
nb::object optional_bool(const std::optional<bool>& v) { return v ? nb::object(nb::bool_(*v)) : nb::none(); }

nb::object get_engine(const Physics& p) { return text_to_py(p.engine); }
nb::object get_world(const Physics& p) { return nb::bool_(p.world); }
nb::object get_ground(const Physics& p) { return optional_float(p.ground); }
nb::object get_anchored(const Physics& p) { return nb::bool_(p.anchored); }
nb::object get_substeps(const Physics& p) { return nb::int_(p.substeps); }
nb::object get_gravity(const Physics& p) {
  return nb::make_tuple(nb::float_(p.gravity[0]), nb::float_(p.gravity[1]), nb::float_(p.gravity[2]));
}
nb::object get_powered(const Physics& p) { return optional_bool(p.powered); }
nb::object get_passive_damping(const Physics& p) { return nb::float_(p.passive_damping); }
nb::object get_settle(const Physics& p) { return nb::float_(p.settle); }

}  // namespace
}  // namespace physics_file

// An explicit ground always wins. Without one, world=True gives a plane at 0.0 and world=False
// gives none. For example, Physics(world=True) gives ground 0.0, Physics(world=True, ground=-0.5)
// gives -0.5, and Physics() gives no plane. `powered` is passed on still optional, and its None
// case is left to whoever reads the options.
zorvane_scene::rollout::PhysicsOptions physics_options_of(const Physics& p) {
  zorvane_scene::rollout::PhysicsOptions o;
  o.ground = p.ground ? p.ground : (p.world ? std::optional<double>(0.0) : std::nullopt);
  o.gravity = p.gravity;
  o.passive_damping = p.passive_damping;
  o.settle = p.settle;
  o.substeps = p.substeps;
  o.world = p.world;
  o.anchored = p.anchored;
  o.powered = p.powered;
  return o;
}

// Both optionals print as None when absent, matching the constructor's defaults, so the repr reads
// like a call to the constructor.
std::string physics_repr(const Physics& p) {
  return cat("Physics(engine='", p.engine, "', world=", py_bool(p.world),
             ", ground=", p.ground ? fmt_num(*p.ground) : std::string("None"),
             ", anchored=", py_bool(p.anchored), ", substeps=", p.substeps,
             ", gravity=(", fmt_float(p.gravity[0]), ", ", fmt_float(p.gravity[1]), ", ", fmt_float(p.gravity[2]), ")",
             ", powered=", p.powered ? std::string(py_bool(*p.powered)) : std::string("None"),
             ", passive_damping=", fmt_num(p.passive_damping), ", settle=", fmt_num(p.settle), ")");
}

void register_physics(nb::module_& m) {
  using namespace physics_file;
  ClassDef<Physics>(m, "Physics", kPhysicsDoc)
      .constructor<kPhysicsNew, make_physics>()
      .property<get_engine>("engine", "The physics engine's name: \"tarvex\".")
      .property<get_world>("world", "True: the engine owns the whole cell; False: the declared scope.")
      .property<get_ground>("ground", "Height of the static ground plane in metres, or None.")
      .property<get_anchored>("anchored", "Whether equipment stays anchored.")
      .property<get_substeps>("substeps", "Engine steps per scan tick (at least 1).")
      .property<get_gravity>("gravity", "The gravity vector (x, y, z) in m/s^2.")
      .property<get_powered>("powered", "Robot motors on (True), off (False) or by context (None).")
      .property<get_passive_damping>("passive_damping", "Viscous drag of unpowered joints, N m s/rad.")
      .property<get_settle>("settle", "Settling tail after the programs end, in seconds.")
      .repr<physics_repr>()
      .finish();
}

}  // namespace _core
