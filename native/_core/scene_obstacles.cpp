// Obstacles: creation, their properties, and removal.

#include <cmath>
#include <span>

#include "_core/convert.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_session/edits.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::fmt_num;
using zorvane_scene::Finish;
using zorvane_scene::Material;

namespace scene_obstacles_file {
namespace {

// ---- creation ---------------------------------------------------------------------------

// Extents and sizes are refused when not finite or negative: the collision
// shapes have no orderly refusal of such values.
void check_size(std::string_view what, double v) {
  // The condition is written as a negated conjunction so that NaN, which fails every comparison,
  // is refused too. Zero passes: 0.0 is accepted, while -0.1 and inf raise.
  if (!(std::isfinite(v) && v >= 0.0)) raise_value(cat(what, " must be finite and non-negative, got ", fmt_num(v)));
}

// A single bad component raises, and the message shows all three, e.g. [1, -2, 3].
void check_sizes(std::string_view what, const std::array<double, 3>& v) {
  for (double x : v)
    if (!(std::isfinite(x) && x >= 0.0))
      raise_value(cat(what, " must be three finite, non-negative numbers, got [", fmt_num(v[0]), ", ", fmt_num(v[1]),
                      ", ", fmt_num(v[2]), "]"));
}

// A colour is kept with the cell (in single precision) and written into its
// project, where NaN or an infinity has no form that reads back: refused
// where it is given, a number beyond single precision's range included.
// Finite values outside 0..1 are kept as given.
void check_color(std::string_view what, const std::optional<std::array<double, 3>>& color) {
  // No colour given means nothing to check.
  if (!color) return;
  require_finite(what, *color);
  // The channels are narrowed to single precision here. A finite double beyond float's range, such
  // as 1e39, appears as a non-finite channel and is refused below.
  const std::array<float, 3> rgb = to_color(*color);
  if (std::isfinite(rgb[0]) && std::isfinite(rgb[1]) && std::isfinite(rgb[2])) return;
  raise_value(cat(what, " must be finite in single precision, got [", fmt_num((*color)[0]), ", ",
                  fmt_num((*color)[1]), ", ", fmt_num((*color)[2]), "]"));
}

// Adds the obstacle, then gives it its colour; returns the name it got.
nb::object add_one(Scene& self, std::string_view name, zorvane_model::Geometry geometry, const zorvane_base::Pose& X_WO,
                   const std::optional<std::array<double, 3>>& color) {
  // The colour is checked before the obstacle is added, so a bad colour leaves the scene without
  // the new obstacle.
  check_color("color", color);
  const std::string chosen = answer(zorvane_session::add_obstacle(*self.hub, name, std::move(geometry), X_WO));
  // The colour is set under the name the hub chose, e.g. `box_2` when `box` was taken, not under
  // the name requested.
  if (color) answer(zorvane_session::set_obstacle_color(*self.hub, chosen, to_color(*color)));
  return text_to_py(chosen);
}

constexpr Callable kAddBox{
    "Scene.add_box", "(name, size, position, quaternion=None, color=None)",
    "Adds a box of full extents `size` (x, y, z, m) at a world pose and returns\n"
    "the name it got: `name` (\"obstacle\" when empty), made unique with _2, _3, ...\n"
    "`quaternion` is x, y, z, w (normalised; None is no rotation, all zeros is\n"
    "refused); `color` is linear RGB, each channel meant in 0..1."};
// Arguments are converted first. Then the sizes are checked, then the pose is checked inside
// finite_pose, and only then is anything added.
nb::object add_box(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto size = a.three("size");
  const auto position = a.three("position");
  const auto quaternion = a.opt_four("quaternion");
  const auto color = a.opt_three("color");
  check_sizes("size", size);
  zorvane_model::Box box;
  // `size` holds full extents, so 0.4 along x spans -0.2 to 0.2 about the pose.
  box.size = Eigen::Vector3d(size[0], size[1], size[2]);
  return add_one(self, name, box, finite_pose("position", position, "quaternion", quaternion), color);
}

constexpr Callable kAddSphere{"Scene.add_sphere", "(name, radius, position, quaternion=None, color=None)",
                              "Adds a sphere and returns the name it got (see add_box)."};
nb::object add_sphere(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const double radius = a.number("radius");
  const auto position = a.three("position");
  const auto quaternion = a.opt_four("quaternion");
  const auto color = a.opt_three("color");
  check_size("radius", radius);
  return add_one(self, name, zorvane_model::Sphere{radius}, finite_pose("position", position, "quaternion", quaternion), color);
}

constexpr Callable kAddCylinder{
    "Scene.add_cylinder", "(name, radius, length, position, quaternion=None, color=None)",
    "Adds a cylinder along its local z axis (`length` is its full extent) and\n"
    "returns the name it got (see add_box)."};
// Radius and length are checked separately, so the message names whichever one is bad first.
nb::object add_cylinder(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const double radius = a.number("radius");
  const double length = a.number("length");
  const auto position = a.three("position");
  const auto quaternion = a.opt_four("quaternion");
  const auto color = a.opt_three("color");
  check_size("radius", radius);
  check_size("length", length);
  return add_one(self, name, zorvane_model::Cylinder{radius, length}, finite_pose("position", position, "quaternion", quaternion), color);
}

constexpr Callable kAddMesh{
    "Scene.add_mesh", "(name, path, position, scale=None, quaternion=None, color=None)",
    "Adds an STL or OBJ mesh, scaled per axis, and returns the name it got (see\n"
    "add_box). It collides as a convex decomposition, computed the first time\n"
    "the file is loaded and then read from the cache; Ctrl-C stops the\n"
    "computation and leaves the scene as it was. A mesh whose triangles meet\n"
    "the decomposition's voxels (64 along its longest side) more than\n"
    "1,000,000 times in all, as a soup of large crossing triangles does, is cut\n"
    "on its voxels alone, its parts standing up to a voxel proud of its\n"
    "surface. Refused with ValueError, naming the figure: more than 1,000,000\n"
    "triangles, a vertex or scale that is not finite, a scaled vertex more than\n"
    "1e9 m from the mesh's origin."};
// The scale defaults to 1 on each axis. check_sizes accepts a zero axis and refuses negative or
// non-finite ones.
nb::object add_mesh(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const std::string path = a.path("path");
  const auto position = a.three("position");
  const auto scale = a.three("scale", {1.0, 1.0, 1.0});
  const auto quaternion = a.opt_four("quaternion");
  const auto color = a.opt_three("color");
  check_sizes("scale", scale);
  zorvane_model::Mesh mesh;
  mesh.path = path;
  mesh.scale = Eigen::Vector3d(scale[0], scale[1], scale[2]);
  // The scope lets raise_if_interrupted run while add_one loads and decomposes the mesh. It ends
  // when the function returns.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  return add_one(self, name, mesh, finite_pose("position", position, "quaternion", quaternion), color);
}

// ---- readers ------------------------------------------------------------------------------

[[noreturn]] void unknown_obstacle(std::string_view name) { raise_value(cat("unknown obstacle `", name, "`")); }

constexpr Callable kObstaclePose{"Scene.obstacle_pose", "(name)",
                                 "The obstacle's world pose: ([x, y, z], [qx, qy, qz, qw])."};
// An unknown name raises ValueError instead of returning None.
nb::object obstacle_pose(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto pose = self.hub->obstacle_pose(name);
  if (!pose) unknown_obstacle(name);
  return pose_to_py(*pose);
}

constexpr Callable kObstacleBounds{
    "Scene.obstacle_bounds", "(name)",
    "The world-axis-aligned box around the obstacle's collision shape at its\n"
    "pose: ([min x, y, z], [max x, y, z]); None for a shape with no extent."};
// An empty box can mean an unknown name or a shape with no extent. The pose lookup that follows
// tells the two apart, and only the first case raises.
nb::object obstacle_bounds(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto box = self.hub->obstacle_bounds(name);
  if (!box) {
    if (!self.hub->obstacle_pose(name)) unknown_obstacle(name);
    return nb::none();
  }
  const std::array<double, 3> lo{box->min.x(), box->min.y(), box->min.z()};
  const std::array<double, 3> hi{box->max.x(), box->max.y(), box->max.z()};
  return nb::make_tuple(float_list(lo), float_list(hi));
}

constexpr Callable kObstacleColor{"Scene.obstacle_color", "(name)", "The obstacle's linear RGB colour, or None."};
// The result is doubly optional: an empty outer value means an unknown obstacle, and an empty
// inner value means no colour, returned as None.
nb::object obstacle_color(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto color = self.hub->obstacle_color(name);
  if (!color) unknown_obstacle(name);
  return *color ? nb::object(color_to_py(**color)) : nb::none();
}

// Errors from the hub lookup are raised through answer; an empty result means the obstacle has no
// material.
std::optional<Material> material_of(Scene& self, const std::string& name) {
  return answer(self.hub->obstacle_material(name));
}

constexpr Callable kObstacleMaterial{"Scene.obstacle_material", "(name)",
                                     "The obstacle's (metalness, roughness), or None without a material."};
// The stored single-precision knobs are widened to double for the returned tuple.
nb::object obstacle_material(Scene& self, Args& a) {
  const auto m = material_of(self, a.text("name"));
  if (!m) return nb::none();
  return nb::make_tuple(nb::float_(static_cast<double>(m->metalness)), nb::float_(static_cast<double>(m->roughness)));
}

// Every Finish enumerator returns inside the switch. Only a value outside them reaches the throw.
const char* finish_name(Finish f) {
  switch (f) {
    case Finish::Wood: return "wood";
    case Finish::CheckerPlate: return "checker_plate";
    case Finish::Plastic: return "plastic";
  }
  throw zorvane_base::InternalError("unknown finish");
}

constexpr Callable kObstacleFinish{
    "Scene.obstacle_finish", "(name)",
    "The obstacle's finish (\"wood\", \"checker_plate\" or \"plastic\"), or None."};
// Returns None both without a material and when the material has no finish.
nb::object obstacle_finish(Scene& self, Args& a) {
  const auto m = material_of(self, a.text("name"));
  if (!m || !m->finish) return nb::none();
  return text_to_py(finish_name(*m->finish));
}

constexpr Callable kObstacleOpacity{"Scene.obstacle_opacity", "(name)",
                                    "The obstacle's opacity, or None when its material states none."};
// The stored opacity is widened from single precision.
nb::object obstacle_opacity(Scene& self, Args& a) {
  const auto m = material_of(self, a.text("name"));
  if (!m || !m->opacity) return nb::none();
  return nb::float_(static_cast<double>(*m->opacity));
}

// A flag of the named obstacle, read in one hold.
template <bool zorvane_scene::Obstacle::*Flag>
nb::object obstacle_flag(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto flag = self.hub->with_scene([&](zorvane_scene::Scene& scene) -> std::optional<bool> {
    const auto index = scene.obstacle_index(name);
    if (!index) return std::nullopt;
    // obstacle_index returned a valid index into `obstacles` within this same hold.
    return scene.obstacles[index->value()].*Flag;
  });
  if (!flag) unknown_obstacle(name);
  return nb::bool_(*flag);
}

constexpr Callable kObstacleEnabled{"Scene.obstacle_enabled", "(name)",
                                    "Whether the obstacle takes part in collision checks and physics."};
constexpr Callable kObstacleVisible{"Scene.obstacle_visible", "(name)", "Whether the studio draws the obstacle."};

// The hub returns a copy of the names, which becomes a Python list.
nb::object get_obstacle_names(const Scene& s) {
  const std::vector<std::string> names = s.hub->obstacle_names();
  return text_list(names);
}

// ---- setters ------------------------------------------------------------------------------

constexpr Callable kSetObstaclePose{
    "Scene.set_obstacle_pose", "(name, position, quaternion=None)",
    "Moves the obstacle to a world pose; a carried obstacle keeps riding from there."};
// The pose is checked by finite_pose before the edit is sent to the hub.
nb::object set_obstacle_pose(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto position = a.three("position");
  const auto quaternion = a.opt_four("quaternion");
  answer(zorvane_session::set_obstacle_pose(*self.hub, name, finite_pose("position", position, "quaternion", quaternion)));
  return nb::none();
}

constexpr Callable kSetObstacleColor{
    "Scene.set_obstacle_color", "(name, color)",
    "Sets the obstacle's colour, linear RGB with each channel meant in 0..1\n"
    "(finite values outside are kept as given), or clears it with None."};
// With color=None, `rgb` stays empty and the edit clears the colour. A given colour is checked,
// then narrowed to single precision.
nb::object set_obstacle_color(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto color = a.opt_three("color");
  check_color("color", color);
  std::optional<std::array<float, 3>> rgb;
  if (color) rgb = to_color(*color);
  answer(zorvane_session::set_obstacle_color(*self.hub, name, rgb));
  return nb::none();
}

constexpr Callable kSetObstacleEnabled{"Scene.set_obstacle_enabled", "(name, enabled)",
                                       "Takes the obstacle into, or out of, collision checks and physics."};
// `enabled` is required and has no default.
nb::object set_obstacle_enabled(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const bool enabled = a.flag("enabled");
  answer(zorvane_session::set_obstacle_enabled(*self.hub, name, enabled));
  return nb::none();
}

constexpr Callable kSetObstacleVisible{"Scene.set_obstacle_visible", "(name, visible)",
                                       "Shows or hides the obstacle in the studio; collisions are unaffected."};
nb::object set_obstacle_visible(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const bool visible = a.flag("visible");
  answer(zorvane_session::set_obstacle_visible(*self.hub, name, visible));
  return nb::none();
}

constexpr Callable kSetObstacleWalkable{
    "Scene.set_obstacle_walkable", "(name, walkable=True)",
    "Makes the top face of an upright box a floor walking machines may stand on."};
// `walkable` defaults to true, so a call with only the name makes the obstacle walkable.
nb::object set_obstacle_walkable(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const bool walkable = a.flag("walkable", true);
  answer(zorvane_session::set_obstacle_walkable(*self.hub, name, walkable));
  return nb::none();
}

// ((r, g, b), label): a tuple of a colour tuple and a text; `i` is its
// place in the list, for the message.
zorvane_scene::LegendStop to_stop(PyObject* o, Py_ssize_t i) {
  // The colour is checked with a message that names its place, e.g. "stops[2] color", before it is
  // narrowed and stored.
  expect_tuple(o, 2);
  zorvane_scene::LegendStop stop;
  const std::array<double, 3> color = to_tuple3(PyTuple_GetItem(o, 0));
  stop.label = to_text(PyTuple_GetItem(o, 1));
  check_color(cat("stops[", static_cast<long long>(i), "] color"), color);
  stop.color = to_color(color);
  return stop;
}

// A str is refused first because Python counts it as a sequence. Any other non-sequence is refused
// as not a Sequence.
std::vector<zorvane_scene::LegendStop> to_stops(nb::handle o) {
  if (PyUnicode_Check(o.ptr())) raise_type("can't read a 'str' as a list");
  if (!PySequence_Check(o.ptr())) refuse(o.ptr(), "Sequence");
  const Py_ssize_t n = PySequence_Size(o.ptr());
  // A negative size means Python reported an error, which is raised.
  if (n < 0) raise_pending();
  std::vector<zorvane_scene::LegendStop> stops;
  stops.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which steal takes over so it is released at the
    // end of each loop pass.
    nb::object item = nb::steal(PySequence_GetItem(o.ptr(), i));
    if (!item.is_valid()) raise_pending();
    stops.push_back(to_stop(item.ptr(), i));
  }
  return stops;
}

constexpr Callable kSetObstacleLegend{
    "Scene.set_obstacle_legend", "(name, title=\"\", stops=None)",
    "Draws a colour key beside the viewport while the obstacle is in the scene:\n"
    "`stops` is a list of ((r, g, b), label), top to bottom, each colour linear\n"
    "RGB meant in 0..1; None clears it."};
// The title is used only when stops are given. Otherwise `legend` stays empty, the title is
// dropped, and the edit clears the legend.
nb::object set_obstacle_legend(Scene& self, Args& a) {
  const std::string name = a.text("name");
  std::string title = a.text("title", "");
  std::optional<zorvane_scene::Legend> legend;
  if (a.given("stops")) legend = zorvane_scene::Legend{std::move(title), a.convert("stops", to_stops)};
  answer(zorvane_session::set_obstacle_legend(*self.hub, name, std::move(legend)));
  return nb::none();
}

// A finish's metalness and roughness when the call gives none.
std::pair<double, double> finish_knobs(std::optional<Finish> f) {
  if (!f) return {0.05, 0.8};
  switch (*f) {
    case Finish::Wood: return {0.0, 0.65};
    case Finish::CheckerPlate: return {0.9, 0.45};
    case Finish::Plastic: return {0.0, 0.5};
  }
  throw zorvane_base::InternalError("unknown finish");
}

// The value is narrowed to float first and then clamped, so 1.7 gives 1.0 and -0.2 gives 0.0. NaN
// never arrives here, because callers refuse it beforehand.
float unit_clamped(double v) { return std::clamp(static_cast<float>(v), 0.0f, 1.0f); }

constexpr Callable kSetObstacleMaterial{
    "Scene.set_obstacle_material", "(name, metalness=None, roughness=None, *, opacity=None, finish=None)",
    "Sets the obstacle's display material: metalness and roughness, finite\n"
    "numbers clamped into 0..1, an optional opacity in 0..1, and an optional\n"
    "finish (\"wood\", \"checker_plate\" or \"plastic\") whose look supplies the\n"
    "knobs not given. Called with none of them, clears the material."};
// Defaults are filled knob by knob. finish="wood" with roughness=0.3 gives metalness 0.0 from wood
// and roughness 0.3. With no arguments at all, `material` stays empty and the material is cleared.
nb::object set_obstacle_material(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const auto metalness = a.opt_number("metalness");
  const auto roughness = a.opt_number("roughness");
  const auto opacity = a.opt_number("opacity");
  const auto finish_text = a.opt_text("finish");
  if (opacity && !(std::isfinite(*opacity) && *opacity >= 0.0 && *opacity <= 1.0))
    raise_value("opacity must be finite and in 0..1");
  // Clamping would turn an infinity into 0 or 1 and keep NaN, which the
  // project cannot write: both are refused.
  for (const auto& [what, value] : {std::pair{"metalness", metalness}, std::pair{"roughness", roughness}})
    if (value && !std::isfinite(*value)) raise_value(cat(what, " must be finite, got ", fmt_num(*value)));
  std::optional<Finish> finish;
  if (finish_text) {
    if (*finish_text == "wood") finish = Finish::Wood;
    else if (*finish_text == "checker_plate") finish = Finish::CheckerPlate;
    else if (*finish_text == "plastic") finish = Finish::Plastic;
    else raise_value(cat("finish must be one of wood, checker_plate, plastic, not ", zorvane_base::debug_str(*finish_text)));
  }
  std::optional<Material> material;
  // Any one argument creates a material. The opacity was already checked to lie in 0..1, so it is
  // stored without clamping.
  if (metalness || roughness || opacity || finish) {
    const auto [m0, r0] = finish_knobs(finish);
    Material m;
    m.metalness = unit_clamped(metalness.value_or(m0));
    m.roughness = unit_clamped(roughness.value_or(r0));
    if (opacity) m.opacity = static_cast<float>(*opacity);
    m.finish = finish;
    material = m;
  }
  answer(zorvane_session::set_obstacle_material(*self.hub, name, material));
  return nb::none();
}

constexpr Callable kSetObstacleVisualAsset{
    "Scene.set_obstacle_visual_asset", "(name, path, prim_path, transform, color_override=False)",
    "Draws the obstacle from a prim of an asset file instead of its collision\n"
    "shape: `transform` is 16 numbers (column-major) mapping the asset into the\n"
    "obstacle's frame in metres; `color_override` paints it in the obstacle's colour."};
// `transform` starts zeroed and to_numbers_fixed fills all 16 values. The lambda returns 0 only
// because convert needs a value to return.
nb::object set_obstacle_visual_asset(Scene& self, Args& a) {
  const std::string name = a.text("name");
  const std::string path = a.path("path");
  const std::string prim_path = a.text("prim_path");
  std::array<double, 16> transform{};
  a.convert("transform", [&](nb::handle o) {
    to_numbers_fixed(o.ptr(), transform);
    return 0;
  });
  const bool color_override = a.flag("color_override", false);
  bool finite = true;
  for (double v : transform) finite = finite && std::isfinite(v);
  // Every one of the 16 values must be finite. The prim path must begin with '/', so an empty path
  // is refused as well.
  if (!finite || !prim_path.starts_with('/'))
    raise_value("visual asset requires a finite transform and absolute prim path");
  zorvane_model::VisualAsset asset{path, prim_path, transform, color_override};
  answer(zorvane_session::set_obstacle_visual_asset(*self.hub, name, std::move(asset)));
  return nb::none();
}

constexpr Callable kRemoveObstacle{"Scene.remove_obstacle", "(name)",
                                   "Removes the obstacle, its attachment and the part entries pinned to it."};
// Removal of the attachment and the pinned part entries happens in the session's remove_obstacle,
// not here.
nb::object remove_obstacle(Scene& self, Args& a) {
  const std::string name = a.text("name");
  answer(zorvane_session::remove_obstacle(*self.hub, name));
  return nb::none();
}

}  // namespace
}  // namespace scene_obstacles_file

