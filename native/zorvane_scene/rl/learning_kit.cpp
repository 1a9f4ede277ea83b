#include "zorvane_scene/rl/learning_kit.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_scene/raster/live_render.hpp"
#include "zorvane_scene/rl/control.hpp"
#include "zorvane_scene/rl/obs_spec.hpp"
#include "zorvane_scene/rollout/policy_driver.hpp"

namespace zorvane_scene::rl {

namespace {

// A policy's channels in a bake: its pictures come from a render state of
// its own and its link poses from kinematics data of its own, both kept
// between decisions (built once); the world's noise seed is 0, as in any
// rollout that was not given one.
class SpecObservation final : public rollout::BoundObservation {
 public:
  explicit SpecObservation(ObsSpec spec) : m_spec(std::move(spec)) {}
  std::size_t width() const override { return m_spec.width; }
  void fill(const rollout::PolicyWorld& world, std::span<double> row) const override {
    // Forks of one bake may fill on several threads.
    std::lock_guard lock(m_render_lock);
    m_spec.fill(world, FillContext{&m_render, 0, &m_kinematics}, row);
  }

 private:
  ObsSpec m_spec;
  mutable std::mutex m_render_lock;
  mutable raster::LiveRender m_render;
  mutable std::vector<zorvane_kin::FkData> m_kinematics;
};

class BoundSpecControl final : public rollout::BoundControl {
 public:
  explicit BoundSpecControl(std::shared_ptr<const Control> control) : m_control(std::move(control)) {}
  std::size_t robot() const override { return m_control->robot().value(); }
  std::size_t width() const override { return m_control->width(); }
  zorvane_base::Result<bool, std::string> apply(const rollout::PolicyWorld& world, std::span<const double> action,
                                                rollout::ControlCommand& out) override {
    return m_control->apply(m_state, world, action, out);
  }
  std::unique_ptr<rollout::BoundControl> clone() const override {
    auto copy = std::make_unique<BoundSpecControl>(m_control);
    copy->m_state.setpoint = m_state.setpoint;  // solver data is per copy, built on first use
    return copy;
  }

 private:
  std::shared_ptr<const Control> m_control;
  ControlState m_state;
};

class SpecKit final : public rollout::LearningKit {
 public:
  zorvane_base::Result<std::shared_ptr<const rollout::BoundObservation>, std::string> observation(
      std::string_view spec, const Scene& scene) const override {
    auto bound = ObsSpec::from_json(spec, scene);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return std::make_shared<const SpecObservation>(std::move(*bound));
  }
  std::optional<std::string> control_fault(std::string_view spec) const override {
    auto read = ControlSpec::from_json(spec);
    if (!read) return std::move(read.error());
    return std::nullopt;
  }
  zorvane_base::Result<std::unique_ptr<rollout::BoundControl>, std::string> control(
      std::string_view spec, const Scene& scene, std::size_t robot, std::optional<std::size_t> group) const override {
    auto bound = Control::from_json(spec, scene, robot, group);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return std::make_unique<BoundSpecControl>(std::make_shared<const Control>(std::move(*bound)));
  }
};

}  // namespace

std::shared_ptr<const rollout::LearningKit> learning_kit() {
  static const auto kit = std::make_shared<const SpecKit>();
  return kit;
}

}  // namespace zorvane_scene::rl
