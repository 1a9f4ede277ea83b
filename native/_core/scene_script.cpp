// Deliverables handed out as text: the Python script that rebuilds the
// cell (the studio's "Export Python" download), and the bill of materials,
// whose builder has not landed.

#include "_core/convert.hpp"
#include "_core/scene.hpp"

namespace _core {

namespace scene_script_file {
namespace {

constexpr Callable kGeneratePython{
    "Scene.generate_python", "(*, embed_catalog=False)",
    "A Python script that rebuilds the cell through the package's API and\n"
    "ends with zv.studio(scene): the studio's \"Export Python\" download. Every\n"
    "name and text is written as a string literal. Mesh, URDF and USD files\n"
    "are named by the paths the cell holds, absolute ones included: they are\n"
    "this machine's paths, which must exist where the script runs (save_project\n"
    "writes a bundle that carries the files instead). The last line serves the\n"
    "studio (client files from $ZORVANE_STUDIO_DIR, else the API alone) and\n"
    "stops it as the script ends.\n"
    "\n"
    "Not carried: link materials, gripper drives and dynamics declarations of\n"
    "robots; legends and physics settings of obstacles; the grasp pose of an\n"
    "attachment (the object is attached where it stands); the rotation of a\n"
    "source's park pose and of a vehicle tray; whether an IO binding was placed\n"
    "by automatic assignment."};
nb::object generate_python(Scene& self, Args& a) {
  const bool embed_catalog = a.flag("embed_catalog", false);
  return text_to_py(answer(self.hub->python_code(embed_catalog)));
}

constexpr Callable kBom{"Scene.bom", "()", "The cell's bill of materials (not supported yet)."};
nb::object bom(Scene&, Args&) { raise_value("the bill of materials is not supported yet"); }

constexpr Callable kExportBom{"Scene.export_bom", "(path, format=None)",
                              "Writes the bill of materials to `path` (not supported yet)."};
nb::object export_bom(Scene&, Args& a) {
  (void)a.path("path");
  (void)a.opt_text("format");
  raise_value("the bill of materials is not supported yet");
}

}  // namespace
}  // namespace scene_script_file

void add_scene_script_methods(SceneClass& c) {
  using namespace scene_script_file;
  c.method<kGeneratePython, generate_python>().method<kBom, bom>().method<kExportBom, export_bom>();
}

}  // namespace _core
