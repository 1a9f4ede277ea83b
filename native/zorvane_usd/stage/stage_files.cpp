/*
 * Opens USD stages for import, reads the root layer's units and up axis, lists the files a stage
 * depends on, lays them out as a package under the stage's folder, and writes extracted meshes
 * into a cache of binary STL files named by their bytes. collect_dependencies is the core of the
 * file list: it opens the stage, gathers every loaded layer and every asset value resolved from
 * the layer that authored it, and keeps only existing regular files whose canonical path lies
 * under an allowed directory. stage_dependencies and stage_package both build on it; stage_package
 * re-roots each file below the stage's folder. files_outside instead opens through a confining
 * resolver and returns what that resolver refused.
 */
#include "zorvane_usd/stage/stage_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "zorvane_base/cache_root.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/siphash.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_mesh/mesh_data.hpp"
#include "zorvane_mesh/stl.hpp"
#include "zorvane_usd/layer/value.hpp"
#include "zorvane_usd/stage/stage.hpp"

namespace zorvane_usd {

namespace fs = std::filesystem;
using zorvane_base::cat;

// Builds one sentence per error kind; the final branch takes every alternative not named before
// it.
std::string UsdImportError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, import_error::Open>) return cat("failed to open USD stage `", e.path, "`: ", e.cause);
        else if constexpr (std::is_same_v<E, import_error::Traverse>) return cat("failed to traverse USD stage: ", e.cause);
        else if constexpr (std::is_same_v<E, import_error::Articulation>) return cat("articulation import failed: ", e.cause);
        else if constexpr (std::is_same_v<E, import_error::MeshWrite>) return cat("failed to write extracted mesh: ", e.io);
        else return cat("recording import failed: ", e.cause);
      },
      variant());
}

std::string UsdImportError::debug() const {
  // Indexed by the variant's index(), so this order must follow the order of the variant's
  // alternatives.
  static const char* kNames[] = {"Open", "Traverse", "Articulation", "MeshWrite", "Recording"};
  return cat(kNames[index()], "(", zorvane_base::debug_str(message()), ")");
}

namespace {

// Lossy conversion, so a file name that is not valid UTF-8 still yields a message.
std::string shown(const fs::path& p) { return zorvane_base::utf8_lossy(p.native()); }

// Absolute without touching the file system: "." dropped, ".." removing
// the last component (nothing at the root).
std::expected<fs::path, std::string> lexical_absolute(std::string_view path) {
  fs::path p{std::string(path)};
  if (!p.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(cat(ec.message(), " (os error ", ec.value(), ")"));
    p = cwd / p;
  }
  std::vector<std::string> parts;
  for (const fs::path& part : p) {
    const std::string s = part.native();
    // The root component and the empty component left by a trailing slash are skipped. For
    // example, "/a/./b/../c/" yields the parts a and c, which give "/a/c", and "/../x" gives "/x".
    if (s == "/" || s == "." || s.empty()) continue;
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(s);
  }
  fs::path out = "/";
  for (const auto& s : parts) out /= s;
  return out;
}

// Compares component by component instead of as one string, which changes the order. "/a/b" sorts
// before "/a-b" because "a" < "a-b", while a plain string compare puts "/a-b" first because '-' <
// '/'.
bool component_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  // When every shared component is equal, the shorter path sorts first, and equal paths compare as
  // not less.
  return ia == a.end() && ib != b.end();
}

// Equality consistent with component_less, so that std::unique after the sort removes exactly the
// neighbours the sort treats as equal.
bool component_equal(const fs::path& a, const fs::path& b) { return !component_less(a, b) && !component_less(b, a); }

// True when all of dir's components start file's, so dir itself counts as under dir. "/data/x" is
// not under "/dat", unlike with a string prefix test.
bool is_under(const fs::path& file, const fs::path& dir) {
  auto [d, f] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  return d == dir.end();
}

