// The plan view of the cell: the layout sheet as SVG, DXF or JSON text, the
// same written to a file, and the cell's plan footprint. Each call draws a
// copy of the scene taken under the lock; nothing is changed or sent.

#include <cmath>
#include <string>
#include <string_view>

#include "_core/convert.hpp"
#include "_core/export_file.hpp"
#include "_core/scene.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/layout/scene_layout.hpp"
#include "zorvane_scene/scene.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::debug_str;
namespace layout = zorvane_scene::layout;

namespace scene_layout_file {
namespace {

struct LayoutArgs {
  std::string units;
  double scale;
  layout::LayoutOptions options;
};

// The eight keywords, converted in signature order; the units are checked
// first of all, whatever the format.
LayoutArgs layout_args(const Args& a) {
  LayoutArgs out;
  out.scale = a.number("scale", 100.0);
  out.units = a.text("units", "mm");
  out.options.ground_z = a.number("ground_z", 0.02);
  out.options.frames = a.flag("frames", true);
  out.options.labels = a.flag("labels", true);
  out.options.reach = a.flag("reach", true);
  // Left out: a one-metre grid; None: no grid.
  if (a.get("grid") == nullptr) {
    out.options.grid = 1.0;
  } else {
    out.options.grid = a.opt_number("grid");
  }
  out.options.title = a.opt_text("title").value_or("");
  if (out.units != "mm" && out.units != "m")
    raise_value(cat("layout: units must be \"mm\" or \"m\", got ", debug_str(out.units)));
  return out;
}

std::string render(const Scene& self, std::string_view format, const LayoutArgs& la) {
  if (format != "json" && format != "svg" && format != "dxf")
    raise_value(cat("layout: unknown format ", debug_str(format), " \u2014 use \"svg\", \"dxf\" or \"json\""));
  const layout::LayoutSheet sheet = [&] {
    const zorvane_scene::Scene scene = self.hub->authored_snapshot();
    return layout::scene_layout(scene, la.options);
  }();
  if (format == "json") return sheet.to_json();
  if (format == "svg") return sheet.to_svg(la.scale);
  return sheet.to_dxf(la.units);
}

// The part of the last path component after its last dot; none for a root,
// "." or "..", or a name whose only dot leads it.
std::string extension_of(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return std::string(name.substr(dot + 1));
}

#define ZV_LAYOUT_KEYWORDS \
  "scale=100.0, units='mm', ground_z=0.02, frames=True, labels=True, reach=True, grid=1.0, title=None"

constexpr Callable kLayout{
    "Scene.layout", "(format='svg', *, " ZV_LAYOUT_KEYWORDS ")",
    "The plan view of the cell as text: \"svg\" (at `scale` pixels per metre),\n"
    "\"dxf\" (AutoCAD R12, in `units` \"mm\" or \"m\") or \"json\" (metres).\n"
    "Obstacles whose top lies at or below `ground_z` are floor: drawn faint and\n"
    "left out of the extents. `grid` is the grid spacing in metres (None: no\n"
    "grid); `frames`, `labels` and `reach` switch the named frames, the labels\n"
    "and the robots' reach circles; `title` replaces the default title."};
nb::object scene_layout_text(Scene& self, Args& a) {
  const std::string format = a.text("format", "svg");
  const LayoutArgs la = layout_args(a);
  return text_to_py(render(self, format, la));
}

constexpr Callable kExportLayout{
    "Scene.export_layout", "(path, format=None, *, " ZV_LAYOUT_KEYWORDS ")",
    "Writes the plan view to `path`, in the format its extension names (.svg,\n"
    ".dxf or .json) unless `format` is given. The keywords are those of layout."};
nb::object export_layout(Scene& self, Args& a) {
  const std::string path = a.path("path");
  const std::optional<std::string> given = a.opt_text("format");
  const LayoutArgs la = layout_args(a);
  std::string format;
  if (given) {
    format = *given;
  } else {
    format = extension_of(path);
    if (format != "svg" && format != "dxf" && format != "json")
      raise_value(cat("export_layout: unknown extension ", debug_str(format),
                      " \u2014 use .svg, .dxf or .json (or pass format=)"));
  }
  const std::string text = render(self, format, la);
  write_export(path, text);
  return nb::none();
}

constexpr Callable kFootprint{
    "Scene.footprint", "(ground_z=0.02)",
    "The cell's plan extent: a dict with min and max (x, y) corners, width,\n"
    "depth, area (m\u00b2) and height, measured over robots as they stand\n"
    "(every link's box at the current joints) with the reach circles catalog\n"
    "robots state, obstacles above `ground_z` and the moving equipment."};
nb::object footprint(Scene& self, Args& a) {
  layout::LayoutOptions options;
  options.ground_z = a.number("ground_z", 0.02);
  options.frames = false;
  options.labels = false;
  options.reach = true;
  options.grid = std::nullopt;
  const layout::Footprint fp = [&] {
    const zorvane_scene::Scene scene = self.hub->authored_snapshot();
    return layout::scene_layout(scene, options).footprint;
  }();
  // fmax ignores a NaN operand, so an empty or inverted extent measures 0.
  const double width = std::fmax(fp.max.x - fp.min.x, 0.0);
  const double depth = std::fmax(fp.max.y - fp.min.y, 0.0);
  nb::dict out;
  out["min"] = nb::make_tuple(fp.min.x, fp.min.y);
  out["max"] = nb::make_tuple(fp.max.x, fp.max.y);
  out["width"] = width;
  out["depth"] = depth;
  out["area"] = width * depth;
  out["height"] = fp.height;
  return out;
}

}  // namespace
}  // namespace scene_layout_file

void add_scene_layout_methods(SceneClass& c) {
  using namespace scene_layout_file;
  c.method<kLayout, scene_layout_text>().method<kExportLayout, export_layout>().method<kFootprint, footprint>();
}

}  // namespace _core
