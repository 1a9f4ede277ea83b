// The sheet on its own: JSON layout, drawn bounds, decorations, label units,
// plan geometry and reach, and the exact SVG and DXF texts of small sheets.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "zorvane_model/robot_source.hpp"
#include "zorvane_scene/layout/footprint.hpp"
#include "zorvane_scene/layout/sheet.hpp"

namespace layout_sheet_test_file {
namespace {

using namespace zorvane_scene::layout;
using zorvane_base::Pose;

// Quiet NaN placed in coordinates to check how JSON, bounds and the hull treat a non-finite value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Arguments follow LayoutItem's member order (layer, name, shape, dashed); the defaults give an
// unnamed, solid item.
LayoutItem item(LayoutLayer layer, LayoutShape shape, std::string name = "", bool dashed = false) {
  return LayoutItem{layer, std::move(name), std::move(shape), dashed};
}

// The JSON keeps declaration order, the shape tag first, ".0" on whole
// numbers and null for a non-finite one.
TEST(LayoutSheet, JsonForm) {
  LayoutSheet sheet;
  // The quote checks JSON string escaping, written as \".
  sheet.title = "a\"b";
  // Footprint given as min corner, max corner and height.
  sheet.footprint = {{0, 0}, {2, 1}, 0.5};
  // An empty sheet uses a two-space indent, writes whole numbers as 0.0 and the like, and writes
  // an empty items array as [].
  EXPECT_EQ(sheet.to_json(),
            "{\n  \"title\": \"a\\\"b\",\n  \"footprint\": {\n    \"min\": [\n      0.0,\n      0.0\n    ],\n"
            "    \"max\": [\n      2.0,\n      1.0\n    ],\n    \"height\": 0.5\n  },\n  \"items\": []\n}");
  // A NaN centre y and dashed true check that a non-finite number becomes null and that every item
  // field is written.
  sheet.items.push_back(item(LayoutLayer::Reach, shape::Circle{{1, kNaN}, 0.25}, "r", true));
  const std::string json = sheet.to_json();
  // Only a substring is matched: the item's fields in the order layer, name, shape, dashed, with
  // the shape's own tag key first.
  EXPECT_NE(json.find("\"layer\": \"reach\",\n      \"name\": \"r\",\n      \"shape\": {\n        \"shape\": "
                      "\"circle\",\n        \"center\": [\n          1.0,\n          null\n        ],\n"
                      "        \"radius\": 0.25\n      },\n      \"dashed\": true"),
            std::string::npos)
      << json;
}

TEST(LayoutSheet, DrawnBounds) {
  // Each case names its items and the expected lower and upper corners.
  struct Case {
    const char* name;
    std::vector<LayoutItem> items;
    Point lo, hi;
  };
  // No items falls back to the unit square, and ground items are left out. A circle adds centre ±
  // radius (1 ± 0.5), while a text adds only its anchor, however long. NaN coordinates are skipped
  // per axis, and the cross at the origin adds only its anchor, else lo would be −0.5.
  const Case cases[] = {
      {"no items", {}, {0, 0}, {1, 1}},
      {"ground only", {item(LayoutLayer::Ground, shape::Line{{-5, -5}, {5, 5}})}, {0, 0}, {1, 1}},
      {"circle corners, text anchor only",
       {item(LayoutLayer::Equipment, shape::Circle{{1, 1}, 0.5}),
        item(LayoutLayer::Label, shape::Text{{3, 1}, "a very long text", 1})},
       {0.5, 0.5},
       {3, 1.5}},
      {"NaN never replaces a bound",
       {item(LayoutLayer::Device, shape::Line{{kNaN, 2}, {1, kNaN}}), item(LayoutLayer::Device, shape::Cross{{0, 0}, 1})},
       {0, 0},
       {1, 2}},
  };
  for (const Case& c : cases) {
    // Names the failing case in gtest's output.
    SCOPED_TRACE(c.name);
    // drawn_bounds is static and works on a bare item list.
    const auto [lo, hi] = LayoutSheet::drawn_bounds(c.items);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
}

// Collects the x of every vertical grid line; std::get throws if a grid item is not a Line.
std::vector<double> grid_xs(const LayoutSheet& s) {
  std::vector<double> xs;
  for (const LayoutItem& i : s.items)
    if (i.layer == LayoutLayer::Grid) {
      const auto& l = std::get<shape::Line>(i.shape);
      if (l.from.x == l.to.x) xs.push_back(l.from.x);
    }
  return xs;
}

TEST(LayoutSheet, Decoration) {
  LayoutSheet empty;
  // A footprint of zero width and depth gets no decoration at all, not even dimensions.
  empty.footprint = {{1, 1}, {1, 1}, 0};
  empty.add_decoration(1.0);
  EXPECT_TRUE(empty.items.empty());

  LayoutSheet s;
  // A 1.6 × 1 m footprint from x 0.2 to 1.8 on a 1 m grid.
  s.footprint = {{0.2, 0}, {1.8, 1}, 0};
  s.add_decoration(1.0);
  // Lines fall at 0, 1 and 2, the whole metres that enclose 0.2 to 1.8.
  EXPECT_EQ(grid_xs(s), (std::vector<double>{0, 1, 2}));
  const auto& first = std::get<shape::Line>(s.items.front().shape);
  // The first item, a grid line, runs from y −0.5 to 1.5, which is 0.5 m beyond the footprint's 0
  // to 1.
  EXPECT_EQ(first.from.y, -0.5);
  EXPECT_EQ(first.to.y, 1.5);
  // The last four items are the dimensions, in metres with two decimals.
  ASSERT_GE(s.items.size(), 4u);
  // Third from last is the width text: 1.8 − 0.2 = 1.60 m, centred at x 1.0 and 0.42 below the
  // footprint's min y.
  const auto& wtext = std::get<shape::Text>(s.items[s.items.size() - 3].shape);
  EXPECT_EQ(wtext.text, "1.60 m");
  EXPECT_DOUBLE_EQ(wtext.at.x, 1.0);
  EXPECT_DOUBLE_EQ(wtext.at.y, -0.42);
  // The last item is the depth text: 1 − 0 = 1.00 m.
  EXPECT_EQ(std::get<shape::Text>(s.items.back().shape).text, "1.00 m");

  // No grid, a zero grid and a negative grid each leave only the four dimension items.
  for (const std::optional<double> g : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-1)}) {
    LayoutSheet z;
    z.footprint = {{0, 0}, {0, 2}, 0};  // zero width still gets both dimensions
    z.add_decoration(g);
    ASSERT_EQ(z.items.size(), 4u);
    // In a four-item list, items[1] is the third from last, the width text.
    EXPECT_EQ(std::get<shape::Text>(z.items[1].shape).text, "0.00 m");
  }

