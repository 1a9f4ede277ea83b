// Confirms the mesh file readers and writers: STL binary/ASCII detection,
// OBJ faces and colours, MTL parsing, exact error texts with line numbers,
// the writers' number forms, and round trips through files on disk.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/real_data.hpp"
#include "test_support/require_data.hpp"
#include "test_support/temp_dir.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_mesh/load.hpp"
#include "zorvane_mesh/obj.hpp"
#include "zorvane_mesh/stl.hpp"

namespace fs = std::filesystem;
using namespace zorvane_mesh;

namespace {

std::string binary_stl(const std::vector<std::array<float, 9>>& tris, std::uint32_t count_field) {
  std::string out(80, 'h');
  out.append(reinterpret_cast<const char*>(&count_field), 4);
  for (const auto& t : tris) {
    const float n[3] = {0, 0, 1};
    out.append(reinterpret_cast<const char*>(n), 12);
    out.append(reinterpret_cast<const char*>(t.data()), 36);
    out.append("\x07\x00", 2);
  }
  return out;
}

using zorvane_test::TempDir;

}  // namespace

TEST(Stl, BinaryTrianglesNeverShareVertices) {
  // Two triangles sharing an edge still give six vertices, widened exactly.
  const auto bytes = binary_stl({{0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 0, 0.1f, 1, 0}}, 2);
  auto mesh = parse_stl(bytes);
  ASSERT_TRUE(mesh) << mesh.error().message();
  ASSERT_EQ(mesh->vertices.size(), 6u);
  EXPECT_EQ(mesh->vertices[5][0], static_cast<double>(0.1f));
  EXPECT_EQ(mesh->triangles[1], (std::array<std::uint32_t, 3>{3, 4, 5}));
  EXPECT_TRUE(mesh->face_colors.empty());
}

TEST(Stl, FailuresAndDetection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  std::string count_not_zero = binary_stl({}, 0);
  count_not_zero[80] = 1;  // 84 bytes but a count of 1: read as (broken) ASCII
  const Case cases[] = {
      {"binary with zero count", binary_stl({}, 0), "mesh has no triangles"},
      {"84 bytes with a count", count_not_zero, "mesh has no triangles"},
      {"facets without endfacet", "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\n",
       "mesh has no triangles"},
      {"four vertices", "solid s\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 1 0 0\n   vertex 0 1 0\n"
                        "   vertex 1 1 0\n  endloop\n endfacet\nendsolid\n",
       "stl line 9: facet with 4 vertices"},
      {"bad vertex", "solid s\nfacet\nvertex 0 0\nendfacet\n", "stl line 3: bad vertex"},
      {"vertex with word", "solid s\r\n\r\nfacet\r\nvertex 0 0 x\r\n", "stl line 4: bad vertex"},
      {"vt is not vertex", "solid s\nfacet\nvertexx 0 0\nendfacet\n", "stl line 4: facet with 0 vertices"},
      {"empty", "", "mesh has no triangles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mesh = parse_stl(c.bytes);
    ASSERT_FALSE(mesh);
    EXPECT_EQ(mesh.error().message(), c.message);
  }
}

TEST(Stl, AsciiNumberForms) {
  // Signs, bare points, exponents, words in any case; extra tokens ignored.
  const std::string text =
      "solid x\nfacet normal 0 0 1\nouter loop\n\tvertex +1. .5 -2e-1 extra\n  vertex 1E3 -INF nan\n"
      "vertex\u00a00 0 0\nendloop\nendfacet\n";
  auto mesh = parse_stl(text);
  ASSERT_TRUE(mesh) << mesh.error().message();
  ASSERT_EQ(mesh->vertices.size(), 3u);
  EXPECT_EQ(mesh->vertices[0], (std::array<double, 3>{1.0, 0.5, -0.2}));
  EXPECT_EQ(mesh->vertices[1][0], 1000.0);
  EXPECT_EQ(mesh->vertices[1][1], -INFINITY);
  EXPECT_TRUE(std::isnan(mesh->vertices[1][2]));
  // Overflow reads as infinity, underflow as zero; "1e" or "." are not numbers.
  EXPECT_EQ(parse_stl("facet\nvertex 1e400 -1e-400 4.9e-324\nvertex 0 0 0\nvertex 0 0 0\nendfacet\n")->vertices[0],
            (std::array<double, 3>{INFINITY, -0.0, 4.9e-324}));
  for (const char* bad : {"1e", ".", "+", "1.2.3", "0x10", "1e+", "--1", "infinit"}) {
    SCOPED_TRACE(bad);
    auto r = parse_stl(std::string("facet\nvertex 0 0 ") + bad + "\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stl line 2: bad vertex");
  }
}

TEST(Obj, FacesIndicesAndFans) {
  auto mesh = parse_obj_with_materials("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0.5 2 0 1\nf 1 2 3 4 5\nf 1/2/3 2//4 -1\n", {});
  ASSERT_TRUE(mesh) << mesh.error().message();
  const std::vector<std::array<std::uint32_t, 3>> want = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 1, 4}};
  EXPECT_EQ(mesh->triangles, want);
  EXPECT_TRUE(mesh->face_colors.empty());
}

