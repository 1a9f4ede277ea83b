// Named frames, attachments and the collision queries of the cell as it
// stands.

#include "_core/convert.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_session/edits.hpp"

namespace _core {

using zorvane_base::cat;

namespace scene_frames_file {
namespace {

// ---- frames ---------------------------------------------------------------------

constexpr Callable kAddFrame{"Scene.add_frame", "(name, position, quaternion=None)",
                             "Adds a named world pose, or moves the frame of that name."};
// The name goes through record_name with "a frame" as the kind of record it names. Position and
// the optional quaternion are read next and combined by finite_pose, which is given both argument
// names. Only after all three are read is the hub asked to add or move the frame, taking the name
// by move.
nb::object add_frame(Scene& self, Args& a) {
  std::string name = a.record_name("name", "a frame");
  const auto position = a.three("position");
  const auto quaternion = a.opt_four("quaternion");
  self.hub->add_frame(std::move(name), finite_pose("position", position, "quaternion", quaternion));
  return nb::none();
}

constexpr Callable kRemoveFrame{"Scene.remove_frame", "(name)", "Removes the named frame."};
nb::object remove_frame(Scene& self, Args& a) {
  const std::string name = a.text("name");
  // The session call is handed to answer. Python receives None whatever the call produced.
  answer(zorvane_session::remove_frame(*self.hub, name));
  return nb::none();
}

constexpr Callable kFrame{"Scene.frame", "(name)", "The named frame's world pose: ([x, y, z], [qx, qy, qz, qw])."};
nb::object frame(Scene& self, Args& a) {
  const std::string name = a.text("name");
  // frame_pose gives an optional pose. An empty one means no frame has that name, and it is
  // reported through raise_value with the name quoted in backticks.
  const auto pose = self.hub->frame_pose(name);
  if (!pose) raise_value(cat("unknown frame `", name, "`"));
  return pose_to_py(*pose);
}

nb::object get_frames(const Scene& s) {
  nb::dict out;
  // Each frame name maps to the same ([x, y, z], [qx, qy, qz, qw]) shape that frame() returns,
  // since both go through pose_to_py.
  for (const auto& f : s.hub->frames()) out[text_to_py(f.name)] = pose_to_py(f.pose);
  return out;
}

// ---- attachments ------------------------------------------------------------------

constexpr Callable kAttach{
    "Scene.attach", "(name, link=None, touch_links=None, robot=None, group=None)",
    "Attaches the obstacle to a robot link (by default the tip of the robot's\n"
    "arm, `group` choosing among several) where it stands now: it then follows\n"
    "the link and collides as part of the robot. `touch_links` are the links it\n"
    "may touch (\"tool\" standing for the whole tool); by default the carrying\n"
    "link and every link below it."};
// All options are read before the session is called: the link, the touch_links, the robot
// (robot_choice reads its own arguments from a) and the group. Options left out stay empty
// optionals, so attach_obstacle_to applies the defaults the docstring describes.
nb::object attach(Scene& self, Args& a) {
  const std::string name = a.text("name");
  zorvane_scene::AttachOptions options;
  options.link = a.opt_text("link");
  options.touch_links = a.opt_texts("touch_links");
  const auto robot = robot_choice(a);
  options.group = a.opt_text("group");
  answer(zorvane_session::attach_obstacle_to(*self.hub, robot, name, options));
  return nb::none();
}

constexpr Callable kDetach{"Scene.detach", "(name)",
                           "Releases the obstacle where its link holds it; it no longer follows the robot."};
nb::object detach(Scene& self, Args& a) {
  const std::string name = a.text("name");
  // Only the obstacle name is taken. No robot or link argument exists here, unlike attach.
  answer(zorvane_session::detach_obstacle(*self.hub, name));
  return nb::none();
}

nb::object get_attachments(const Scene& s) {
  nb::list out;
  // The list keeps the order of the hub's attachments(), and each entry is an (object, link) tuple
  // of strings.
  for (const auto& [object, link] : s.hub->attachments()) out.append(nb::make_tuple(text_to_py(object), text_to_py(link)));
  return out;
}

// ---- collision queries ---------------------------------------------------------------

constexpr Callable kCheckCollisions{
    "Scene.check_collisions", "()",
    "The colliding pairs of the cell as it stands, each ((kind, name), (kind,\n"
    "name)) with kind \"link\" (the bare link name) or \"obstacle\"."};
nb::object check_collisions(Scene& self, Args&) {
  nb::list out;
  // Each hub pair becomes two nested (kind, name) tuples. A link "wrist" against an obstacle "box"
  // could come out as (("link", "wrist"), ("obstacle", "box")).
  for (const auto& [a, b] : self.hub->collision_pairs())
    out.append(nb::make_tuple(nb::make_tuple(text_to_py(a.kind), text_to_py(a.name)),
                              nb::make_tuple(text_to_py(b.kind), text_to_py(b.name))));
  return out;
}

constexpr Callable kInCollision{"Scene.in_collision", "()", "Whether check_collisions() finds any pair."};
// The hub is asked for a single answer, so no pair list is built in Python.
nb::object in_collision(Scene& self, Args&) { return nb::bool_(self.hub->in_collision()); }

constexpr Callable kMinObstacleDistance{
    "Scene.min_obstacle_distance", "()",
    "The smallest distance (m) between the robots, with what they carry, and the\n"
    "obstacles: 0.0 when they touch, None when there is nothing to measure."};
nb::object min_obstacle_distance(Scene& self, Args&) {
  const auto d = self.hub->min_obstacle_distance();
  // An empty optional becomes None. Any value, 0.0 included, becomes a Python float.
  return d ? nb::object(nb::float_(*d)) : nb::none();
}

nb::object get_collision_warnings(const Scene& s) {
  // The warnings are taken as a vector of strings and handed to text_list as they stand.
  const std::vector<std::string> warnings = s.hub->collision_warnings();
  return text_list(warnings);
}

}  // namespace
}  // namespace scene_frames_file

void add_scene_frame_methods(SceneClass& c) {
  using namespace scene_frames_file;
  // Each method is bound together with its Callable record, which supplies its Python name,
  // signature text and docstring. The three properties are registered with a getter on a const
  // Scene only.
  c.method<kAddFrame, add_frame>()
      .method<kRemoveFrame, remove_frame>()
      .method<kFrame, frame>()
      .property<get_frames>("frames", "Every named frame: name -> ([x, y, z], [qx, qy, qz, qw]).")
      .method<kAttach, attach>()
      .method<kDetach, detach>()
      .property<get_attachments>("attachments", "(object, link) for each attached obstacle, in order of attaching.")
      .method<kCheckCollisions, check_collisions>()
      .method<kInCollision, in_collision>()
      .method<kMinObstacleDistance, min_obstacle_distance>()
      .property<get_collision_warnings>("collision_warnings",
                                        "Notes on link shapes the scene could not build and leaves out of checks.");
}

}  // namespace _core
