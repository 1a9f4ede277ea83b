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
// scene lock also the recording lock and the stage package lock (a USD
// visual asset's URL packages its stage). Every other lock is taken alone
// and released before another is taken, except the bake-stream start
// lock, which comes before the scene lock, and the build locks of the
// texts studio connections share, which come before every other. emit
// takes none.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "_core/hub/broadcast.hpp"
#include "_core/hub/guarded.hpp"
#include "_core/hub/pass_decl.hpp"
#include "zorvane_collide/aabb.hpp"
#include "zorvane_collide/check.hpp"
#include "zorvane_physics/body.hpp"
#include "zorvane_scene/project/project_error.hpp"
#include "zorvane_scene/records/dynamics/resolve_dynamics.hpp"
#include "zorvane_scene/records/rollout/options/physics_options.hpp"
#include "zorvane_scene/records/rollout/options/rollout_options.hpp"
#include "zorvane_scene/scan/lidar_scan.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_session/baked.hpp"
#include "zorvane_session/bakes.hpp"
#include "zorvane_session/robot_choice.hpp"
#include "zorvane_session/session_error.hpp"
#include "zorvane_session/session_host.hpp"
#include "zorvane_traj/joint_trajectory.hpp"

namespace zorvane_scene {
class SceneQuery;
}
namespace zorvane_scene::project {
struct ProjectFile;
}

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

// The running bake stream: its stop flag (shared with the thread) and the
// thread.
struct BakeStream {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};

// One side of a colliding pair: ("link", bare link name) or ("obstacle",
// obstacle name).
struct CollisionSide {
  std::string kind;
  std::string name;
  bool operator==(const CollisionSide&) const = default;
};
using CollisionSides = std::pair<CollisionSide, CollisionSide>;

// A registered mesh file: the path as the cell names it, and the file it
// named when it was registered (or first found), every link resolved then;
// empty while it cannot be found. The studio serves the resolved file
// without following any link, so a link swapped in later leads nowhere.
struct MeshFile {
  std::filesystem::path path;
  std::filesystem::path resolved;
};

// A USD stage with the files it needs, as the visual-asset route serves it.
struct StagePackage {
  std::filesystem::path root;
  std::filesystem::path stage;
  std::vector<std::filesystem::path> files;
};

// What a file was when read (none when it was not there): a different
// stamp is a different file or content.
struct FileStamp {
  bool found = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The file of the package at `relative` (below its root): only a file the
// package lists, and only when its canonical path stays under the root's.
std::optional<std::filesystem::path> package_file(const StagePackage& package, std::string_view relative);

// Whether an obstacle or a robot link of the scene has `path` as its mesh
// or its visual asset (paths compared component by component, as the mesh
// registry compares them).
bool scene_uses(const zorvane_scene::Scene& scene, const std::string& path);

class SceneHub final : public zorvane_session::SessionHost, public std::enable_shared_from_this<SceneHub> {
 public:
  static constexpr std::size_t kBroadcastSlots = 64;

  // Takes the scene; no subscriber, empty registries, no bake, recording,
  // hand command or cloth pass; studio physics on for the whole cell.
  static std::shared_ptr<SceneHub> create(zorvane_scene::Scene scene);
  // Stops and joins a bake stream still stored (a thread never outlives
  // its hub joinable).
  ~SceneHub() override;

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
  std::optional<zorvane_session::StudioEngine> physics() override;
  // The bake stream (hub_stream.cpp). Starting joins the running stream,
  // then spawns and stores the new one while holding the stream-start lock
  // throughout, so two studios starting at once never leave a thread that
  // nothing can stop.
  void start_bake_stream(zorvane_session::StreamRequest request) override;
  void stop_bake_stream() override;
  void join_bake_stream() override;
  void drag(std::string body, const std::array<double, 3>& local, const std::array<double, 3>& target) override;
  void release() override;
  std::vector<std::string> after_bake(const zorvane_scene::Scene& scene,
                                      zorvane_session::SequenceTimeline& timeline) override;
  using SessionHost::store_baked;
  void store_baked(const zorvane_scene::Scene& scene, const zorvane_session::SequenceTimeline& timeline,
                   const zorvane_session::BakeNote& note) override;
  // The result's text is written first, then stored with the bake and put
  // in its place in the broadcast's order in one hold of the last-bake lock.
  void store_baked_and_emit(const zorvane_scene::Scene& scene, const zorvane_session::SequenceTimeline& timeline,
                            const zorvane_session::BakeNote& note,
                            const zorvane_scene::wire::ServerMessage* result) override;
  std::optional<std::pair<zorvane_scene::Scene, zorvane_session::SequenceTimeline>> baked() const override;
  std::optional<std::pair<zorvane_scene::Scene, zorvane_session::SequenceTimeline>> baked(
      zorvane_session::BakeNote& note) const override;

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
  // No pending command and no held body (a stream's end).
  void reset_hand();

