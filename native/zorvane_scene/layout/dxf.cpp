// The sheet as an AutoCAD R12 ASCII drawing (AC1009): header with the
// extents, one line type, ten layers with fixed colours, and every item as
// LINE, CIRCLE, TEXT or POLYLINE entities in world coordinates (y up).

#include <array>
#include <cmath>

#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_scene/layout/sheet.hpp"

namespace zorvane_scene::layout {

using zorvane_base::Overload;

namespace {

// One entry of the LAYER table: the layer name and the colour index written as group 62.
struct DxfLayer {
  std::string_view name;
  int colour;
};
// to_dxf picks an entry by the item's LayoutLayer cast to an index, so the position of each entry
// is the layer it names; the LAYER table header below states a count of 10 to match.
constexpr std::array<DxfLayer, kLayerCount> kLayers = {{{"GROUND", 8},
                                                        {"EQUIPMENT", 7},
                                                        {"ROBOT", 2},
                                                        {"REACH", 2},
                                                        {"DEVICE", 5},
                                                        {"SENSOR", 1},
                                                        {"FRAME", 3},
                                                        {"LABEL", 7},
                                                        {"DIM", 7},
                                                        {"GRID", 9}}};

// A group value is one line, so a text must not hold a line break (it would
// shift every later code/value pair). Control characters become spaces;
// non-ASCII characters take R12's \U+XXXX form, which readers turn back into
// the character; characters XML 1.0 forbids and broken UTF-8 are dropped.
std::string dxf_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A non-positive result is the negated number of bytes to skip, so a broken sequence is passed
    // over without output.
    const long n = zorvane_base::utf8_sequence_at(text, i);
    if (n <= 0) {
      i += static_cast<std::size_t>(-n);
      continue;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(text.data() + i);
    i += static_cast<std::size_t>(n);
    if (n == 1) {
      // Single bytes: C0 controls and DEL become a space, so a tab or newline cannot split a group
      // value across lines.
      out += (b[0] < 0x20 || b[0] == 0x7f) ? ' ' : static_cast<char>(b[0]);
      continue;
    }
    // The lead byte keeps 5, 4 or 3 payload bits for 2-, 3- and 4-byte sequences and each
    // continuation byte adds 6; for example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = n == 2 ? (b[0] & 0x1F) : n == 3 ? (b[0] & 0x0F) : (b[0] & 0x07);
    for (long k = 1; k < n; ++k) cp = (cp << 6) | (b[k] & 0x3F);
    if (cp == 0xFFFE || cp == 0xFFFF) continue;
    if (cp < 0xA0) {  // C1 controls
      out += ' ';
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\U+";
    std::string digits;
    // Digits are prepended until the value is used up and at least four are written, so 0xE9
    // becomes \U+00E9 while 0x1F600 keeps its five digits as \U+1F600.
    for (char32_t v = cp; v || digits.size() < 4; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
    out += digits;
  }
  return out;
}

// Writes code/value pairs into the caller's string; f_ is the factor from metres to drawing units
// applied by every length and point.
class Dxf {
 public:
  Dxf(std::string& out, double f) : out_(out), f_(f) {}

  void group(int code, std::string_view value) {
    // Each pair takes two lines, the code and then the value.
    zorvane_base::detail::cat_one(out_, static_cast<long long>(code));
    out_ += '\n';
    out_ += value;
    out_ += '\n';
  }
  void group(int code, int value) { group(code, std::string_view(std::to_string(value))); }
  // A length or coordinate in metres, written in the drawing's units.
  void length(int code, double metres) {
    const double v = f_ * metres;
    // A millimetre drawing (f above 1) gets one decimal and a metre drawing four, so both resolve
    // 0.1 mm.
    group(code, f_ > 1 ? zorvane_base::fmt_fixed(v, 1) : zorvane_base::fmt_fixed(v, 4));
  }
  // Primary point, codes 10/20/30; z is always written as 0 because the sheet is a plan.
  void p(double x, double y) {
    length(10, x);
    length(20, y);
    group(30, "0.0");
  }
  // Second point, codes 11/21/31: a LINE's end and a TEXT's alignment point.
  void q(double x, double y) {
    length(11, x);
    length(21, y);
    group(31, "0.0");
  }
  void entity(std::string_view type, std::string_view layer) {
    group(0, type);
    group(8, layer);
  }
  void line(std::string_view layer, Point a, Point b) {
    entity("LINE", layer);
    p(a.x, a.y);
    q(b.x, b.y);
  }
  // Group 66 = 1 says vertices follow and group 70 = 1 closes the ring; each VERTEX and the
  // closing SEQEND carry the polyline's layer.
  void poly(std::string_view layer, const std::vector<Point>& points, bool closed) {
    entity("POLYLINE", layer);
    group(66, 1);
    group(70, closed ? 1 : 0);
    for (const Point& pt : points) {
      entity("VERTEX", layer);
      p(pt.x, pt.y);
    }
    entity("SEQEND", layer);
  }

 private:
  std::string& out_;
  double f_;
};

}  // namespace

std::string LayoutSheet::to_dxf(std::string_view units) const {
  // Any units other than "m" are written as millimetres.
  const double f = units == "m" ? 1.0 : 1000.0;
  // The extents of the items written below, stored in $EXTMIN and $EXTMAX.
  const auto [lo, hi] = drawn_bounds(items);
  std::string out;
  out.reserve(2048 + items.size() * 160);
  Dxf d(out, f);

  d.group(0, "SECTION");
  d.group(2, "HEADER");
  d.group(9, "$ACADVER");
  d.group(1, "AC1009");
  d.group(9, "$EXTMIN");
  d.p(lo.x, lo.y);
  d.group(9, "$EXTMAX");
  d.p(hi.x, hi.y);
  d.group(0, "ENDSEC");

  // One CONTINUOUS line type, which every layer entry below references with group 6.
  d.group(0, "SECTION");
  d.group(2, "TABLES");
  d.group(0, "TABLE");
  d.group(2, "LTYPE");
  d.group(70, 1);
  d.group(0, "LTYPE");
  d.group(2, "CONTINUOUS");
  d.group(70, 0);
  d.group(3, "Solid line");
  d.group(72, 65);
  d.group(73, 0);
  d.group(40, "0.0");
  d.group(0, "ENDTAB");
  d.group(0, "TABLE");
  d.group(2, "LAYER");
  // The entry count must equal the number of LAYER entries the loop writes.
  d.group(70, 10);
  for (const DxfLayer& l : kLayers) {
    d.group(0, "LAYER");
    d.group(2, l.name);
    d.group(70, 0);
    d.group(62, l.colour);
    d.group(6, "CONTINUOUS");
  }
  d.group(0, "ENDTAB");
  d.group(0, "ENDSEC");

  d.group(0, "SECTION");
  d.group(2, "ENTITIES");
  for (const LayoutItem& item : items) {
    const std::string_view layer = kLayers[static_cast<std::size_t>(item.layer)].name;
    std::visit(Overload{
                   [&](const shape::Line& s) { d.line(layer, s.from, s.to); },
                   [&](const shape::Arrow& s) {
                     d.line(layer, s.from, s.to);
                     const double dx = s.to.x - s.from.x, dy = s.to.y - s.from.y;
                     const double len = std::sqrt(dx * dx + dy * dy);
                     // A zero-length or NaN shaft draws the shaft line only; the negated
                     // comparison is also true for NaN, so no division by zero follows.
                     if (!(len > 1e-9)) return;
                     const double ux = dx / len, uy = dy / len;
                     // The head is 40% of the shaft, capped at 0.08 m; a 0.1 m shaft gets a 0.04 m
                     // head that spreads 0.02 m to each side.
                     const double a = std::fmin(len * 0.4, 0.08);
                     // Each head line runs from the tip to a point a behind it
                     // along the shaft and a/2 to one side.
                     for (const double side : {-1.0, 1.0}) {
                       // (-uy, ux) is the shaft's left normal, so side -1 and +1 put one head line
                       // on each side.
                       const Point e{(s.to.x - ux * a) + (a * (side * (-uy))) * 0.5,
                                     (s.to.y - uy * a) + (a * (ux * side)) * 0.5};
                       d.line(layer, s.to, e);
                     }
                   },
                   [&](const shape::Circle& s) {
                     d.entity("CIRCLE", layer);
                     d.p(s.center.x, s.center.y);
                     d.length(40, s.radius);
                   },
                   [&](const shape::Cross& s) {
                     // Two lines of length size, crossing at the point.
                     const double h = s.size * 0.5;
                     d.line(layer, {s.at.x - h, s.at.y}, {s.at.x + h, s.at.y});
                     d.line(layer, {s.at.x, s.at.y - h}, {s.at.x, s.at.y + h});
                   },
                   [&](const shape::Text& s) {
                     d.entity("TEXT", layer);
                     d.p(s.at.x, s.at.y);
                     d.length(40, s.size);
                     d.group(1, dxf_text(s.text));
                     // 72 = 1 centres the text and 73 = 2 puts it at mid height; with these set,
                     // readers place the text at the second point, so q repeats the anchor.
                     d.group(72, 1);
                     d.group(73, 2);
                     d.q(s.at.x, s.at.y);
                   },
                   [&](const shape::Polygon& s) { d.poly(layer, s.points, true); },
                   [&](const shape::Polyline& s) { d.poly(layer, s.points, false); },
               },
               item.shape);
  }
  d.group(0, "ENDSEC");
  d.group(0, "EOF");
  return out;
}

}  // namespace zorvane_scene::layout
