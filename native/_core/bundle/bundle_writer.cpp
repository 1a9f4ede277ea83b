// Writing a project bundle: the asset files each reference needs, collected
// once per distinct path, the references rewritten in the document's copy,
// and the archive assembled in memory by libzip.

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "_core/bundle/project_bundle.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_model/xml_scan.hpp"
#include "zorvane_usd/stage/stage_files.hpp"

namespace _core::bundle {

namespace fs = std::filesystem;
namespace project = zorvane_scene::project;
using zorvane_base::cat;
using zorvane_base::Result;

namespace {

// The earliest date a zip entry can hold, 1980-01-01, in MS-DOS form; the
// time of day is 00:00:00.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
// zlib's default level, as zip writers use by default.
constexpr zip_uint32_t kDeflateLevel = 6;

// The file's path below `root`, "/"-separated and as UTF-8 (ill-formed
// bytes replaced); none when it does not lie under the root.
std::optional<std::string> path_below(const fs::path& root, const fs::path& file) {
  fs::path r = root.lexically_normal();
  if (!r.has_filename() && r != r.root_path()) r = r.parent_path();
  const fs::path rel = file.lexically_normal().lexically_relative(r);
  if (rel.empty() || rel == ".") return std::nullopt;
  for (const fs::path& part : rel)
    if (part == "..") return std::nullopt;
  std::string text = zorvane_base::utf8_lossy(rel.generic_string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// What one save collects: the (entry name, file) pairs in order, and the
// rewritten text of every mesh path met so far.
struct Collected {
  std::vector<std::pair<std::string, fs::path>> entries;
  std::map<std::string, std::string> meshes;
  std::map<std::string, std::string> stages;
};

// The archive's place for a mesh reference, packaging it on first sight. A
// reference the packager cannot give is refused naming what names it:
// `owner` says that (an obstacle, a robot's link), asked only then.
Result<std::string, BundleError> mesh_entry(Collected& c, const std::string& reference, const MeshPackager& package,
                                            const std::function<std::string()>& owner) {
  if (auto known = c.meshes.find(reference); known != c.meshes.end()) return known->second;
  auto pkg = package(reference);
  if (!pkg) return std::unexpected(BundleError::refused(cat(owner(), reference, "`: ", pkg.error())));
  const std::string prefix = cat("assets/mesh_", static_cast<unsigned long long>(c.meshes.size()));
  const auto outside = [&](const fs::path& file) {
    return BundleError::refused(cat("mesh package file `", zorvane_base::utf8_lossy(file.native()),
                                    "` lies outside its root `", zorvane_base::utf8_lossy(pkg->root.native()), "`"));
  };
  const auto own = path_below(pkg->root, pkg->file);
  if (!own) return std::unexpected(outside(pkg->file));
  std::vector<std::string> names;
  for (const fs::path& file : pkg->files) {
    const auto below = path_below(pkg->root, file);
    if (!below) return std::unexpected(outside(file));
    std::string name = cat(prefix, "/", *below);
    // A file listed twice is carried once.
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    c.entries.emplace_back(std::move(name), file);
  }
  std::string rewritten = cat(prefix, "/", *own);
  c.meshes.emplace(reference, rewritten);
  return rewritten;
}

// The link whose visual or collision names the mesh `file` in a robot's
// URDF text (a mesh element belongs to the last link opened before it),
// for the refusal; empty when no link does (a material's texture).
std::string link_naming(const project::RobotSourceMsg& source, const std::string& file) {
  if (const auto* urdf = std::get_if<project::RobotSourceMsg::Urdf>(&source)) {
    auto elements = zorvane_model::xml_scan::scan(urdf->xml);
    if (!elements) return {};
    std::string link;
    for (const auto& element : *elements) {
      const bool is_link = element.local_name == "link";
      if (!is_link && element.local_name != "mesh") continue;
      const char* key = is_link ? "name" : "filename";
      const auto a = std::find_if(element.attributes.begin(), element.attributes.end(),
                                  [&](const auto& attribute) { return attribute.name == key; });
      if (a == element.attributes.end()) continue;
      if (is_link) link = a->value;
      else if (a->value == file) return link;
    }
    return {};
  }
  if (const auto* composite = std::get_if<project::RobotSourceMsg::Composite>(&source)) {
    std::string link = link_naming(*composite->base, file);
    return link.empty() ? link_naming(*composite->tool, file) : link;
  }
  if (const auto* catalog = std::get_if<project::RobotSourceMsg::Catalog>(&source))
    return link_naming(*catalog->inner, file);
  return {};
}

// The archive's place for a stage reference, packaging it on first sight:
// the stage's own folder with the layers and assets confined to it.
Result<std::string, BundleError> stage_entry(Collected& c, const std::string& reference) {
  if (auto known = c.stages.find(reference); known != c.stages.end()) return known->second;
  auto pkg = zorvane_usd::stage_package(reference);
  if (!pkg) return std::unexpected(BundleError::refused(pkg.error().message()));
  // What the stage names outside its folder stays out of the bundle; the
  // save says so rather than failing.
  for (const std::string& s : pkg->skipped) {
    const std::string line = cat("zorvane: USD assets: ", s, "\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  const std::string prefix = cat("assets/usd_", static_cast<unsigned long long>(c.stages.size()));
  const auto outside = [&](const fs::path& file) {
    return BundleError::refused(cat("stage package file `", zorvane_base::utf8_lossy(file.native()),
                                    "` lies outside its root `", zorvane_base::utf8_lossy(pkg->root.native()), "`"));
  };
  const auto own = path_below(pkg->root, pkg->stage);
  if (!own) return std::unexpected(outside(pkg->stage));
  std::vector<std::string> names;
  for (const fs::path& file : pkg->files) {
    const auto below = path_below(pkg->root, file);
    if (!below) return std::unexpected(outside(file));
    std::string name = cat(prefix, "/", *below);
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    c.entries.emplace_back(std::move(name), file);
  }
  std::string rewritten = cat(prefix, "/", *own);
  c.stages.emplace(reference, rewritten);
  return rewritten;
}

// libzip's archive in memory; every added buffer is kept alive until the
// archive is closed.
class ZipOut {
 public:
  ZipOut() {
    zip_error_t error;
    zip_error_init(&error);
    m_source = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (m_source) {
      zip_source_keep(m_source);
      m_zip = zip_open_from_source(m_source, ZIP_TRUNCATE, &error);
    }
    if (!m_zip) m_error = zip_error_strerror(&error);
    zip_error_fini(&error);
  }
  ZipOut(const ZipOut&) = delete;
  ZipOut& operator=(const ZipOut&) = delete;
  ~ZipOut() {
    if (m_zip) zip_discard(m_zip);
    if (m_source) zip_source_free(m_source);
  }

  bool add(const std::string& name, std::string bytes) {
    if (!m_zip) return false;
    const std::string& kept = m_buffers.emplace_back(std::move(bytes));
    zip_source_t* s = zip_source_buffer(m_zip, kept.data(), kept.size(), 0);
    if (!s) return fail();
    const zip_int64_t index = zip_file_add(m_zip, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(s);
      return fail();
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(m_zip, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0) return fail();
    if (zip_file_set_dostime(m_zip, i, kDosTime, kDosDate, 0) != 0) return fail();
    return true;
  }

  // The archive's bytes, or none with error() telling why.
  std::optional<std::string> finish() {
    if (!m_zip) return std::nullopt;
    if (zip_close(m_zip) != 0) {
      fail();
      return std::nullopt;
    }
    m_zip = nullptr;
    zip_stat_t st;
    zip_stat_init(&st);
    std::string out;
    if (zip_source_stat(m_source, &st) != 0 || zip_source_open(m_source) != 0) return source_failed();
    out.resize(static_cast<std::size_t>(st.size));
    const zip_int64_t n = zip_source_read(m_source, out.data(), out.size());
    zip_source_close(m_source);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return source_failed();
    return out;
  }

  const std::string& error() const { return m_error; }

 private:
  bool fail() {
    m_error = zip_strerror(m_zip);
    return false;
  }
  std::optional<std::string> source_failed() {
    m_error = zip_error_strerror(zip_source_error(m_source));
    return std::nullopt;
  }

  zip_source_t* m_source = nullptr;
  zip_t* m_zip = nullptr;
  std::deque<std::string> m_buffers;  // stable addresses while the archive is open
  std::string m_error;
};

}  // namespace

Result<Packed, BundleError> pack_project(project::ProjectFile document, const MeshPackager& package) {
  Collected c;
  // Stages first (obstacle visual assets, then robots imported from USD),
  // one package per distinct path.
  for (auto& o : document.obstacles) {
    if (!o.visual_asset) continue;
    auto entry = stage_entry(c, o.visual_asset->url);
    if (!entry) return std::unexpected(std::move(entry.error()));
    o.visual_asset->url = std::move(*entry);
  }
  for (auto& robot : document.robots) {
    auto walked = robot.source.visit_usd_paths_mut([&](std::string& path) -> Result<void, BundleError> {
      auto entry = stage_entry(c, path);
      if (!entry) return std::unexpected(std::move(entry.error()));
      path = std::move(*entry);
      return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  // Obstacle meshes, then the meshes and textures of the robots' URDF
  // text, through one table: a path met twice is carried once.
  // A file that cannot be carried is named with what names it: the
  // obstacle, or the robot and its link.
  for (auto& o : document.obstacles) {
    auto* mesh = std::get_if<zorvane_scene::wire::GeometryMsg::Mesh>(&o.geometry);
    if (!mesh) continue;
    auto entry = mesh_entry(c, mesh->url, package, [&] { return cat("obstacle `", o.name, "`: mesh file `"); });
    if (!entry) return std::unexpected(std::move(entry.error()));
    mesh->url = std::move(*entry);
  }
  for (auto& robot : document.robots) {
    std::optional<BundleError> failure;
    auto rewritten = robot.source.visit_urdf_paths_mut(
        [&](const std::string& name) -> Result<std::string, zorvane_model::MeshPathError> {
          auto entry = mesh_entry(c, name, package, [&] {
            // The text being visited is rewritten only once it has gone
            // through whole: it still holds `name` here.
            const std::string link = link_naming(robot.source, name);
            return cat("robot `", robot.name.value_or(""), "`", link.empty() ? "" : cat(", link `", link, "`"), ": ",
                       link.empty() ? "file `" : "mesh file `");
          });
          if (entry) return std::move(*entry);
          failure = std::move(entry.error());
          return std::unexpected(zorvane_model::MeshPathError(zorvane_model::mesh_path_error::Mapping{failure->message()}));
        });
    if (failure) return std::unexpected(std::move(*failure));
    if (!rewritten) return std::unexpected(BundleError::refused(rewritten.error().message()));
  }

  auto text = document.to_json_checked();
  if (!text) return std::unexpected(BundleError::refused(text.error().message()));
  if (c.entries.empty()) return Packed{false, std::move(*text)};

  ZipOut zip;
  if (!zip.add("project.json", std::move(*text))) return std::unexpected(BundleError::archive(zip.error()));
  for (auto& [name, file] : c.entries) {
    auto bytes = zorvane_base::read_whole_file(file);
    if (!bytes) return std::unexpected(BundleError::io(cat(bytes.error().path(), ": ", bytes.error().reason())));
    if (!zip.add(name, std::move(*bytes))) return std::unexpected(BundleError::archive(zip.error()));
  }
  auto archive = zip.finish();
  if (!archive) return std::unexpected(BundleError::archive(zip.error()));
  return Packed{true, std::move(*archive)};
}

}  // namespace _core::bundle
