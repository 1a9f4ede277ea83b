// Confirms collision meshes: the cache key and file names, cache hits,
// misses and repairs, safe cache writes, the hulls kept beside the points
// (read back bit for bit, damaged or foreign files rebuilt), the reading
// errors, and the
// convex decomposition on real robot meshes (coverage, volume, determinism).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support/real_data.hpp"
#include "test_support/require_data.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/rng.hpp"
#include "zorvane_base/siphash.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/detail/shape_impl.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"
#include "zorvane_mesh/load.hpp"
#include "zorvane_mesh/stl.hpp"

namespace fs = std::filesystem;
using namespace zorvane_collide;
using namespace zorvane_collide::mesh;
using Eigen::Vector3d;

namespace {

// A scratch folder that is also the cache root for the test's duration.
struct CacheSandbox {
  fs::path dir;
  CacheSandbox() {
    dir = fs::temp_directory_path() /
          ("zv_cmesh_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cache");
    ::setenv("ZORVANE_CACHE_DIR", (dir / "cache").c_str(), 1);
  }
  ~CacheSandbox() {
    ::unsetenv("ZORVANE_CACHE_DIR");
    fs::remove_all(dir);
  }
  fs::path write(const std::string& name, std::string_view bytes) const {
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return dir / name;
  }
  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> out;
    if (fs::exists(dir / "cache" / "vhacd"))
      for (const auto& e : fs::directory_iterator(dir / "cache" / "vhacd")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An L-shaped solid (two boxes fused), as binary STL bytes.
std::string l_shape_stl() {
  zorvane_mesh::MeshData m;
  // Outline in xy, extruded along z from 0 to 1.
  const std::array<std::array<double, 2>, 6> outline = {{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}};
  for (double z : {0.0, 1.0})
    for (const auto& p : outline) m.vertices.push_back({p[0], p[1], z});
  const std::vector<std::array<std::uint32_t, 3>> bottom = {{0, 2, 1}, {0, 3, 2}, {0, 5, 3}, {5, 4, 3}};
  for (const auto& t : bottom) {
    m.triangles.push_back(t);
    m.triangles.push_back({t[0] + 6, t[2] + 6, t[1] + 6});
  }
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::uint32_t j = (i + 1) % 6;
    m.triangles.push_back({i, j, j + 6});
    m.triangles.push_back({i, j + 6, i + 6});
  }
  return zorvane_mesh::to_stl_binary(m);
}

double compound_volume(const Shape& s) { return s.mass_properties(1.0).mass; }

std::string pybullet_data() {
  const std::string d = zorvane_test::pybullet_data_dir().value_or("").string();
  return d.empty() || !fs::exists(d) ? std::string() : d;
}

}  // namespace

TEST(CacheKey, SipHash13MatchesReference) {
  // Reference digests: CPython's bytes hash with hash randomisation off is
  // SipHash-1-3 under the all-zero key.
  struct Case {
    std::string bytes;
    std::uint64_t digest;
  };
  std::string seq;
  for (int i = 0; i < 64; ++i) seq.push_back(static_cast<char>(i));
  const Case cases[] = {{"a", 0x407448d2b89b1813ULL},
                        {"abcdefgh", 0x3f7b849c0b8e35eaULL},
                        {"hello world, sip", 0x7fc0b9d0d55312c4ULL},
                        {seq, 0x75e05fd5bbc870c6ULL}};
  for (const auto& c : cases) {
    zorvane_base::SipHasher13 h;
    // Fed in two pieces: the stream hashes the concatenation.
    h.write(std::string_view(c.bytes).substr(0, c.bytes.size() / 3));
    h.write(std::string_view(c.bytes).substr(c.bytes.size() / 3));
    EXPECT_EQ(h.finish(), c.digest) << c.bytes;
  }
  // The file name: length in hex, then the key over version, resolution,
  // length, bytes and the scale's bit patterns.
  EXPECT_EQ(cache_file_name("abc", Vector3d(1, 1, 1.0000000000000002)), "3-0d0551652c2cf8ed.json");
  EXPECT_NE(cache_file_name("abc", Vector3d(1, 1, 1)), cache_file_name("abc", Vector3d(1, 1, 1.0000000000000002)));
  EXPECT_NE(cache_file_name("abc", Vector3d(1, 1, 1)), cache_file_name("abd", Vector3d(1, 1, 1)));
  EXPECT_EQ(cache_file_name(std::string(684, 'x'), Vector3d(1, 1, 1)).substr(0, 4), "2ac-");
}

TEST(CacheDir, Environment) {
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::setenv("ZORVANE_CACHE_DIR", "", 1);
  EXPECT_EQ(cache_dir(), fs::path("vhacd"));
  ::setenv("ZORVANE_CACHE_DIR", "/x/y", 1);
  EXPECT_EQ(cache_dir(), fs::path("/x/y/vhacd"));
  ::unsetenv("ZORVANE_CACHE_DIR");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(cache_dir(), fs::path("/home/someone/.cache/zorvane/vhacd"));
  ::unsetenv("HOME");
  // Without a home the cache is a per-user folder in the temporary directory.
  EXPECT_EQ(cache_dir(), fs::temp_directory_path() / ("zorvane-cache-" + std::to_string(::geteuid())) / "vhacd");
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(Cache, WritesOnceReadsBackAndSharesByContent) {
  CacheSandbox box;
  const std::string bytes = l_shape_stl();
  const auto a = box.write("a.stl", bytes);
  auto first = load_mesh_compound(a, Vector3d(1, 1, 1));
  ASSERT_TRUE(first) << first.error().message();
  auto files = box.cache_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string(), cache_file_name(bytes, Vector3d(1, 1, 1)));
  EXPECT_EQ(read_text(files[0]).find(' '), std::string::npos);  // compact

  // Replace the cache content: the next load returns what the cache says,
  // also for a copy of the file under another name and folder.
  std::ofstream(files[0]) << "[[[0,0,0],[1,0,0],[0,1,0],[0,0,1]]]";
  fs::create_directories(box.dir / "other");
  const auto b = box.write("other/b.stl", bytes);
  auto cached = load_mesh_compound(b, Vector3d(1, 1, 1));
  ASSERT_TRUE(cached);
  EXPECT_NEAR(compound_volume(**cached), 1.0 / 6.0, 1e-15);
  EXPECT_EQ(box.cache_files().size(), 1u);

  // A different scale is another key and another file.
  ASSERT_TRUE(load_mesh_compound(a, Vector3d(1, 1, 2)));
  EXPECT_EQ(box.cache_files().size(), 2u);
}

TEST(Cache, ProcessSharesOneShapePerContentAndScale) {
  CacheSandbox box;
  const std::string bytes = l_shape_stl();
  const auto a = box.write("a.stl", bytes);
  fs::create_directories(box.dir / "other");
  const auto b = box.write("other/b.stl", bytes);
  auto first = load_mesh_compound_shared(a, Vector3d(1, 1, 1));
  ASSERT_TRUE(first) << first.error().message();
  auto copy = load_mesh_compound_shared(b, Vector3d(1, 1, 1));
  ASSERT_TRUE(copy);
  EXPECT_EQ(first->get(), copy->get());  // the same bytes elsewhere: the same shape
  auto stretched = load_mesh_compound_shared(a, Vector3d(1, 1, 2));
  ASSERT_TRUE(stretched);
  EXPECT_NE(first->get(), stretched->get());
  EXPECT_NEAR(compound_volume(**stretched), 2 * compound_volume(**first), 1e-9);
  // Other bytes under a name seen before are another mesh (here only the
  // STL header differs).
  std::string edited = bytes;
  edited[0] = static_cast<char>(edited[0] ^ 1);
  box.write("a.stl", edited);
  auto changed = load_mesh_compound_shared(a, Vector3d(1, 1, 1));
  ASSERT_TRUE(changed);
  EXPECT_NE(first->get(), changed->get());
  EXPECT_FALSE(load_mesh_compound_shared(box.dir / "missing.stl", Vector3d(1, 1, 1)));
}

// Cache numbers take the JSON writer's shortest round-trip form (integral
// values keep ".0", small ones a bare exponent); a non-finite point writes
// nothing, since null would never read back.
TEST(Cache, WriterNumberFormAndNonFinite) {
  CacheSandbox box;
  write_cache("numbers.json", Decomposition{{{1.0, 1e-7, -0.5}, {2.0, 0.1, 1e17}}});
  EXPECT_EQ(read_text(cache_dir() / "numbers.json"), "[[[1.0,1e-7,-0.5],[2.0,0.1,1e+17]]]");
  write_cache("nan.json", Decomposition{{{std::nan(""), 0.0, 0.0}}});
  EXPECT_FALSE(fs::exists(cache_dir() / "nan.json"));
}

TEST(Cache, DamagedFilesAreRecomputedAndOverwritten) {
  CacheSandbox box;
  const std::string bytes = l_shape_stl();
  const auto path = box.write("l.stl", bytes);
  fs::create_directories(box.dir / "cache" / "vhacd");
  const fs::path cache = box.dir / "cache" / "vhacd" / cache_file_name(bytes, Vector3d(1, 1, 1));
  for (const char* damaged : {"[[[0,0,0],[1,0", "[[[0,0],[1,0],[0,1],[1,1]]]", "[[[0,0,0],[1,0,0],[0,1,0],[1,1,0]]]",
                              "[[[0,0,0],[1,0,0],[0,1,0],[0,0,1]]] x", "{\"a\":1}", "[[[0,0,0,0]]]"}) {
    SCOPED_TRACE(damaged);
    std::ofstream(cache) << damaged;
    auto c = load_mesh_compound(path, Vector3d(1, 1, 1));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_GT(compound_volume(**c), 2.9);  // the L has volume 3
    EXPECT_NE(read_text(cache), damaged);
  }
}

TEST(Cache, NeverFollowsAPlantedLink) {
  CacheSandbox box;
  const std::string bytes = l_shape_stl();
  const auto path = box.write("l.stl", bytes);
  fs::create_directories(box.dir / "cache" / "vhacd");
  const fs::path victim = box.write("victim.txt", "precious");
  const fs::path cache = box.dir / "cache" / "vhacd" / cache_file_name(bytes, Vector3d(1, 1, 1));
  fs::create_symlink(victim, cache);
  ASSERT_TRUE(load_mesh_compound(path, Vector3d(1, 1, 1)));
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache)));
  // No temporary files are left behind.
  EXPECT_EQ(box.cache_files().size(), 1u);
}

