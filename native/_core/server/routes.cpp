#include "_core/server/routes.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>

#include "_core/hub/scene_hub.hpp"
#include "_core/server/asset_files.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_scene/records/part/bom.hpp"
#include "zorvane_scene/scene.hpp"

namespace _core::server {

namespace fs = std::filesystem;
using zorvane_base::cat;

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Target {
  std::string_view path;
  std::string_view query;
};

Target split_target(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(s.find(sep, start), s.size());
    out.push_back(s.substr(start, end - start));
    if (end == s.size()) return out;
    start = end + 1;
  }
}

// Equal texts in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool token_in_query(const Guard& guard, std::string_view query) {
  for (std::string_view pair : split(query, '&')) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != "token") continue;
    const auto value = percent_decode(pair.substr(eq + 1));
    if (value && same_secret(*value, guard.token)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool token_in_cookie(const Guard& guard, const std::optional<std::string>& cookie) {
  if (!cookie) return false;
  const std::string name = cookie_name(guard.port);
  for (std::string_view pair : split(*cookie, ';')) {
    pair = trim(pair);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name && same_secret(pair.substr(eq + 1), guard.token))
      return true;
  }
  return false;
}

// The authorities under which this server is its own: each accepted name
// with the bound port (and without one on port 80).
bool own_host(const Guard& guard, std::string_view host) {
  const std::string h = lower_ascii(host);
  const std::string port = std::to_string(guard.port);
  for (const std::string& name : guard.names) {
    if (h == cat(name, ":", port)) return true;
    if (guard.port == 80 && h == name) return true;
  }
  return false;
}

// Routes that hand out the studio client's own files: the only ones a
// page may load before it has the token, and nothing in them is secret.
bool client_file_route(std::string_view path) {
  for (std::string_view prefix : {"/ws", "/api/", "/meshes/", "/mesh-assets/", "/usd-assets/"}) {
    if (path == prefix || path.starts_with(prefix)) return false;
  }
  return path != "/api" && path != "/meshes" && path != "/mesh-assets" && path != "/usd-assets";
}

