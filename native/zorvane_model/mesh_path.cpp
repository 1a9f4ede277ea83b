#include "zorvane_model/mesh_path.hpp"

#include <system_error>
#include <vector>

#include "zorvane_base/utf8.hpp"
#include "zorvane_model/loader_detail.hpp"
#include "zorvane_model/xml_scan.hpp"
#include "zorvane_urdf/xacro.hpp"

namespace zorvane_model::mesh_path {

namespace fs = std::filesystem;
using zorvane_base::Result;
using zorvane_base::unexpected;

namespace {

// The directory itself (trailing slashes dropped), then each parent up to
// the root (or up to the empty path for a relative directory).
std::vector<std::string> ancestors(const fs::path& base) {
  std::string p = base.string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::vector<std::string> out{p};
  for (auto d = detail::description_dir(p); d; d = detail::description_dir(*d)) out.push_back(d->string());
  return out;
}

std::string_view last_component(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool has_dotdot(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t slash = std::min(p.find('/', i), p.size());
    if (p.substr(i, slash - i) == "..") return true;
    i = slash + 1;
  }
  return false;
}

// A package-relative path may not leave its package: a real package name
// (an empty one would make "package:///etc/passwd" an absolute path), no
// absolute inner path and no ".." component.
bool stays_inside(std::string_view package, std::string_view inner) {
  if (package.empty() || package == ".." || package == ".") return false;
  if (!inner.empty() && inner.front() == '/') return false;
  return !has_dotdot(inner);
}

std::string join(const fs::path& dir, std::string_view name) { return (dir / fs::path(name)).string(); }

// Rewrites the filename of every mesh and texture element through `map`,
// replacing only the bytes of those attribute values.
template <class Map>
Result<std::string, MeshPathError> rewrite(std::string_view urdf, Map&& map) {
  auto elements = xml_scan::scan(urdf);
  if (!elements) return unexpected(std::move(elements.error()));
  struct Edit {
    std::size_t begin, end;
    std::string text;
  };
  std::vector<Edit> edits;
  for (const xml_scan::Element& el : *elements) {
    if (el.local_name != "mesh" && el.local_name != "texture") continue;
    for (const xml_scan::Attribute& a : el.attributes) {
      if (a.name != "filename") continue;
      auto replaced = map(a.value);
      if (!replaced) return unexpected(std::move(replaced.error()));
      edits.push_back({a.begin, a.end, xml_scan::escape_attribute(*replaced)});
      break;  // only the first attribute of that name
    }
  }
  std::string out;
  out.reserve(urdf.size());
  std::size_t at = 0;
  for (const Edit& e : edits) {
    out.append(urdf.substr(at, e.begin - at));
    out.append(e.text);
    at = e.end;
  }
  out.append(urdf.substr(at));
  return out;
}

}  // namespace

std::string resolve(std::string_view name, const std::optional<fs::path>& base, const ModelOptions& options) {
  if (name.starts_with("file://")) return std::string(name.substr(7));
  if (name.starts_with("package://")) {
    const std::string_view rest = name.substr(10);
    const std::size_t slash = rest.find('/');
    const std::string_view package = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    const std::string_view inner = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!stays_inside(package, inner)) return std::string(name);
    if (const auto it = options.package_paths.find(std::string(package)); it != options.package_paths.end()) {
      return join(it->second, inner);
    }
    if (base) {
      const std::vector<std::string> dirs = ancestors(*base);
      for (const std::string& d : dirs) {
        if (!d.empty() && d != "/" && last_component(d) == package) return join(d, inner);
      }
      for (const std::string& d : dirs) {
        const fs::path candidate = fs::path(d) / fs::path(package) / fs::path(inner);
        std::error_code ec;
        if (fs::exists(candidate, ec) && !ec) return candidate.string();
      }
      // Last, the package roots a ROS user has set up, as $(find) reads
      // them. Only for a description read from a file: its text is then
      // stored with the found path, so a saved project does not depend on
      // the environment it was made in.
      if (const fs::path dir = zorvane_urdf::find_package(std::string(package), {}); !dir.empty())
        return join(dir, inner);
    }
    return std::string(name);
  }
  if (name.empty()) return base ? join(*base, "") : std::string();
  if (name.front() != '/' && base) return join(*base, name);
  return std::string(name);
}

Result<std::string, MeshPathError> anchored_urdf(std::string_view urdf, const std::optional<fs::path>& base,
                                                 const ModelOptions& options) {
  if (!base && options.package_paths.empty()) return std::string(urdf);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return unexpected(mesh_path_error::WorkingDirectory{ec.value()});
  return rewrite(urdf, [&](const std::string& value) -> Result<std::string, MeshPathError> {
    std::string r = zorvane_base::utf8_lossy(resolve(value, base, options));
    if (r.starts_with("package://")) return value;  // unresolved: keep it as written
    if (r.starts_with("/")) return r;
    return zorvane_base::utf8_lossy(join(cwd, r));
  });
}

Result<std::string, MeshPathError> rewrite_urdf_filenames(std::string_view urdf, const FileNameMapping& mapping) {
  return rewrite(urdf, mapping);
}

FileNameMapping project_read_mapping(fs::path project_dir) {
  return [dir = std::move(project_dir)](const std::string& name) -> Result<std::string, MeshPathError> {
    // A bundle's reference must name one of its entries, inside the
    // unpacked project: an absolute name, another relative one or a ".."
    // would let a crafted project point the mesh readers anywhere on disk.
    if (!name.starts_with("assets/") || name.size() == 7 || has_dotdot(name))
      return unexpected(mesh_path_error::OutsideProject{name});
    return zorvane_base::utf8_lossy(join(dir, name));
  };
}

}  // namespace zorvane_model::mesh_path