TEST(Cache, EmptyRootIsTheCurrentDirectory) {
  CacheSandbox box;
  const auto path = box.write("l.stl", l_shape_stl());
  const fs::path cwd = fs::current_path();
  fs::current_path(box.dir);
  ::setenv("ZORVANE_CACHE_DIR", "", 1);
  const bool ok = load_mesh_compound(path, Vector3d(1, 1, 1)).has_value();
  fs::current_path(cwd);
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::distance(fs::directory_iterator(box.dir / "vhacd"), fs::directory_iterator()), 1);
}

TEST(LoadMesh, ErrorTexts) {
  CacheSandbox box;
  const fs::path missing = box.dir / "part.ply";
  const auto ply = box.write("mesh.ply", "ply\n");
  const auto bad = box.write("bad.stl", "solid x\nfacet\nvertex 1 2\n");
  // A single flat triangle: its only part has no volume.
  const auto flat = box.write("flat.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  // What the decomposition cannot take is named: a vertex or scale that is
  // not finite, one scaled past reach, a mesh past the triangle budget.
  const std::string faces = "f 1 2 3\nf 1 2 4\nf 1 3 4\nf 2 3 4\n";
  const auto nan = box.write("nan.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 nan\n" + faces);
  const auto tetra = box.write("tetra.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\n" + faces);
  std::string many_faces = "v 0 0 0\nv 1 0 0\nv 0 1 1\n";
  for (std::size_t t = 0; t <= kMaxDecomposedTriangles; ++t) many_faces += "f 1 2 3\n";
  const auto many = box.write("many.obj", many_faces);
  const std::string huge = zorvane_base::fmt_num(1e150);
  struct Case {
    fs::path path;
    std::string message;
    Vector3d scale = Vector3d(1, 1, 1);
  };
  const Case cases[] = {
      {missing, "mesh collision shape failed: " + missing.string() + ": No such file or directory (os error 2)"},
      {ply, "mesh collision shape failed: " + ply.string() + ": unsupported mesh format `ply` (stl/obj)"},
      {bad, "mesh collision shape failed: " + bad.string() + ": stl line 3: bad vertex"},
      {flat, "mesh collision shape failed: convex decomposition produced no parts (degenerate mesh?)"},
      {nan, "mesh collision shape failed: " + nan.string() + ": vertex 4 is (0, 0, NaN), not a finite point"},
      {tetra, "mesh collision shape failed: " + tetra.string() + ": scale (1, -inf, 1) is not finite",
       Vector3d(1, -INFINITY, 1)},
      {tetra,
       "mesh collision shape failed: " + tetra.string() + ": scaled by (" + huge + ", 1, 1), vertex 2 lies at (" + huge +
           ", 0, 0), more than 1000000000 m from the mesh's origin",
       Vector3d(1e150, 1, 1)},
      {many, "mesh collision shape failed: " + many.string() +
                 ": 1000001 triangles, more than the 1000000 a collision mesh may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = load_mesh_compound(c.path, c.scale);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(box.cache_files().empty());  // failures leave no cache file
  auto data = load_mesh_data(missing, Vector3d(1, 1, 1));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), cases[0].message);

  zorvane_mesh::MeshData broken;
  broken.vertices = {{0, 0, 0}};
  broken.triangles = {{0, 0, 1}};
  auto tm = mesh_to_trimesh(broken);
  ASSERT_FALSE(tm);
  EXPECT_EQ(tm.error().message(), "mesh collision shape failed: triangle mesh: triangle 0 refers to vertex 1 of 1");
}

TEST(LoadMesh, ObjForCollisionIgnoresMaterials) {
  CacheSandbox box;
  box.write("c.mtl", "newmtl red\nKd 1 0 0\n");
  const auto obj = box.write("c.obj", "mtllib c.mtl\nv 0 0 0\nv 2 0 0\nv 0 2 0\nusemtl red\nf 1 2 3\n");
  auto m = load_mesh_data(obj, Vector3d(1, -1, 3));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->face_colors.empty());
  EXPECT_EQ(m->vertices[2], (std::array<double, 3>{0, -2, 0}));
  EXPECT_TRUE(zorvane_mesh::load_path(obj)->face_colors.size() == 1);  // the mesh reader does read it
}

