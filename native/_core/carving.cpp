// Stock carving from Python. Both entry points carve on the timeline's own
// scene copy; only the animation touches the live scene, and only after
// everything that can fail has been done.

#include "_core/carving.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/model_rules.hpp"
#include "_core/registry.hpp"
#include "_core/scene.hpp"
#include "_core/staged_display.hpp"
#include "_core/timeline.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_mesh/obj.hpp"
#include "zorvane_mesh/stl.hpp"

namespace _core {

namespace carve = zorvane_scene::carve;
using zorvane_base::cat;
using zorvane_base::fmt_fixed;

namespace carving_file {
namespace {

// The Python arguments every carve takes, in the carver's options; the two
// face colours are fixed.
carve::CarveOptions carve_options(const Args& a) {
  // The defaults are 1 mm voxels, a 4 mm radius, a 30 mm cutter and 10 ms steps; nothing is
  // validated here, and carve_stock checks only the voxel size itself.
  carve::CarveOptions o;
  o.voxel_size = a.number("voxel_size", 0.001);
  o.cutter_radius = a.number("cutter_radius", 0.004);
  o.cutter_length = a.number("cutter_length", 0.03);
  o.dt = a.number("dt", 0.01);
  return o;
}

// The robot's track index and the cutter's link, by the timeline's rules.
std::pair<std::size_t, zorvane_model::LinkIndex> cutter_of(const SequenceTimeline& s, const Args& a) {
  // The track entry is looked up by the optional robot name; only its index is used.
  const auto [index, track] = SequenceTimeline::track_for(s.timeline.robots, a.opt_text("robot"));
  (void)track;
  // The index is checked against the scene copy's robots before their model is dereferenced.
  if (index >= s.scene().robots.size()) raise_value(cat("the timeline's robot ", index, " is not in its scene"));
  const auto& model = *s.scene().robots[index].model;
  const auto tcp = a.opt_text("tcp_link");
  // A named tcp_link is resolved on that model; without one the model's default TCP link is used.
  return {index, tcp ? resolve_link(model, *tcp) : model.default_tcp_link()};
}

// ---- StockCarve ---------------------------------------------------------------------

nb::object get_voxel(const StockCarve& c) { return nb::float_(c.carved.voxel_size); }
nb::object get_initial(const StockCarve& c) { return nb::float_(c.carved.initial_volume); }
nb::object get_removed(const StockCarve& c) { return nb::float_(c.carved.removed_volume); }
nb::object get_remaining(const StockCarve& c) { return nb::float_(c.carved.remaining_volume); }
nb::object get_triangles(const StockCarve& c) { return nb::int_(c.carved.mesh.triangles.size()); }
nb::object get_pose(const StockCarve& c) { return pose_to_py(c.carved.pose); }

// Volumes are scaled by 1e6 to cm³ and the voxel edge by 1000 to mm; for example, 0.0000125 m³
// removed shows as "12.50 cm3", and a 0.001 m voxel as "1.0 mm".
std::string carve_repr(const StockCarve& c) {
  return cat("StockCarve(removed ", fmt_fixed(c.carved.removed_volume * 1e6, 2), " cm3 of ",
             fmt_fixed(c.carved.initial_volume * 1e6, 2), " cm3, ", c.carved.mesh.triangles.size(), " tris at ",
             fmt_fixed(c.carved.voxel_size * 1000, 1), " mm voxels)");
}

constexpr Callable kSaveObj{"StockCarve.save_obj", "(path)",
                            "Writes the machined part as OBJ at `path` (stock-local coordinates) and\n"
                            "its colours as the sibling MTL file (the path with the extension\n"
                            "\"mtl\"): the stock's own skin in one colour, the cut surfaces in the\n"
                            "other."};
// The OBJ and its sibling MTL are both written by save_obj_with_mtl.
nb::object save_obj(const StockCarve& c, Args& a) {
  save_obj_with_mtl(a.path("path"), c.carved.mesh);
  return nb::none();
}

constexpr Callable kSaveStl{"StockCarve.save_stl", "(path)",
                            "Writes the machined part as binary STL at `path`, in stock-local\n"
                            "coordinates."};
// The mesh is encoded as binary STL in memory and then handed to write_or_raise.
nb::object save_stl(const StockCarve& c, Args& a) {
  const std::filesystem::path path(a.path("path"));
  write_or_raise(path, zorvane_mesh::to_stl_binary(c.carved.mesh));
  return nb::none();
}

// ---- SequenceTimeline.carve_stock -------------------------------------------------------

constexpr Callable kCarveStock{
    "SequenceTimeline.carve_stock",
    "(stock, robot=None, tcp_link=None, voxel_size=0.001, cutter_radius=0.004, cutter_length=0.03, dt=0.01)",
    "Sweeps a cylindrical cutter along the robot's baked cycle through the\n"
    "stock obstacle, voxelised in its own frame at `voxel_size` (m), and\n"
    "returns the machined part as a `StockCarve`. The cutter runs from the\n"
    "origin of `tcp_link` (the robot's default TCP link when None) along the\n"
    "link's +z for `cutter_length`, with radius `cutter_radius`, sampled every\n"
    "`dt` seconds. A robot on a track or vehicle cuts from where it rides;\n"
    "the stock stays at its pose in the timeline's scene."};
nb::object carve_stock(const SequenceTimeline& s, Args& a) {
  const std::string stock = a.text("stock");
  const carve::CarveOptions options = carve_options(a);
  // The voxel check comes before the stock or the robot is looked up.
  if (!(options.voxel_size > 0) || !std::isfinite(options.voxel_size))
    raise_domain(carve::CarveError(carve::carve_error::BadVoxelSize{options.voxel_size}));
  // The cutter is looked up only after the voxel check, so a bad voxel size is reported even when
  // the robot or link is unknown.
  const auto [robot, link] = cutter_of(s, a);
  // The interrupt scope covers only the carve, with raise_if_interrupted as its callback.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  auto carved = carve::carve_stock(s.scene(), s.timeline, stock, robot, link, options);
  if (!carved) raise_domain(carved.error());
  // The carved result is moved into the Python object instead of being copied.
  return nb::cast(StockCarve{std::move(*carved)}, nb::rv_policy::move);
}

// ---- Scene.animate_carve --------------------------------------------------------------

constexpr std::size_t kMaxDefaultStages = 240;

constexpr Callable kAnimateCarve{
    "Scene.animate_carve",
    "(timeline, stock, stages=None, voxel_size=0.001, cutter_radius=0.004, cutter_length=0.03, dt=0.01, "
    "robot=None, tcp_link=None)",
    "Plays the stock being cut: carves it over the cycle (as\n"
    "`SequenceTimeline.carve_stock`) in `stages` equal slices (None: one per\n"
    "second, 1 to 240), shows each slice that removed material as a\n"
    "display-only obstacle \"{stock}_cut/NNN\" (meshes cached under the cache\n"
    "folder \"carve\") and returns a new timeline in which the stock and its\n"
    "stages appear and vanish as the cycle cuts; it becomes the last bake.\n"
    "The stock itself keeps colliding; the stages never do."};
// `stages`, a whole number from 0 up or None: a negative one is named here
// (read as unsigned it would only be "can't convert negative int to
// unsigned"); one past 2^64 − 1 counts as the largest, which the carver's
// own cap refuses.
std::optional<std::uint64_t> stage_count(const Args& a) {
  // When stages is not given, nullopt lets the caller derive the count from the cycle's duration.
  if (!a.given("stages")) return std::nullopt;
  // PyNumber_Index accepts ints and objects with `__index__` but refuses floats; steal takes over
  // the new reference it returns.
  const nb::object index = nb::steal(PyNumber_Index(a.object("stages").ptr()));
  if (!index.is_valid()) {
    PyErr_Clear();
    // The failed conversion is cleared and redone through the argument reader, so the type error
    // names `stages`.
    return a.opt_unsigned_whole("stages");  // the type error, naming the argument
  }
  const nb::object zero = nb::int_(0);
  // The comparison returns -1 when it raises, 1 for a negative value and 0 otherwise.
  const int negative = PyObject_RichCompareBool(index.ptr(), zero.ptr(), Py_LT);
  if (negative < 0) raise_pending();
  if (negative) raise_value(cat("stages must be a whole number from 0 up, got ", to_text(nb::str(index).ptr())));
  // Past 2^64 − 1 the call sets OverflowError and returns all ones, so both checks below are
  // needed to tell that apart from a real maximum value.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::numeric_limits<std::uint64_t>::max();
  }
  return v;
}

nb::object animate_carve(Scene& self, Args& a) {
  const SequenceTimeline& s = a.instance<SequenceTimeline>("timeline");
  const std::string stock = a.text("stock");
  const std::optional<std::uint64_t> asked = stage_count(a);
  const carve::CarveOptions options = carve_options(a);
  std::size_t stages = 1;
  if (asked) {
    // A count too large for size_t is clamped to the size_t maximum rather than wrapped.
    stages = *asked > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                                 : static_cast<std::size_t>(*asked);
  } else {
    const double d = s.timeline.duration;
    // For example, a duration of 12.3 s rounds up to 13 stages; 0 or NaN gives 0 here, which the
    // max below raises to 1, and 500 s is capped at 240.
    const double whole = d > 0 ? std::ceil(d) : 0.0;  // NaN and negative count as 0
    stages = whole >= static_cast<double>(kMaxDefaultStages) ? kMaxDefaultStages
                                                             : std::max<std::size_t>(static_cast<std::size_t>(whole), 1);
  }
  const auto [robot, link] = cutter_of(s, a);
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  // The staged carve runs on the timeline's own scene copy with the chosen count; the live scene
  // is untouched until show_staged.
  auto carved = carve::carve_stock_staged(s.scene(), s.timeline, stock, robot, link, options, stages);
  if (!carved) raise_domain(carved.error());
  // A cycle that removes nothing leaves no stage to show, so it is refused before anything is
  // displayed.
  if (carved->stages.empty()) raise_value(cat("the cycle never cuts `", stock, "` \u2014 nothing to animate"));
  std::vector<StageMesh> meshes;
  meshes.reserve(carved->stages.size());
  // These pointers point into `carved`, which stays alive until show_staged returns.
  for (const auto& stage : carved->stages) meshes.push_back({&stage.mesh, stage.time});
  // "carve" and "_cut" match the cache folder and the obstacle suffix given in the docstring.
  const StagedLook look{"carve", "_cut", 0.75f, 0.35f, std::nullopt};
  // This is the one step that touches the live scene, and it returns the new timeline.
  return show_staged(*self.hub, s, stock, carved->pose, meshes, look);
}

}  // namespace
}  // namespace carving_file

