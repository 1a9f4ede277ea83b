// The studio server's routes apart from the transport: the guard (token,
// Host, Origin), the asset routes' confinement and sibling rule, the simple
// routes and the studio client's files, on real files in a fresh folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "_core/hub/scene_hub.hpp"
#include "_core/server/asset_files.hpp"
#include "_core/server/routes.hpp"
#include "test_support/temp_dir.hpp"
#include "zorvane_scene/scene.hpp"

namespace studio_routes_test_file {
namespace {

namespace fs = std::filesystem;
using _core::server::Guard;
using _core::server::Request;
using _core::server::Response;
using _core::server::Site;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

Guard loopback_guard() { return Guard{kToken, true, "127.0.0.1", 8765}; }

Request get(std::string target) { return Request{"GET", std::move(target), "127.0.0.1:8765", std::nullopt, {}}; }

std::optional<std::string> header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

TEST(StudioGuard, TokenHostAndOriginDecideWhoIsServed) {
  struct Case {
    std::string what;
    Request request;
    bool upgrade;
    bool loopback;
    bool refused;
  };
  const std::string t = std::string("?token=") + kToken;
  const std::vector<Case> cases{
      {"static file, no token needed", get("/index.html"), false, true, false},
      {"api with its token", get("/api/scene" + t), false, true, false},
      {"api without a token", get("/api/scene"), false, true, true},
      {"api with a wrong token", get("/api/scene?token=0123456789abcdef0123456789abcdee"), false, true, true},
      {"api with a short token", get("/api/scene?token=0123"), false, true, true},
      {"socket with its token", get("/ws?x=1&token=" + std::string(kToken)), true, true, false},
      {"socket without one", get("/ws"), true, true, true},
      {"localhost is the server", Request{"GET", "/", "LOCALHOST:8765", std::nullopt, {}}, false, true, false},
      {"so is [::1]", Request{"GET", "/", "[::1]:8765", std::nullopt, {}}, false, true, false},
      {"a foreign name is not", Request{"GET", "/", "evil.example:8765", std::nullopt, {}}, false, true, true},
      {"nor another port", Request{"GET", "/", "127.0.0.1:80", std::nullopt, {}}, false, true, true},
      {"nor no Host at all", Request{"GET", "/", std::nullopt, std::nullopt, {}}, false, true, true},
      {"any name when bound for the network", Request{"GET", "/", "cell.lan:8765", std::nullopt, {}}, false, false,
       false},
      {"own origin on the upgrade", Request{"GET", "/ws" + t, "127.0.0.1:8765", "http://127.0.0.1:8765", {}}, true,
       true, false},
      {"foreign origin on the upgrade", Request{"GET", "/ws" + t, "127.0.0.1:8765", "http://evil.example", {}}, true,
       true, true},
      {"foreign origin on a POST", Request{"POST", "/api/project" + t, "127.0.0.1:8765", "http://evil.example", {}},
       false, true, true},
      {"origin of a GET is not asked", Request{"GET", "/a.js", "127.0.0.1:8765", "http://evil.example", {}}, false,
       true, false},
  };
  for (const Case& c : cases) {
    Guard guard = loopback_guard();
    guard.loopback = c.loopback;
    const auto refused = _core::server::screen(guard, c.request, c.upgrade);
    EXPECT_EQ(refused.has_value(), c.refused) << c.what;
    if (refused) {
      EXPECT_EQ(refused->status, 403u) << c.what;
    }
  }
  const std::string token = _core::server::new_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, _core::server::new_token());
}

TEST(StudioAssetFiles, RequestPathsOnlyNameChildrenOfTheirRoot) {
  zorvane_test::TempDir dir;
  dir.write("root/a.txt", "a");
  dir.write("root/sub/b.txt", "b");
  dir.write("secret.txt", "s");
  fs::create_directory_symlink(dir.path(), dir.path() / "root" / "out");
  fs::create_symlink(dir.path() / "secret.txt", dir.path() / "root" / "leak.txt");
  const fs::path root = dir.path() / "root";

  struct Case {
    std::string relative;
    bool served;
  };
  for (const Case& c : std::vector<Case>{{"a.txt", true},
                                         {"sub/b.txt", true},
                                         {"sub", false},  // a directory
                                         {"../secret.txt", false},
                                         {"sub/../a.txt", false},
                                         {"./a.txt", false},
                                         {"sub//b.txt", false},
                                         {"sub\\b.txt", false},
                                         {"out/secret.txt", false},  // a link leading out
                                         {"leak.txt", false},
                                         {"missing.txt", false}}) {
    EXPECT_EQ(_core::server::file_under(root, c.relative).has_value(), c.served) << c.relative;
  }
  using _core::server::percent_decode;
  EXPECT_EQ(percent_decode("%2e%2E/a%20b"), "../a b");
  EXPECT_EQ(percent_decode("%252e"), "%2e");  // decoded once only
  EXPECT_EQ(percent_decode("a%00b"), std::nullopt);
  EXPECT_EQ(percent_decode("a%4"), std::nullopt);
  EXPECT_EQ(percent_decode("a%zz"), std::nullopt);
}

TEST(StudioAssetFiles, MeshSiblingsAreWhatTheMeshRefersTo) {
  zorvane_test::TempDir dir;
  const fs::path obj = dir.write("duck.obj", "mtllib duck.mtl\nv 0 0 0\n");
  dir.write("duck.mtl", "newmtl a\nKd 1 1 1\nmap_Kd -s 1 1 1 duckCM.png\n");
  const fs::path gltf =
      dir.write("part.gltf", R"({"buffers":[{"uri":"part%20data.bin"},{"uri":"data:abc"}],"images":[{"uri":"t.png"}]})");
  const fs::path stl = dir.write("plate.stl", "solid x\nendsolid x\n");
  struct Case {
    fs::path mesh;
    std::string sibling;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{obj, "duck.mtl", true},
                                         {obj, "duckCM.png", true},
                                         {obj, "other.png", false},
                                         {obj, "notes.txt", false},
                                         {gltf, "part data.bin", true},
                                         {gltf, "t.png", true},
                                         {gltf, "u.png", false},
                                         {stl, "plate.mtl", true},
                                         {stl, "texture.JPG", true},
                                         {stl, "notes.txt", false}}) {
    EXPECT_EQ(_core::server::sibling_referenced(c.mesh, c.sibling), c.allowed) << c.mesh << " " << c.sibling;
  }
}