Response status_text(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response not_found() { return empty(404); }

Response file_answer(OpenFile file, std::string_view cache_control) {
  Response r;
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.headers.emplace_back("cache-control", std::string(cache_control));
  r.file = std::move(file);
  return r;
}

// The relative text of `file` below `root` when the root leads it
// component by component; none otherwise.
std::optional<std::string> relative_below(const fs::path& root, const fs::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *r != *f) return std::nullopt;
  }
  std::string out;
  for (; f != file.end(); ++f) {
    if (f->empty()) continue;
    if (!out.empty()) out += '/';
    out += f->string();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A path parameter that must be an unsigned integer; none answers 400.
std::optional<std::size_t> index_param(std::string_view segment) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
  if (segment.empty() || ec != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
  return value;
}

Response bad_param(std::string_view segment) {
  return status_text(400, cat("invalid URL: cannot parse `", zorvane_base::utf8_lossy(std::string(segment)),
                              "` as an index"));
}

bool is_get(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The mesh as it was resolved when registered, opened without following
// a link: a link swapped in since, for the file or any folder above it,
// fails the open.
Response mesh_route(const Site& site, std::size_t id) {
  const auto mesh = site.hub->mesh_file(id);
  if (!mesh) return not_found();
  zorvane_base::Result<OpenFile, std::string> file = std::unexpected(zorvane_base::os_error_text(ENOENT));
  if (!mesh->resolved.empty()) file = open_without_links(mesh->resolved);
  if (!file) {
    const std::string line = cat("zorvane: failed to read mesh ", mesh->path.string(), ": ", file.error(), "\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    return not_found();
  }
  return file_answer(std::move(*file), "max-age=3600");
}

Response mesh_sibling_route(const Site& site, std::size_t id, std::string_view raw_sibling) {
  const auto mesh = site.hub->mesh_file(id);
  const auto sibling = percent_decode(raw_sibling);
  if (!mesh || mesh->resolved.empty() || !sibling || sibling->empty() || sibling->find('/') != std::string::npos ||
      sibling->find('\\') != std::string::npos || sibling->starts_with('.'))
    return not_found();
  if (!sibling_referenced(mesh->resolved, *sibling)) return not_found();
  auto file = open_without_links(mesh->resolved.parent_path() / *sibling);
  if (!file) return not_found();
  return file_answer(std::move(*file), "max-age=3600");
}

// A file a package lists, opened below the package root (no link inside
// it followed).
std::optional<OpenFile> open_listed(const fs::path& root, const std::optional<fs::path>& listed) {
  if (!listed) return std::nullopt;
  const auto relative = relative_below(root, *listed);
  if (!relative) return std::nullopt;
  return open_under(root, *relative);
}

Response visual_asset_route(const Site& site, std::size_t id, std::string_view raw_rest) {
  const auto rest = percent_decode(raw_rest);
  if (!rest || !plain_segments(*rest)) return not_found();
  const auto package = site.hub->visual_asset_package(id);
  if (!package) return not_found();
  auto file = open_listed(package->root, hub::package_file(*package, *rest));
  if (!file) return not_found();
  return file_answer(std::move(*file), "no-cache");
}

Response robot_asset_route(const Site& site, std::size_t robot, std::string_view raw_rest) {
  const auto rest = percent_decode(raw_rest);
  if (!rest || !plain_segments(*rest)) return not_found();
  const auto package = site.hub->robot_asset_package(robot);
  if (!package) return not_found();
  auto file = open_listed(package->root, hub::package_file(*package, *rest));
  if (!file) return not_found();
  return file_answer(std::move(*file), "no-cache");
}

Response download(std::string body, std::string_view type, std::string_view file_name) {
  Response r;
  r.headers.emplace_back("content-type", std::string(type));
  r.headers.emplace_back("content-disposition", cat("attachment; filename=\"", file_name, "\""));
  r.body = std::move(body);
  return r;
}

Response project_get(const Site& site) {
  auto text = site.hub->project_json();
  if (!text) return status_text(500, text.error().message());
  return download(std::move(*text), "application/json", "project.zorvane");
}

Response project_post(const Site& site, const Request& request) {
  if (!zorvane_base::is_valid_utf8(request.body)) return status_text(400, "request body is not valid UTF-8");
  const std::vector<fs::path> roots{site.studio_dir};
  auto applied = site.hub->apply_project_text(request.body, roots);
  if (!applied) return status_text(400, applied.error().message());
  return empty(200);
}

Response static_file(const Site& site, const Request& request, std::string_view raw_path) {
  if (!is_get(request)) return empty(405);
  const auto path = percent_decode(raw_path);
  if (!path || !path->starts_with('/')) return not_found();
  std::string relative = path->substr(1);
  if (relative.empty() || relative.ends_with('/')) relative += "index.html";
  auto file = open_under(site.studio_dir, relative);
  // A directory named without its final "/" serves its index too.
  if (!file) {
    relative += "/index.html";
    file = open_under(site.studio_dir, relative);
  }
  if (!file) return not_found();
  Response r;
  r.headers.emplace_back("content-type", std::string(content_type_of(fs::path(relative))));
  // The page opened with its token keeps it in a cookie its own later
  // loads (meshes, textures) carry and no script can read; SameSite keeps
  // other sites' pages from sending it.
  if (token_in_query(site.guard, split_target(request.target).query))
    r.headers.emplace_back("set-cookie", cat(cookie_name(site.guard.port), "=", site.guard.token,
                                             "; HttpOnly; SameSite=Strict; Path=/"));
  r.file = std::move(*file);
  return r;
}

}  // namespace

std::string new_token() {
  // std::random_device reads the kernel's random source (getrandom) here.
  std::random_device source;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = source();
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(word >> shift) & 0xF]);
  }
  return out;
}

bool is_socket_route(std::string_view target) { return split_target(target).path == "/ws"; }

bool is_upload(const Request& request) {
  return request.method == "POST" && split_target(request.target).path == "/api/project";
}

std::string cookie_name(std::uint16_t port) { return cat("zorvane-studio-", static_cast<unsigned>(port)); }

std::vector<std::string> own_names(std::string_view host, const std::vector<std::string>& extra) {
  std::vector<std::string> names{"127.0.0.1", "localhost", "[::1]"};
  const auto add = [&](std::string name) {
    name = lower_ascii(name);
    if (name.find(':') != std::string::npos && !name.starts_with('[')) name = cat("[", name, "]");
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  add(std::string(host));
  if (host == "0.0.0.0" || host == "::" || host.empty()) {
    // Reachable through every address of the machine: those addresses
    // and its own name are the server's; any other name is a foreign
    // site's.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
        const socklen_t size = a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(a->ifa_addr, size, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) continue;
        std::string address(text);
        // A link-local address carries its zone, which no Host header can.
        if (const std::size_t zone = address.find('%'); zone != std::string::npos) continue;
        add(address);
      }
      ::freeifaddrs(list);
    }
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) == 0) add(name);
  }
  for (const std::string& e : extra) add(e);
  return names;
}

