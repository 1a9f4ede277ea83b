#pragma once
// The model catalog: products named by catalog id, fetched at one pinned
// commit of the catalog dataset through the Python hub client, read from
// their `manifest.yaml` and loaded as robots, tools, kits, cameras and
// lidars. Everything runs on the caller's thread with the interpreter lock
// held, keeps nothing between calls and reports by raising: ValueError with
// the catalog's own one-sentence texts, Python's exceptions unchanged.
//
// Untrusted content: the index names the directories that are downloaded
// and joined, a package names its model files and meshes, and a manifest is
// YAML. Paths are checked before they are joined or read, links leading out
// of a package or snapshot are refused, and a manifest section that would
// blow up into more than 16 MiB of JSON is refused before it is rendered.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_base/pose.hpp"
#include "zorvane_model/robot_model.hpp"

namespace nanobind {
class module_;
}

namespace _core::catalog {

// One product of the catalog index.
struct IndexEntry {
  std::string id;
  std::string distribution = "public";
  std::optional<std::string> urdf;  // relative to the dataset root
  std::optional<std::string> usd;
};

// A downloaded package: the snapshot directory, its index entry and the
// dataset commit both were fetched at.
struct Download {
  std::filesystem::path snapshot;
  IndexEntry entry;
  std::string sha;
};

Download download_package(const std::string& id, const std::optional<std::string>& revision);

// The catalog's reading of a package manifest.
struct ManifestArm {
  std::string name;
  std::string tip;
  std::vector<std::string> joints;
  std::optional<std::string> flange;
};

struct ManifestBits {
  std::string id;
  std::optional<std::string> tcp_default;
  std::optional<std::string> flange_frame;
  std::optional<std::string> mount_frame;
  std::vector<std::string> camera_frames;
  std::vector<std::string> lidar_frames;
  std::vector<std::string> grasp_frames;
  std::vector<ManifestArm> arms;
  std::vector<ManifestArm> groups;
  std::vector<std::pair<std::string, std::string>> allowed_pairs;
  zorvane_model::CatalogMeta meta;
};

ManifestBits read_manifest(const std::filesystem::path& package_dir);

// "urdf", "usd" or none.
void validate_format(const std::optional<std::string>& format);

// A manifest frame name as a link: exact, else by its last '/' piece.
std::optional<zorvane_model::LinkIndex> resolve_frame(const zorvane_model::RobotModel& model, std::string_view frame);

// The entry points' native halves.
zorvane_model::RobotModel from_catalog(const std::string& id, const std::optional<std::string>& revision,
                                       const std::optional<std::string>& format);
zorvane_model::RobotModel from_package(const std::string& path, const std::optional<std::string>& format,
                                       const std::optional<std::string>& catalog_root);

// Camera and lidar settings of a sensor package.
struct CameraPackage {
  std::optional<double> fov;  // degrees
  std::optional<double> near;
  std::optional<double> far;
  std::optional<zorvane_base::Pose> optical;  // X_MO: optical frame in the mount face
  std::string id;
  std::string revision;
  zorvane_model::CatalogMeta meta;
  bool resolution_valid = false;
  std::array<std::uint32_t, 2> resolution{0, 0};
};

struct LidarPackage {
  std::optional<double> fov;
  std::optional<double> resolution;
  std::optional<std::array<double, 2>> range;  // metres
  std::optional<double> vfov;
  std::optional<zorvane_base::Pose> scan_origin;  // X_MS
  std::string id;
  std::string revision;
  zorvane_model::CatalogMeta meta;
  bool channels_valid = false;
  std::uint32_t channels = 0;
};

CameraPackage camera_from_catalog(const std::string& id, const std::optional<std::string>& revision);
LidarPackage lidar_from_catalog(const std::string& id, const std::optional<std::string>& revision);

// `catalog_package(id, *, revision=None)`, the module function.
void register_catalog_package(nanobind::module_& m);

}  // namespace _core::catalog

namespace _core::catalog {

// `Robot._with_catalog_mounting_json`: a copy of a catalog model whose
// mounting declaration, order and sources are the snapshot's.
zorvane_model::RobotModel with_catalog_mounting(const zorvane_model::RobotModel& model, const std::string& json);

// `Robot._from_source_json`: one project robot source rebuilt.
zorvane_model::RobotModel model_from_source_json(const std::string& json);

}  // namespace _core::catalog