  // Studio servers serving this hub: a stream outlives no server, so the
  // last one to stop joins it.
  void server_started();
  void server_stopped();

  // Cloth passes, by cloth name: a re-declared pass moves to the end.
  void add_cloth(_core::cloth::PassDecl decl);
  bool remove_cloth(const std::string& cloth);
  std::vector<std::string> cloth_names() const;
  // The failures of the last after_bake, for display.
  std::vector<std::string> cloth_errors() const;

  // The result message of the last played recording (compact JSON).
  std::optional<std::string> recording() const;
  void set_recording(std::optional<std::string> message);
  // The same text as the studio connections are sent it: shared, never
  // copied for one; null when there is none.
  std::shared_ptr<const std::string> recording_text() const;

  // ---- queries for the Python module (hub_queries.cpp) -----------------------
  // Each reads in one hold of the scene lock and answers a copy. A robot is
  // resolved in the same hold as the read.
  using RobotSelect = zorvane_session::RobotSelect;
  template <class T>
  using Answer = zorvane_base::Result<T, zorvane_session::SessionError>;

  // The robot-choice rule on an optional name.
  Answer<zorvane_scene::RobotIndex> robot_index(const std::optional<std::string>& name) const;
  std::vector<std::string> robot_names() const;
  Answer<zorvane_model::RobotModelPtr> robot_model(const RobotSelect& robot) const;
  // The first robot's joints ("scene has no robot; ..." without one).
  Answer<std::vector<double>> joint_positions() const;
  Answer<std::vector<double>> joint_positions_for(const RobotSelect& robot) const;
  Answer<zorvane_base::Pose> robot_base_isometry_for(const RobotSelect& robot) const;
  // The link's world pose at the robot's joints ("unknown link `{}`").
  Answer<zorvane_base::Pose> link_pose_for(const RobotSelect& robot, std::string_view link) const;
  // ... and at the given joints, without moving the robot ("expected {}
  // joint positions, got {}" for a wrong count).
  Answer<zorvane_base::Pose> link_pose_at(const RobotSelect& robot, std::string_view link,
                                          std::span<const double> q) const;
  // Whether the robot carries a dynamics declaration.
  Answer<bool> robot_has_dynamics(const RobotSelect& robot) const;