TEST(Decompose, LShapeSplitsIntoTwoBoxes) {
  auto mesh = zorvane_mesh::parse_stl(l_shape_stl());
  ASSERT_TRUE(mesh);
  const Decomposition parts = decompose(*mesh);
  auto compound = compound_from_point_sets(parts);
  ASSERT_TRUE(compound);
  EXPECT_GE((*compound)->children().size(), 2u);
  EXPECT_NEAR(compound_volume(**compound), 3.0, 0.05);
  // Every hull point lies on the mesh surface, inside the box of the L.
  for (const auto& set : parts)
    for (const auto& p : set) {
      EXPECT_GE(std::min({p[0], p[1], p[2]}), 0.0);
      EXPECT_LE(std::max({p[0], p[1]}), 2.0);
    }
  EXPECT_EQ(decompose(*mesh), parts);  // deterministic
}

TEST(Decompose, RepeatedTrianglesDecomposeAsTheirShapes) {
  // A file that repeats its triangles, in whole rounds or each copy beside
  // its original, decomposes exactly as the triangles taken once.
  auto once = zorvane_mesh::parse_stl(l_shape_stl());
  ASSERT_TRUE(once);
  const Decomposition expected = decompose(*once);
  const std::size_t n = once->triangles.size();
  for (const bool rounds : {true, false}) {
    SCOPED_TRACE(rounds ? "rounds" : "side by side");
    zorvane_mesh::MeshData repeated = *once;
    repeated.triangles.clear();
    for (std::size_t k = 0; k < 40 * n; ++k) repeated.triangles.push_back(once->triangles[rounds ? k % n : k / 40]);
    EXPECT_EQ(decompose(repeated), expected);
  }
}

