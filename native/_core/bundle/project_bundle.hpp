#pragma once
// Project bundles: a project that names mesh (or USD stage) files saved as
// one zip archive carrying them, and opened again on another machine.
//
// Writing: the files each reference needs are collected in a fixed order
// (obstacle visual assets, robot USD sources, obstacle meshes, the mesh and
// texture files of embedded URDF text), one package per distinct path
// under "assets/mesh_{n}" ("assets/usd_{n}" for stages), and the document's
// copy of each reference is rewritten to its place in the archive. The
// archive holds `project.json` first, every entry deflated and dated
// 1980-01-01 00:00:00, so the same cell gives the same bytes.
//
// Opening: bundles come from other people, so the archive is read as an
// untrusted one. Every entry name is checked (no `..` component, absolute
// name, drive letter, backslash or NUL byte, no symbolic link, and no two
// entries for `project.json` or for one place it unpacks to); the
// entries under "assets/", "robot/" and "robot_" are unpacked, streaming,
// within limits on the number of entries, their sizes and their
// compression ratio, into a temporary folder that is renamed whole to its
// place in the cache, `projects/{16 hex digits}` named by the bytes: equal
// bytes unpack once, and an interrupted unpack is never taken for a
// finished one. References are then pointed into that folder; one that
// would leave it is refused. A bundled stage that names a layer or asset
// outside the folder (one its save left behind) is kept and said: its
// readers compose it without that file, which none of them reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "_core/bundle/bundle_error.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_scene/project/project_file.hpp"

namespace _core::bundle {

// The files one mesh reference needs, as the package's `_mesh_package`
// gives them: the root they are carried relative to, the file the
// reference stands for, and every file to carry (that one among them).
struct MeshPackage {
  std::filesystem::path root;
  std::filesystem::path file;
  std::vector<std::filesystem::path> files;
};
// A reference's package, or the text of why there is none.
using MeshPackager = std::function<zorvane_base::Result<MeshPackage, std::string>(const std::string& reference)>;

// What a save writes: the document's text when it names no file, else the
// bundle's bytes.
struct Packed {
  bool bundle = false;
  std::string bytes;
};

// The bytes of `document` as a file: plain text, or a bundle carrying the
// files its references name with those references rewritten. Refused:
// a package the packager cannot give,
// a package file outside its root, URDF text that is not well-formed, a
// number JSON cannot hold. Io: an asset file that cannot be read.
zorvane_base::Result<Packed, BundleError> pack_project(zorvane_scene::project::ProjectFile document,
                                                       const MeshPackager& package);

// The reader's limits, checked while streaming rather than taken from the
// archive's own headers.
struct Limits {
  std::uint64_t max_entries = 10000;
  std::uint64_t max_entry_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;
  // Uncompressed over compressed bytes, judged once an entry has given
  // more than `ratio_from` bytes (small files of zeros are fine).
  std::uint64_t max_ratio = 100;
  std::uint64_t ratio_from = std::uint64_t{1} << 20;
};

// Whether file bytes are a bundle: a zip local header first.
bool is_bundle(std::string_view bytes);

// "{:016x}" of SipHash-1-3 (zero keys) over the length (8 bytes, little
// endian) and then the bytes: the bundle's folder under `projects`.
std::string bundle_folder_name(std::string_view bytes);

struct OpenedBundle {
  zorvane_scene::project::ProjectFile document;  // its references pointed into `folder`
  std::filesystem::path folder;                  // where the members are unpacked; stages keep to it
  // One sentence per file a bundled stage names outside the folder, which
  // its readers leave out.
  std::vector<std::string> warnings;
};

// The document inside bundle bytes, unpacked (once) into the cache and its
// references pointed there. The error is the text that follows the file's
// path in the caller's message ("project.json: specified file not found in
// archive", a project error's message, an entry's refusal).
zorvane_base::Result<OpenedBundle, std::string> open_bundle(std::string_view bytes, const Limits& limits = {});

}  // namespace _core::bundle