  std::vector<std::string> obstacle_names() const;
  std::vector<std::string> device_names() const;
  std::vector<std::string> sensor_names() const;
  // Stored scenarios ("baseline" is never one) and sequences, in scene order.
  std::vector<std::string> scenario_names() const;
  std::vector<std::string> sequence_names() const;
  // The declared internal signals with their initial levels, in order.
  std::vector<zorvane_scene::seq::SignalDef> signals() const;
  // A copy of the scene's IO map.
  zorvane_scene::iomap::IoMap io_map() const;
  std::optional<zorvane_base::Pose> obstacle_pose(std::string_view name) const;
  // The world box of the collider at the obstacle's pose; none for an
  // unknown name or a collider without a shape.
  std::optional<zorvane_collide::Aabb> obstacle_bounds(std::string_view name) const;
  // Outer none: unknown name; inner none: no colour.
  std::optional<std::optional<std::array<float, 3>>> obstacle_color(std::string_view name) const;
  // The whole display material (its finish and opacity included), or none.
  zorvane_base::Result<std::optional<zorvane_scene::Material>, zorvane_scene::SceneError> obstacle_material(
      std::string_view name) const;
  // None for an unknown name and for an obstacle without a declaration.
  std::optional<zorvane_physics::BodyProps> obstacle_physics(std::string_view name) const;
  std::optional<zorvane_base::Pose> frame_pose(std::string_view name) const;
  std::vector<zorvane_scene::Frame> frames() const;
  // (obstacle, carrying link) in the order of attaching.
  std::vector<std::pair<std::string, std::string>> attachments() const;
  // The scene's checks through the query kept across calls.
  std::vector<CollisionSides> collision_pairs() const;
  bool in_collision() const;
  std::optional<double> min_obstacle_distance() const;
  std::vector<std::string> collision_warnings() const;
  // The named motions in scene order; a motion's segments as (kind, goal),
  // empty for a name no motion has.
  std::vector<std::string> motion_names() const;
  std::vector<std::pair<zorvane_scene::motion::SegmentKind, std::vector<double>>> motion_segments(
      std::string_view name) const;
  // The joint values that close the robot's gripper on the free part (the
  // scene's grasp_close), at the robot's current joints.
  Answer<std::vector<std::pair<std::string, double>>> grasp_close(
      const RobotSelect& robot, std::string_view part, const std::optional<std::vector<std::string>>& joints,
      const std::optional<std::vector<std::pair<std::string, double>>>& closed, double clearance) const;

  // ---- lidar scans for the Python module (hub_scans.cpp) ----------------------
  // A sweep with the measuring band (min, max) of the lidar in the scene it
  // ran on. Without t: the scene as it stands, on a copy (the lock is held
  // for the copy, not for the sweep). With t: that
  // instant of the last bake, on its copy ("nothing baked yet — simulate a
  // sequence first" before any).
  using Band = std::array<double, 2>;
  zorvane_base::Result<std::pair<zorvane_scene::scan::LidarScan, Band>, std::string> lidar_scan(
      std::string_view name, std::optional<double> t, const std::optional<zorvane_scene::scan::ScanNoise>& noise) const;
  // One sweep per frame over the last bake: at multiples of 1/fps, then at
  // its end.
  zorvane_base::Result<std::pair<std::vector<zorvane_scene::scan::LidarScan>, Band>, std::string> scan_sweep(
      std::string_view name, const std::optional<zorvane_scene::scan::ScanNoise>& noise, double fps) const;

  // ---- bakes for the Python module (hub_bakes.cpp) ---------------------------
  // Each bakes on one copy of the scene with the scenario ("baseline" or
  // none: as authored) applied once, and answers the timeline with that
  // copy. A scenario that does not apply is answered at once, told to no
  // studio; every later failure is told as a failed result too.
  zorvane_session::BakeOutcome simulate_sequences_driven(std::span<const std::string> names,
                                                         const std::optional<std::string>& scenario,
                                                         const zorvane_scene::rollout::RolloutOptions& options,
                                                         zorvane_session::Engine physics,
                                                         zorvane_session::PolicyDrivers drivers);
  // A bake without programs for `duration` seconds, under "physics".
  zorvane_session::BakeOutcome simulate_physics(const std::optional<std::string>& scenario,
                                                const zorvane_scene::rollout::RolloutOptions& options,
                                                zorvane_session::Engine physics, double duration);
  // Makes the timeline the last bake and shows it to listening studios
  // under `label`; one that does not fit the scene is refused.
  Answer<void> publish_timeline(const zorvane_scene::Scene& scene, const zorvane_session::SequenceTimeline& timeline,
                                std::string_view label);
  // A timeline of the robot following the trajectory (the others standing),
  // with a copy of the scene, both from one hold of the lock; nothing is
  // stored or told. The trajectory must have knots, each with one value per
  // actuated joint of the robot ("expected {} joint positions, got {}").
  Answer<zorvane_session::Baked> timeline_from_trajectory(const RobotSelect& robot,
                                                          const zorvane_traj::JointTrajectory& trajectory,
                                                          std::string_view label) const;

