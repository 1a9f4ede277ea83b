/*
 * Serialises a LayoutSheet to JSON, finds the box of its drawn items, appends grid and dimension
 * items, picks which leading part of a slash-separated name a label stands for, and escapes text
 * for SVG. to_json walks the items in drawing order, writing each shape through a visitor with one
 * branch per shape kind. drawn_bounds reads shapes through shape_points. add_decoration measures
 * footprint, so footprint must be set before it runs, and it appends, so grid and dimensions come
 * after every existing item. LabelUnits::make builds the name tree once from all names, and unit
 * then answers per name from the stored depths.
 */
#include "zorvane_scene/layout/sheet.hpp"

#include <cmath>
#include <limits>

#include "zorvane_base/json/writer.hpp"
#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"

namespace zorvane_scene::layout {

using zorvane_base::Overload;

std::string_view layer_name(LayoutLayer layer) {
  switch (layer) {
    case LayoutLayer::Ground: return "ground";
    case LayoutLayer::Equipment: return "equipment";
    case LayoutLayer::Robot: return "robot";
    case LayoutLayer::Reach: return "reach";
    case LayoutLayer::Device: return "device";
    case LayoutLayer::Sensor: return "sensor";
    case LayoutLayer::Frame: return "frame";
    case LayoutLayer::Label: return "label";
    case LayoutLayer::Dimension: return "dimension";
    case LayoutLayer::Grid: return "grid";
  }
  // Reached only by a value outside the enumerators, which is then written with the grid name.
  return "grid";
}

std::vector<Point> shape_points(const LayoutShape& shape) {
  return std::visit(Overload{
                        [](const shape::Polygon& s) { return s.points; },
                        [](const shape::Polyline& s) { return s.points; },
                        [](const shape::Circle& s) {
                          // A circle contributes the two corners of its bounding square, so bounds
                          // cover the whole disc: centre (1, 2) with radius 0.5 gives (0.5, 1.5)
                          // and (1.5, 2.5).
                          return std::vector<Point>{{s.center.x - s.radius, s.center.y - s.radius},
                                                    {s.center.x + s.radius, s.center.y + s.radius}};
                        },
                        [](const shape::Line& s) { return std::vector<Point>{s.from, s.to}; },
                        [](const shape::Arrow& s) { return std::vector<Point>{s.from, s.to}; },
                        [](const shape::Text& s) { return std::vector<Point>{s.at}; },
                        [](const shape::Cross& s) { return std::vector<Point>{s.at}; },
                    },
                    shape);
}

// ---- JSON -------------------------------------------------------------------

namespace {

using zorvane_base::json::Writer;

// A point is written as a two-element array [x, y].
void point(Writer& w, const Point& p) {
  w.begin_array();
  w.number(p.x);
  w.number(p.y);
  w.end_array();
}

void points(Writer& w, std::string_view key, const std::vector<Point>& ps) {
  w.key(key);
  w.begin_array();
  for (const Point& p : ps) point(w, p);
  w.end_array();
}

// The result is an object whose "shape" member names the kind, followed by that kind's fields.
// to_json writes the key "shape" before calling this, so each item's "shape" is itself an object
// with its own "shape" member.
void write_shape(Writer& w, const LayoutShape& shape) {
  w.begin_object();
  w.key("shape");
  std::visit(Overload{
                 [&](const shape::Polygon& s) {
                   w.string("polygon");
                   points(w, "points", s.points);
                 },
                 [&](const shape::Circle& s) {
                   w.string("circle");
                   w.key("center");
                   point(w, s.center);
                   w.key("radius");
                   w.number(s.radius);
                 },
                 [&](const shape::Line& s) {
                   w.string("line");
                   w.key("from");
                   point(w, s.from);
                   w.key("to");
                   point(w, s.to);
                 },
                 [&](const shape::Polyline& s) {
                   w.string("polyline");
                   points(w, "points", s.points);
                 },
                 [&](const shape::Text& s) {
                   w.string("text");
                   w.key("at");
                   point(w, s.at);
                   w.key("text");
                   w.string(s.text);
                   w.key("size");
                   w.number(s.size);
                 },
                 [&](const shape::Cross& s) {
                   w.string("cross");
                   w.key("at");
                   point(w, s.at);
                   w.key("size");
                   w.number(s.size);
                 },
                 [&](const shape::Arrow& s) {
                   w.string("arrow");
                   w.key("from");
                   point(w, s.from);
                   w.key("to");
                   point(w, s.to);
                 },
             },
             shape);
  w.end_object();
}

}  // namespace

// The top-level object holds title, footprint {min, max, height} and items. Each item holds layer,
// name, shape and dashed, in that order.
std::string LayoutSheet::to_json() const {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  w.begin_object();
  w.key("title");
  w.string(title);
  w.key("footprint");
  w.begin_object();
  w.key("min");
  point(w, footprint.min);
  w.key("max");
  point(w, footprint.max);
  w.key("height");
  w.number(footprint.height);
  w.end_object();
  w.key("items");
  w.begin_array();
  for (const LayoutItem& item : items) {
    w.begin_object();
    w.key("layer");
    w.string(layer_name(item.layer));
    w.key("name");
    w.string(item.name);
    w.key("shape");
    write_shape(w, item.shape);
    w.key("dashed");
    w.boolean(item.dashed);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// ---- Bounds and decoration --------------------------------------------------

std::pair<Point, Point> LayoutSheet::drawn_bounds(std::span<const LayoutItem> items) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Starting at +inf and -inf lets the first point set both bounds. With no points off the ground
  // layer, lo stays above hi.
  Point lo{inf, inf}, hi{-inf, -inf};
  for (const LayoutItem& item : items) {
    if (item.layer == LayoutLayer::Ground) continue;
    for (const Point& p : shape_points(item.shape)) {
      // Comparisons with NaN are false, so a NaN never replaces a bound.
      if (p.x < lo.x) lo.x = p.x;
      if (p.y < lo.y) lo.y = p.y;
      if (p.x > hi.x) hi.x = p.x;
      if (p.y > hi.y) hi.y = p.y;
    }
  }
  // Also taken when every coordinate is NaN, since none of them ever replaced a bound.
  if (lo.x > hi.x || lo.y > hi.y) return {Point{0, 0}, Point{1, 1}};
  return {lo, hi};
}

void LayoutSheet::add_decoration(std::optional<double> grid) {
  const Point lo = footprint.min, hi = footprint.max;
  // Widths are clamped at zero, so an inverted footprint counts as empty. A footprint with only
  // width or only depth still gets both dimension lines.
  const double w = std::fmax(hi.x - lo.x, 0.0);
  const double d = std::fmax(hi.y - lo.y, 0.0);
  if (w <= 0 && d <= 0) return;

  // Decorations carry an empty name and are never dashed.
  auto add = [&](LayoutLayer layer, LayoutShape shape) {
    items.push_back(LayoutItem{layer, std::string(), std::move(shape), false});
  };
  // At most 500 lines each way: a spacing far below the cell's size would
  // otherwise write millions of lines (and a non-finite box loops forever).
  constexpr int kMaxLines = 500;
  if (grid && *grid > 0) {
    const double s = *grid;
    // The grid extends 0.5 m beyond the footprint on every side.
    const double x0 = lo.x - 0.5, x1 = hi.x + 0.5, y0 = lo.y - 0.5, y1 = hi.y + 0.5;
    int n = 0;
    // Lines start at the first multiple of s at or after x0, so they sit on world-aligned
    // positions. For example, lo.x = 0.2 and s = 1 give x0 = -0.3, so lines start at 0.
    for (double x = s * std::ceil(x0 / s); x <= x1 && n < kMaxLines; x += s, ++n)
      add(LayoutLayer::Grid, shape::Line{{x, y0}, {x, y1}});
    n = 0;
    for (double y = s * std::ceil(y0 / s); y <= y1 && n < kMaxLines; y += s, ++n)
      add(LayoutLayer::Grid, shape::Line{{x0, y}, {x1, y}});
  }
  // Dimension lines sit 0.3 m below and to the left of the footprint. Their texts sit a further
  // 0.12 m out at height 0.1 and show the size with two decimals followed by " m".
  const double below = lo.y - 0.3;
  const double left = lo.x - 0.3;
  add(LayoutLayer::Dimension, shape::Line{{lo.x, below}, {hi.x, below}});
  add(LayoutLayer::Dimension,
      shape::Text{{(lo.x + hi.x) * 0.5, below - 0.12}, zorvane_base::fmt_fixed(w, 2) + " m", 0.1});
  add(LayoutLayer::Dimension, shape::Line{{left, lo.y}, {left, hi.y}});
  add(LayoutLayer::Dimension,
      shape::Text{{left - 0.12, (lo.y + hi.y) * 0.5}, zorvane_base::fmt_fixed(d, 2) + " m", 0.1});
}

// ---- Label units ------------------------------------------------------------

namespace {

// Splits on '/' and drops empty segments, so "/a//b/" gives {"a", "b"} and an empty name gives
// none. The loop runs to i == size so that the final segment is taken.
std::vector<std::string_view> segments(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (j > i) out.push_back(name.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Rebuilds a prefix from segments. Because segments drops empty parts, doubled or leading slashes
// are not preserved.
std::string joined(std::span<const std::string_view> segs) {
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  return out;
}

}  // namespace

// Example: for names "cell/robot1/link1", "cell/robot1/link2" and "cell/table", next holds "" ->
// {cell}, "cell" -> {robot1, table} and "cell/robot1" -> {link1, link2}. Descending from "cell"
// finds robot1 deeper, counts depth 1, then stops because "cell" has two members. The lone chain
// "a/b/c/d" instead gets depth 2.
LabelUnits LabelUnits::make(std::span<const std::string_view> names) {
  // Prefix (segments joined by "/") -> the segments that follow it; the
  // empty prefix holds the first segments.
  std::map<std::string, std::set<std::string>, std::less<>> next;
  for (std::string_view name : names) {
    const auto segs = segments(name);
    if (segs.empty()) continue;
    next[std::string()].insert(std::string(segs[0]));
    for (std::size_t i = 1; i < segs.size(); ++i)
      next[joined(std::span(segs).first(i))].insert(std::string(segs[i]));
  }
  LabelUnits units;
  const auto first = next.find(std::string_view());
  if (first == next.end()) return units;
  for (const std::string& r : first->second) {
    std::string cur = r;
    std::size_t depth = 0;
    for (;;) {
      const auto c = next.find(cur);
      if (c == next.end()) break;
      // The members that carry deeper names themselves.
      std::optional<std::string> deeper;
      for (const std::string& m : c->second) {
        // A member counts as deeper when it is itself a prefix in next. The first such member in
        // sorted order is followed.
        if (next.count(cur + "/" + m)) {
          deeper = m;
          break;
        }
      }
      if (!deeper) break;
      ++depth;
      // A fork still adds its own level before the descent stops, so the unit ends just below the
      // first branching point.
      if (c->second.size() > 1) break;
      cur = cur + "/" + *deeper;
    }
    units.depths.emplace(r, depth);
  }
  return units;
}

std::pair<std::string, std::string> LabelUnits::unit(std::string_view name) const {
  const auto segs = segments(name);
  // A name with fewer than two segments is its own unit and its own label, returned exactly as
  // given.
  if (segs.size() < 2) return {std::string(name), std::string(name)};
  const auto d = depths.find(std::string(segs[0]));
  const std::size_t c = d == depths.end() ? 0 : d->second;
  // k = min(segment count, depth + 1). A first segment missing from depths gets depth 0, so the
  // key is that segment alone. With depth 1, "cell/robot1/link1" yields ("cell/robot1", "robot1").
  const std::size_t k = segs.size() <= c + 1 ? segs.size() : c + 1;
  std::string key = joined(std::span(segs).first(k));
  // A leading slash is put back so that keys of absolute names keep their form.
  if (name.starts_with('/')) key.insert(key.begin(), '/');
  return {std::move(key), std::string(segs[k - 1])};
}

// ---- Escapes ----------------------------------------------------------------

std::string svg_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A non-positive result marks broken UTF-8, and its negation is the number of bytes skipped.
    const long n = zorvane_base::utf8_sequence_at(text, i);
    if (n <= 0) {  // broken UTF-8: dropped
      i += static_cast<std::size_t>(-n);
      continue;
    }
    const std::string_view seq = text.substr(i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
    if (n == 1) {
      const char c = seq[0];
      switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        default:
          // Only single-byte sequences reach this point. Bytes below 0x20, other than tab, line
          // feed and carriage return, are dropped.
          if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
          out += c;
          continue;
      }
    }
    // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not XML characters.
    if (seq == "\xEF\xBF\xBE" || seq == "\xEF\xBF\xBF") continue;
    out += seq;
  }
  return out;
}

}  // namespace zorvane_scene::layout
