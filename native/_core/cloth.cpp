// Cloth from Python: the `ClothTrack` class (one cloth's vertex track over
// a baked cycle) and the `Scene` methods behind `zorvane.cloth`, which keep
// cloth pass declarations on the hub (every later bake then simulates
// them), tell where a declared cloth's landmarks lie at rest, and run one
// pass over a baked timeline object.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "_core/args.hpp"
#include "_core/cloth_track.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/hub/pass_decl.hpp"
#include "_core/registry.hpp"
#include "_core/scene.hpp"
#include "_core/timeline.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_cloth/cloth_pass.hpp"
#include "zorvane_session/bakes.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;

// ---- ClothTrack ---------------------------------------------------------------------

std::string cloth_track_repr(const ClothTrack& c) {
  // The vertex count is taken from the first sample; an empty track reports 0 rather than calling
  // front() on an empty vector.
  const auto& t = c.track;
  const std::size_t vertices = t.positions.empty() ? 0 : t.positions.front().size();
  std::string out = cat("ClothTrack(name=", zorvane_base::debug_str(t.name), ", vertices=", vertices,
                        ", samples=", t.times.size());
  // The failure time is shown with two decimals, for example 1.5 as "stopped at 1.50 s".
  if (t.failure) out += cat(", stopped at ", fmt_fixed(t.failure->first, 2), " s");
  return out + ")";
}

// The track is moved into the wrapper, and the wrapper is moved into a Python-owned instance.
nb::object cloth_track_object(zorvane_scene::cloth::ClothTrack track) {
  return nb::cast(ClothTrack{std::move(track)}, nb::rv_policy::move);
}

namespace cloth_file {
namespace {

// The single-precision coordinates are widened to double so that Python receives ordinary floats.
nb::object point(const std::array<float, 3>& p) {
  return nb::make_tuple(static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2]));
}

nb::object ct_name(const ClothTrack& c) { return text_to_py(c.track.name); }
nb::object ct_times(const ClothTrack& c) { return float_list(c.track.times); }
nb::object ct_triangles(const ClothTrack& c) {
  nb::list out;
  for (const auto& t : c.track.triangles) out.append(nb::make_tuple(t[0], t[1], t[2]));
  return out;
}
nb::object ct_landmarks(const ClothTrack& c) {
  nb::dict out;
  // The dict is filled in the order the landmark container iterates, and that order is the one
  // Python sees.
  for (const auto& [name, vertex] : c.track.landmarks) out[text_to_py(name)] = nb::int_(vertex);
  return out;
}
nb::object ct_failure(const ClothTrack& c) {
  if (!c.track.failure) return nb::none();
  // The failure pair holds the time at which the cloth stopped and the reason as text.
  return nb::make_tuple(c.track.failure->first, text_to_py(c.track.failure->second));
}
nb::object ct_warnings(const ClothTrack& c) { return text_list(c.track.warnings); }

constexpr Callable kPositions{"ClothTrack.positions", "(t)",
                              "Every vertex's world position at `t` seconds, blended linearly in single\n"
                              "precision between the samples around it and held at both ends."};
nb::object ct_positions(const ClothTrack& c, Args& a) {
  nb::list out;
  // positions_at does the blending and clamping; each returned vertex becomes an (x, y, z) tuple.
  for (const auto& p : c.track.positions_at(a.number("t"))) out.append(point(p));
  return out;
}

constexpr Callable kPosition{"ClothTrack.position", "(landmark, t)",
                             "The world position of the named landmark at `t` seconds."};