  LayoutSheet dense;
  dense.footprint = {{0, 0}, {10, 10}, 0};
  // A 1 mm grid over 10 m comes out as 500 vertical lines and 1004 items: 1000 grid lines plus the
  // four dimensions.
  dense.add_decoration(1e-3);
  EXPECT_EQ(grid_xs(dense).size(), 500u);
  EXPECT_EQ(dense.items.size(), 1004u);
}

TEST(LayoutSheet, LabelUnits) {
  // The names the table is built from, one query, and the expected key and label.
  struct Case {
    const char* name;
    std::vector<std::string_view> names;
    std::string_view query;
    std::string key, label;
  };
  // With branching at depth 1, robot1 and robot2 split under cell, so cell/robot1/link1 maps to
  // key cell/robot1, labelled robot1. Other cases cover a single chain, names of different depth,
  // leading and doubled slashes, and an empty table, which gives an empty key and label.
  const Case cases[] = {
      {"branching depth 1", {"cell/robot1/link1", "cell/robot1/link2", "cell/robot2/link1"}, "cell/robot1/link1",
       "cell/robot1", "robot1"},
      {"flat unit", {"robot1/base", "robot1/tool"}, "robot1/tool", "robot1", "robot1"},
      {"single chain", {"a/b/c/d"}, "a/b/c/d", "a/b/c", "c"},
      {"shorter name", {"x/y", "x/y/z"}, "x/y", "x/y", "y"},
      {"deeper name", {"x/y", "x/y/z"}, "x/y/z", "x/y", "y"},
      {"leading slash", {"/World/box"}, "/World/box", "/World", "World"},
      {"one segment", {"box"}, "box", "box", "box"},
      {"one segment with slash", {"/box"}, "/box", "/box", "/box"},
      {"depth 3, short", {"a/b", "a/b/c/d/e"}, "a/b", "a/b", "b"},
      {"depth 3, long", {"a/b", "a/b/c/d/e"}, "a/b/c/d/e", "a/b/c/d", "d"},
      {"doubled slashes", {"a//b//c", "a/b/d"}, "a//b//c", "a/b", "b"},
      {"empty", {}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // make builds the table from every name; unit returns one name's key and short label.
    const auto [key, label] = LabelUnits::make(c.names).unit(c.query);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(label, c.label);
  }
}

TEST(LayoutGeometry, ConvexHull) {
  struct Case {
    const char* name;
    std::vector<Point> in, out;
  };
  // Closed rings repeat the first point once three or more points remain, even when all are
  // collinear (0,0 2,2 0,0). Two points come back sorted and open, and duplicates as one point.
  // NaN points are dropped and points within 1e-12 merge, while points 1e-11 apart stay distinct.
  const Case cases[] = {
      {"collinear dropped", {{0, 0}, {1, 0}, {0.5, 0}, {1, 1}, {0, 1}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}},
      {"two points sorted", {{1, 0}, {0, 0}}, {{0, 0}, {1, 0}}},
      {"duplicate once", {{1, 1}, {1, 1}}, {{1, 1}}},
      {"NaN dropped", {{kNaN, 0}, {2, 0}, {1, 0}}, {{1, 0}, {2, 0}}},
      {"within 1e-12 merged", {{0, 0}, {1e-13, 1e-13}, {1, 0}}, {{0, 0}, {1, 0}}},
      {"1e-11 apart kept", {{0, 0}, {1e-11, 0}}, {{0, 0}, {1e-11, 0}}},
      {"all on a line", {{2, 2}, {0, 0}, {1, 1}}, {{0, 0}, {2, 2}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convex_hull(c.in), c.out);
  }
}

TEST(LayoutGeometry, PrimitiveFootprint) {
  // A unit box at the identity pose gives an axis-aligned closed square of five points, with
  // bottom and top at the box's z extent.
  const auto box = primitive_footprint(zorvane_model::Box{Eigen::Vector3d(1, 1, 1)}, Pose{});
  ASSERT_TRUE(box);
  EXPECT_EQ(std::get<shape::Polygon>(box->shape).points,
            (std::vector<Point>{{-0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}, {-0.5, 0.5}, {-0.5, -0.5}}));
  EXPECT_EQ(box->bottom, -0.5);
  EXPECT_EQ(box->top, 0.5);

  Pose turned;
  // 45° about z turns the square into a diamond whose corners all lie sqrt(0.5) from the origin.
  turned.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 4, Eigen::Vector3d::UnitZ()));
  const auto diamond = primitive_footprint(zorvane_model::Box{Eigen::Vector3d(1, 1, 1)}, turned);
  const auto& dp = std::get<shape::Polygon>(diamond->shape).points;
  ASSERT_EQ(dp.size(), 5u);
  for (const Point& p : dp) EXPECT_NEAR(std::hypot(p.x, p.y), std::sqrt(0.5), 1e-12);

  Pose side;  // axis along x
  // 90° about y lays the 2 m cylinder along x, so its footprint spans 2.0 by the 0.2 diameter.
  side.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()));
  const auto lying = primitive_footprint(zorvane_model::Cylinder{0.1, 2.0}, side);
  const auto pts = shape_points(lying->shape);
  double xmin = 1e9, xmax = -1e9, ymin = 1e9, ymax = -1e9;
  for (const Point& p : pts) {
    xmin = std::min(xmin, p.x), xmax = std::max(xmax, p.x), ymin = std::min(ymin, p.y), ymax = std::max(ymax, p.y);
  }
  EXPECT_NEAR(xmax - xmin, 2.0, 1e-12);
  EXPECT_NEAR(ymax - ymin, 0.2, 1e-12);

  Pose upside_down;
  // Eigen's (w, x, y, z) order makes this a half turn about x, so the cylinder stands upside down:
  // a circle at the translation's x and y, with bottom 3 − 1 = 2.0.
  upside_down.rotation = Eigen::Quaterniond(0, 1, 0, 0);
  upside_down.translation = {1, 2, 3};
  const auto standing = primitive_footprint(zorvane_model::Cylinder{0.1, 2.0}, upside_down);
  EXPECT_EQ(std::get<shape::Circle>(standing->shape).center, (Point{1, 2}));
  EXPECT_EQ(standing->bottom, 2.0);

  Pose high;
  high.translation = {0, 0, 1};
  // A sphere of radius 0.3 centred at z 1 has bottom 0.7 and top 1.3.
  const auto ball = primitive_footprint(zorvane_model::Sphere{0.3}, high);
  EXPECT_EQ(std::get<shape::Circle>(ball->shape).radius, 0.3);
  EXPECT_DOUBLE_EQ(ball->bottom, 0.7);
  EXPECT_DOUBLE_EQ(ball->top, 1.3);
  // A mesh primitive gets no footprint.
  EXPECT_FALSE(primitive_footprint(zorvane_model::Mesh{"x.stl", Eigen::Vector3d::Ones()}, Pose{}));
}