TEST(Decompose, StopsAtItsCallersInterruptPoll) {
  // A triangle soup filling its box takes the decomposition about a second,
  // or a fraction of one past the meetings budget; the caller's poll is
  // consulted while it runs and what it throws ends it.
  zorvane_mesh::MeshData soup;
  zorvane_base::XorShift64Star rng(7);
  for (std::uint32_t t = 0; t < 300; ++t) {
    for (int k = 0; k < 3; ++k) soup.vertices.push_back({rng.next_f64(), rng.next_f64(), rng.next_f64()});
    soup.triangles.push_back({3 * t, 3 * t + 1, 3 * t + 2});
  }
  struct Stop {};
  static int polls = 0;
  const zorvane_base::InterruptScope scope([] {
    ++polls;
    throw Stop{};
  });
  for (const std::size_t budget : {DecomposeParameters{}.max_meetings, std::size_t{0}}) {
    SCOPED_TRACE(budget);
    polls = 0;
    DecomposeParameters params;
    params.max_meetings = budget;
    EXPECT_THROW(decompose_with(soup, params), Stop);
    EXPECT_EQ(polls, 1);
  }
}

TEST(Decompose, PastItsMeetingsASoupTakesItsPartsFromItsVoxels) {
  // A soup whose triangles meet more voxels than the budget is cut as it
  // would be otherwise (the same voxels, so the same parts), but each part
  // is the hull of its voxels held to the mesh's box: it holds the part's
  // exact hull, and the parts span the box exactly. The budget is crossed
  // at once (0) or a few triangles in, so voxels are met both ways.
  zorvane_mesh::MeshData soup;
  zorvane_base::XorShift64Star rng(11);
  for (std::uint32_t t = 0; t < 150; ++t) {
    for (int k = 0; k < 3; ++k) soup.vertices.push_back({rng.next_f64(), 2 * rng.next_f64(), rng.next_f64()});
    soup.triangles.push_back({3 * t, 3 * t + 1, 3 * t + 2});
  }
  std::array<double, 3> lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  for (const auto& v : soup.vertices)
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], v[a]), hi[a] = std::max(hi[a], v[a]);
  DecomposeParameters params;
  params.resolution = 32;
  const Decomposition exact = decompose_with(soup, params);
  for (const std::size_t budget : {std::size_t{0}, std::size_t{2000}}) {
    SCOPED_TRACE(budget);
    params.max_meetings = budget;
    const Decomposition voxels = decompose_with(soup, params);
    EXPECT_EQ(decompose_with(soup, params), voxels);  // deterministic
    ASSERT_EQ(voxels.size(), exact.size());
    ASSERT_NE(voxels, exact);
    std::array<double, 3> got_lo{INFINITY, INFINITY, INFINITY}, got_hi{-INFINITY, -INFINITY, -INFINITY};
    for (const auto& set : voxels)
      for (const auto& p : set)
        for (int a = 0; a < 3; ++a) got_lo[a] = std::min(got_lo[a], p[a]), got_hi[a] = std::max(got_hi[a], p[a]);
    EXPECT_EQ(got_lo, lo);
    EXPECT_EQ(got_hi, hi);
    const auto probe = Shape::ball(0.0);
    for (std::size_t i = 0; i < voxels.size(); ++i) {
      SCOPED_TRACE(i);
      auto part = compound_from_point_sets({voxels[i]});
      ASSERT_TRUE(part);
      for (const auto& p : exact[i]) {
        const auto d = contact_distance(Pose::from_xyz_quat(p, {0, 0, 0, 1}), *probe,
                                        Pose::identity(), **part, 1.0);
        ASSERT_TRUE(d && *d <= 2e-4) << p[0] << " " << p[1] << " " << p[2];
      }
    }
  }
}

