// The studio server's routes apart from the transport: the guard (token,
// Host, Origin, cookie), the asset routes' confinement and sibling rule,
// the simple routes and the studio client's files, on real files in a
// fresh folder.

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
#include "zorvane_session/edits.hpp"

namespace studio_routes_test_file {
namespace {

namespace fs = std::filesystem;
using _core::server::Guard;
using _core::server::Request;
using _core::server::Response;
using _core::server::Site;

// The secret every guard in these tests expects: 32 lowercase hex characters, the same shape
// new_token is checked to produce. The wrong-token case differs from it only in its last
// character, so a comparison that stopped early would wrongly let it through.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

Guard loopback_guard() { return Guard{kToken, 8765, _core::server::own_names("127.0.0.1", {"cell.lan"})}; }

// The Host defaults to the loopback address on the guard's port, so only cases that name another
// host, or pass nullopt, exercise the Host check. Origin stays absent unless a case gives one.
Request request(std::string method, std::string target, std::optional<std::string> host = "127.0.0.1:8765",
                std::optional<std::string> origin = std::nullopt) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.host = std::move(host);
  r.origin = std::move(origin);
  return r;
}

Request get(std::string target) { return request("GET", std::move(target)); }

// The same request carrying only the cookie, as the browser sends it.
Request with_cookie(std::string target, std::optional<std::string> fetch_site) {
  Request r = get(std::move(target));
  // The token sits behind an unrelated cookie, so the guard must pick its own cookie name out of
  // the list rather than read the first pair.
  r.cookie = std::string("theme=dark; zorvane-studio-8765=") + kToken;
  // nullopt stands for a browser that sends no fetch-site value at all. The guard lets the cookie
  // through then, but refuses it for "same-site" and "cross-site".
  r.fetch_site = std::move(fetch_site);
  return r;
}

// Returns the first header with exactly this name. The match is case-sensitive, so the tests spell
// header names in lowercase, as the routes emit them.
std::optional<std::string> header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

// What the client receives as the body: the file streamed, or the text.
std::string body(const Response& r) { return r.file ? r.file->read_all().value_or("<unreadable>") : r.body; }

TEST(StudioGuard, TokenHostAndOriginDecideWhoIsServed) {
  struct Case {
    std::string what;
    Request request;
    bool upgrade;
    unsigned status;  // 0: let through
  };
  // The token query appended to the targets that need one; a bare "/api/scene" shows the same
  // route refused without it.
  const std::string t = std::string("?token=") + kToken;
  Request twice = get("/index.html");
  // Stands for a request that carried Host or Origin twice. It is refused as malformed (400), not
  // as forbidden (403).
  twice.repeated_header = true;
  // Across these cases, /api, /meshes, /usd-assets and /ws need the token or the cookie, while
  // plain client files need neither. Host must be one of the server's own names on its port.
  // Origin is judged only on an upgrade or a POST; a GET's Origin is ignored.
  const std::vector<Case> cases{
      {"static file, no token needed", get("/index.html"), false, 0},
      {"api with its token", get("/api/scene" + t), false, 0},
      {"api without a token", get("/api/scene"), false, 403},
      {"api with a wrong token", get("/api/scene?token=0123456789abcdef0123456789abcdee"), false, 403},
      {"api with a short token", get("/api/scene?token=0123"), false, 403},
      {"a mesh without a token", get("/meshes/0"), false, 403},
      {"a mesh sibling without one", get("/meshes/0/duckCM.png"), false, 403},
      {"USD assets without one", get("/usd-assets/0/robot.usda"), false, 403},
      {"a mesh with its token", get("/meshes/0" + t), false, 0},
      {"the page's own load with the cookie", with_cookie("/meshes/0/duckCM.png", "same-origin"), false, 0},
      {"the cookie from an older browser", with_cookie("/meshes/0", std::nullopt), false, 0},
      {"the cookie on another site's request", with_cookie("/meshes/0", "same-site"), false, 403},
      {"the cookie on a cross-site request", with_cookie("/api/project", "cross-site"), false, 403},
      {"socket with its token", get("/ws?x=1&token=" + std::string(kToken)), true, 0},
      {"socket without one", get("/ws"), true, 403},
      {"localhost is the server", request("GET", "/", "LOCALHOST:8765"), false, 0},
      {"so is [::1]", request("GET", "/", "[::1]:8765"), false, 0},
      {"and a name the user passed", request("GET", "/", "cell.lan:8765"), false, 0},
      {"a foreign name is not", request("GET", "/", "evil.example:8765"), false, 403},
      {"nor another port", request("GET", "/", "127.0.0.1:80"), false, 403},
      {"nor no Host at all", request("GET", "/", std::nullopt), false, 403},
      {"a repeated Host or Origin", twice, false, 400},
      {"own origin on the upgrade", request("GET", "/ws" + t, "127.0.0.1:8765", "http://127.0.0.1:8765"), true, 0},
      {"foreign origin on the upgrade", request("GET", "/ws" + t, "127.0.0.1:8765", "http://evil.example"), true, 403},
      {"foreign origin on a POST", request("POST", "/api/project" + t, "127.0.0.1:8765", "http://evil.example"),
       false, 403},
      {"origin of a GET is not asked", request("GET", "/a.js", "127.0.0.1:8765", "http://evil.example"), false, 0},
  };
  for (const Case& c : cases) {
    const auto refused = _core::server::screen(loopback_guard(), c.request, c.upgrade);
    // screen returns a refusal or nothing; nothing is compared as status 0, meaning the request
    // goes on to be answered.
    EXPECT_EQ(refused ? refused->status : 0u, c.status) << c.what;
  }
  // A server bound to a LAN address answers to that address, not to any
  // name a foreign page's DNS points at it.
  const Guard lan{kToken, 8765, _core::server::own_names("192.168.7.20", {})};
  // With no extra names given, a LAN-bound guard accepts only its literal address, so "cell.lan"
  // is refused here though the loopback guard took it.
  EXPECT_FALSE(_core::server::screen(lan, request("GET", "/", "192.168.7.20:8765"), false));
  EXPECT_EQ(_core::server::screen(lan, request("GET", "/", "cell.lan:8765"), false)->status, 403u);
  const std::string token = _core::server::new_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls must differ; a generator returning a fixed value would fail here.
  EXPECT_NE(token, _core::server::new_token());
}

TEST(StudioAssetFiles, RequestPathsOnlyNameChildrenOfTheirRoot) {
  zorvane_test::TempDir dir;
  dir.write("root/a.txt", "a");
  dir.write("root/sub/b.txt", "b");
  dir.write("secret.txt", "s");
  dir.write("root/.env", "KEY=1");
  dir.write("root/.git/config", "[core]");
  // "out" links back to the folder above root, so "out/secret.txt" reaches a file outside root
  // through a directory link.
  fs::create_directory_symlink(dir.path(), dir.path() / "root" / "out");
  fs::create_symlink(dir.path() / "secret.txt", dir.path() / "root" / "leak.txt");
  // A link whose target stays inside root; the cases still expect it refused, so links are
  // rejected as such, not by where they lead.
  fs::create_symlink(dir.path() / "root" / "a.txt", dir.path() / "root" / "inner.txt");
  const fs::path root = dir.path() / "root";

  struct Case {
    std::string relative;
    bool served;
  };
  // Only plain relative paths of existing regular files with non-hidden names are served. Refused:
  // "." or ".." parts, empty parts, backslashes, directories, links of any kind, dot-names and
  // missing files.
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
                                         {"inner.txt", false},  // no link is followed, even one staying inside
                                         {".env", false},
                                         {".git/config", false},
                                         {"missing.txt", false}}) {
    const auto file = _core::server::open_under(root, c.relative);
    EXPECT_EQ(file.has_value(), c.served) << c.relative;
    if (file) {
      // Only "a.txt" and "sub/b.txt" are served, so the expected contents are picked by name.
      EXPECT_EQ(file->read_all(), c.relative == "a.txt" ? "a" : "b");
    }
  }
  using _core::server::percent_decode;
  // Escapes decode in either case, and %20 becomes a space. Decoding does not refuse "..":
  // confinement is left to open_under.
  EXPECT_EQ(percent_decode("%2e%2E/a%20b"), "../a b");
  // Decoding happens once, so "%252e" yields "%2e" and not ".".
  EXPECT_EQ(percent_decode("%252e"), "%2e");  // decoded once only
  // A NUL byte, a truncated escape and a non-hex escape each make the whole path undecodable.
  EXPECT_EQ(percent_decode("a%00b"), std::nullopt);
  EXPECT_EQ(percent_decode("a%4"), std::nullopt);
  EXPECT_EQ(percent_decode("a%zz"), std::nullopt);
}