bool carries_token(const Guard& guard, const Request& request) {
  return token_in_query(guard, split_target(request.target).query) || token_in_cookie(guard, request.cookie);
}

std::optional<Response> screen(const Guard& guard, const Request& request, bool upgrade) {
  if (request.repeated_header) return status_text(400, "repeated Host or Origin header");
  if (!request.host || !own_host(guard, *request.host)) return empty(403);
  if (request.origin && (upgrade || request.method == "POST")) {
    // The page that sent it must come from this server, under the name
    // the request was sent to.
    if (lower_ascii(*request.origin) != cat("http://", lower_ascii(*request.host))) return empty(403);
  }
  const Target t = split_target(request.target);
  if (client_file_route(t.path)) return std::nullopt;
  if (token_in_query(guard, t.query)) return std::nullopt;
  if (!token_in_cookie(guard, request.cookie)) return empty(403);
  // The cookie alone: browsers send it with any request to this host,
  // pages of another port of it included (one site to the browser), so
  // a request the browser marks as not the page's own is refused.
  if (request.fetch_site && *request.fetch_site != "same-origin" && *request.fetch_site != "none") return empty(403);
  return std::nullopt;
}

namespace {

Response route(const Site& site, const Request& request) {
  // Only an origin-form target names a route: "meshes/1" is not "/meshes/1".
  if (!request.target.starts_with('/')) return empty(400);
  if (auto refused = screen(site.guard, request, false)) return std::move(*refused);
  const Target t = split_target(request.target);
  const auto segs = split(t.path.substr(1), '/');

  if (t.path == "/ws") return status_text(400, "expected a WebSocket upgrade");
  if (segs.size() >= 2 && (segs[0] == "meshes" || segs[0] == "mesh-assets" || segs[0] == "usd-assets")) {
    const bool mesh = segs[0] == "meshes";
    const bool routed = mesh ? segs.size() <= 3 : segs.size() >= 3 && !segs[2].empty();
    if (routed) {
      if (!is_get(request)) return empty(405);
      const auto id = index_param(segs[1]);
      if (!id) return bad_param(segs[1]);
      // The rest: everything after the id's segment.
      const std::size_t rest_at = 1 + segs[0].size() + 1 + segs[1].size() + 1;
      const std::string_view rest = rest_at <= t.path.size() ? t.path.substr(rest_at) : std::string_view{};
      if (segs[0] == "meshes") return segs.size() == 2 ? mesh_route(site, *id) : mesh_sibling_route(site, *id, rest);
      if (segs[0] == "mesh-assets") return visual_asset_route(site, *id, rest);
      return robot_asset_route(site, *id, rest);
    }
  }
  if (t.path == "/api/scene") {
    if (!is_get(request)) return empty(405);
    Response r;
    r.headers.emplace_back("content-type", "application/json");
    r.body = site.hub->scene_init_json();
    return r;
  }
  if (t.path == "/api/project") {
    if (is_get(request)) return project_get(site);
    if (request.method == "POST") return project_post(site, request);
    return empty(405);
  }
  if (t.path == "/api/export.py") {
    if (!is_get(request)) return empty(405);
    // The same script as Scene.generate_python(); a cell holding what
    // project files cannot carry yet is refused with that error.
    auto script = site.hub->python_code();
    if (!script) return status_text(501, script.error().message());
    return download(std::move(*script), "text/x-python; charset=utf-8", "scene.py");
  }
  if (t.path == "/api/bom.csv") {
    if (!is_get(request)) return empty(405);
    std::string csv = site.hub->with_scene([](const zorvane_scene::Scene& scene) { return scene.bom().to_csv(); });
    return download(std::move(csv), "text/csv; charset=utf-8", "bom.csv");
  }
  return static_file(site, request, t.path);
}

}  // namespace

Response respond(const Site& site, const Request& request) {
  Response r = route(site, request);
  // No answer is to be read as another type than it says: a mesh loaded
  // by a foreign page as a script or a style sheet is refused by the
  // browser.
  r.headers.emplace_back("x-content-type-options", "nosniff");
  // Nor is it to be loaded by a page of another origin: the browser holds
  // to this even for an answer it kept in its cache (which pages of every
  // port of this host share), where no token or cookie is asked.
  r.headers.emplace_back("cross-origin-resource-policy", "same-origin");
  return r;
}

}  // namespace _core::server
