#pragma once
// Reading mesh files from disk, the reader chosen by the file's extension.

#include <filesystem>
#include <string>

#include "zorvane_base/error.hpp"
#include "zorvane_mesh/mesh_data.hpp"
#include "zorvane_mesh/mesh_error.hpp"

namespace zorvane_mesh {

// Reads an STL or OBJ file (OBJ with the MTL files its "mtllib" lines name,
// resolved beside it). The file is read before its extension is looked at,
// so a missing file reports the read failure whatever its name.
zorvane_base::Result<MeshData, MeshError> load_path(const std::filesystem::path& path);

// The whole file as bytes, or the operating system's error text. Without
// `follow_links` a symbolic link as the final component fails to open.
zorvane_base::Result<std::string, std::string> read_file_bytes(const std::filesystem::path& path,
                                                               bool follow_links = true);

// Extension of the final path component (text after its last dot, unless
// that dot starts the component), lower-cased; empty when there is none.
std::string lower_extension(const std::filesystem::path& path);

}  // namespace zorvane_mesh