bool is_regular(const fs::path& p) {
  struct stat st;
  // stat follows links, so a link that points to a regular file counts as regular.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The canonical form of a file's directory with its own name kept: the
// path the file is known by inside its package, links in its directories
// resolved.
std::optional<fs::path> with_canonical_parent(const fs::path& p) {
  std::error_code ec;
  const fs::path dir = fs::canonical(p.parent_path(), ec);
  // canonical fails when the directory does not exist, and the caller then gets none.
  if (ec) return std::nullopt;
  return dir / p.filename();
}

// Every asset-valued attribute of the stage, as (asset path, identifier
// of the layer whose opinion holds it), the strongest opinion of each.
template <class F>
void for_each_asset_value(const Stage& stage, F&& f) {
  // traverse excludes its starting path, so the pseudo-root is added by hand to catch its
  // properties too.
  std::vector<std::string> prims = {"/"};
  for (std::string& p : stage.traverse("/")) prims.push_back(std::move(p));
  for (const std::string& prim : prims) {
    for (const std::string& name : stage.property_names(prim)) {
      const auto ops = stage.property_opinions(prim, name);
      // The strongest opinion decides whether the property is an attribute, so relationships are
      // skipped.
      if (ops.empty() || ops.front().spec->type != SpecType::Attribute) continue;
      // Only the strongest opinion holding a default counts. The break stops there even when that
      // default is not an asset, so a weaker layer's asset value hidden behind it is never
      // reported.
      for (const auto& op : ops) {
        const Value* v = op.spec->field("default");
        if (!v) continue;
        if (v->kind() == Kind::AssetPath)
          for (const std::string& a : v->text_items()) f(a, stage.layers()[op.layer].identifier);
        break;
      }
    }
  }
}

}  // namespace

std::vector<fs::path> import_search_list(std::string_view path, const std::vector<fs::path>& search_dirs) {
  std::vector<fs::path> out = search_dirs;
  const fs::path p{std::string(path)};
  // This adds the parent for "/x/s.usda" ("/x") and for a bare "s.usda" (an empty path). It adds
  // nothing for a root-only path such as "/".
  if (p.has_relative_path() || !p.has_root_path()) out.push_back(p.parent_path());
  return out;
}

std::expected<std::shared_ptr<const Stage>, UsdImportError> open_import_stage(std::string_view path,
                                                                             const std::vector<fs::path>& search_dirs) {
  // The given search directories come before the stage's own directory.
  auto stage = Stage::open(path, SearchPathResolver(import_search_list(path, search_dirs)));
  if (!stage) return std::unexpected(UsdImportError(import_error::Open{zorvane_base::utf8_lossy(path), stage.error()}));
  return std::move(*stage);
}

std::expected<std::shared_ptr<const Stage>, UsdImportError> open_import_stage(std::string_view path,
                                                                             const std::vector<fs::path>& search_dirs,
                                                                             const fs::path& confine) {
  // The same as above, except that the resolver also receives the confining directory.
  auto stage = Stage::open(path, SearchPathResolver(import_search_list(path, search_dirs), confine));
  if (!stage) return std::unexpected(UsdImportError(import_error::Open{zorvane_base::utf8_lossy(path), stage.error()}));
  return std::move(*stage);
}

StageUnits stage_units(const Stage& stage, std::vector<std::string>* warnings) {
  StageUnits u;
  const Spec* root = stage.root_layer().find("/");
  if (!root) return u;
  // A value of another kind keeps the default and adds no warning. An array, or a count other than
  // one, becomes NaN and so does warn. The fallback is only used in the warning text; out keeps
  // its initial value, which equals it for both keys here.
  const auto unit = [&](const char* key, const char* what, double fallback, double& out) {
    const Value* m = root->field(key);
    if (!m || (m->kind() != Kind::Double && m->kind() != Kind::Float)) return;
    const double v = !m->is_array() && m->count() == 1 ? m->number_at(0) : std::nan("");
    // The test rejects NaN, infinity, zero and negative values.
    if (std::isfinite(v) && v > 0.0) out = v;
    else if (warnings) warnings->push_back(cat("/: ", key, " ", v, " is not a positive ", what, "; using ", fallback));
  };
  unit("metersPerUnit", "length", 0.01, u.meters_per_unit);
  unit("kilogramsPerUnit", "mass", 1.0, u.kilograms_per_unit);
  // Only a single "Z" token changes the axis, to the identity rotation. Any other value keeps the
  // default (x, y, z, w) = (0.7071, 0, 0, 0.7071), a quarter turn about X.
  if (const Value* a = root->field("upAxis")) {
    if (a->kind() == Kind::Token && !a->is_array() && !a->text_items().empty() && a->text_items().front() == "Z") {
      u.up_rotation = {0.0, 0.0, 0.0, 1.0};
      u.z_up = true;
    }
  }
  return u;
}

