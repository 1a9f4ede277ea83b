#pragma once
// The USD export: one export input to one authored layer (`export_stage`),
// and that layer to text or files with its side files beside it. Every USD
// file the system writes, and the text the studio gets, comes out of here.
//
// Layers the export writes: defaultPrim "World", upAxis "Z", metersPerUnit
// 1; time code = time in seconds × frames per second. Side files live in
// "{stem}_assets" beside the output and are referred to by "./" asset paths.

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_usd/layer/layer_builder.hpp"
#include "zorvane_usd/stage_export/export_records.hpp"
#include "zorvane_usd/stage_export/names.hpp"

namespace zorvane_usd {
class Stage;
}  // namespace zorvane_usd

namespace zorvane_usd::stage_export {

template <class T>
using Result = std::expected<T, UsdExportError>;

// The default display colour, where an object, mesh or material has none.
inline constexpr Color kDefaultColor{0.604f, 0.639f, 0.698f};

// ---- The driver -------------------------------------------------------------

// Checks the input, then authors the metadata, /World, the robots, the
// environment, the ground, the welds, the curves, the cameras and the cloths,
// in that order. `separate_mesh_layers` puts each mesh into a layer file of
// its own (file exports); without it meshes are authored inline (the
// studio's in-memory document). `stem` names the side-file folder.
Result<ExportedAnimation> export_stage(const ExportInput& input, bool separate_mesh_layers,
                                       const SimulationSpec* simulation, std::string_view stem, double fps);

// ---- Output ------------------------------------------------------------------

// The layer as USDA text; a token list written as one bare quoted token
// (apiSchemas = "X") gets its brackets, line endings kept.
Result<std::string> to_usda(const ExportedAnimation& animation);
// The bracket rewrite of to_usda alone, on any text.
std::string bracket_api_schemas(std::string text);

// Writes the layer in the form the extension names (usda text; usdc and usd
// binary; usdz refused; anything else text, an unknown extension with a
// warning) and the side files beside it. Returns the warnings.
Result<std::vector<std::string>> write_exported(const std::filesystem::path& path, ExportedAnimation animation);

struct AnimationOptions {
  double fps = 60.0;
  bool separate_mesh_layers = true;
};
// export_stage under the path's stem ("animation" without one), then
// write_exported.
Result<std::vector<std::string>> write_animation(const std::filesystem::path& path, const ExportInput& input,
                                                 const AnimationOptions& options);

// Checks a simulation spec against the input, then exports the one-frame
// simulation stage at 60 frames per second with mesh layers.
Result<ExportedAnimation> export_simulation(const ExportInput& input, const SimulationSpec& spec,
                                            std::string_view stem);

// The child's pose in the parent's frame, parent⁻¹ · child, pose by pose; a
// copy of the child without a parent.
PoseTrack relative_track(const PoseTrack* parent, const PoseTrack& child);

// The file stem of a path as text (invalid UTF-8 replaced); none when the
// path ends in no file name.
std::optional<std::string> file_stem_text(const std::filesystem::path& path);

// ---- Mesh layers ------------------------------------------------------------

// Meshes of one export: written onto their prims (inline), or each distinct
// (file, scale bits) once into a binary layer "{stem}_assets/meshes/{name}.usdc"
// that every prim showing it references.
class MeshLayers {
 public:
  MeshLayers(std::string stem, bool inline_meshes);

  Result<void> author(LayerBuilder& builder, std::string_view prim, std::string_view mesh_name,
                      const std::string& file, const std::array<double, 3>& scale, const PoseArg& pose,
                      const std::optional<Color>& color);
  std::vector<std::pair<std::string, std::string>> take_layers() && { return std::move(m_layers); }

 private:
  struct Written {
    std::string asset;
    bool face_colors = false;
  };
  struct Key {
    std::string path;
    std::array<std::uint64_t, 3> scale_bits;
    bool operator<(const Key& o) const;
  };

  std::string m_stem;
  std::vector<std::pair<std::string, std::string>> m_layers;
  std::map<Key, Written> m_written;
  ChildNames m_names;
  bool m_inline = false;
};

// The mesh attributes (points scaled and rounded to 32-bit floats, faces,
// extent, no subdivision) on an existing prim.
void author_mesh(LayerBuilder& builder, std::string_view prim, const std::vector<std::array<double, 3>>& vertices,
                 const std::vector<std::array<std::uint32_t, 3>>& triangles, const std::array<double, 3>& scale);
// Uniform display colours, one per face; false (nothing written) for none.
bool author_face_colors(LayerBuilder& builder, std::string_view prim, const std::vector<Color>& colors);

// The crate writer's bytes of a layer; the version it declares is 0.8.0.
Result<std::string> crate_bytes(const Layer& layer);

// ---- Authoring steps ----------------------------------------------------------

// One box, cylinder, sphere or mesh at `prim`; a box is a unit Cube scaled
// to its edges.
Result<void> author_geometry(LayerBuilder& builder, std::string_view prim, const zorvane_model::Geometry& geometry,
                             const PoseArg& pose, const std::optional<Color>& color, std::string_view mesh_name,
                             MeshLayers& meshes);

// A preview-surface material bound to `prim`.
void author_surface(LayerBuilder& builder, std::string_view prim, const SurfaceSpec& surface);

// ---- Visual assets --------------------------------------------------------------

// The visual assets of one export: each stage packaged once into
// "{stem}_assets/appearances/source_{n}" (only files under the stage's own
// folder; the rest said in `warnings`) and opened from there, each visual
// prim re-created from it with its material referenced from the copy.
class VisualAssets {
 public:
  VisualAssets(std::string stem, std::vector<std::string>& warnings);
  ~VisualAssets();
  VisualAssets(const VisualAssets&) = delete;
  VisualAssets& operator=(const VisualAssets&) = delete;

