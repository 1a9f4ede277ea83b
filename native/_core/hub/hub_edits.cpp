// The hub's edits that only the Python module makes: adding robots, frames
// and obstacle batches, contact exemptions, a robot's physics declarations
// and its vehicle mount. Each resolves what it names and changes the scene
// in one hold of the scene lock, and sends only after releasing it.

#include <algorithm>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_session/edits.hpp"
#include "zorvane_session/emits.hpp"

namespace _core::hub {

using zorvane_model::LinkIndex;
using zorvane_scene::RobotIndex;
using zorvane_scene::Scene;
using zorvane_scene::SceneError;
using zorvane_session::SessionError;

namespace {

// Shortens the hub's answer type for the helpers in this unnamed namespace.
template <class T>
using Answer = SceneHub::Answer<T>;
using zorvane_session::from_scene;
using zorvane_session::on_robot;

// `change(robot, link)` on the resolved robot and its link, by name.
template <class Change>
auto on_robot_link(Scene& scene, const SceneHub::RobotSelect& robot, std::string_view link, Change change) {
  // R is the answer type that `change` produces once lifted through from_scene. It is computed
  // with link 0 inside decltype, so `change` is not run there, and the unknown-link refusal is
  // built as that same type so both branches agree.
  return on_robot(scene, robot, [&](RobotIndex r) {
    using R = decltype(from_scene(change(r, LinkIndex(0))));
    const auto l = scene.robot_at(r).model->link_index(link);
    if (!l) return R(std::unexpected(SceneError::unknown_link(std::string(link))));
    return from_scene(change(r, *l));
  });
}

}  // namespace

// Returns the name the scene chose for the robot, which the caller reads back because it may not
// be the one asked for.
std::string SceneHub::add_robot(zorvane_model::RobotModelPtr model, std::optional<std::string> name,
                                const zorvane_base::Pose& X_WB) {
  std::string chosen =
      with_scene([&](Scene& scene) { return scene.add_robot(std::move(model), std::move(name), X_WB); });
  // A new robot changes the scene description itself: studios reload the
  // whole cell.
  zorvane_session::emit_handshake(*this);
  return chosen;
}

// Sent as a one-frame batch through the session's frame adder, so a single frame takes the same
// path as a batch.
void SceneHub::add_frame(std::string name, const zorvane_base::Pose& X_WF) {
  zorvane_session::add_frames(*this, {zorvane_scene::Frame{std::move(name), X_WF}});
}

// The session adds the obstacles and returns the list of names.
Answer<std::vector<std::string>> SceneHub::add_obstacles(std::vector<zorvane_scene::ObstacleSpec> specs) {
  return zorvane_session::add_obstacles(*this, std::move(specs));
}

// Resolving both robots and both links by name is left to the session helper.
Answer<void> SceneHub::allow_inter_robot_collision(std::string_view robot_a, std::string_view link_a,
                                                   std::string_view robot_b, std::string_view link_b) {
  return zorvane_session::allow_inter_robot_collision_named(*this, robot_a, link_a, robot_b, link_b);
}

// An unknown robot or link is refused by on_robot_link before the scene is asked to allow the
// contact.
Answer<void> SceneHub::allow_link_obstacle_contact(const RobotSelect& robot, std::string_view link,
                                                   std::string_view obstacle) {
  return with_scene([&](Scene& scene) {
    return on_robot_link(scene, robot, link,
                         [&](RobotIndex r, LinkIndex l) { return scene.allow_link_obstacle_contact(r, l, obstacle); });
  });
}

// The scene's bool is wrapped in a Result so that from_scene lifts it exactly as it lifts the
// other link edits.
Answer<bool> SceneHub::disallow_link_obstacle_contact(const RobotSelect& robot, std::string_view link,
                                                      std::string_view obstacle) {
  return with_scene([&](Scene& scene) {
    return on_robot_link(scene, robot, link, [&](RobotIndex r, LinkIndex l) {
      return zorvane_base::Result<bool, SceneError>(scene.disallow_link_obstacle_contact(r, l, obstacle));
    });
  });
}

// Objects and obstacles go to the scene by name, and its SceneError comes back unwrapped rather
// than as the hub's answer type.
zorvane_base::Result<void, SceneError> SceneHub::allow_object_obstacle_contact(
    std::string_view object, std::string_view obstacle, std::optional<zorvane_collide::ContactWindow> window) {
  return with_scene([&](Scene& scene) { return scene.allow_object_obstacle_contact(object, obstacle, window); });
}

// Forwards the scene's bool unchanged under one hold of the scene lock.
bool SceneHub::disallow_object_obstacle_contact(std::string_view object, std::string_view obstacle) {
  return with_scene([&](Scene& scene) { return scene.disallow_object_obstacle_contact(object, obstacle); });
}

// on_robot resolves the selection, and from_scene lifts the scene's error into the hub's answer.
Answer<void> SceneHub::set_gripper_drive(const RobotSelect& robot, zorvane_scene::GripperDriveOptions options) {
  return with_scene([&](Scene& scene) {
    return on_robot(scene, robot, [&](RobotIndex i) { return from_scene(scene.set_gripper_drive(i, std::move(options))); });
  });
}

// The link is given to the scene by name here, so the scene resolves it instead of on_robot_link.
Answer<void> SceneHub::set_link_material(const RobotSelect& robot, std::string_view link,
                                         std::optional<double> friction, std::optional<double> restitution) {
  return with_scene([&](Scene& scene) {
    return on_robot(scene, robot,
                    [&](RobotIndex i) { return from_scene(scene.set_link_material(i, link, friction, restitution)); });
  });
}

// floating is optional; the scene receives it as given, together with the dynamic flag and
// settings.
Answer<void> SceneHub::set_robot_dynamics(const RobotSelect& robot, bool dynamic,
                                          const zorvane_scene::dynamics::DynamicsSettings& settings,
                                          std::optional<bool> floating) {
  return with_scene([&](Scene& scene) {
    return on_robot(scene, robot,
                    [&](RobotIndex i) { return from_scene(scene.set_robot_dynamics_with(i, dynamic, settings, floating)); });
  });
}

// Emits state only on success, and only after with_scene has returned.
Answer<void> SceneHub::mount_robot_with(const RobotSelect& robot, std::string_view vehicle,
                                        zorvane_scene::MountOptions options,
                                        std::vector<std::pair<std::string, double>> spin,
                                        std::optional<zorvane_scene::mounting::vehicle::VehicleMountReference> reference) {
  Answer<void> done = with_scene([&](Scene& scene) {
    return on_robot(scene, robot, [&](RobotIndex i) -> Answer<void> {
      // Every reference check runs before the scene is changed, so a refusal here leaves the cell
      // untouched.
      if (reference) {
        const auto bad = [](std::string text) -> Answer<void> {
          return std::unexpected(SessionError(SceneError::make<zorvane_scene::scene_error::BadMount>(std::move(text))));
        };
        // An unknown link from validation becomes the same unknown_link error as the other link
        // lookups; any other failure becomes BadMount with the validator's text.
        if (auto valid = reference->validate(*scene.robot_at(i).model); !valid) {
          if (const auto* unknown = valid.error().get_if<zorvane_scene::mounting::mounting_error::UnknownLink>())
            return std::unexpected(SessionError(SceneError::unknown_link(unknown->link)));
          return bad(valid.error().message());
        }
        // A NaN or infinite value in either the rotation coefficients or the translation refuses
        // the offset.
        if (options.offset && !(options.offset->rotation.coeffs().allFinite() && options.offset->translation.allFinite()))
          return bad("carrier mounting offset must be finite");
        // A reference is accepted only on a plain rigid mount, so the reference branch below never
        // meets a spin.
        if (options.gait || options.drive || !spin.empty())
          return bad("carrier frame review is for rigid vehicle mounts, not gait, spin or wheels");
      }
      // The spin can only be checked against the mount it joins, so a
      // refused spin puts the whole cell back as it was: a refused call
      // must not leave the robot mounted without it.
      std::optional<Scene> before;
      // The whole scene is copied only when a spin is given, because only the spin can fail after
      // the mount has been made.
      if (!spin.empty()) before.emplace(scene);
      if (auto mounted = scene.mount_robot_with_gear(i, vehicle, std::move(options)); !mounted) {
        return std::unexpected(SessionError(std::move(mounted.error())));
      }
      // Checked above against the same model, on a mount now rigid: the
      // store cannot refuse.
      if (reference) return from_scene(scene.set_mount_reference(i, std::move(*reference)));
      if (spin.empty()) return {};
      if (auto spun = scene.set_mount_spin(i, std::move(spin)); !spun) {
        // Puts the scene back as it was before the mount, then reports the spin's refusal.
        scene = std::move(*before);
        return from_scene(std::move(spun));
      }
      return {};
    });
  });
  // Nothing is emitted for a refused call, so studios see only changes that took effect.
  if (done) zorvane_session::emit_state(*this);
  return done;
}

}  // namespace _core::hub