std::expected<StageDependencies, UsdImportError> collect_dependencies(std::string_view path,
                                                                      const std::vector<fs::path>& search_dirs) {
  std::vector<fs::path> search = search_dirs;
  const fs::path given{std::string(path)};
  // "/x/s.usda" adds "/x". A bare relative name such as "s.usda" adds an empty parent.
  if (given.has_parent_path() || given.is_relative()) search.push_back(given.parent_path());
  auto opened = Stage::open(path, SearchPathResolver(search));
  if (!opened) return std::unexpected(UsdImportError(import_error::Open{zorvane_base::utf8_lossy(path), opened.error()}));
  const Stage& stage = **opened;

  // The directories a dependency may come from, canonical.
  std::vector<fs::path> allowed;
  {
    std::error_code ec;
    auto abs = lexical_absolute(path);
    if (abs) {
      const fs::path dir = fs::canonical(abs->parent_path(), ec);
      if (!ec) allowed.push_back(dir);
    }
    for (const fs::path& d : search_dirs) {
      const fs::path c = fs::canonical(d.is_absolute() ? d : fs::current_path(ec) / d, ec);
      if (!ec) allowed.push_back(c);
    }
  }

  StageDependencies out;
  std::vector<fs::path> found;
  // Asset values, resolved from the layer that authored them.
  const auto add_asset = [&](const std::string& asset, const std::string& anchor) {
    if (asset.empty()) return;
    // The asset path is anchored at its authoring layer before resolution.
    const std::string id = stage.resolver().create_identifier(asset, &anchor);
    const auto resolved = stage.resolver().resolve(id);
    // An asset that does not resolve, or that resolves into a package ("outer[inner]"), is not
    // listed. Only a URL-like asset gets a skipped sentence; any other such asset is dropped
    // without one.
    if (!resolved || split_package_path(*resolved)) {
      if (strip_url(asset))
        out.skipped.push_back(cat("asset `", asset, "` is a URL that no search directory holds; not packaged"));
      return;
    }
    // Only existing regular files are recorded, so a directory or a missing path is dropped.
    if (is_regular(*resolved)) found.emplace_back(*resolved);
  };
  for_each_asset_value(stage, add_asset);
  for (const auto& layer : stage.layers()) {
    if (split_package_path(layer.identifier)) continue;
    if (is_regular(layer.identifier)) found.emplace_back(layer.identifier);
  }
  // Confinement: the canonical file, its last link followed, must lie
  // under an allowed directory.
  for (const fs::path& f : found) {
    std::error_code ec;
    // canonical follows every link, the last one included, so a link inside the folder that points
    // elsewhere counts as outside.
    const fs::path c = fs::canonical(f, ec);
    const bool inside = !ec && std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& d) { return is_under(c, d); });
    if (inside) {
      out.files.push_back(f);
      continue;
    }
    out.outside.push_back(f);
    // A file found twice, for example as a layer and as an asset, gets only one sentence. The
    // match is on its backquoted name.
    if (std::none_of(out.skipped.begin(), out.skipped.end(), [&](const std::string& s) { return s.find(cat("`", shown(f), "`")) != std::string::npos; })) {
      out.skipped.push_back(cat("`", shown(f), "` lies outside the stage's folder and the search folders; not packaged"));
    }
  }
  // The stage path is added as given, not canonical, and without the confinement test.
  out.files.push_back(given);
  // The sort followed by unique removes repeats, such as a layer that is also named by an asset
  // value.
  std::sort(out.files.begin(), out.files.end(), component_less);
  out.files.erase(std::unique(out.files.begin(), out.files.end(), component_equal), out.files.end());
  return out;
}

std::expected<std::vector<fs::path>, UsdImportError> stage_dependencies(std::string_view path,
                                                                       const std::vector<fs::path>& search_dirs) {
  // Only the file list is returned; the skipped sentences and the outside files are dropped.
  auto deps = collect_dependencies(path, search_dirs);
  if (!deps) return std::unexpected(std::move(deps.error()));
  return std::move(deps->files);
}

std::expected<std::vector<std::string>, UsdImportError> files_outside(std::string_view path, const fs::path& root) {
  const fs::path given{std::string(path)};
  // The search list holds only the stage's directory. The resolver records every path it refuses
  // for lying outside root.
  const SearchPathResolver confined({given.parent_path()}, root);
  auto opened = Stage::open(path, confined);
  if (!opened) {
    // The stage itself may be what lies outside.
    if (auto refused = confined.refused(); !refused.empty()) return refused;
    return std::unexpected(UsdImportError(import_error::Open{zorvane_base::utf8_lossy(path), opened.error()}));
  }
  const Stage& stage = **opened;
  // Layers were resolved while composing; asset values are resolved here,
  // from the layer that authored them, as an import or a package would.
  for_each_asset_value(stage, [&](const std::string& asset, const std::string& anchor) {
    // Resolved only so the resolver records any refusal; the result itself is discarded.
    if (!asset.empty()) (void)stage.resolver().resolve(stage.resolver().create_identifier(asset, &anchor));
  });
  return confined.refused();
}