  // ---- edits for the Python module (hub_edits.cpp) ---------------------------
  // Each checks and changes in one hold of the scene lock and sends after
  // releasing it; a refusal changes and sends nothing.

  // The instance name the robot got; the whole handshake follows.
  std::string add_robot(zorvane_model::RobotModelPtr model, std::optional<std::string> name,
                        const zorvane_base::Pose& X_WB);
  // Adds the frame or moves the one of that name; frames follow.
  void add_frame(std::string name, const zorvane_base::Pose& X_WF);
  Answer<std::vector<std::string>> add_obstacles(std::vector<zorvane_scene::ObstacleSpec> specs);
  // By names, resolved in the hold that records the pair; the state follows.
  Answer<void> allow_inter_robot_collision(std::string_view robot_a, std::string_view link_a,
                                           std::string_view robot_b, std::string_view link_b);
  // The link is resolved on the robot's model ("unknown link `{}`"). Nothing is sent.
  Answer<void> allow_link_obstacle_contact(const RobotSelect& robot, std::string_view link,
                                           std::string_view obstacle);
  // Whether an entry went.
  Answer<bool> disallow_link_obstacle_contact(const RobotSelect& robot, std::string_view link,
                                              std::string_view obstacle);
  zorvane_base::Result<void, zorvane_scene::SceneError> allow_object_obstacle_contact(
      std::string_view object, std::string_view obstacle, std::optional<zorvane_collide::ContactWindow> window);
  bool disallow_object_obstacle_contact(std::string_view object, std::string_view obstacle);
  Answer<void> set_gripper_drive(const RobotSelect& robot, zorvane_scene::GripperDriveOptions options);
  Answer<void> set_link_material(const RobotSelect& robot, std::string_view link, std::optional<double> friction,
                                 std::optional<double> restitution);
  // Resolves the settings against the robot's model and stores them with
  // `floating`; `dynamic` false removes the declaration.
  Answer<void> set_robot_dynamics(const RobotSelect& robot, bool dynamic,
                                  const zorvane_scene::dynamics::DynamicsSettings& settings,
                                  std::optional<bool> floating);

  // Mounts the robot on the vehicle with its running gear (MountOptions),
  // then stores the carrier reference and sets a non-empty spin, in one
  // hold; the state follows. A reference is checked before anything
  // changes: against the robot's model, a finite offset and a rigid mount.
  Answer<void> mount_robot_with(const RobotSelect& robot, std::string_view vehicle,
                                zorvane_scene::MountOptions options,
                                std::vector<std::pair<std::string, double>> spin,
                                std::optional<zorvane_scene::mounting::vehicle::VehicleMountReference> reference = {});

  // ---- project documents (hub_project.cpp) -----------------------------------
  // The scene as its project document, converted in one hold of the lock.
  zorvane_base::Result<zorvane_scene::project::ProjectFile, zorvane_scene::project::ProjectError> project() const;
  // The same document as text, a number JSON cannot hold refused with the
  // field's path: what a file or the studio's project route carries.
  zorvane_base::Result<std::string, zorvane_scene::project::ProjectError> project_json() const;
  // The Python script that rebuilds the cell (the studio's "Export Python"),
  // converted and written in one hold of the lock; `embed_catalog` rebuilds
  // catalog robots from their captured sources instead of the catalog.
  zorvane_base::Result<std::string, zorvane_scene::project::ProjectError> python_code(bool embed_catalog = false) const;
  // Applies a project text to the live scene (the studio's upload): the
  // text is read, then applied to a copy of the scene while the lock is
  // held, and the copy replaces the scene only when every step succeeded,
  // so a refused upload leaves the cell as it was. The document must fit
  // the robots the scene has. A document comes from a client, so it may
  // name only files the cell already uses or files under `roots` (the
  // folders the server serves): any other mesh or visual asset is refused
  // before a file is opened. The meshes it names are prepared for
  // collision before the scene lock is taken (a stop through the caller's
  // interrupt poll ends that), so the cell is answered meanwhile.
  // Listening studios get the whole cell again.
  zorvane_base::Result<void, zorvane_scene::project::ProjectError> apply_project_text(
      std::string_view text, std::span<const std::filesystem::path> roots);