// A catalog source with an optional reach in mm and arm entries. reach_mm appears twice, and the
// expected 1.3 for 1300 shows that the first entry is the one read.
zorvane_model::RobotSource catalog(std::optional<double> reach_mm, std::vector<zorvane_model::CatalogArm> arms = {}) {
  zorvane_model::RobotSource::Catalog c;
  c.id = "arm";
  if (reach_mm) c.meta.specs = {{"payload_kg", 5}, {"reach_mm", *reach_mm}, {"reach_mm", 1}};
  c.arms = std::move(arms);
  return c;
}

TEST(LayoutGeometry, Reach) {
  // Sources without catalog specs, and a catalog without reach_mm, give no reach; 1300 mm comes
  // back as 1.3 m.
  EXPECT_FALSE(catalog_reach_m(zorvane_model::RobotSource::Urdf{"<robot/>"}));
  EXPECT_FALSE(group_reach_m(zorvane_model::RobotSource::Usd{"a.usd", "/r"}, "arm"));
  EXPECT_FALSE(catalog_reach_m(catalog(std::nullopt)));
  EXPECT_EQ(catalog_reach_m(catalog(1300)), 1.3);

  const auto with_group = catalog(1300, {{"arm", "tool0", {}, "flange"}, {"both", "tool0", {}, std::nullopt}});
  // A group with no arm entry, here "other", still gets the catalog's reach. "both", whose entry
  // leaves its last field empty, gets none.
  EXPECT_EQ(group_reach_m(with_group, "arm"), 1.3);
  EXPECT_EQ(group_reach_m(with_group, "other"), 1.3);
  EXPECT_FALSE(group_reach_m(with_group, "both"));

  // Two different arms on one body: each group answers with its own arm.
  zorvane_model::RobotSource::Composite left;
  // right wraps left, which wraps a URDF body; each composite's tool is a catalog with its own
  // reach.
  left.base = zorvane_model::RobotSource(zorvane_model::RobotSource::Urdf{"<robot/>"});
  left.tool = catalog(850);
  left.role = zorvane_model::CompositeRole::Arm;
  left.group = "left";
  zorvane_model::RobotSource::Composite right;
  right.base = zorvane_model::RobotSource(std::move(left));
  right.tool = catalog(1300);
  right.role = zorvane_model::CompositeRole::Arm;
  right.group = "right";
  const zorvane_model::RobotSource dual(std::move(right));
  EXPECT_EQ(group_reach_m(dual, "left"), 0.85);
  EXPECT_EQ(group_reach_m(dual, "right"), 1.3);
  EXPECT_FALSE(catalog_reach_m(dual));  // the body is a URDF
}

