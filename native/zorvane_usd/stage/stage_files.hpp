#pragma once
// What the USD readers share: opening a stage for an import, its units and
// up axis, the files a stage depends on and the package that carries them,
// and the cache of meshes extracted from stages.
//
// Dependencies are confined: a file is listed only when its canonical path
// (its last link followed too) lies under the stage's directory or under a
// search directory the caller gave. A stage naming /home/u/.ssh/id_rsa as
// an asset gets that file skipped and named, never packaged.

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_usd/stage/import_error.hpp"

namespace zorvane_mesh {
struct MeshData;
}

namespace zorvane_usd {

class Stage;

// Opens `path` for an import: the search list is `search_dirs`, then the
// path's own directory (a bare file name: the working directory).
std::expected<std::shared_ptr<const Stage>, UsdImportError> open_import_stage(
    std::string_view path, const std::vector<std::filesystem::path>& search_dirs);
// The same, resolving nothing outside `confine`: what the stage names
// elsewhere is left out of it, unread.
std::expected<std::shared_ptr<const Stage>, UsdImportError> open_import_stage(
    std::string_view path, const std::vector<std::filesystem::path>& search_dirs, const std::filesystem::path& confine);
// The search list open_import_stage builds.
std::vector<std::filesystem::path> import_search_list(std::string_view path,
                                                      const std::vector<std::filesystem::path>& search_dirs);

// Units and axes of the root layer only (sublayers and references are not
// consulted). `metersPerUnit` that is absent, of another type, not finite
// or not above zero reads as 0.01, `kilogramsPerUnit` so read as 1 (USD
// physics' own fallback); the last two add a warning when `warnings` is
// given.
struct StageUnits {
  double meters_per_unit = 0.01;
  double kilograms_per_unit = 1.0;
  std::array<double, 4> up_rotation{0.7071067811865475, 0.0, 0.0, 0.7071067811865476};  // x, y, z, w
  bool z_up = false;
};
StageUnits stage_units(const Stage& stage, std::vector<std::string>* warnings = nullptr);

struct StageDependencies {
  std::vector<std::filesystem::path> files;  // the path as given among them, sorted component-wise
  std::vector<std::string> skipped;          // one sentence per file left out
  std::vector<std::filesystem::path> outside;  // the files left out for lying outside, as found
};
// The layers and existing asset files of the stage at `path`.
std::expected<StageDependencies, UsdImportError> collect_dependencies(std::string_view path,
                                                                      const std::vector<std::filesystem::path>& search_dirs);
std::expected<std::vector<std::filesystem::path>, UsdImportError> stage_dependencies(
    std::string_view path, const std::vector<std::filesystem::path>& search_dirs);

// The files the stage at `path` would read, as layers or assets, that lie
// outside `root` (canonical paths): none of them is opened to find out,
// so what they name in turn is not followed. Empty when the stage keeps
// to the folder.
std::expected<std::vector<std::string>, UsdImportError> files_outside(std::string_view path,
                                                                     const std::filesystem::path& root);

struct StagePackage {
  std::filesystem::path root;   // the stage's directory, absolute
  std::filesystem::path stage;  // absolute
  std::vector<std::filesystem::path> files;  // absolute, each under root, the stage among them
  std::vector<std::string> skipped;          // dependencies left out, one sentence each
};
std::expected<StagePackage, UsdImportError> stage_package(std::string_view path);

// `usd-meshes` under the cache root; not created here.
std::filesystem::path default_mesh_cache_dir();
// The mesh's binary STL under `dir`, named "{len:x}-{hash:016x}.stl" by its
// bytes. An existing file is reused only when it is a regular file (not a
// link) whose size and content hash match its name; otherwise it is written
// anew through a temporary file renamed into place. The error is the
// operating system's text.
std::expected<std::filesystem::path, std::string> write_stl_cached(const std::filesystem::path& dir,
                                                                   const zorvane_mesh::MeshData& mesh);
// The content hash of the cache's names: SipHash-1-3, zero keys, over the
// byte count as 8 little-endian bytes and then the bytes.
std::uint64_t mesh_cache_hash(std::string_view bytes);

}  // namespace zorvane_usd