TEST(Decompose, RealRobotMeshes) {
  // Meshes of pybullet's robots: every part a solid hull, the hulls cover
  // the surface and their summed volume is close to the mesh's own.
  const std::string data = pybullet_data();
  ZV_REQUIRE_REAL_DATA(!data.empty(), "pybullet_data");
  CacheSandbox box;
  for (const char* file : {"kuka_iiwa/meshes/link_1.stl", "kuka_iiwa/meshes/link_4.stl",
                           "franka_panda/meshes/collision/link2.obj", "franka_panda/meshes/collision/hand.obj"}) {
    SCOPED_TRACE(file);
    const fs::path path = data + "/" + file;
    auto compound = load_mesh_compound(path, Vector3d(1, 1, 1));
    ASSERT_TRUE(compound) << compound.error().message();
    const auto hulls = (*compound)->children().size();
    EXPECT_GE(hulls, 1u);
    EXPECT_LE(hulls, 200u);
    auto mesh = load_mesh_data(path, Vector3d(1, 1, 1));
    ASSERT_TRUE(mesh);
    const double mesh_volume = compound_volume(**mesh_to_trimesh(*mesh));
    const double hull_volume = compound_volume(**compound);
    EXPECT_GT(hull_volume, 0.95 * mesh_volume) << hulls << " hulls";
    EXPECT_LT(hull_volume, 1.6 * mesh_volume) << hulls << " hulls";
    // Mesh vertices lie in or on the hulls (within the hull computer's
    // grid, 1e-4 of the extent).
    const Aabb box = (*mesh_to_trimesh(*mesh))->aabb(Pose::identity());
    const double tol = 1e-4 * (box.max - box.min).maxCoeff();
    std::size_t outside = 0;
    const auto probe = Shape::ball(0.0);
    for (const auto& v : mesh->vertices) {
      const auto d = contact_distance(Pose::from_xyz_quat(v, {0, 0, 0, 1}), *probe, Pose::identity(), **compound, 1.0);
      if (!d || *d > tol) ++outside;
    }
    EXPECT_EQ(outside, 0u) << " of " << mesh->vertices.size();
    // The second load comes from the cache and gives the same hulls.
    auto again = load_mesh_compound(path, Vector3d(1, 1, 1));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->children().size(), hulls);
  }
}