// The whole page of an empty sheet and of one item, character for
// character.
TEST(LayoutSvg, Page) {
  LayoutSheet sheet;
  sheet.title = "<cell>";
  // Scale 0 falls back to 100. The empty sheet's drawn bounds are the unit square, so the width is
  // ceil(100 × 1.8) = 180.
  const std::string svg = sheet.to_svg(0);
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"180\" height=\"221\" viewBox=\"0 0 180 221\" "
      "font-family=\"Helvetica, Arial, sans-serif\">\n<style>\n";
  EXPECT_EQ(svg.substr(0, head.size()), head);
  // The title sits at 0.2 and 0.28 of the scale, escaped, with a zero footprint written as 0.00 ×
  // 0.00 m.
  const std::string tail =
      "<rect x=\"0\" y=\"0\" width=\"180\" height=\"221\" fill=\"#ffffff\"/>\n"
      "<defs><marker id=\"arrow\" markerWidth=\"8\" markerHeight=\"8\" refX=\"7\" refY=\"4\" orient=\"auto\"><path "
      "d=\"M0,0 L8,4 L0,8 z\" fill=\"#2b7de9\"/></marker></defs>\n"
      "<text class=\"title\" x=\"20.0\" y=\"28.0\">&lt;cell&gt; \u2014 plan view, 0.00 \u00d7 0.00 m</text>\n</svg>\n";
  ASSERT_GE(svg.size(), tail.size());
  EXPECT_EQ(svg.substr(svg.size() - tail.size()), tail);

  // Negative, NaN, infinite and subnormal scales all give exactly the scale-0 page.
  for (const double scale : {-1.0, kNaN, std::numeric_limits<double>::infinity(), 1e-320})
    EXPECT_EQ(sheet.to_svg(scale), svg);

  // Items come in mixed layer order, and the page must list them as reach, device, frame, label,
  // grid. The circle's name checks escaping of & and ". The text drops its control character and
  // ignores its name and dashed flag. The dashed, unnamed arrow gets neither class nor title.
  sheet.items = {item(LayoutLayer::Grid, shape::Line{{0, 0}, {1, 0}}),
                 item(LayoutLayer::Reach, shape::Circle{{0.5, 0.5}, 0.5}, "a&\"'b", true),
                 item(LayoutLayer::Label, shape::Text{{0, 1}, "x<y\x01", 0.01}, "ignored", true),
                 item(LayoutLayer::Device, shape::Arrow{{0, 0}, {1, 1}}, "", true),
                 item(LayoutLayer::Frame, shape::Cross{{1, 1}, 0.2}, "f")};
  const std::string drawn = sheet.to_svg(100);
  // Bounds are (0,0) to (1,1), so the circle at (0.5, 0.5) maps to (90, 130) with r 50, and the
  // grid line at y 0 maps to y 180.
  const std::string groups =
      "<g class=\"reach\">\n<circle class=\"dashed\" cx=\"90.0\" cy=\"130.0\" r=\"50.0\"><title>a&amp;&quot;'b"
      "</title></circle>\n</g>\n"
      "<g class=\"device\">\n<line x1=\"40.0\" y1=\"180.0\" x2=\"140.0\" y2=\"80.0\" marker-end=\"url(#arrow)\">"
      "</line>\n</g>\n"
      "<g class=\"frame\">\n<path d=\"M130.0,80.0 L150.0,80.0 M140.0,70.0 L140.0,90.0\"><title>f</title></path>\n</g>\n"
      "<g class=\"label\">\n<text x=\"40.0\" y=\"80.0\" font-size=\"8.0\">x&lt;y</text>\n</g>\n"
      "<g class=\"grid\">\n<line x1=\"40.0\" y1=\"180.0\" x2=\"140.0\" y2=\"180.0\"></line>\n</g>\n";
  EXPECT_NE(drawn.find(groups), std::string::npos) << drawn;
}

