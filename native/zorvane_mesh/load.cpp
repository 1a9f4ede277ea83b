#include "zorvane_mesh/load.hpp"

#include <vector>

#include "zorvane_base/file.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_mesh/detail/text_lines.hpp"
#include "zorvane_mesh/obj.hpp"
#include "zorvane_mesh/stl.hpp"

namespace zorvane_mesh {
namespace {

// The MTL files an OBJ text's "mtllib" lines name, beside the OBJ.
std::vector<std::filesystem::path> material_paths(const std::filesystem::path& obj_path, std::string_view text) {
  std::vector<std::filesystem::path> paths;
  if (!obj_path.has_filename() || obj_path == obj_path.root_path()) return paths;
  const std::filesystem::path dir = obj_path.parent_path();
  std::vector<std::string_view> tok;
  detail::for_each_line(text, [&](std::size_t, std::string_view line) {
    detail::tokens(line, tok);
    // operator/ keeps an absolute name as it stands.
    if (!tok.empty() && tok[0] == "mtllib")
      for (std::size_t k = 1; k < tok.size(); ++k) paths.push_back(dir / std::string(tok[k]));
    return true;
  });
  return paths;
}

// The materials of every MTL file the OBJ text names, merged in the order
// named. Unreadable files are skipped silently: their colours are simply
// missing.
MaterialMap materials_for(const std::filesystem::path& obj_path, std::string_view text) {
  MaterialMap map;
  for (const auto& path : material_paths(obj_path, text)) {
    const auto bytes = read_file_bytes(path);
    if (!bytes) continue;
    for (auto& [k, v] : parse_mtl(*bytes)) map.insert_or_assign(k, v);
  }
  return map;
}

}  // namespace

zorvane_base::Result<std::string, zorvane_base::FileError> read_file_bytes(const std::filesystem::path& path,
                                                                           bool follow_links) {
  return zorvane_base::read_whole_file(path, {.follow_links = follow_links});
}

std::string lower_extension(const std::filesystem::path& path) {
  // The final component as a path library sees it: trailing separators do
  // not count, and "." or ".." names no file.
  std::string_view s = path.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  const auto slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext = zorvane_base::utf8_lossy(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::vector<std::filesystem::path> material_files(const std::filesystem::path& obj_path, std::string_view bytes) {
  std::string storage;
  return material_paths(obj_path, detail::as_text(bytes, storage));
}

bool has_reader(const std::filesystem::path& path) {
  const std::string ext = lower_extension(path);
  return ext == "stl" || ext == "obj";
}

zorvane_base::Result<MeshData, MeshError> load_path(const std::filesystem::path& path) {
  // The extension first: a name no reader takes ("/dev/zero", "scan.ply")
  // is refused without reading anything.
  const std::string ext = lower_extension(path);
  if (ext != "stl" && ext != "obj") return std::unexpected(mesh_error::Unsupported{ext});
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(mesh_error::Read{path.string(), bytes.error().reason()});
  if (ext == "stl") return parse_stl(*bytes);
  std::string storage;
  const std::string_view text = detail::as_text(*bytes, storage);
  return parse_obj_with_materials(text, materials_for(path, text));
}

}  // namespace zorvane_mesh