class StudioRoutes : public ::testing::Test {
 protected:
  StudioRoutes() {
    dir.write("studio/index.html", "<html></html>");
    dir.write("studio/app/index.html", "app");
    dir.write("studio/main.js", "1");
    mesh = dir.write("meshes/duck.obj", "mtllib duck.mtl\n");
    dir.write("meshes/duck.mtl", "newmtl a\nmap_Kd duckCM.png\n");
    dir.write("meshes/duckCM.png", "png");
    dir.write("meshes/notes.txt", "not for the studio");
    site.hub = _core::hub::SceneHub::create(zorvane_scene::Scene::empty());
    site.studio_dir = dir.path() / "studio";
    site.guard = loopback_guard();
    mesh_id = site.hub->mesh_url(mesh.string()).first;
  }
  Response respond(Request r) { return _core::server::respond(site, r); }

  zorvane_test::TempDir dir;
  Site site;
  fs::path mesh;
  std::string mesh_id;
};

TEST_F(StudioRoutes, AssetRoutesServeRegisteredFilesAndRefuseTheRest) {
  ASSERT_EQ(mesh_id, "/meshes/0");
  const Response whole = respond(get("/meshes/0"));
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, "mtllib duck.mtl\n");
  EXPECT_EQ(header(whole, "content-type"), "application/octet-stream");
  EXPECT_EQ(header(whole, "cache-control"), "max-age=3600");
  EXPECT_EQ(respond(get("/meshes/0/duckCM.png")).body, "png");
  struct Case {
    std::string target;
    unsigned status;
  };
  for (const Case& c : std::vector<Case>{{"/meshes/0/duck.mtl", 200},
                                         {"/meshes/0/notes.txt", 404},
                                         {"/meshes/0/..", 404},
                                         {"/meshes/0/%2e%2e", 404},
                                         {"/meshes/0/.duck.mtl", 404},
                                         {"/meshes/0/a%5cb", 404},
                                         {"/meshes/0/a%00b", 404},
                                         {"/meshes/7", 404},
                                         {"/meshes/x", 400},
                                         {"/meshes/-1/duck.mtl", 400},
                                         {"/mesh-assets/0/duck.obj", 404},  // not a USD package
                                         {"/usd-assets/0/robot.usda", 404},  // no such robot
                                         {"/usd-assets/zero/robot.usda", 400}}) {
    EXPECT_EQ(respond(get(c.target)).status, c.status) << c.target;
  }
  // A mesh gone from disk is reported once and answered 404.
  fs::remove(mesh);
  testing::internal::CaptureStderr();
  EXPECT_EQ(respond(get("/meshes/0")).status, 404u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("zorvane: failed to read mesh " + mesh.string() + ": ", 0), 0u) << err;
}

TEST_F(StudioRoutes, SimpleRoutesAndTheClientFiles) {
  const std::string t = std::string("?token=") + kToken;
  const Response scene = respond(get("/api/scene" + t));
  EXPECT_EQ(scene.status, 200u);
  EXPECT_EQ(header(scene, "content-type"), "application/json");
  EXPECT_EQ(scene.body.rfind(R"({"type":"scene_init","scene":)", 0), 0u) << scene.body;

  const Response project = respond(get("/api/project" + t));
  EXPECT_EQ(project.status, 200u);
  EXPECT_EQ(header(project, "content-disposition"), "attachment; filename=\"project.zorvane\"");
  Request post{"POST", "/api/project" + t, "127.0.0.1:8765", std::nullopt, "{"};
  const Response refused = respond(post);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body.rfind("invalid project JSON: ", 0), 0u) << refused.body;
  post.body = "\xff\xfe";
  EXPECT_EQ(respond(post).status, 400u);
  post.body = project.body;
  const Response applied = respond(post);
  EXPECT_EQ(applied.status, 200u);
  EXPECT_TRUE(applied.body.empty());
  const Response script = respond(get("/api/export.py" + t));
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.body, *site.hub->python_code());
  EXPECT_EQ(header(script, "content-disposition"), "attachment; filename=\"scene.py\"");
  EXPECT_EQ(respond(get("/api/bom.csv" + t)).status, 501u);

  const Response index = respond(get("/"));
  EXPECT_EQ(index.body, "<html></html>");
  EXPECT_EQ(header(index, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(index, "x-content-type-options"), "nosniff");
  EXPECT_EQ(respond(get("/app")).body, "app");
  EXPECT_EQ(respond(get("/app/")).body, "app");
  EXPECT_EQ(header(respond(get("/main.js?v=2")), "content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(respond(get("/missing.js")).status, 404u);
  EXPECT_EQ(respond(get("/%2e%2e/meshes/notes.txt")).status, 404u);
  EXPECT_EQ(respond(Request{"DELETE", "/main.js", "127.0.0.1:8765", std::nullopt, {}}).status, 405u);
}

}  // namespace
}  // namespace studio_routes_test_file
