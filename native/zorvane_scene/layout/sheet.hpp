#pragma once
// The plan view of a cell as plain data: a title, the footprint of the
// equipment and the drawn items, each a flat shape in world metres (x and y;
// z dropped) on one of ten layers. The builder (scene_layout.hpp) fills a
// sheet from a scene; the writers turn it into JSON, SVG or DXF text.
// Everything here is a pure function of its arguments.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane_scene::layout {

// A plan point, world metres.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Declaration order is the SVG stacking order and the DXF layer table order.
enum class LayoutLayer : std::uint8_t { Ground, Equipment, Robot, Reach, Device, Sensor, Frame, Label, Dimension, Grid };
inline constexpr std::size_t kLayerCount = 10;

// "ground", "equipment", ..., "grid": the layer's JSON name.
std::string_view layer_name(LayoutLayer layer);

namespace shape {
struct Polygon {  // closed outline
  std::vector<Point> points;
};
struct Circle {
  Point center;
  double radius = 0;
};
struct Line {
  Point from;
  Point to;
};
struct Polyline {  // open path, never filled
  std::vector<Point> points;
};
struct Text {  // centred on `at`; `size` is the character height (m)
  Point at;
  std::string text;
  double size = 0;
};
struct Cross {  // two strokes of length `size` crossing at `at`
  Point at;
  double size = 0;
};
struct Arrow {  // head at `to`
  Point from;
  Point to;
};
}  // namespace shape

using LayoutShape =
    std::variant<shape::Polygon, shape::Circle, shape::Line, shape::Polyline, shape::Text, shape::Cross, shape::Arrow>;

struct LayoutItem {
  LayoutLayer layer = LayoutLayer::Equipment;
  std::string name;  // the scene object it shows; empty for decorations
  LayoutShape shape;
  bool dashed = false;  // only the SVG writer honours it
};

struct Footprint {
  Point min;
  Point max;
  double height = 0;  // top of the tallest non-ground item, m
};

struct LayoutSheet {
  // Value type.
  std::string title;
  Footprint footprint;
  std::vector<LayoutItem> items;  // drawing order

  // Indented JSON (two spaces), members in declaration order, no final line
  // feed.
  std::string to_json() const;
  // An SVG page at `scale` pixels per metre (100 when not a positive normal
  // number).
  std::string to_svg(double scale) const;
  // An AutoCAD R12 ASCII drawing; `units` "m" writes metres, anything else
  // millimetres.
  std::string to_dxf(std::string_view units) const;

  // The box of every defining point of the items off the ground layer;
  // (0, 0)-(1, 1) when there is none.
  static std::pair<Point, Point> drawn_bounds(std::span<const LayoutItem> items);
  // Appends the grid (spacing `grid` when present and positive, at most 500
  // lines each way) and the two overall dimension lines with their texts,
  // measured on the footprint; nothing when the footprint has no size.
  void add_decoration(std::optional<double> grid);
};

// The defining points of a shape: polygon and polyline points, a circle's
// two box corners, a line's or arrow's ends, a text's or cross's anchor.
std::vector<Point> shape_points(const LayoutShape& shape);

// Which leading part of a slash-separated name ("cell/robot1/link1") a label
// stands for: the unit of a name goes as deep as the name tree has a single
// branch carrying deeper names.
class LabelUnits {
 public:
  // Value type.
  static LabelUnits make(std::span<const std::string_view> names);
  // (unit key, short label) of a name.
  std::pair<std::string, std::string> unit(std::string_view name) const;

  std::map<std::string, std::size_t> depths;  // first segment -> depth
};

// XML escapes for text and attribute values: & < > and the double quote;
// characters XML 1.0 forbids (control characters but tab, line feed and
// carriage return, U+FFFE, U+FFFF, broken UTF-8) are dropped, so a name
// cannot make the page unreadable.
std::string svg_escape(std::string_view text);

}  // namespace zorvane_scene::layout