  Result<void> author(LayerBuilder& builder, std::string_view prim, const zorvane_model::VisualAsset& asset,
                      const PoseArg& pose, const std::optional<Color>& color, const std::optional<SurfaceSpec>& surface);
  // (source file, destination relative to the output's folder).
  std::vector<std::pair<std::string, std::string>> take_copies() && { return std::move(m_copies); }

 private:
  struct Packaged {
    std::filesystem::path path;
    std::shared_ptr<const Stage> stage;
    std::string reference;  // "./{folder}/{stage file}"
  };
  std::string m_stem;
  std::vector<std::string>* m_warnings;
  std::vector<std::pair<std::string, std::string>> m_copies;
  std::vector<Packaged> m_stages;
};

// The source prim's attribute values as defaults on `destination`, without
// transform, physics, purpose and visibility attributes.
Result<void> copy_attributes(LayerBuilder& builder, std::string_view destination, const Stage& stage,
                             std::string_view source);
// The material the source prim (or its nearest ancestor) binds, referenced
// from the copied package below `destination`, the colour and surface laid
// over it; a plain preview surface when nothing is bound.
Result<void> bind_material(LayerBuilder& builder, std::string_view destination, const Stage& stage,
                           std::string_view source, std::string_view reference, const std::optional<Color>& color,
                           const std::optional<SurfaceSpec>& surface,
                           std::span<const std::pair<std::string, std::string>> copies);
// The colour and surface written over the preview surface of `material`
// (source stage) inside `exported`: constants as constants, texture-driven
// inputs through a private copy of the texture whose scale carries them.
Result<void> override_surface(LayerBuilder& builder, std::string_view material, std::string_view exported,
                              const Stage& stage, const std::optional<Color>& color,
                              const std::optional<SurfaceSpec>& surface,
                              std::span<const std::pair<std::string, std::string>> copies);

// Physics materials by (friction, restitution) bit patterns, numbered from 1.
struct MaterialRegistry {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> paths;
};
// Rigid body, collider and shared physics material of one object; a mesh
// collider (convex decomposition) only on a dynamic or kinematic object.
void author_object_physics(LayerBuilder& builder, std::string_view body, std::string_view collider,
                           const PhysicsSpec& physics, bool kinematic, MaterialRegistry& materials);

// ---- Physics of the one-frame simulation stage ---------------------------------
// Single precision; quaternions real part first; angles in degrees, angular
// gains per degree.

// Merges schema names into a prim's prepended apiSchemas (each once).
void add_api_schemas(LayerBuilder& builder, std::string_view prim, std::initializer_list<std::string_view> names);
// Replaces a prim's apiSchemas by one prepended list.
void set_api_schemas(LayerBuilder& builder, std::string_view prim, std::vector<std::string> names);
// physics:localPos0/localRot0/localPos1/localRot1 of a joint.
void author_joint_frames(LayerBuilder& builder, std::string_view joint, const Pose& frame0, const Pose& frame1);
void author_ground(LayerBuilder& builder, double height);
void author_unit_body(LayerBuilder& builder, std::string_view prim, const UnitSpec& unit);

// How a robot's base is held.
struct MountBody {
  std::string path;
  Pose pose;  // world
};
struct MountRef {
  struct Carried {
    Pose carrier_pose;  // the vehicle frame's world pose
    std::optional<MountBody> mount_body;
  };
  struct Bolted {
    MountBody mount_body;
  };
  std::variant<Carried, Bolted> kind;
};

// The carrier chain (anchor, x, y, z, yaw, pitch, roll) of a carried robot
// and the fixed mount joint to its mount body.
void author_mount(LayerBuilder& builder, std::string_view host, std::string_view joints, ChildNames& host_names,
                  ChildNames& joint_names, const std::optional<std::string>& prefix, const MountBody& root_link,
                  const MountRef& mount);

// The mount of a robot referenced from its own stage: the stage's own ties
// of the robot to the world deactivated (`anchor_joints`, relative to
// `robot`), its articulation root removed when the robot is bolted on, and
// the carrier chain or mount joint under `host` (the robot prim itself, or
// a prim beside it when the stage's units or axes differ).
void author_referenced_mount(LayerBuilder& builder, std::string_view robot, std::string_view host,
                             ChildNames& host_names, std::span<const std::string> anchor_joints,
                             const MountBody& root_link, const MountRef& mount);

// A joint axis as a USD axis token and the rotation carrying that token's
// axis onto the model axis.
std::pair<std::string, Eigen::Quaterniond> joint_frame(const Eigen::Vector3d& axis);

struct ArticulationMount {
  std::optional<MountRef> mount;
  const ArticulationSpec& spec;
  std::optional<std::string> name_prefix;
};
// Link bodies, colliders, the articulation root, joints with limits,
// states, drives and mimic couplings, and the root joint or the mount.
// `drawn` holds per link the prims that draw it (colliders of a link
// without collision shapes); a collision mesh that cannot be read gives
// no collider and a warning.
Result<void> author_articulation(LayerBuilder& builder, const RobotAnimation& robot, const ArticulationMount& how,
                                 std::string_view robot_path, std::span<const std::string> link_paths,
                                 std::span<const std::vector<std::string>> drawn, ChildNames& robot_names,
                                 MeshLayers& meshes, std::vector<std::string>& warnings);

void author_cameras(LayerBuilder& builder, std::span<const CameraSpec> cameras, std::span<const double> time_codes);
void author_curves(LayerBuilder& builder, std::span<const CurveSpec> curves, std::vector<std::string>& warnings);
void author_cloths(LayerBuilder& builder, std::span<const ClothSpec> cloths, std::vector<std::string>& warnings,
                   double fps);

}  // namespace zorvane_usd::stage_export
