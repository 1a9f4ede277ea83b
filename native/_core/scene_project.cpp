// Project files: the cell saved as its project document and loaded back
// into a new Scene, the document as text, and the document's JSON Schema.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "_core/convert.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_scene/project/scene_project.hpp"

namespace _core {

using zorvane_base::cat;
namespace project = zorvane_scene::project;

namespace {

// Robots imported from USD stages rebuild through the USD import, which has
// not landed.
const project::UsdLoader kUsdLoader = [](const std::string&, const std::string&)
    -> zorvane_base::Result<zorvane_model::RobotModel, std::string> {
  return std::unexpected(std::string("loading robots from USD stages is not supported yet"));
};

// The first mesh or stage file the document names, if any: such a cell is
// saved as a bundle carrying those files, which is not supported yet.
std::optional<std::string> named_file(const project::ProjectFile& document) {
  for (const auto& o : document.obstacles) {
    if (o.visual_asset) return o.visual_asset->url;
    if (const auto* mesh = std::get_if<zorvane_scene::wire::GeometryMsg::Mesh>(&o.geometry)) return mesh->url;
  }
  std::optional<std::string> found;
  for (const auto& robot : document.robots) {
    project::RobotSourceMsg source = robot.source;
    auto walked = source.visit_usd_paths_mut([&](std::string& path) -> zorvane_base::Result<void, int> {
      found = path;
      return std::unexpected(0);
    });
    if (!walked) return found;
    // Every file name of the URDF text passes the mapping, unchanged.
    auto urdf = source.visit_urdf_paths_mut(
        [&](const std::string& name) -> zorvane_base::Result<std::string, zorvane_model::MeshPathError> {
          if (!found) found = name;
          return name;
        });
    if (!urdf) raise_value(urdf.error().message());
    if (found) return found;
  }
  return std::nullopt;
}

// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8
// byte sequence from index {}" for the first ill-formed bytes, as a text
// reader reports them; none for valid text.
std::optional<std::string> utf8_problem(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, the bulk of a project text, eight bytes at a time.
    std::uint64_t word;
    if (i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    const long n = zorvane_base::utf8_sequence_at(bytes, i);
    if (n > 0) {
      i += static_cast<std::size_t>(n);
      continue;
    }
    const auto bad = static_cast<std::size_t>(-n);
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // A valid lead byte whose sequence runs into the end of the text is cut
    // short, not wrong.
    if (i + bad == bytes.size() && lead >= 0xC2 && lead <= 0xF4) return cat("incomplete utf-8 byte sequence from index ", i);
    return cat("invalid utf-8 sequence of ", bad, " bytes from index ", i);
  }
  return std::nullopt;
}

constexpr Callable kSaveProject{
    "Scene.save_project", "(path)",
    "Writes the cell to `path` as its project document (JSON, indented by two\n"
    "spaces): robots by their sources, obstacles, frames, motions, programs,\n"
    "equipment and declarations. The file is replaced whole: a failed save\n"
    "leaves the earlier file as it was."};
nb::object save_project(Scene& self, Args& a) {
  const std::string path = a.path("path");
  project::ProjectFile document = answer(self.hub->project());
  if (const auto file = named_file(document))
    raise_value(cat("saving a project that names mesh or stage files (`", *file, "`) is not supported yet"));
  const std::string text = answer(document.to_json_checked());
  if (auto written = zorvane_base::write_whole_file(path, text); !written)
    raise_io(cat(path, ": ", written.error().reason()));
  return nb::none();
}

constexpr Callable kLoadProject{
    "Scene.load_project", "(path)",
    "A new Scene holding the project at `path`: each robot rebuilt from its\n"
    "source, then every list of the document installed."};
nb::object load_project(Args& a) {
  const std::string path = a.path("path");
  auto bytes = zorvane_base::read_whole_file(path);
  if (!bytes) raise_io(cat(path, ": ", bytes.error().reason()));
  if (bytes->size() >= 4 && bytes->starts_with(std::string_view("PK\x03\x04", 4)))
    raise_value(cat(path, ": project bundles are not supported yet"));
  if (const auto problem = utf8_problem(*bytes)) raise_value(cat(path, ": ", *problem));
  auto document = project::ProjectFile::from_json(*bytes);
  if (!document) raise_value(cat(path, ": ", document.error().message()));
  zorvane_scene::Scene scene = answer(project::scene_from_project(*document, kUsdLoader));
  zorvane_model::RobotModelPtr first = scene.robots.empty() ? nullptr : scene.robots.front().model;
  // A new hub: nothing listens yet, so nothing is sent.
  return nb::cast(Scene{hub::SceneHub::create(std::move(scene)), std::move(first)}, nb::rv_policy::move);
}

constexpr Callable kProjectJson{"Scene._project_json", "()",
                                "The cell's project document as JSON text, as save_project writes it."};
nb::object project_json(Scene& self, Args&) { return text_to_py(answer(self.hub->project_json())); }

constexpr Callable kProjectSchema{"project_schema", "()",
                                  "The JSON Schema (draft 2020-12) of the project file, as text."};
nb::object project_schema(Args&) { return text_to_py(project::ProjectFile::json_schema()); }

}  // namespace

void add_scene_project_methods(SceneClass& c) {
  c.method<kSaveProject, save_project>()
      .static_method<kLoadProject, load_project>()
      .method<kProjectJson, project_json>();
}

void register_project_schema(nb::module_& m) { def_function<kProjectSchema, project_schema>(m); }

}  // namespace _core
