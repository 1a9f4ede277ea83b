// Mesh file names: resolution rules, byte-exact rewriting of URDF text, the
// project read mapping and the walk over nested robot sources.

#include <fstream>

#include <gtest/gtest.h>

#include "zorvane_model/mesh_path.hpp"
#include "zorvane_model/robot_source.hpp"

namespace zorvane_model::mesh_path {
namespace {

namespace fs = std::filesystem;

// Builds options whose package map holds just the given entry; an empty name is accepted here, so
// the table can show that such an entry is still ignored.
ModelOptions with_package(std::string name, std::string dir) {
  ModelOptions o;
  o.package_paths[std::move(name)] = std::move(dir);
  return o;
}

// Resolution of each kind of name, first matching rule wins.
TEST(MeshPathResolve, Rules) {
  // One row of the table: the name as written in the URDF, the folder the URDF came from (absent,
  // absolute or relative), the options, and the exact string resolve must return. The result is
  // compared as text, so trailing slashes and unnormalised dot-dot parts matter.
  struct Case {
    std::string_view name;
    std::string_view file;
    std::optional<fs::path> base;
    ModelOptions options;
    std::string_view expect;
  };
  const Case cases[] = {
      {"package map", "package://arm_pkg/meshes/base.stl", std::nullopt, with_package("arm_pkg", "/opt/arm"),
       "/opt/arm/meshes/base.stl"},
      {"map wins over ancestors", "package://arm_pkg/m.stl", fs::path("/ws/src/arm_pkg/urdf"),
       with_package("arm_pkg", "/opt/arm"), "/opt/arm/m.stl"},
      {"package without inner path", "package://arm_pkg", std::nullopt, with_package("arm_pkg", "/opt/arm"),
       "/opt/arm/"},
      {"ancestor named like the package", "package://arm_pkg/meshes/base.stl", fs::path("/ws/src/arm_pkg/urdf"), {},
       "/ws/src/arm_pkg/meshes/base.stl"},
      {"base itself named like the package", "package://urdf/a.stl", fs::path("/ws/src/arm_pkg/urdf"), {},
       "/ws/src/arm_pkg/urdf/a.stl"},
      {"nothing matches", "package://arm_pkg/meshes/base.stl", fs::path("/nonexistent/other/urdf"), {},
       "package://arm_pkg/meshes/base.stl"},
      {"no base, no map", "package://arm_pkg/m.stl", std::nullopt, {}, "package://arm_pkg/m.stl"},
      {"inner path climbing out is refused", "package://arm_pkg/../../etc/passwd", std::nullopt,
       with_package("arm_pkg", "/opt/arm"), "package://arm_pkg/../../etc/passwd"},
      {"absolute inner path is refused", "package://arm_pkg//etc/passwd", std::nullopt,
       with_package("arm_pkg", "/opt/arm"), "package://arm_pkg//etc/passwd"},
      {"package named .. is refused", "package://../x.stl", fs::path("/ws/urdf"), {}, "package://../x.stl"},
      // "/" / "etc/passwd" exists on every machine: the empty package name
      // must not reach the search below the base directory.
      {"empty package name is refused", "package:///etc/passwd", fs::path("/ws/urdf"), {}, "package:///etc/passwd"},
      {"empty package name ignores the map", "package:///etc/passwd", std::nullopt, with_package("", "/"),
       "package:///etc/passwd"},
      {"file URL", "file:///data/a.stl", fs::path("/robots"), {}, "/data/a.stl"},
      {"relative file URL ignores base", "file://a.stl", fs::path("/robots"), {}, "a.stl"},
      {"relative with base", "meshes/a.stl", fs::path("/robots"), {}, "/robots/meshes/a.stl"},
      {"relative base stays relative", "meshes/a.stl", fs::path("robots"), {}, "robots/meshes/a.stl"},
      {"empty base path", "meshes/a.stl", fs::path(""), {}, "meshes/a.stl"},
      {"other scheme is relative", "http://x/a.stl", fs::path("/robots"), {}, "/robots/http://x/a.stl"},
      {"absolute unchanged", "/abs/a.stl", fs::path("/robots"), {}, "/abs/a.stl"},
      {"relative without base", "meshes/a.stl", std::nullopt, {}, "meshes/a.stl"},
      {"dot-dot is not normalised", "../m/a.stl", fs::path("/robots/urdf"), {}, "/robots/urdf/../m/a.stl"},
      {"empty with base", "", fs::path("/robots"), {}, "/robots/"},
      {"empty without base", "", std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the row's name, since every row runs through the same
    // assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.file, c.base, c.options), c.expect);
  }
}

// Rule 2c: a package folder found below the base directory or one of its
// parents, the base itself tried first.
TEST(MeshPathResolve, PackageFoundOnDisk) {
  // A fixed folder under the system temp directory. It is removed first so files left by an
  // earlier interrupted run can neither satisfy nor spoil the search.
  const fs::path root = fs::temp_directory_path() / "zorvane_mesh_path_test";
  fs::remove_all(root);
  // The first package lies directly inside the base folder, so it is found only if the base itself
  // is searched before its parents.
  fs::create_directories(root / "ws/src/other/urdf/arm_pkg/meshes");
  { std::ofstream(root / "ws/src/other/urdf/arm_pkg/meshes/base.stl") << "solid\n"; }
  // The second package sits below ws/src, two levels above the base at ws/src/other/urdf, so
  // finding it needs the walk up through the parents.
  fs::create_directories(root / "ws/src/arm_pkg2/meshes");
  { std::ofstream(root / "ws/src/arm_pkg2/meshes/x.stl") << "solid\n"; }
  const fs::path base = root / "ws/src/other/urdf";
  // The found file is reported below the base, with the inner path "meshes/base.stl" appended
  // unchanged.
  EXPECT_EQ(resolve("package://arm_pkg/meshes/base.stl", base, {}), (base / "arm_pkg/meshes/base.stl").string());
  EXPECT_EQ(resolve("package://arm_pkg2/meshes/x.stl", base, {}), (root / "ws/src/arm_pkg2/meshes/x.stl").string());
  // EXPECT failures do not stop the test, so this cleanup runs whether or not the checks pass.
  fs::remove_all(root);
}

// Only the filename values of mesh and texture elements change; every other
// byte (quotes, spacing, comments, other attributes) stays.
TEST(MeshPathRewrite, ReplacesOnlyFileNameValues) {
  // The input mixes the cases the rewriter must skip or keep: a mesh inside an XML comment, single
  // quotes and spaces around '=', an entity in a value, a second filename attribute on the same
  // element, a filename on a material, and a namespaced x:mesh element.
  const std::string urdf =
      "<?xml version=\"1.0\"?>\n<!-- <mesh filename=\"x\"/> -->\n"
      "<robot name='r' xmlns:x=\"u\">\n"
      "  <link name=\"a\"><visual><geometry>\n"
      "    <mesh  scale=\"1 1 1\"\tfilename = 'a&amp;b.stl' filename=\"second.stl\"/>\n"
      "  </geometry><material name=\"m\" filename=\"keep.png\"><texture filename=\"t.png\"/></material></visual>\n"
      "  <x:mesh filename=\"ns.stl\"/></link>\n"
      "</robot>\n";
  std::vector<std::string> seen;
  // The mapping records each name it is given and returns it with a double quote, '<', '>' and an
  // apostrophe appended, so the output shows how a new value is escaped.
  auto out = rewrite_urdf_filenames(urdf, [&](const std::string& name) -> zorvane_base::Result<std::string, MeshPathError> {
    seen.push_back(name);
    return "/new/" + name + "\"<>'";
  });
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  // Only three names reach the mapping, already decoded ("a&amp;b.stl" arrives as "a&b.stl"). The
  // commented mesh, the second filename on the same mesh and the material's filename never do.
  EXPECT_EQ(seen, (std::vector<std::string>{"a&b.stl", "t.png", "ns.stl"}));
  // In the expected text the new value is escaped again: '&' as "&amp;" and all four appended
  // characters as entities, even inside single quotes, while each attribute keeps its own quote
  // style.
  const std::string expect =
      "<?xml version=\"1.0\"?>\n<!-- <mesh filename=\"x\"/> -->\n"
      "<robot name='r' xmlns:x=\"u\">\n"
      "  <link name=\"a\"><visual><geometry>\n"
      "    <mesh  scale=\"1 1 1\"\tfilename = '/new/a&amp;b.stl&quot;&lt;&gt;&apos;' filename=\"second.stl\"/>\n"
      "  </geometry><material name=\"m\" filename=\"keep.png\"><texture filename=\"/new/t.png&quot;&lt;&gt;&apos;\"/>"
      "</material></visual>\n"
      "  <x:mesh filename=\"/new/ns.stl&quot;&lt;&gt;&apos;\"/></link>\n"
      "</robot>\n";
  EXPECT_EQ(*out, expect);
}

// A failing mapping ends the rewrite with its text; malformed XML fails
// with the scanner's text.
TEST(MeshPathRewrite, Failures) {
  // A mapping that fails on its first call; the rewrite must return that error with its message
  // unchanged.
  auto failing = rewrite_urdf_filenames("<robot><mesh filename=\"a\"/></robot>",
                                        [](const std::string&) -> zorvane_base::Result<std::string, MeshPathError> {
                                          return zorvane_base::unexpected(mesh_path_error::Mapping{"no package root"});
                                        });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(), "no package root");
  // An identity mapping, so any failure in the rows below can come only from the XML scanner.
  const FileNameMapping id = [](const std::string& s) -> zorvane_base::Result<std::string, MeshPathError> { return s; };
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Positions are line:column with columns counted from 1. In "<robot><link></robot>" the first
  // thirteen characters are "<robot><link>", so the mismatched closing tag starts at 1:14. An
  // unclosed "<robot>" is reported at 1:8, just past the end of input.
  const Case cases[] = {
      {"", "XML documents must contain a root element"},
      {"<robot><link></robot>", "closing tag `</robot>` does not match `<link>` at 1:14"},
      {"<robot><mesh filename=\"a&bogus;\"/></robot>", "unknown entity reference `&bogus;` at 1:25"},
      {"<robot>", "element `<robot>` is not closed at 1:8"},
      {"<a/><b/>", "a second root element at 1:5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = rewrite_urdf_filenames(c.text, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Anchoring: untouched without base and packages; otherwise absolute names,
// relative bases placed below the working directory, unresolved package
// names kept as written (even when the resolver decodes them).
TEST(MeshPathAnchor, AbsoluteNames) {
  // A relative name with an entity, a package name that no map or folder can resolve, and an
  // absolute name, to show which of them anchoring changes.
  const std::string urdf =
      "<robot name=\"r\"><link name=\"a\"><visual><geometry><mesh filename=\"m/a&amp;b.stl\"/></geometry></visual>"
      "<collision><geometry><mesh filename=\"package://nowhere/x.stl\"/></geometry></collision>"
      "<collision><geometry><mesh filename=\"/abs/y.stl\"/></geometry></collision></link></robot>";
  // With neither base nor package map the text must come back byte for byte.
  auto same = anchored_urdf(urdf, std::nullopt, {});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, urdf);

  // A relative base is anchored below the current working directory, so the expected names are
  // built from it.
  const std::string cwd = fs::current_path().string();
  auto rel = anchored_urdf(urdf, fs::path("robots"), {});
  ASSERT_TRUE(rel.has_value()) << rel.error().debug();
  std::string expect = urdf;
  // Only the relative name changes, and its entity stays escaped. The unresolved package name and
  // the absolute name stay as written.
  expect.replace(expect.find("m/a&amp;b.stl"), std::string("m/a&amp;b.stl").size(), cwd + "/robots/m/a&amp;b.stl");
  EXPECT_EQ(*rel, expect);

  // A package map alone, with no base, still anchors relative names, now directly on the working
  // directory: "m/a&amp;b.stl" becomes cwd + "/m/a&amp;b.stl".
  auto pkg = anchored_urdf(urdf, std::nullopt, with_package("other", "/opt/o"));
  ASSERT_TRUE(pkg.has_value());
  expect = urdf;
  expect.replace(expect.find("m/a&amp;b.stl"), std::string("m/a&amp;b.stl").size(), cwd + "/m/a&amp;b.stl");
  EXPECT_EQ(*pkg, expect);
}

// The project read mapping joins bundle names to the project folder and
// refuses every name that is not one of the bundle's entries.
TEST(ProjectReadMapping, BundleNames) {
  // Mapping for a project whose bundle is unpacked at /proj/unpacked; accepted names are joined to
  // that folder.
  const FileNameMapping map = project_read_mapping("/proj/unpacked");
  // value() throws if the mapping refuses this name, which fails the test.
  EXPECT_EQ(map("assets/mesh_0/base.stl").value(), "/proj/unpacked/assets/mesh_0/base.stl");
  // The refused names include dot-dot climbing (also hidden inside assets/m/../../), absolute
  // paths, another top folder, package and file schemes, the bare folder "assets/" and the empty
  // name.
  for (const std::string name : {"assets/../../../etc/passwd", "/abs/base.stl", "robots/assets/x.stl", "../x.stl",
                                 "package://robot/base.stl", "file:///abs/base.stl", "assets/", "assets/m/../../x.stl",
                                 ""}) {
    auto escape = map(name);
    ASSERT_FALSE(escape.has_value()) << name;
    // The error names the refused entry in backticks, with the same sentence for each kind of
    // refusal.
    EXPECT_EQ(escape.error().message(), "bundle asset `" + name + "` lies outside the project directory");
  }
}

// The walk rewrites urdf texts of composite (base, then tool) and catalog
// (inner) sources, leaves usd alone, and stops at the first failure with the
// earlier sources already rewritten.
TEST(VisitUrdfPaths, WalksNestedSources) {
  // Wraps a one-mesh URDF naming the given file in a RobotSource.
  const auto urdf = [](std::string file) {
    return RobotSource(source::Urdf{"<robot name=\"r\"><link name=\"a\"><visual><geometry><mesh filename=\"" + file +
                                    "\"/></geometry></visual></link></robot>"});
  };
  source::Catalog catalog;
  catalog.inner = urdf("assets/tool.stl");
  source::Composite comp;
  comp.base = urdf("assets/base.stl");
  comp.tool = RobotSource(catalog);
  // Nesting: a composite whose base is a URDF and whose tool is a catalog that in turn holds a
  // URDF.
  RobotSource src(comp);
  ASSERT_TRUE(visit_urdf_paths_mut(src, project_read_mapping("/p")).has_value());
  // std::get throws if the walk replaced the variant's alternative, so these lookups also confirm
  // that each level keeps its kind.
  const auto& c = std::get<source::Composite>(src.kind);
  // Searching with the quotes around the value checks that the whole attribute was replaced, not
  // just a prefix.
  EXPECT_NE(std::get<source::Urdf>(c.base->kind).xml.find("\"/p/assets/base.stl\""), std::string::npos);
  const auto& inner = std::get<source::Catalog>(c.tool->kind).inner;
  EXPECT_NE(std::get<source::Urdf>(inner->kind).xml.find("\"/p/assets/tool.stl\""), std::string::npos);

  source::Composite bad;
  bad.base = urdf("assets/ok.stl");
  // The tool's name climbs out of assets, so the mapping refuses it after the base has been
  // handled.
  bad.tool = urdf("assets/../x.stl");
  RobotSource bad_src(bad);
  auto r = visit_urdf_paths_mut(bad_src, project_read_mapping("/p"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bundle asset `assets/../x.stl` lies outside the project directory");
  const auto& b = std::get<source::Composite>(bad_src.kind);
  // The base keeps its rewritten name: the walk does not undo earlier sources when a later one
  // fails.
  EXPECT_NE(std::get<source::Urdf>(b.base->kind).xml.find("/p/assets/ok.stl"), std::string::npos);
  // The failing source keeps its original value.
  EXPECT_NE(std::get<source::Urdf>(b.tool->kind).xml.find("\"assets/../x.stl\""), std::string::npos);

  // A USD source holds no URDF text, and the walk returns success for it.
  RobotSource usd(source::Usd{"stage.usd", "/World/robot"});
  EXPECT_TRUE(visit_urdf_paths_mut(usd, project_read_mapping("/p")).has_value());
}

}  // namespace
}  // namespace zorvane_model::mesh_path