void register_stock_carve(nb::module_& m) {
  using namespace carving_file;
  // Every property reads from the carved result held by the StockCarve; none of them is writable.
  ClassDef<StockCarve>(m, "StockCarve",
                       "A machined part: the stock after a cycle's cutter swept through it, as\n"
                       "a coloured mesh in the stock's own frame with its volumes.")
      .property<get_voxel>("voxel_size", "Edge of the voxels it was carved at (m).")
      .property<get_initial>("initial_volume", "Volume of the stock before the cycle (m3).")
      .property<get_removed>("removed_volume", "Volume the cutter removed (m3).")
      .property<get_remaining>("remaining_volume", "Volume left (m3).")
      .property<get_triangles>("triangle_count", "Triangles of the machined part's mesh.")
      .property<get_pose>("pose",
                          "Where to place the mesh: the stock's world pose at carve time, as\n"
                          "([x, y, z], [qx, qy, qz, qw]).")
      .method<kSaveObj, save_obj>()
      .method<kSaveStl, save_stl>()
      .repr<carve_repr>()
      .finish();
}

void add_timeline_carving(ClassDef<SequenceTimeline>& c) {
  using namespace carving_file;
  c.method<kCarveStock, carve_stock>();
}

void add_scene_carve_methods(SceneClass& c) {
  using namespace carving_file;
  c.method<kAnimateCarve, animate_carve>();
}

}  // namespace _core