  // The registered path of a mesh id while the cell still uses the file;
  // none for an id never handed out or one whose file no obstacle or robot
  // uses any more (the registry then forgets it for good).
  std::optional<std::filesystem::path> mesh_path(std::size_t id);
  // The same with the file resolved for serving (resolved now when it
  // could not be found before).
  std::optional<MeshFile> mesh_file(std::size_t id);
  // The USD package registered under a mesh id, on the same terms; none
  // too when the registry lock is poisoned.
  std::optional<StagePackage> visual_asset_package(std::size_t id);
  // A file of that package by its path relative to the package root; none
  // when the package does not list it.
  std::optional<std::filesystem::path> visual_asset_path(std::size_t id, std::string_view relative);
  // The USD package of a robot built from a USD stage (through a catalog
  // package too): the files the studio may fetch with it; none for an
  // index past the robots and for every other source. Packaged once for
  // each revision of the stage on disk, and shared with the visual asset
  // of the same stage (what the stage leaves out said once then).
  std::optional<StagePackage> robot_asset_package(std::size_t robot) const;

  // ---- recording playback (hub_recording.cpp) --------------------------------
  // How a played recording went: the mode ("joint_state", "transforms" or
  // "mixed"), the import's warnings, the last recorded time and the
  // obstacles that play as tracks.
  struct Playback {
    std::string mode;
    std::vector<std::string> warnings;
    double duration = 0;
    std::vector<std::string> object_tracks;
  };
  // Reads the recording against a copy of the scene's robots and visible
  // obstacles and tells every studio how it plays (`recording_result`),
  // keeping that message for studios that connect later; the scene itself
  // is left as it is. A failure is told to the studios too, and leaves the
  // kept message alone.
  zorvane_base::Result<Playback, std::string> play_usd_animation(
      const std::filesystem::path& path, bool force_transforms,
      std::vector<std::pair<std::string, std::string>> robot_roots);

  // ---- what a studio connection is sent (hub_studio.cpp) ---------------------
  // A text sent to many connections is one immutable string they share:
  // a connection that reads slowly holds a reference, never a copy, so
  // however many wait, the memory is that of one text. Connections that
  // ask while the scene (or the last bake) is as it was are given the
  // texts built for the first of them, as long as any of them still holds
  // them; each is built by one connection while the others wait for it.
  using SharedText = std::shared_ptr<const std::string>;
  // The scene description then the refresh set, each as compact JSON,
  // built in one hold of the scene lock.
  std::vector<SharedText> handshake_texts();
  // The scene description alone (the studio's scene route).
  std::string scene_init_json();
  // The last bake's result as a newly connected studio sees it; null
  // before the first bake.
  SharedText last_sequence_result_text();

  // Private construction through create(), so every hub is shared.
  struct Token {
    explicit Token() = default;
  };
  SceneHub(Token, zorvane_scene::Scene scene);

 protected:
  void run_with_scene(zorvane_session::FunctionRef<void(zorvane_scene::Scene&)> f) override;
  void run_with_posture(zorvane_session::FunctionRef<void(zorvane_scene::Scene&)> f) override;
  // The messages' place in the broadcast's order is taken in the hold they
  // are built in; they are written after the lock is released.
  void run_with_scene_emitting(zorvane_session::FunctionRef<void(zorvane_scene::Scene&, Messages&)> f) override;