TEST(StudioAssetFiles, MeshSiblingsAreWhatTheMeshRefersTo) {
  zorvane_test::TempDir dir;
  // The obj names its material file through mtllib. The mtl names its texture after a "-s 1 1 1"
  // option, so the reader must skip options to find the file name.
  const fs::path obj = dir.write("duck.obj", "mtllib duck.mtl\nv 0 0 0\n");
  dir.write("duck.mtl", "newmtl a\nKd 1 1 1\nmap_Kd -s 1 1 1 duckCM.png\n");
  // A percent-encoded buffer URI is allowed under its decoded name ("part data.bin"). The data:
  // URI names no file, and the image URI is allowed as written.
  const fs::path gltf =
      dir.write("part.gltf", R"({"buffers":[{"uri":"part%20data.bin"},{"uri":"data:abc"}],"images":[{"uri":"t.png"}]})");
  // The stl names no other file; the cases still expect .mtl and .JPG siblings allowed and .txt
  // refused.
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
    // The studio folder holds a root index and app/index.html, so the fixture can check that a
    // directory route serves its index.
    dir.write("studio/index.html", "<html></html>");
    dir.write("studio/app/index.html", "app");
    dir.write("studio/main.js", "1");
    mesh = dir.write("meshes/duck.obj", "mtllib duck.mtl\n");
    dir.write("meshes/duck.mtl", "newmtl a\nmap_Kd duckCM.png\n");
    dir.write("meshes/duckCM.png", "png");
    // A file next to the mesh that nothing references; the routes must refuse it even though it
    // shares the mesh's folder.
    dir.write("meshes/notes.txt", "not for the studio");
    site.hub = _core::hub::SceneHub::create(zorvane_scene::Scene::empty());
    site.studio_dir = dir.path() / "studio";
    site.guard = loopback_guard();
    // Served because the cell uses it: a box drawn with the mesh.
    EXPECT_TRUE(zorvane_session::add_obstacle(*site.hub, "duck", zorvane_model::Box{Eigen::Vector3d(0.1, 0.1, 0.1)},
                                              zorvane_base::Pose::identity()));
    EXPECT_TRUE(zorvane_session::set_obstacle_visual_asset(*site.hub, "duck",
                                                           zorvane_model::VisualAsset{mesh.string(), "", {}, false}));
    // Registering the mesh path gives its route; the first mesh a hub registers is expected at
    // "/meshes/0".
    mesh_id = site.hub->mesh_url(mesh.string()).first;
  }
  // Every answer says its type is to be believed.
  Response respond(Request r) {
    const bool asset = r.target.starts_with("/meshes") || r.target.starts_with("/mesh-assets") ||
                       r.target.starts_with("/usd-assets");
    // Asset targets get the token appended unless a case wrote one, adding "&" after an existing
    // query and "?" otherwise, so the asset cases below test routing rather than the guard.
    if (asset && r.target.find("token=") == std::string::npos)
      r.target += std::string(r.target.find('?') == std::string::npos ? "?" : "&") + "token=" + kToken;
    Response answer = _core::server::respond(site, r);
    // Every answer, refusals and 404s included, must carry these two headers.
    EXPECT_EQ(header(answer, "x-content-type-options"), "nosniff") << r.target;
    EXPECT_EQ(header(answer, "cross-origin-resource-policy"), "same-origin") << r.target;
    return answer;
  }

  zorvane_test::TempDir dir;
  Site site;
  fs::path mesh;
  std::string mesh_id;
};