namespace {

// The hulls of a compound as the shape keeps them, for comparing a
// compound read back from the hull cache with one built from the points.
void expect_same_hulls(const Shape& a, const Shape& b) {
  ASSERT_EQ(a.children().size(), b.children().size());
  for (std::size_t i = 0; i < a.children().size(); ++i) {
    SCOPED_TRACE(i);
    const Shape::Impl& x = a.children()[i].shape->impl();
    const Shape::Impl& y = b.children()[i].shape->impl();
    ASSERT_EQ(x.kind, Shape::Kind::ConvexPolyhedron);
    ASSERT_EQ(y.kind, Shape::Kind::ConvexPolyhedron);
    EXPECT_EQ(x.points, y.points);
    EXPECT_EQ(x.faces, y.faces);
    EXPECT_EQ(x.planes, y.planes);
    EXPECT_EQ(x.moments.volume, y.moments.volume);
    EXPECT_EQ(x.moments.first, y.moments.first);
    EXPECT_EQ(x.moments.second, y.moments.second);
    EXPECT_EQ(x.local_box.min, y.local_box.min);
    EXPECT_EQ(x.local_box.max, y.local_box.max);
    ASSERT_EQ(x.search.grid.size(), y.search.grid.size());
    for (std::size_t v = 0; v < x.search.grid.size(); ++v) {
      const auto& g = x.search.grid[v];
      const auto& h = y.search.grid[v];
      EXPECT_TRUE(g.x == h.x && g.y == h.y && g.z == h.z && g.offset == h.offset) << v;
    }
    EXPECT_EQ(x.search.neighbour_start, y.search.neighbour_start);
    EXPECT_EQ(x.search.neighbours, y.search.neighbours);
    EXPECT_EQ(x.search.start, y.search.start);
    EXPECT_EQ(x.search.grid_offset, y.search.grid_offset);
    EXPECT_EQ(x.search.rounding, y.search.rounding);
  }
}

fs::path hull_file_for(const CacheSandbox& box, const std::string& points_name) {
  return box.dir / "cache" / "hulls" / hull_cache_file_name(read_text(box.dir / "cache" / "vhacd" / points_name));
}

}  // namespace