nb::object ct_position(const ClothTrack& c, Args& a) {
  const std::string landmark = a.text("landmark");
  const double t = a.number("t");
  const auto& marks = c.track.landmarks;
  // A missing landmark raises before any positions are computed, and the message lists every
  // landmark name the cloth does have.
  const auto it = marks.find(landmark);
  if (it == marks.end()) {
    std::vector<std::string> names;
    for (const auto& [name, vertex] : marks) names.push_back(name);
    raise_value(cat("cloth `", c.track.name, "` has no landmark `", landmark,
                    "` (landmarks: ", zorvane_base::debug_list(names), ")"));
  }
  // Positions are computed for the whole cloth and then indexed by the landmark's vertex.
  const auto positions = c.track.positions_at(t);
  // Guards the index against a shorter result: a track with no samples yields no positions, so
  // every landmark then raises here instead of reading out of range.
  if (it->second >= positions.size())
    raise_value(cat("cloth `", c.track.name, "` has no sample of landmark `", landmark, "` (vertex ", it->second,
                    ") at ", zorvane_base::fmt_num(t), " s"));
  return point(positions[it->second]);
}

constexpr Callable kHeld{"ClothTrack.held", "(t)",
                         "The vertices a gripper held at the last sample at or before `t` seconds."};
nb::object ct_held(const ClothTrack& c, Args& a) {
  const double t = a.number("t");
  const auto& times = c.track.times;
  // With no samples there is nothing held, so the result is an empty list.
  if (times.empty()) return nb::list();
  std::size_t s = 0;
  // s is the index of the last sample time at or before t. Example: times [0, 0.5, 1.0] give s = 1
  // for t = 0.7 and s = 2 for t = 5; a t before the first sample keeps s at 0.
  if (t >= times.front())
    s = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin()) - 1;
  nb::list out;
  // A sample without a held entry gives an empty list rather than an error.
  if (s < c.track.held.size())
    for (std::uint32_t v : c.track.held[s]) out.append(nb::int_(v));
  return out;
}

}  // namespace
}  // namespace cloth_file

void register_cloth_track(nb::module_& m) {
  using namespace cloth_file;
  ClassDef<ClothTrack>(m, "ClothTrack", "One cloth's vertex track over a baked cycle.")
      .property<ct_name>("name", "The cloth's name.")
      .property<ct_times>("times", "The sample times, seconds.")
      .property<ct_triangles>("triangles", "The mesh's triangles as `(i, j, k)` vertex indices.")
      .property<ct_landmarks>("landmarks", "Landmark name to vertex index, in name order.")
      .property<ct_failure>("failure", "`(time, reason)` when the cloth stopped before the end, else None.")
      .property<ct_warnings>("warnings", "What the pass noticed without stopping.")
      .method<kPositions, ct_positions>()
      .method<kPosition, ct_position>()
      .method<kHeld, ct_held>()
      .repr<cloth_track_repr>()
      .finish();
}

// ---- Scene methods -----------------------------------------------------------------------

