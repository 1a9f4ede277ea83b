#pragma once
// How the studio server finds the file a request names, without letting a
// request reach anything else: one percent-decoding, path segments that
// can only name children, canonical paths that stay under their root (so
// no symbolic link leads out), regular files only. Plain file-system code,
// shared by the asset routes and the studio client's files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace _core::server {

// Decodes every %XX escape once; none for a broken escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

// True when every "/"-separated segment is a plain name: not empty, not
// "." or "..", no "\" and no NUL anywhere.
bool plain_segments(std::string_view relative);

// The regular file `relative` (plain segments) names under `root`, both
// canonical and the file's path inside the root's; none otherwise.
std::optional<std::filesystem::path> file_under(const std::filesystem::path& root, std::string_view relative);

// Whether a file named `sibling` beside the mesh may be served with it:
// for an OBJ, only the material libraries it names and the texture maps
// those name; for a glTF, only the buffers and images it refers to by
// URI; for other meshes, files with the extension mtl, png, jpg, jpeg,
// bmp or tga.
bool sibling_referenced(const std::filesystem::path& mesh, std::string_view sibling);

// The content type the studio client's files are served with, by extension.
std::string_view content_type_of(const std::filesystem::path& file);

}  // namespace _core::server