// Headers, tables and entities, with the units and the arrow heads.
TEST(LayoutDxf, Drawing) {
  LayoutSheet sheet;
  // An empty sheet in mm writes an R12 header with extents 0 to 1000, the unit square in
  // millimetres.
  const std::string empty = sheet.to_dxf("mm");
  EXPECT_TRUE(empty.starts_with(
            "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1009\n9\n$EXTMIN\n10\n0.0\n20\n0.0\n30\n0.0\n9\n$EXTMAX\n10\n1000.0\n"
            "20\n1000.0\n"));
  EXPECT_TRUE(empty.ends_with("0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\nEOF\n"));
  // These unit strings give the same text as "mm"; "m" changes the output and writes extents with
  // four decimals.
  for (const char* other : {"MM", "km", ""}) EXPECT_EQ(sheet.to_dxf(other), empty);
  EXPECT_NE(sheet.to_dxf("m").find("$EXTMAX\n10\n1.0000\n20\n1.0000\n"), std::string::npos);
  // The layer table gives REACH colour 2 and linetype CONTINUOUS.
  EXPECT_NE(empty.find("0\nLAYER\n2\nREACH\n70\n0\n62\n2\n6\nCONTINUOUS\n"), std::string::npos);

  // An arrow 0.1 m long, a zero-length arrow, an empty polygon, and a text with a newline and a
  // non-ASCII letter.
  sheet.items = {item(LayoutLayer::Device, shape::Arrow{{0, 0}, {0.1, 0}}),
                 item(LayoutLayer::Device, shape::Arrow{{1, 1}, {1, 1}}),
                 item(LayoutLayer::Ground, shape::Polygon{}),
                 item(LayoutLayer::Label, shape::Text{{0.25, 0}, "a\nb\u00e9", 0.1})};
  // The short arrow comes out as a shaft plus two head lines and the zero-length one as a single
  // LINE with no head. The empty polygon is a POLYLINE going straight to SEQEND. The text is in
  // mm, with the newline as a space and é as \U+00E9.
  const std::string dxf = sheet.to_dxf("mm");
  // Head depth min(0.4 * 0.1, 0.08) = 0.04 behind the tip, 0.02 aside.
  EXPECT_NE(dxf.find("0\nLINE\n8\nDEVICE\n10\n0.0\n20\n0.0\n30\n0.0\n11\n100.0\n21\n0.0\n31\n0.0\n"
                     "0\nLINE\n8\nDEVICE\n10\n100.0\n20\n0.0\n30\n0.0\n11\n60.0\n21\n-20.0\n31\n0.0\n"
                     "0\nLINE\n8\nDEVICE\n10\n100.0\n20\n0.0\n30\n0.0\n11\n60.0\n21\n20.0\n31\n0.0\n"
                     "0\nLINE\n8\nDEVICE\n10\n1000.0\n20\n1000.0\n30\n0.0\n11\n1000.0\n21\n1000.0\n31\n0.0\n"
                     "0\nPOLYLINE\n8\nGROUND\n66\n1\n70\n1\n0\nSEQEND\n8\nGROUND\n"
                     "0\nTEXT\n8\nLABEL\n10\n250.0\n20\n0.0\n30\n0.0\n40\n100.0\n1\na b\\U+00E9\n72\n1\n73\n2\n"
                     "11\n250.0\n21\n0.0\n31\n0.0\n0\nENDSEC\n"),
            std::string::npos)
      << dxf;
}

}  // namespace
}  // namespace layout_sheet_test_file