TEST(Obj, Failures) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"index zero", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "obj line 4: face index 0 out of range"},
      {"slash first", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf /1 2 3\n", "obj line 4: bad face index `/1`"},
      {"forward reference", "v 0 0 0\nv 1 0 0\nf 1 2 3\nv 0 1 0\n", "obj line 3: face index 3 out of range"},
      {"too negative", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -4 1 2\n", "obj line 4: face index -4 out of range"},
      {"overflow", "v 0 0 0\nf 99999999999999999999 1 1\n", "obj line 2: bad face index `99999999999999999999`"},
      {"double sign", "v 0 0 0\nf +-1 1 1\n", "obj line 2: bad face index `+-1`"},
      {"two corners", "v 0 0 0\nv 1 0 0\nf 1 2\n", "obj line 3: face with 2 vertices"},
      {"bare f", "\n\nf\n", "obj line 3: face with 0 vertices"},
      {"bad vertex", "# c\nv 1 2\n", "obj line 2: bad vertex"},
      {"no faces", "v 0 0 0\nvt 0 0\nvn 0 0 1\n", "mesh has no triangles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mesh = parse_obj_with_materials(c.text, {});
    ASSERT_FALSE(mesh);
    EXPECT_EQ(mesh.error().message(), c.message);
  }
}

TEST(Obj, ColoursFromMaterials) {
  const MaterialMap mats = parse_mtl("newmtl red\nKd 1 0 0\nnewmtl half\nKd 1 0\nnewmtl word\nKd 1 x 0 0\nnewmtl four\nKd 1 0 0 1\n");
  EXPECT_EQ(mats.size(), 2u);
  EXPECT_EQ(mats.at("red"), (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ(mats.at("word"), (std::array<float, 3>{1, 0, 0}));
  // Only some faces under a known material: the others are grey 0.6.
  auto mesh = parse_obj_with_materials(
      "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nusemtl red\nf 1 2 3\nusemtl missing\nf 1 2 3\nusemtl red\nf 3 2 1\nusemtl\nf 1 2 3\n",
      mats);
  ASSERT_TRUE(mesh);
  const std::array<float, 3> grey{0.6f, 0.6f, 0.6f}, red{1, 0, 0};
  EXPECT_EQ(mesh->face_colors, (std::vector<std::array<float, 3>>{grey, red, grey, red, grey}));
  // No known material at all: no colours.
  auto plain = parse_obj_with_materials("v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n", {});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->face_colors.empty());
}

TEST(Writers, ObjWithMtlLayout) {
  MeshData mesh;
  mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, -0.0}, {1e21, 1e-7, 0.1}};
  mesh.triangles = {{0, 1, 2}, {0, 2, 3}};
  auto [obj, mtl] = to_obj_with_mtl(mesh, "part.mtl");
  EXPECT_EQ(obj,
            "mtllib part.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 -0\nv 1000000000000000000000 0.0000001 0.1\n"
            "usemtl m0\nf 1 2 3\nf 1 3 4\n");
  EXPECT_EQ(mtl, "newmtl m0\nKd 0.7 0.7 0.7\n");
  // Colours: palette in first-use order, usemtl only where the colour changes.
  mesh.triangles = {{0, 1, 2}, {0, 2, 3}, {1, 2, 3}, {0, 1, 3}};
  mesh.face_colors = {{0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}, {1, NAN, INFINITY}, {0.1f, 0.2f, 0.3f}};
  std::tie(obj, mtl) = to_obj_with_mtl(mesh, "x y.mtl");
  EXPECT_NE(obj.find("usemtl m0\nf 1 2 3\nf 1 3 4\nusemtl m1\nf 2 3 4\nusemtl m0\nf 1 2 4\n"), std::string::npos);
  EXPECT_EQ(mtl, "newmtl m0\nKd 0.1 0.2 0.3\nnewmtl m1\nKd 1 NaN inf\n");
  // No triangles: the library line and vertices, an empty MTL.
  mesh.triangles.clear();
  mesh.face_colors.clear();
  std::tie(obj, mtl) = to_obj_with_mtl(mesh, "m.mtl");
  EXPECT_EQ(obj.rfind("v 1000000000000000000000", 0), std::string::npos);
  EXPECT_EQ(obj.find("usemtl"), std::string::npos);
  EXPECT_EQ(mtl, "");
}

