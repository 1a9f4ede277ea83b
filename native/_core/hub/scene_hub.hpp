#pragma once
// The host of one cell: the scene behind its lock, the broadcast of studio
// messages (64 slots), the mesh and visual-asset registries studios fetch
// files through, the last bake and the last played recording, the physics
// settings of studio bakes, the studio's drag hand and the declared cloth
// passes. Shared by the Python `Scene`, the studio server and its sessions,
// and lives until the last handle goes.
//
// Locks: every lock is a plain mutex, poisoned by an internal error that
// escapes while it is held. The scene lock comes first; under it the mesh
// registry lock, under that the visual-asset registry lock, and under the
// scene lock also the recording lock. Every other lock is taken alone and
// released before another is taken. emit takes none.

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "_core/cloth/pass_decl.hpp"
#include "_core/hub/broadcast.hpp"
#include "_core/hub/guarded.hpp"
#include "zorvane_scene/rollout/physics_options.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_session/baked.hpp"
#include "zorvane_session/session_host.hpp"

namespace _core::hub {

// A pending command of the studio hand, taken by the bake stream at its
// next tick.
struct DragCommand {
  std::string body;                 // an obstacle, or "robot/link"
  std::array<double, 3> local{};    // grab point in the body's frame, m
  std::array<double, 3> target{};   // world point it is pulled toward, m
  bool operator==(const DragCommand&) const = default;
};
struct ReleaseCommand {
  bool operator==(const ReleaseCommand&) const = default;
};
using HandCommand = std::variant<DragCommand, ReleaseCommand>;

struct Hand {
  std::optional<HandCommand> pending;
  std::optional<std::string> held;  // the body last reported as grabbed
};

// A USD stage with the files it needs, as the visual-asset route serves it.
struct StagePackage {
  std::filesystem::path root;
  std::filesystem::path stage;
  std::vector<std::filesystem::path> files;
};

class SceneHub final : public zorvane_session::SessionHost, public std::enable_shared_from_this<SceneHub> {
 public:
  static constexpr std::size_t kBroadcastSlots = 64;

  // Takes the scene; no subscriber, empty registries, no bake, recording,
  // hand command or cloth pass; studio physics on for the whole cell.
  static std::shared_ptr<SceneHub> create(zorvane_scene::Scene scene);

  // An owning handle from a borrowed hub (for a thread it starts); empty
  // only while the hub is being destroyed.
  std::shared_ptr<SceneHub> handle() { return weak_from_this().lock(); }

  // ---- the session host ----------------------------------------------------
  zorvane_scene::Scene snapshot() const override;
  void emit(const zorvane_scene::wire::ServerMessage& message) override;
  bool has_listeners() const override;
  std::pair<std::string, std::string> mesh_url(const std::string& path) override;
  std::optional<std::string> robot_asset_url(std::size_t robot, const std::string& path) const override;
  std::optional<zorvane_scene::rollout::PhysicsOptions> physics_options() const override;
  void drag(std::string body, const std::array<double, 3>& local, const std::array<double, 3>& target) override;
  void release() override;
  std::vector<std::string> after_bake(const zorvane_scene::Scene& scene,
                                      zorvane_session::SequenceTimeline& timeline) override;
  void store_baked(const zorvane_scene::Scene& scene, const zorvane_session::SequenceTimeline& timeline) override;
  std::optional<std::pair<zorvane_scene::Scene, zorvane_session::SequenceTimeline>> baked() const override;

  // ---- the hub's own -------------------------------------------------------
  // The same deep copy as snapshot, for the Python module.
  zorvane_scene::Scene authored_snapshot() const;
  // A studio connection's subscription to the broadcast.
  Subscriber subscribe();

  void set_studio_physics(std::optional<zorvane_scene::rollout::PhysicsOptions> options);

  // The bake stream's side of the hand.
  std::optional<HandCommand> take_hand_command();
  void set_held(std::optional<std::string> body);
  std::optional<std::string> held() const;

  // Cloth passes, by cloth name: a re-declared pass moves to the end.
  void add_cloth(_core::cloth::PassDecl decl);
  bool remove_cloth(const std::string& cloth);
  std::vector<std::string> cloth_names() const;
  // The failures of the last after_bake, for display.
  std::vector<std::string> cloth_errors() const;

  // The result message of the last played recording (compact JSON).
  std::optional<std::string> recording() const;
  void set_recording(std::optional<std::string> message);

  // The registered path of a mesh id; none for an id never handed out.
  std::optional<std::filesystem::path> mesh_path(std::size_t id) const;

  // Private construction through create(), so every hub is shared.
  struct Token {
    explicit Token() = default;
  };
  SceneHub(Token, zorvane_scene::Scene scene);

 protected:
  void run_with_scene(zorvane_session::FunctionRef<void(zorvane_scene::Scene&)> f) override;

 private:
  Guarded<zorvane_scene::Scene> m_scene;
  Broadcast m_tx;
  Guarded<std::vector<std::filesystem::path>> m_meshes;
  Guarded<std::map<std::size_t, StagePackage>> m_visuals;
  Guarded<std::optional<std::string>> m_recording;
  Guarded<std::optional<std::pair<zorvane_scene::Scene, zorvane_session::SequenceTimeline>>> m_last_bake;
  Guarded<std::optional<zorvane_scene::rollout::PhysicsOptions>> m_studio_physics;
  Guarded<Hand> m_hand;
  Guarded<std::vector<_core::cloth::PassDecl>> m_cloths;
  Guarded<std::vector<std::string>> m_cloth_errors;
};

// Attaches a finished pass's track to the timeline: any track of the same
// name is replaced (the new one goes last). A cloth that stopped early is
// reported on standard error and attached all the same.
void attach_cloth_track(zorvane_session::SequenceTimeline& timeline, zorvane_session::ClothTrack track);

}  // namespace _core::hub