namespace cloth_file {
namespace {

// Unwraps the parse result, so a malformed declaration becomes a ValueError carrying the parser's
// own message.
cloth::PassDecl parsed(const std::string& text) {
  auto decl = cloth::PassDecl::parse(text);
  if (!decl) raise_value(std::move(decl.error()));
  return std::move(*decl);
}

constexpr Callable kAdd{"Scene._cloth_add_json", "(json)",
                        "Declares the cloth pass (JSON text) on the scene: every later bake simulates it.\n"
                        "A pass of the same name is replaced."};
// Every check runs before add_cloth, so a refused declaration leaves the hub's cloth passes as
// they were.
nb::object cloth_add_json(Scene& self, Args& a) {
  cloth::PassDecl decl = parsed(a.text("json"));
  if (decl.cloth.name.empty()) raise_value("a cloth needs a name");
  // Resolved now only to refuse early what every later bake would.
  auto pass = decl.resolve(self.hub->snapshot());
  if (!pass) raise_value(std::move(pass.error()));
  // reach_refusal reports the refusal as an optional value; wrapping it in ClothCellError gives
  // the message that error type's form.
  if (auto refused = zorvane_cloth::reach_refusal(pass->spec))
    raise_value(zorvane_cloth::ClothCellError::cloth(std::move(*refused)).message());
  self.hub->add_cloth(std::move(decl));
  return nb::none();
}

constexpr Callable kRemove{"Scene._cloth_remove", "(name)", "Removes the declared cloth pass; whether there was one."};
// The bool tells Python whether a pass of that name existed and was removed.
nb::object cloth_remove(Scene& self, Args& a) { return nb::bool_(self.hub->remove_cloth(a.text("name"))); }

constexpr Callable kNames{"Scene._cloth_names", "()", "The declared cloth passes' names, oldest first."};
nb::object cloth_names(Scene& self, Args&) { return text_list(self.hub->cloth_names()); }

constexpr Callable kLandmarks{"Scene._cloth_landmarks_json", "(json)",
                              "Where the declared cloth's landmarks lie at rest, as `(name, [x, y, z])`\n"
                              "pairs sorted by name."};
nb::object cloth_landmarks_json(Scene& self, Args& a) {
  const cloth::PassDecl decl = parsed(a.text("json"));
  // The declaration is resolved against the hub's current snapshot; only the spec is needed, so no
  // pass is added to the hub.
  auto at = decl.spec(self.hub->snapshot());
  if (!at) raise_value(std::move(at.error()));
  auto marks = zorvane_cloth::rest_landmarks(at->first, at->second);
  if (!marks) raise_value(zorvane_cloth::ClothCellError::cloth(std::move(marks.error())).message());
  nb::list out;
  for (const auto& [name, p] : *marks) {
    nb::list xyz;
    // The coordinates go out as a list, while each (name, coordinates) pair is a tuple.
    for (double v : p) xyz.append(nb::float_(v));
    out.append(nb::make_tuple(text_to_py(name), xyz));
  }
  return out;
}

constexpr Callable kAnimate{"Scene._animate_cloth_json", "(timeline, json)",
                            "Runs the cloth pass (JSON text) over the baked `timeline` and returns a new\n"
                            "timeline with its cloth track; the argument timeline is left as it was."};
nb::object animate_cloth_json(Scene& self, Args& a) {
  const SequenceTimeline& t = a.instance<SequenceTimeline>("timeline");
  const cloth::PassDecl decl = parsed(a.text("json"));
  // The track is found by its name, as `add` requires one.
  if (decl.cloth.name.empty()) raise_value("a cloth needs a name");
  // Against the cell the cycle was baked from, not the live one.
  auto pass = decl.resolve(t.scene());
  if (!pass) raise_value(std::move(pass.error()));
  // raise_if_interrupted serves as the interrupt hook while the scope is alive, which covers the
  // whole pass below.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  auto track = zorvane_cloth::pass::animate(t.scene().robots, t.timeline, *pass);
  if (!track) raise_value(track.error().message());
  // Runs before the track is moved into the copy, so anything this step records on the track goes
  // with it.
  zorvane_cloth::pass::warn_through_obstacles(t.scene(), t.timeline, *track);
  // The timeline is copied so that the argument timeline keeps its cloths unchanged.
  zorvane_scene::rollout::SequenceTimeline copy = t.timeline;
  // Drops empty entries and any earlier track of the same name, so animating a cloth again
  // replaces its track instead of adding a second one.
  std::erase_if(copy.cloths, [&](const auto& c) { return !c || c->name == track->name; });
  copy.cloths.push_back(std::make_shared<const zorvane_scene::cloth::ClothTrack>(std::move(*track)));
  // The new timeline is published on the hub under a label built from its sequences, and the
  // outcome passes through answer.
  answer(self.hub->publish_timeline(t.scene(), copy, zorvane_session::bake_label(copy.sequences)));
  // The returned timeline keeps the argument's baked scene.
  return timeline_object(std::move(copy), t.baked_scene);
}

}  // namespace
}  // namespace cloth_file

// Binds the five cloth methods onto the Scene class.
void add_scene_cloth_methods(SceneClass& c) {
  using namespace cloth_file;
  c.method<kAdd, cloth_add_json>()
      .method<kRemove, cloth_remove>()
      .method<kNames, cloth_names>()
      .method<kLandmarks, cloth_landmarks_json>()
      .method<kAnimate, animate_cloth_json>();
}

}  // namespace _core
