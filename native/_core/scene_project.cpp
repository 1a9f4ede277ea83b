// Project files: the cell saved as its project document and loaded back
// into a new Scene, the document as text, and the document's JSON Schema.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "_core/bundle/project_bundle.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/export_file.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/project/scene_project.hpp"
#include "zorvane_usd/stage_import/robot_import.hpp"

namespace _core {

using zorvane_base::cat;
namespace project = zorvane_scene::project;
namespace bundle = _core::bundle;

namespace scene_project_file {
namespace {

// A robot imported from a USD stage is imported again from its stage and
// the articulation root it was built from; from a bundle, resolving
// nothing outside the bundle's folder.
project::UsdLoader usd_loader(std::optional<std::filesystem::path> confine) {
  return [confine = std::move(confine)](const std::string& path, const std::string& articulation_root)
             -> zorvane_base::Result<zorvane_model::RobotModel, std::string> {
    zorvane_usd::articulation::RobotImportOptions options;
    options.articulation_root = articulation_root;
    options.confine = confine;
    auto imported = zorvane_usd::articulation::import_robot(path, options);
    if (!imported) return std::unexpected(imported.error().message());
    return std::move(imported->model);
  };
}

// A Python exception as the interpreter prints its last line.
std::string exception_text(nb::handle type, std::string_view message) {
  nb::object name = nb::steal(PyObject_GetAttrString(type.ptr(), "__name__"));
  if (!name.is_valid()) raise_pending();
  return cat(to_text(name.ptr()), ": ", message);
}

// What the package's `zorvane.catalog._mesh_package` gives for one mesh
// reference: (root, file, files). Whatever goes wrong on the Python side is
// the caller's error text, as the interpreter names it.
zorvane_base::Result<bundle::MeshPackage, std::string> mesh_package(const std::string& reference) {
  try {
    nb::object catalog = nb::module_::import_("zorvane.catalog");
    nb::object result = catalog.attr("_mesh_package")(text_to_py(reference));
    if (!PyTuple_Check(result.ptr()) || PyTuple_Size(result.ptr()) != 3)
      raise_type(cat("_mesh_package returned ", to_text(nb::repr(result).ptr()), ", not (root, file, files)"));
    bundle::MeshPackage package;
    package.root = to_path(PyTuple_GetItem(result.ptr(), 0));
    package.file = to_path(PyTuple_GetItem(result.ptr(), 1));
    nb::object files = nb::steal(PySequence_Fast(PyTuple_GetItem(result.ptr(), 2), "_mesh_package files must be a list"));
    if (!files.is_valid()) raise_pending();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(files.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) package.files.emplace_back(to_path(PySequence_Fast_GET_ITEM(files.ptr(), i)));
    return package;
  } catch (nb::python_error& e) {
    // The usual case, said plainly: the caller names the file.
    if (e.matches(PyExc_FileNotFoundError)) return std::unexpected(std::string("no such file"));
    return std::unexpected(exception_text(e.type(), to_text(nb::str(e.value()).ptr())));
  } catch (const PyRaise& e) {
    return std::unexpected(exception_text(e.type(), e.text()));
  }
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
    "equipment and declarations. A cell that names mesh files is written as a\n"
    "zip bundle carrying them, whatever the name says: saving such a cell under\n"
    "a .json name writes the zip all the same and warns (UserWarning);\n"
    "load_project reads either form. The file is replaced whole: a failed save\n"
    "leaves the earlier file as it was."};
nb::object save_project(Scene& self, Args& a) {
  const std::string path = a.path("path");
  refuse_missing_folder(path);
  auto packed = bundle::pack_project(answer(self.hub->project()), mesh_package);
  if (!packed) {
    const bundle::BundleError& e = packed.error();
    std::visit(zorvane_scene::detail::Overloaded{
                   [&](const bundle::bundle_error::Refused&) { raise_value(e.message()); },
                   [&](const bundle::bundle_error::Io&) { raise_io(e.message()); },
                   [&](const bundle::bundle_error::Archive&) { raise_io(cat(path, ": ", e.message())); },
               },
               e.variant());
  }
  if (auto written = zorvane_base::write_whole_file(path, packed->bytes); !written)
    raise_io(cat(path, ": ", written.error().reason()));
  if (packed->bundle && path_extension(path) == "json") {
    const std::string warning =
        cat("save_project: ", path, " holds a zip bundle, not JSON text: the cell names mesh files, which travel "
            "inside it (load_project reads it as it is)");
    if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) != 0) raise_pending();
  }
  return nb::none();
}

constexpr Callable kLoadProject{
    "Scene.load_project", "(path)",
    "A new Scene holding the project at `path` (plain JSON or a bundle, which\n"
    "is unpacked once into the cache): each robot rebuilt from its source,\n"
    "then every list of the document installed."};
nb::object load_project(Args& a) {
  const std::string path = a.path("path");
  auto bytes = zorvane_base::read_whole_file(path);
  if (!bytes) raise_io(cat(path, ": ", bytes.error().reason()));
  project::ProjectFile document;
  std::optional<std::filesystem::path> confine;
  if (bundle::is_bundle(*bytes)) {
    auto opened = bundle::open_bundle(*bytes);
    if (!opened) raise_value(cat(path, ": ", opened.error()));
    for (const std::string& w : opened->warnings) {
      const std::string line = cat("zorvane: load_project: ", path, ": ", w, "\n");
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    document = std::move(opened->document);
    confine = std::move(opened->folder);
  } else {
    // Plain text is trusted as it stands: its references are used as given.
    if (const auto problem = utf8_problem(*bytes)) raise_value(cat(path, ": ", *problem));
    auto read = project::ProjectFile::from_json(*bytes);
    if (!read) raise_value(cat(path, ": ", read.error().message()));
    document = std::move(*read);
  }
  // Robots' and obstacles' meshes are prepared here; Ctrl-C stops them.
  const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
  zorvane_scene::Scene scene = answer(project::scene_from_project(document, usd_loader(std::move(confine))));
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
}  // namespace scene_project_file

void add_scene_project_methods(SceneClass& c) {
  using namespace scene_project_file;
  c.method<kSaveProject, save_project>()
      .static_method<kLoadProject, load_project>()
      .method<kProjectJson, project_json>();
}

void register_project_schema(nb::module_& m) { def_function<scene_project_file::kProjectSchema, scene_project_file::project_schema>(m); }

}  // namespace _core