TEST(Writers, StlBinaryNormalsAndRoundTrip) {
  MeshData mesh;
  mesh.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {1, 1, 0}, {0.1, 0.2, 0.3}};
  mesh.triangles = {{0, 1, 2}, {0, 1, 3}, {0, 3, 1}, {0, 4, 1}};
  mesh.triangles[1] = {0, 1, 1};  // degenerate: collinear corners
  const std::string bytes = to_stl_binary(mesh);
  ASSERT_EQ(bytes.size(), 84u + 50u * 4);
  EXPECT_EQ(bytes.substr(0, 80), std::string(80, '\0'));
  auto normal = [&](int t) {
    std::array<float, 3> n;
    std::memcpy(n.data(), bytes.data() + 84 + 50 * t, 12);
    return n;
  };
  EXPECT_EQ(normal(0), (std::array<float, 3>{0, 0, 1}));
  EXPECT_EQ(normal(1), (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(normal(2), (std::array<float, 3>{0, 0, -1}));
  EXPECT_EQ(bytes.substr(84 + 48, 2), std::string(2, '\0'));
  auto back = parse_stl(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->vertices[10], (std::array<double, 3>{double(0.1f), double(0.2f), double(0.3f)}));
  MeshData broken = mesh;
  broken.triangles.push_back({0, 1, 5});
  EXPECT_THROW(to_stl_binary(broken), zorvane_base::InternalError);
}

TEST(Readers, StopAtTheCallersInterruptPoll) {
  // Texts of tens of megabytes take the readers a good part of a second:
  // the caller's poll is consulted while they read (checking the text's
  // encoding, then its lines) and what it throws ends them.
  std::string stl = "solid s\n", obj;
  while (stl.size() < (std::size_t{32} << 20))
    stl += "facet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n endloop\nendfacet\n";
  while (obj.size() < (std::size_t{32} << 20)) obj += "v 0.25 0.5 0.75\nf 1 1 1\n";
  struct Stop {};
  const zorvane_base::InterruptScope scope([] { throw Stop{}; });
  EXPECT_THROW((void)parse_stl(stl), Stop);
  EXPECT_THROW((void)parse_obj_with_materials(obj, {}), Stop);
}

TEST(MeshData, NegativeScaleMirrorsWithoutRewinding) {
  MeshData mesh;
  mesh.vertices = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  mesh.triangles = {{0, 1, 2}};
  mesh.face_colors = {{1, 0, 0}};
  const MeshData s = mesh.scaled({-1, 2, 0.5});
  EXPECT_EQ(s.vertices[1], (std::array<double, 3>{-4, 10, 3}));
  EXPECT_EQ(s.triangles, mesh.triangles);
  EXPECT_EQ(s.face_colors, mesh.face_colors);
}

TEST(LoadPath, ExtensionsMaterialsAndErrors) {
  TempDir dir;
  const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl blue\nf 1 2 3\nmtllib late.mtl missing.mtl\n";
  dir.write("late.mtl", "newmtl blue\nKd 0 0 1\n");
  // Upper-case extension picks the OBJ reader; an mtllib line after the
  // usemtl still defines its colour; a missing MTL file is no error.
  auto obj = load_path(dir.write("MODEL.OBJ", tri));
  ASSERT_TRUE(obj) << obj.error().message();
  EXPECT_EQ(obj->face_colors, (std::vector<std::array<float, 3>>{{0, 0, 1}}));

  auto ply = load_path(dir.write("mesh.ply", "ply\n"));
  ASSERT_FALSE(ply);
  EXPECT_EQ(ply.error().message(), "unsupported mesh format `ply` (supported: stl, obj)");
  auto none = load_path(dir.write(".stl", "x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "unsupported mesh format `` (supported: stl, obj)");

  auto stl = load_path(dir.write("a.b.Stl", to_stl_binary(*obj)));
  ASSERT_TRUE(stl);
  EXPECT_EQ(stl->vertices, obj->vertices);
}

// What a mesh name may stand for: the extension is looked at before the
// file, so a device or a missing scan.ply is never opened; a name with a
// reader's extension must be a regular file within the size limit, refused
// at once otherwise (nothing blocks on a FIFO, nothing reads a device).
TEST(LoadPath, RefusesWhatItCannotRead) {
  TempDir dir;
  fs::create_directories(dir.path() / "folder.stl");
  fs::create_symlink("/dev/zero", dir.path() / "zero.stl");
  const auto read_error = [](const fs::path& p, std::string_view why) {
    return "failed to read `" + p.string() + "`: " + std::string(why);
  };
  struct Case {
    std::string_view name;
    fs::path path;
    std::string message;
  };
  const fs::path missing = dir.path() / "part.stl";
  const fs::path fifo = dir.fifo("pipe.stl");
  const fs::path huge = dir.sparse("huge.obj", zorvane_base::kMaxFileBytes + 1);
  const Case cases[] = {
      {"missing", missing, read_error(missing, "No such file or directory (os error 2)")},
      {"missing with an unknown extension", dir.path() / "part.ply",
       "unsupported mesh format `ply` (supported: stl, obj)"},
      {"device", "/dev/zero", "unsupported mesh format `` (supported: stl, obj)"},
      {"device behind a mesh name", dir.path() / "zero.stl", read_error(dir.path() / "zero.stl", "not a regular file")},
      {"FIFO", fifo, read_error(fifo, "not a regular file")},
      {"directory", dir.path() / "folder.stl", read_error(dir.path() / "folder.stl", "Is a directory (os error 21)")},
      {"larger than the limit", huge, read_error(huge, "larger than 1073741824 bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_path(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The byte reader shared with collision meshes and the cache refuses the
  // same files with the same reasons.
  auto bytes = read_file_bytes(fifo);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().reason(), "not a regular file");
}

TEST(LoadPath, InvalidUtf8IsReplacedInMessages) {
  TempDir dir;
  auto r = load_path(dir.write("bad.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 \xff\xfe" "3\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "obj line 4: bad face index `\xEF\xBF\xBD\xEF\xBF\xBD" "3`");
  // A truncated three-byte sequence is one replacement character.
  auto t = parse_obj_with_materials("f \xE2\x82 1\n", {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "obj line 1: bad face index `\xEF\xBF\xBD`");
}

TEST(LoadPath, RealRobotMeshes) {
  // Meshes shipped with pybullet's robots, read with our own readers.
  const std::string data = zorvane_test::pybullet_data_dir().value_or("").string();
  ZV_REQUIRE_REAL_DATA(!data.empty() && fs::exists(data), "pybullet_data");
  struct Case {
    const char* file;
    std::size_t triangles;
    bool colored;
  };
  const Case cases[] = {
      {"kuka_iiwa/meshes/link_0.stl", (151984 - 84) / 50, false},
      {"kuka_iiwa/meshes/link_3.obj", 0, true},
      {"franka_panda/meshes/visual/link1.obj", 0, true},
      {"franka_panda/meshes/collision/link4.obj", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto mesh = load_path(data + "/" + c.file);
    ASSERT_TRUE(mesh) << mesh.error().message();
    if (c.triangles) {
      EXPECT_EQ(mesh->triangles.size(), c.triangles);
    }
    EXPECT_GT(mesh->triangles.size(), 100u);
    EXPECT_EQ(!mesh->face_colors.empty(), c.colored);
    for (const auto& t : mesh->triangles)
      for (auto i : t) ASSERT_LT(i, mesh->vertices.size());
  }
}