std::expected<StagePackage, UsdImportError> stage_package(std::string_view path) {
  // Made absolute first, so root and every file path are absolute and compare lexically.
  auto abs = lexical_absolute(path);
  if (!abs) return std::unexpected(UsdImportError(import_error::MeshWrite{abs.error()}));
  // No extra search directories are passed, so only the stage's own folder is allowed.
  auto deps = collect_dependencies(abs->native(), {});
  if (!deps) return std::unexpected(std::move(deps.error()));
  StagePackage pkg;
  pkg.stage = *abs;
  pkg.root = abs->parent_path();
  pkg.skipped = std::move(deps->skipped);
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(pkg.root, ec);
  // The root stays at the stage's folder: each file is placed by its path
  // below that folder (its own name kept, its folders' links resolved).
  for (const fs::path& f : deps->files) {
    auto fa = lexical_absolute(f.native());
    if (!fa) return std::unexpected(UsdImportError(import_error::MeshWrite{fa.error()}));
    // A file lexically under root is kept as it is.
    if (is_under(*fa, pkg.root)) {
      pkg.files.push_back(*fa);
      continue;
    }
    // Any other file is re-expressed through its canonical directory. With root "/p/s" resolving
    // to "/real/s", the file "/real/s/tex/a.png" becomes "/p/s/tex/a.png". If the root failed to
    // canonicalize, every such file is skipped.
    const auto kept = ec ? std::nullopt : with_canonical_parent(*fa);
    if (kept && is_under(*kept, canonical_root)) {
      pkg.files.push_back(pkg.root / kept->lexically_relative(canonical_root));
    } else {
      pkg.skipped.push_back(cat("`", shown(*fa), "` lies outside the stage's folder `", shown(pkg.root), "`; not packaged"));
    }
  }
  std::sort(pkg.files.begin(), pkg.files.end(), component_less);
  pkg.files.erase(std::unique(pkg.files.begin(), pkg.files.end(), component_equal), pkg.files.end());
  return pkg;
}

fs::path default_mesh_cache_dir() { return zorvane_base::cache_root().path / "usd-meshes"; }

std::uint64_t mesh_cache_hash(std::string_view bytes) {
  zorvane_base::SipHasher13 h(0, 0);
  // The byte count is hashed ahead of the bytes themselves.
  h.write_u64_le(static_cast<std::uint64_t>(bytes.size()));
  h.write(bytes);
  return h.finish();
}

std::expected<fs::path, std::string> write_stl_cached(const fs::path& dir, const zorvane_mesh::MeshData& mesh) {
  std::error_code ec;
  // create_directories also succeeds when the directory already exists.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(cat(ec.message(), " (os error ", ec.value(), ")"));
  const std::string bytes = zorvane_mesh::to_stl_binary(mesh);
  const std::uint64_t hash = mesh_cache_hash(bytes);
  char name[64];
  // A 684-byte STL (84 bytes of header and count plus 12 triangles of 50 bytes) gets the name
  // "2ac-" followed by the hash as 16 hex digits and ".stl".
  std::snprintf(name, sizeof name, "%llx-%016llx.stl", static_cast<unsigned long long>(bytes.size()),
                static_cast<unsigned long long>(hash));
  const fs::path target = dir / name;
  // Reused only when the file itself (not a link) holds exactly these bytes.
  zorvane_base::ReadOptions read;
  // The read does not follow links and reads at most as many bytes as the new mesh. Only a read
  // whose size and hash both match reuses the file; any failed read falls through to writing.
  read.follow_links = false;
  read.max_bytes = bytes.size();
  if (auto existing = zorvane_base::read_whole_file(target, read))
    if (existing->size() == bytes.size() && mesh_cache_hash(*existing) == hash) return target;
  // A fresh name beside the target, created exclusively and never through
  // a link, then renamed over whatever sits at the target (a planted link
  // is replaced, its target untouched).
  const auto os_text = [](int err) { return zorvane_base::os_error_text(err); };
  // The temporary name carries the process id and the attempt number. A name that already exists
  // is retried up to 100 times before the error is returned.
  for (int attempt = 0;; ++attempt) {
    char tmp_name[96];
    std::snprintf(tmp_name, sizeof tmp_name, ".%s.%ld.%d.tmp", name, static_cast<long>(::getpid()), attempt);
    const fs::path tmp = dir / tmp_name;
    // O_EXCL with O_NOFOLLOW makes the open fail instead of opening an existing file or a link at
    // that name.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return std::unexpected(os_text(errno));
    }
    std::size_t done = 0;
    // Short writes are continued and an EINTR is retried, so the loop ends only with every byte
    // written or an error.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // errno is saved before close and unlink, which can overwrite it.
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(os_text(err));
      }
      done += static_cast<std::size_t>(n);
    }
    // close can report a failed write, so its error counts as one.
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(os_text(err));
    }
    // The temporary file sits in the same directory, so the rename replaces whatever is at the
    // target in one step.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(os_text(err));
    }
    return target;
  }
}

}  // namespace zorvane_usd