 private:
  // Registers mesh files under the resolutions given (path as the cell
  // names it, the file it was checked to be), keeping the given ones for
  // paths already registered.
  void register_resolved(std::span<const std::pair<std::string, std::filesystem::path>> files);
  // The kept query, refreshed for `scene` unless the scene's revision is
  // the one it was last refreshed at; called under the scene lock.
  zorvane_scene::SceneQuery& warm_query(const zorvane_scene::Scene& scene, std::uint64_t revision) const;

  Guarded<zorvane_scene::Scene> m_scene;
  // The collision queries' model and data, kept from one call to the next
  // and rebuilt only when an edit changed what they read (the query checks
  // that itself). Read and written only under the scene lock; null until
  // the first query. Every hold of the scene lock that may edit the
  // scene counts a revision (Guarded), so an unchanged revision spares
  // the per-obstacle checks; edits of joints and bases alone are not
  // counted (the query reads those at every call).
  mutable std::shared_ptr<zorvane_scene::SceneQuery> m_query;
  // The scene's revision when the kept query was last refreshed.
  mutable std::uint64_t m_query_revision = 0;
  Broadcast m_tx;
  Guarded<std::vector<MeshFile>> m_meshes;
  Guarded<std::map<std::size_t, StagePackage>> m_visuals;
  // Every USD stage packaged for the studio, by its absolute path: a
  // robot's stage and the visual asset naming the same file share one
  // package. Packaging opens the stage and says what it left out, so it
  // happens once per revision of the stage: again only when a file it
  // read (the stage, its layers and assets) has changed on disk.
  struct KeptStage {
    std::vector<FileStamp> stamps;  // of the package's files (those it read), in their order
    StagePackage package;
  };
  mutable Guarded<std::map<std::string, KeptStage>> m_stages;
  // The package of the stage at `path` (as a scene names it), made when
  // the kept one is missing or stale; a stage that cannot be packaged is
  // served as its file alone, and said so.
  StagePackage stage_package_of(const std::string& path) const;
  Guarded<SharedText> m_recording;
  struct LastBake {
    zorvane_scene::Scene scene;
    zorvane_session::SequenceTimeline timeline;
    zorvane_session::BakeNote note;
  };
  Guarded<std::optional<LastBake>> m_last_bake;
  // Counts the bakes stored (under the last-bake lock): the bake a
  // shared result text was built from.
  std::atomic<std::uint64_t> m_bakes_stored{0};
  // Counts the edits of joints and bases alone, which the scene's revision
  // leaves out (changed and read under the scene lock): with the revision,
  // the state shared handshake texts were built from.
  std::uint64_t m_postures = 0;
  // The texts last handed to studio connections and what they were built
  // from. Held weakly: they live only while a connection still has them to
  // send. Each build lock is held while its texts are built, and comes
  // before every hub lock the build takes (the scene lock, the last-bake
  // lock and the registries under them).
  struct HandshakeTexts {
    std::uint64_t revision = 0;
    std::uint64_t postures = 0;
    std::vector<std::weak_ptr<const std::string>> texts;
  };
  std::mutex m_handshake_build;
  HandshakeTexts m_handshake;  // under m_handshake_build
  struct ResultText {
    std::uint64_t bakes = 0;
    std::weak_ptr<const std::string> text;
  };
  std::mutex m_result_build;
  ResultText m_result;  // under m_result_build
  Guarded<std::optional<zorvane_scene::rollout::PhysicsOptions>> m_studio_physics;
  Guarded<Hand> m_hand;
  Guarded<std::vector<_core::cloth::PassDecl>> m_cloths;
  Guarded<std::vector<std::string>> m_cloth_errors;
  // Taken before the scene lock, by starting and joining a stream only.
  std::mutex m_stream_start;
  Guarded<std::optional<BakeStream>> m_stream;
  std::atomic<int> m_servers{0};

  void join_stream_held();
};

// Stops and joins the bake streams of every hub still alive (interpreter
// exit).
void join_all_bake_streams();

}  // namespace _core::hub
