// The sheet as an SVG page: white background, one style class per layer,
// one group per layer in layer order, an arrow marker, the title last.
// World y points up and page y down, so y is flipped about the bounds' top.

#include <array>
#include <cmath>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/layout/sheet.hpp"

namespace zorvane_scene::layout {

using zorvane_base::fmt_fixed;
using zorvane_base::Overload;

namespace {

// Indexed by the numeric value of an item's layer in to_svg, so the entries must follow the layer
// enumerators' order; each name is both a group's class and a rule in kStyle.
constexpr std::array<std::string_view, kLayerCount> kLayerClass = {
    "ground", "equipment", "robot", "reach", "device", "sensor", "frame", "label", "dim", "grid"};

// An element takes fill and stroke from its layer group's class. The dashed rule only adds a dash
// pattern, so a dashed item keeps its layer's colours.
constexpr std::string_view kStyle =
    ".ground{fill:#f4f4f2;stroke:#d8d8d4;stroke-width:1}\n"
    ".equipment{fill:#dfe6ee;stroke:#3b4756;stroke-width:1.2}\n"
    ".robot{fill:#f6c343;stroke:#8a6d00;stroke-width:1.5}\n"
    ".reach{fill:none;stroke:#c08a00;stroke-width:1;stroke-dasharray:6 4}\n"
    ".device{fill:none;stroke:#2b7de9;stroke-width:1.5}\n"
    ".sensor{fill:none;stroke:#d1495b;stroke-width:1.5}\n"
    ".frame{fill:none;stroke:#2e8b57;stroke-width:1.2}\n"
    ".label{fill:#1e2530;text-anchor:middle;dominant-baseline:middle}\n"
    ".dim{fill:#1e2530;stroke:#1e2530;stroke-width:1;text-anchor:middle;dominant-baseline:middle}\n"
    ".grid{fill:none;stroke:#ececec;stroke-width:1}\n"
    ".title{fill:#1e2530;font-size:14px;font-weight:600}\n"
    ".dashed{stroke-dasharray:6 4}\n";

// World to page: X = s((x − min.x) + 0.4), Y = s(((max.y − y) + 0.4) + 0.4);
// the second 0.4 is the title band above the top margin.
struct Page {
  // Pixels per metre, checked by to_svg to be positive and normal before use.
  double s;
  // Drawn bounds of the items; only lo.x and hi.y enter the mapping, and to_svg sizes the page
  // from both.
  Point lo, hi;
  double X(double x) const { return s * ((x - lo.x) + 0.4); }
  // Flips y, so hi.y lands at 0.8 s, below the title band and the top margin. With s 100 and hi.y
  // 1, y 1 maps to 80 and y 0 to 180.
  double Y(double y) const { return s * (((hi.y - y) + 0.4) + 0.4); }
};

void f1(std::string& out, double v) { out += fmt_fixed(v, 1); }

// Writes "x,y x,y ..." in page coordinates, with a space only between pairs, as the points
// attribute of polygon and polyline expects.
void point_list(std::string& out, const Page& pg, const std::vector<Point>& ps) {
  for (std::size_t i = 0; i < ps.size(); ++i) {
    if (i) out += ' ';
    f1(out, pg.X(ps[i].x));
    out += ',';
    f1(out, pg.Y(ps[i].y));
  }
}

// Writes one element and a newline. Text ignores both the item's name and its dashed flag, arrows
// and crosses ignore dashed, and the other shapes use both.
void item_element(std::string& out, const Page& pg, const LayoutItem& item) {
  const std::string_view dashed = item.dashed ? " class=\"dashed\"" : "";
  std::string tip;
  if (!item.name.empty()) tip = "<title>" + svg_escape(item.name) + "</title>";
  // Appends ` name="v"` with v at one decimal.
  auto attr = [&](std::string_view name, double v) {
    out += ' ';
    out += name;
    out += "=\"";
    f1(out, v);
    out += '"';
  };
  std::visit(Overload{
                 [&](const shape::Polygon& s) {
                   out += "<polygon";
                   out += dashed;
                   out += " points=\"";
                   point_list(out, pg, s.points);
                   out += "\">" + tip + "</polygon>";
                 },
                 [&](const shape::Polyline& s) {
                   out += "<polyline";
                   out += dashed;
                   out += " fill=\"none\" points=\"";
                   point_list(out, pg, s.points);
                   out += "\">" + tip + "</polyline>";
                 },
                 [&](const shape::Circle& s) {
                   out += "<circle";
                   out += dashed;
                   attr("cx", pg.X(s.center.x));
                   attr("cy", pg.Y(s.center.y));
                   // The radius is a length, so it is scaled but not offset.
                   attr("r", pg.s * s.radius);
                   out += ">" + tip + "</circle>";
                 },
                 [&](const shape::Line& s) {
                   out += "<line";
                   out += dashed;
                   attr("x1", pg.X(s.from.x));
                   attr("y1", pg.Y(s.from.y));
                   attr("x2", pg.X(s.to.x));
                   attr("y2", pg.Y(s.to.y));
                   out += ">" + tip + "</line>";
                 },
                 [&](const shape::Text& s) {
                   out += "<text";
                   attr("x", pg.X(s.at.x));
                   attr("y", pg.Y(s.at.y));
                   // Font size has an 8 px floor: a 0.01 m text at scale 100 would be 1 px and is
                   // written as 8.0.
                   attr("font-size", std::fmax(pg.s * s.size, 8.0));
                   out += ">" + svg_escape(s.text) + "</text>";
                 },
                 [&](const shape::Cross& s) {
                   // Two strokes of length s·size cross at the anchor. Size 0.2 at scale 100 gives
                   // h 10, so an anchor at (140, 80) draws 130–150 across and 70–90 down.
                   const double cx = pg.X(s.at.x), cy = pg.Y(s.at.y), h = (pg.s * s.size) * 0.5;
                   out += "<path d=\"M";
                   f1(out, cx - h);
                   out += ',';
                   f1(out, cy);
                   out += " L";
                   f1(out, cx + h);
                   out += ',';
                   f1(out, cy);
                   out += " M";
                   f1(out, cx);
                   out += ',';
                   f1(out, cy - h);
                   out += " L";
                   f1(out, cx);
                   out += ',';
                   f1(out, cy + h);
                   out += "\">" + tip + "</path>";
                 },
                 [&](const shape::Arrow& s) {
                   out += "<line";
                   attr("x1", pg.X(s.from.x));
                   attr("y1", pg.Y(s.from.y));
                   attr("x2", pg.X(s.to.x));
                   attr("y2", pg.Y(s.to.y));
                   // The head is the marker with id arrow that to_svg writes once in defs.
                   out += " marker-end=\"url(#arrow)\">" + tip + "</line>";
                 },
             },
             item.shape);
  out += '\n';
}

}  // namespace

std::string LayoutSheet::to_svg(double scale) const {
  // A subnormal scale is as good as none: every coordinate would round to 0.
  const double s = std::isnormal(scale) && scale > 0 ? scale : 100.0;
  // The page is sized from the drawn items, not from the footprint.
  const auto [lo, hi] = drawn_bounds(items);
  const Page pg{s, lo, hi};
  // There is a 0.4 m margin on each side: 1 m of width at scale 100 gives ceil(100 × 1.8) = 180.
  // The height also adds the 0.4 m title band.
  const double W = std::ceil(s * ((hi.x - lo.x) + 0.8));
  const double H = std::ceil(s * (((hi.y - lo.y) + 0.8) + 0.4));
  // Whole numbers, written without a decimal point.
  const std::string Ws = zorvane_base::fmt_num(W), Hs = zorvane_base::fmt_num(H);

  std::string out;
  out.reserve(512 + items.size() * 96);
  // Width, height and viewBox match, so one user unit is one pixel and Page's coordinates are used
  // as they are.
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Ws + "\" height=\"" + Hs + "\" viewBox=\"0 0 " + Ws +
         " " + Hs + "\" font-family=\"Helvetica, Arial, sans-serif\">\n";
  out += "<style>\n";
  out += kStyle;
  out += "</style>\n";
  // An explicit white rectangle, since an SVG page is otherwise transparent.
  out += "<rect x=\"0\" y=\"0\" width=\"" + Ws + "\" height=\"" + Hs + "\" fill=\"#ffffff\"/>\n";
  // The arrow head that Arrow items reference; orient auto turns it along each line.
  out +=
      "<defs><marker id=\"arrow\" markerWidth=\"8\" markerHeight=\"8\" refX=\"7\" refY=\"4\" orient=\"auto\">"
      "<path d=\"M0,0 L8,4 L0,8 z\" fill=\"#2b7de9\"/></marker></defs>\n";
  // One pass over the items per layer. Groups come out in layer order whatever the item order,
  // items keep their order within a layer, and a layer with no items writes no group.
  for (std::size_t layer = 0; layer < kLayerCount; ++layer) {
    bool open = false;
    for (const LayoutItem& item : items) {
      if (static_cast<std::size_t>(item.layer) != layer) continue;
      if (!open) {
        out += "<g class=\"";
        out += kLayerClass[layer];
        out += "\">\n";
        open = true;
      }
      item_element(out, pg, item);
    }
    if (open) out += "</g>\n";
  }
  // fmax turns a reversed footprint into 0, and a NaN extent also becomes 0, since fmax prefers
  // the number.
  const double w = std::fmax(footprint.max.x - footprint.min.x, 0.0);
  const double d = std::fmax(footprint.max.y - footprint.min.y, 0.0);
  // The title is written last so it paints over the items, at a fixed spot in the top band: x 20,
  // y 28 at scale 100.
  out += "<text class=\"title\" x=\"" + fmt_fixed(s * 0.2, 1) + "\" y=\"" + fmt_fixed(s * 0.28, 1) + "\">" +
         svg_escape(title) + " \u2014 plan view, " + fmt_fixed(w, 2) + " \u00d7 " + fmt_fixed(d, 2) + " m</text>\n";
  out += "</svg>\n";
  return out;
}

}  // namespace zorvane_scene::layout
