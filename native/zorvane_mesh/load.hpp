#pragma once
// Reading mesh files from disk, the reader chosen by the file's extension.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/base_error.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_mesh/mesh_data.hpp"
#include "zorvane_mesh/mesh_error.hpp"

namespace zorvane_mesh {

// Reads an STL or OBJ file (OBJ with the MTL files its "mtllib" lines name,
// resolved beside it). The extension is looked at first, so a name no
// reader takes is refused without touching the file.
zorvane_base::Result<MeshData, MeshError> load_path(const std::filesystem::path& path);

// The whole file as bytes: a regular file of at most zorvane_base's
// kMaxFileBytes. Without `follow_links` a symbolic link as the final
// component fails to open.
zorvane_base::Result<std::string, zorvane_base::FileError> read_file_bytes(const std::filesystem::path& path,
                                                                           bool follow_links = true);

// The MTL files load_path reads for the OBJ at `obj_path` whose bytes are
// `bytes`: every name of its "mtllib" lines, resolved beside it (an
// absolute name kept), in the order named.
std::vector<std::filesystem::path> material_files(const std::filesystem::path& obj_path, std::string_view bytes);

// Whether load_path has a reader for the path's extension (STL, OBJ): the
// extension alone decides, nothing is read.
bool has_reader(const std::filesystem::path& path);

// Extension of the final path component (text after its last dot, unless
// that dot starts the component), lower-cased; empty when there is none.
std::string lower_extension(const std::filesystem::path& path);

}  // namespace zorvane_mesh