TEST_F(StudioRoutes, AssetRoutesServeRegisteredFilesAndRefuseTheRest) {
  ASSERT_EQ(mesh_id, "/meshes/0");
  const Response whole = respond(get("/meshes/0"));
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(body(whole), "mtllib duck.mtl\n");
  EXPECT_EQ(header(whole, "content-type"), "application/octet-stream");
  // Mesh bytes go out as opaque octet-stream and may be cached for an hour.
  EXPECT_EQ(header(whole, "cache-control"), "max-age=3600");
  EXPECT_EQ(body(respond(get("/meshes/0/duckCM.png"))), "png");
  struct Case {
    std::string target;
    unsigned status;
  };
  // 404 means a well-formed request naming nothing servable: an unreferenced sibling, traversal, a
  // dot-name, a backslash, a NUL, or an unregistered index. 400 means the index itself is not a
  // non-negative number.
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
  // Stderr is captured to check the read-failure message; rfind with 0 succeeds only when the text
  // begins with the expected prefix.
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
  // A POST body that is not valid JSON is refused with a prefixed message. Bytes that are not
  // UTF-8 are refused as well.
  Request post = request("POST", "/api/project" + t);
  post.body = "{";
  const Response refused = respond(post);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body.rfind("invalid project JSON: ", 0), 0u) << refused.body;
  post.body = "\xff\xfe";
  EXPECT_EQ(respond(post).status, 400u);
  // Posting back the project just downloaded must apply cleanly with an empty 200 answer, so
  // download and upload round-trip.
  post.body = project.body;
  const Response applied = respond(post);
  EXPECT_EQ(applied.status, 200u);
  EXPECT_TRUE(applied.body.empty());
  const Response script = respond(get("/api/export.py" + t));
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.body, *site.hub->python_code());
  EXPECT_EQ(header(script, "content-disposition"), "attachment; filename=\"scene.py\"");
  const Response bom = respond(get("/api/bom.csv" + t));
  EXPECT_EQ(bom.status, 200u);
  EXPECT_EQ(header(bom, "content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(header(bom, "content-disposition"), "attachment; filename=\"bom.csv\"");

  const Response index = respond(get("/"));
  EXPECT_EQ(body(index), "<html></html>");
  EXPECT_EQ(header(index, "content-type"), "text/html; charset=utf-8");
  // A token-less visit to the page sets no cookie; only a visit carrying the token hands out the
  // cookie later loads use.
  EXPECT_FALSE(header(index, "set-cookie"));
  // Opened with its token, the page gets the cookie its later loads carry.
  EXPECT_EQ(header(respond(get("/" + t)), "set-cookie"),
            std::string("zorvane-studio-8765=") + kToken + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(body(respond(get("/app"))), "app");
  // A directory route serves that directory's index.html, with or without the trailing slash.
  EXPECT_EQ(body(respond(get("/app/"))), "app");
  // The query string is ignored when finding the file, and the content type follows the file's
  // extension.
  EXPECT_EQ(header(respond(get("/main.js?v=2")), "content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(respond(get("/missing.js")).status, 404u);
  // The path decodes to one that climbs out of the studio folder, so it is answered 404, never as
  // a file from the meshes folder.
  EXPECT_EQ(respond(get("/%2e%2e/meshes/notes.txt")).status, 404u);
  // Methods other than those routed, such as DELETE, get 405, even on an existing file.
  EXPECT_EQ(respond(request("DELETE", "/main.js")).status, 405u);
}

}  // namespace
}  // namespace studio_routes_test_file