// A mesh's hulls are kept beside its points, named by the points' text, and
// read back as the very shapes the points build: the L and, where
// pybullet's data is installed, a link of the iiwa (thousands of hull
// vertices).
TEST(HullCache, ReadsBackTheShapesThePointsBuild) {
  CacheSandbox box;
  std::vector<std::pair<std::string, std::string>> meshes = {{"l.stl", l_shape_stl()}};
  if (const std::string data = pybullet_data(); !data.empty())
    meshes.emplace_back("link_4.stl", read_text(data + "/kuka_iiwa/meshes/link_4.stl"));
  for (const auto& [name, bytes] : meshes) {
    SCOPED_TRACE(name);
    const auto path = box.write(name, bytes);
    const std::string points_name = cache_file_name(bytes, Vector3d(1, 1, 1));
    auto built = load_mesh_compound(path, Vector3d(1, 1, 1));
    ASSERT_TRUE(built) << built.error().message();
    const fs::path hulls = hull_file_for(box, points_name);
    ASSERT_TRUE(fs::is_regular_file(hulls));
    EXPECT_EQ(hulls.parent_path(), hull_cache_dir());
    // Read back straight from the points' text, and through the load.
    const std::string points = read_text(box.dir / "cache" / "vhacd" / points_name);
    auto direct = read_hull_cache(points);
    ASSERT_TRUE(direct);
    expect_same_hulls(**built, **direct);
    auto again = load_mesh_compound(path, Vector3d(1, 1, 1));
    ASSERT_TRUE(again);
    expect_same_hulls(**built, **again);
    const auto probe = Shape::ball(0.01);
    for (double x : {-0.5, 0.1, 0.6, 1.5})
      EXPECT_EQ(contact_distance(Pose::from_xyz_quat({x, 0.2, 0.3}, {0, 0, 0, 1}), *probe, Pose::identity(), **again, 5.0),
                contact_distance(Pose::from_xyz_quat({x, 0.2, 0.3}, {0, 0, 0, 1}), *probe, Pose::identity(), **built, 5.0));
  }
  // Points of another text name other hulls: nothing kept for them.
  EXPECT_FALSE(read_hull_cache("[[[0,0,0],[1,0,0],[0,1,0],[0,0,1]]]"));
}

// A hull file that is damaged, cut short, too large, written for other
// points or by another layout is never taken: the mesh loads from its
// points and the file is written again whole. A link planted under the
// name is replaced, never followed.
TEST(HullCache, DamagedOrForeignFilesAreRebuilt) {
  CacheSandbox box;
  const std::string bytes = l_shape_stl();
  const auto path = box.write("l.stl", bytes);
  auto fresh = load_mesh_compound(path, Vector3d(1, 1, 1));
  ASSERT_TRUE(fresh) << fresh.error().message();
  const fs::path hulls = hull_file_for(box, cache_file_name(bytes, Vector3d(1, 1, 1)));
  const std::string good = read_text(hulls);
  // Another mesh's hull file, to stand under this one's name.
  const auto other = box.write("stretched.stl", bytes);
  ASSERT_TRUE(load_mesh_compound(other, Vector3d(2, 1, 1)));
  const std::string foreign = read_text(hull_file_for(box, cache_file_name(bytes, Vector3d(2, 1, 1))));
  ASSERT_NE(foreign, good);
  const fs::path victim = box.write("victim.txt", "precious");

  const auto flipped = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x10);
    return b;
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const auto write = [&](std::string content) {
    return [&, content] {
      fs::remove(hulls);
      std::ofstream(hulls, std::ios::binary) << content;
    };
  };
  const Case cases[] = {
      {"empty", write("")},
      {"cut short", write(good.substr(0, good.size() - 9))},
      {"a byte in the middle changed", write(flipped(good.size() / 2))},
      {"the checksum changed", write(flipped(good.size() - 1))},
      {"another magic", write(flipped(0))},
      {"another mesh's hulls", write(foreign)},
      {"bytes after the checksum", write(good + "x")},
      {"over the size limit",
       [&] {
         fs::remove(hulls);
         std::ofstream(hulls, std::ios::binary) << good;
         fs::resize_file(hulls, std::uintmax_t{300} << 20);  // sparse: nothing written
       }},
      {"a planted link",
       [&] {
         fs::remove(hulls);
         fs::create_symlink(victim, hulls);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    auto loaded = load_mesh_compound(path, Vector3d(1, 1, 1));
    ASSERT_TRUE(loaded) << loaded.error().message();
    expect_same_hulls(**fresh, **loaded);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(hulls)));
    EXPECT_EQ(read_text(hulls), good);
  }
  EXPECT_EQ(read_text(victim), "precious");
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(box.dir / "cache" / "hulls"), fs::directory_iterator()), 2);
}