// Registers the creators, readers, the obstacle_names property and the setters on the Scene class,
// in the order listed.
void add_scene_obstacle_methods(SceneClass& c) {
  using namespace scene_obstacles_file;
  c.method<kAddBox, add_box>()
      .method<kAddSphere, add_sphere>()
      .method<kAddCylinder, add_cylinder>()
      .method<kAddMesh, add_mesh>()
      .method<kObstaclePose, obstacle_pose>()
      .method<kObstacleBounds, obstacle_bounds>()
      .method<kObstacleColor, obstacle_color>()
      .method<kObstacleMaterial, obstacle_material>()
      .method<kObstacleFinish, obstacle_finish>()
      .method<kObstacleOpacity, obstacle_opacity>()
      .method<kObstacleEnabled, obstacle_flag<&zorvane_scene::Obstacle::enabled>>()
      .method<kObstacleVisible, obstacle_flag<&zorvane_scene::Obstacle::visible>>()
      .property<get_obstacle_names>("obstacle_names", "The obstacles' names, in the order they were added.")
      .method<kSetObstaclePose, set_obstacle_pose>()
      .method<kSetObstacleColor, set_obstacle_color>()
      .method<kSetObstacleEnabled, set_obstacle_enabled>()
      .method<kSetObstacleVisible, set_obstacle_visible>()
      .method<kSetObstacleWalkable, set_obstacle_walkable>()
      .method<kSetObstacleLegend, set_obstacle_legend>()
      .method<kSetObstacleMaterial, set_obstacle_material>()
      .method<kSetObstacleVisualAsset, set_obstacle_visual_asset>()
      .method<kRemoveObstacle, remove_obstacle>();
}

}  // namespace _core
