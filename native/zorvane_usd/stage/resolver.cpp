/*
 * Maps the asset paths named in layers to identifiers, to files and to bytes. create_identifier
 * anchors a relative path at the naming layer's identifier, or leaves a search-path name bare.
 * resolve_anywhere turns a path into a file by trying, in turn, a URL under the search
 * directories, a package member, an absolute path, each search directory and then the working
 * directory. resolve adds the optional confinement and records every file it kept out in a list
 * shared by copies. open_asset then reads either a plain file or a stored zip member through
 * libzip. Package members are written outer[inner], and split_package_path parses that form
 * wherever it appears.
 */
#include "zorvane_usd/stage/resolver.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>

#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"

namespace zorvane_usd {

namespace fs = std::filesystem;
using zorvane_base::cat;

namespace {

// 1 GiB, the cap on both a package member's declared size and a plain file's read length.
constexpr std::uint64_t kMaxMemberBytes = std::uint64_t{1} << 30;

// Only "." components are dropped; ".." stays and links are not followed. If the working directory
// cannot be read, a relative path is returned relative.
fs::path normalised_absolute(const fs::path& p) {
  fs::path abs = p;
  if (!p.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    abs = ec ? p : cwd / p;
  }
  fs::path out;
  for (const fs::path& part : abs) {
    if (part == ".") continue;
    out /= part;
  }
  return out;
}

// A bare stat: it follows links and reports any path that can be stat'ed, directories included.
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Compares the last five characters case-insensitively, so "A.USDZ" matches.
bool ends_with_usdz(std::string_view s) {
  if (s.size() < 5) return false;
  std::string tail(s.substr(s.size() - 5));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".usdz";
}

// The directory part of a member name inside a package ("a/b.usda" → "a/").
std::string member_dir(std::string_view inner) {
  const auto slash = inner.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(inner.substr(0, slash + 1));
}

// Example: "sub/../b.usda" becomes "b.usda"; "../b.usda" stays as it is.
std::string lexical_member(std::string_view joined) {
  // Members are joined lexically; ".." that would climb out stays and is
  // refused when the member is read.
  return fs::path(std::string(joined)).lexically_normal().generic_string();
}

// Used to reject the filename parts of a path that are empty, ".", ".." or a root.
bool is_plain_name(const fs::path& name) { return !name.empty() && name != "." && name != ".." && name != "/"; }

// Example: "ball.usda" and "parts/ball.usda" qualify; "/x", "./x" and "../x" do not.
bool is_search_path(std::string_view asset) {
  return !asset.empty() && !asset.starts_with('/') && !asset.starts_with("./") && !asset.starts_with("../") &&
         asset != "." && asset != "..";
}

// An absolute path's identifier: canonical when it exists.
std::string absolute_identifier(const fs::path& given) {
  const fs::path p = given.is_absolute() ? given : normalised_absolute(given);
  if (auto c = canonical_of(p)) return c->string();
  return p.lexically_normal().string();
}

std::string default_identifier(std::string_view asset, const std::string* anchor) {
  if (asset.empty()) return {};
  // A packaged asset keeps its member name unchanged and anchors only its outer part, recursively.
  if (auto pkg = split_package_path(asset)) return cat(default_identifier(pkg->outer, anchor), "[", pkg->inner, "]");
  const fs::path p{std::string(asset)};
  if (p.is_absolute()) return absolute_identifier(p);
  if (anchor && !anchor->empty()) {
    if (auto in = split_package_path(*anchor)) return cat(in->outer, "[", lexical_member(member_dir(in->inner) + std::string(asset)), "]");
    if (ends_with_usdz(*anchor)) return cat(*anchor, "[", lexical_member(asset), "]");
    return absolute_identifier(fs::path(*anchor).parent_path() / p);
  }
  return absolute_identifier(normalised_absolute(p));
}

}  // namespace

std::optional<std::string> strip_url(std::string_view asset_path) {
  std::size_t host = 0;
  // The omniverse size test adds nothing to starts_with; it only has to be at least 12 characters
  // long.
  if (asset_path.size() > 11 && asset_path.starts_with("omniverse://")) host = 12;
  else if (asset_path.starts_with("http://")) host = 7;
  else if (asset_path.starts_with("https://")) host = 8;
  else return std::nullopt;
  const auto slash = asset_path.find('/', host);
  if (slash == std::string_view::npos) return std::string();
  return std::string(asset_path.substr(slash));
}

std::optional<PackagePath> split_package_path(std::string_view path) {
  if (!path.ends_with(']')) return std::nullopt;
  // The outer part's own brackets nest: "a.usdz[b.usdz[c.usda]]".
  int depth = 0;
  // Scans from the end, counting brackets, so the split is at the '[' that matches the final ']':
  // "a.usdz[b.usdz[c.usda]]" gives outer "a.usdz" and inner "b.usdz[c.usda]".
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == ']') ++depth;
    else if (path[i] == '[' && --depth == 0) {
      // A path that opens with its matching '[' has no outer part, so it is treated as a plain
      // path.
      if (i == 0) return std::nullopt;
      return PackagePath{std::string(path.substr(0, i)), std::string(path.substr(i + 1, path.size() - i - 2))};
    }
  }
  return std::nullopt;
}

std::expected<std::string, std::string> read_package_member(const fs::path& outer, std::string_view inner,
                                                            std::string* member_name) {
  const std::string shown = zorvane_base::utf8_lossy(outer.native());
  int err = 0;
  // The archive is closed by zip_close on every return path.
  std::unique_ptr<zip_t, int (*)(zip_t*)> zip(zip_open(outer.c_str(), ZIP_RDONLY, &err), zip_close);
  if (!zip) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return std::unexpected(cat("package `", shown, "`: ", text));
  }
  zip_int64_t index = -1;
  std::string name(inner);
  if (name.empty()) {
    // A package's stage is its first file, which must be a layer.
    if (zip_get_num_entries(zip.get(), 0) < 1) return std::unexpected(cat("package `", shown, "` is empty"));
    index = 0;
    const char* first = zip_get_name(zip.get(), 0, 0);
    name = first ? first : "";
    // Only the first entry's extension is checked, so any later entries do not matter here.
    const std::string ext = get_extension(name);
    if (ext != "usd" && ext != "usda" && ext != "usdc")
      return std::unexpected(cat("package `", shown, "`: its first file `", name, "` is not a layer"));
  } else {
    index = zip_name_locate(zip.get(), name.c_str(), 0);
  }
  // The existence check comes first, so a missing member is reported as missing even when its name
  // also contains "..".
  if (index < 0) return std::unexpected(cat("package `", shown, "` has no member `", name, "`"));
  for (const fs::path& part : fs::path(name))
    if (part == ".." || part == "/")
      return std::unexpected(cat("package `", shown, "`: member `", name, "` leaves the package"));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0)
    return std::unexpected(cat("package `", shown, "`: ", zip_strerror(zip.get())));
  // Layers in a package are read in place by other readers, so they are
  // stored; a compressed member is not a valid package.
  if (!(st.valid & ZIP_STAT_COMP_METHOD) || st.comp_method != ZIP_CM_STORE)
    return std::unexpected(cat("package `", shown, "`: member `", name, "` is compressed; package members must be stored"));
  // The declared size is checked before the buffer is allocated, so an oversized header never
  // allocates.
  if (!(st.valid & ZIP_STAT_SIZE) || st.size > kMaxMemberBytes)
    return std::unexpected(cat("package `", shown, "`: member `", name, "` declares ", static_cast<unsigned long long>(st.size),
                               " bytes, more than ", static_cast<unsigned long long>(kMaxMemberBytes)));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0),
                                                         zip_fclose);
  if (!file) return std::unexpected(cat("package `", shown, "`: ", zip_strerror(zip.get())));
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_fread(file.get(), bytes.data(), st.size);
  // A short read is reported as truncation rather than returning partial bytes.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
    return std::unexpected(cat("package `", shown, "`: member `", name, "` is truncated"));
  if (member_name) *member_name = name;
  return bytes;
}

// Example: requesting "/d/link.usda" that resolves to "/real/t.usda" gives canonical("/d") +
// "/link.usda" when that path exists, so the name is kept while the directory is canonical.
std::string preserve_link_name(const fs::path& requested, const fs::path& resolved) {
  const fs::path wanted = requested.filename();
  if (!is_plain_name(wanted)) return resolved.string();
  if (is_plain_name(resolved.filename()) && resolved.filename() == wanted) return resolved.string();
  const fs::path parent = requested.parent_path();
  if (parent.empty()) return resolved.string();
  const auto dir = canonical_of(parent);
  if (!dir) return resolved.string();
  const fs::path kept = *dir / wanted;
  return path_exists(kept) ? kept.string() : resolved.string();
}

SearchPathResolver::SearchPathResolver(const std::vector<fs::path>& directories) {
  m_directories.reserve(directories.size());
  for (const fs::path& d : directories) m_directories.push_back(normalised_absolute(d));
}

// The steps run in order: URL, default identifier, package, then the anchor beside the layer. An
// asset named from inside a package keeps its package identifier.
std::string SearchPathResolver::create_identifier(std::string_view asset_path, const std::string* anchor) const {
  // A URL stays a URL: its identifier must not turn into a local absolute
  // path, which the next resolve would read.
  if (strip_url(asset_path)) return std::string(asset_path);
  std::string def = default_identifier(asset_path, anchor);
  if (split_package_path(def)) return def;
  fs::path candidate;
  if (asset_path.starts_with('/')) {
    candidate = fs::path(std::string(asset_path));
  } else if (!asset_path.empty() && anchor && !fs::path(*anchor).parent_path().empty() && !split_package_path(*anchor)) {
    candidate = fs::path(*anchor).parent_path() / std::string(asset_path);
    // A search-path asset path ("ball.usda", "parts/ball.usda"; not "./"
    // or "../") is found beside the layer that names it, else by the
    // search list, as usd-core's default resolver does: it stays
    // unanchored for resolve().
    if (is_search_path(asset_path) && !path_exists(candidate)) return fs::path(std::string(asset_path)).lexically_normal().string();
  } else {
    return def;
  }
  // The candidate is re-encoded lossily before preserve_link_name compares it with the default
  // identifier.
  return preserve_link_name(fs::path(zorvane_base::utf8_lossy(candidate.native())), fs::path(def));
}

SearchPathResolver::SearchPathResolver(const std::vector<fs::path>& directories, const fs::path& confine)
    : SearchPathResolver(directories) {
  // Falls back to the normalised path when the confine folder cannot be canonicalised, for example
  // when it does not exist.
  m_confine = canonical_of(normalised_absolute(confine)).value_or(normalised_absolute(confine));
  m_refused = std::make_shared<std::vector<std::string>>();
}

// resolve is const yet records refusals, because the vector is reached through the shared pointer.
std::optional<std::string> SearchPathResolver::resolve(std::string_view asset_path) const {
  auto resolved = resolve_anywhere(asset_path);
  if (!resolved || !m_confine) return resolved;
  // A package member lies where its package does.
  std::string file = *resolved;
  while (auto pkg = split_package_path(file)) file = pkg->outer;
  const auto c = canonical_of(fs::path(file));
  if (c) {
    // Compares path components rather than characters, so "/a/bc" is not inside "/a/b".
    auto [end, at] = std::mismatch(m_confine->begin(), m_confine->end(), c->begin(), c->end());
    if (end == m_confine->end()) return resolved;
  }
  // A file whose canonical path cannot be found is refused as well. Each file is listed once, in
  // the order it was first refused.
  if (std::find(m_refused->begin(), m_refused->end(), file) == m_refused->end()) m_refused->push_back(file);
  return std::nullopt;
}

std::optional<std::string> SearchPathResolver::resolve_anywhere(std::string_view asset_path) const {
  if (auto url = strip_url(asset_path)) {
    // Only under a search directory, and only while the canonical file
    // stays there.
    std::string rel = *url;
    while (rel.starts_with('/')) rel.erase(0, 1);
    if (rel.empty()) return std::nullopt;
    // The first search directory where the joined path exists decides the outcome: if its
    // canonical file lies outside that directory, the result is none, and later directories are
    // not tried.
    for (const fs::path& dir : m_directories) {
      const fs::path joined = (dir / rel).lexically_normal();
      if (!path_exists(joined)) continue;
      const auto c = canonical_of(joined);
      const auto cd = canonical_of(dir);
      if (!c || !cd) return std::nullopt;
      auto [d_end, c_it] = std::mismatch(cd->begin(), cd->end(), c->begin(), c->end());
      if (d_end != cd->end()) return std::nullopt;
      return preserve_link_name(joined, *c);
    }
    return std::nullopt;
  }
  if (asset_path.empty()) return std::nullopt;
  if (auto pkg = split_package_path(asset_path)) {
    // The outer part goes through resolve, so confinement also applies to the package file.
    auto outer = resolve(pkg->outer);
    if (!outer) return std::nullopt;
    const fs::path outer_file = split_package_path(*outer) ? fs::path() : fs::path(*outer);
    if (outer_file.empty()) return std::nullopt;  // packages inside packages are not opened
    int err = 0;
    zip_t* zip = zip_open(outer_file.c_str(), ZIP_RDONLY, &err);
    if (!zip) return std::nullopt;
    const bool found = zip_name_locate(zip, pkg->inner.c_str(), 0) >= 0;
    zip_close(zip);
    if (!found) return std::nullopt;
    return cat(*outer, "[", pkg->inner, "]");
  }
  const fs::path p{std::string(asset_path)};
  if (p.is_absolute()) {
    const auto c = canonical_of(p);
    if (!c) return std::nullopt;
    return preserve_link_name(p, *c);
  }
  // The outer optional being empty means "not in this directory, keep looking"; an empty inner
  // value means the path exists but has no canonical form, which ends the search with none.
  auto try_dir = [&](const fs::path& dir) -> std::optional<std::optional<std::string>> {
    const fs::path joined = dir / p;
    if (!path_exists(joined)) return std::nullopt;
    const auto c = canonical_of(joined);
    if (!c) return std::optional<std::string>();
    return std::optional<std::string>(preserve_link_name(joined, *c));
  };
  // Search directories come before the working directory, and the first hit wins.
  for (const fs::path& dir : m_directories)
    if (auto found = try_dir(dir)) return *found;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  if (auto found = try_dir(cwd)) return *found;
  return std::nullopt;
}

std::optional<std::string> SearchPathResolver::resolve_for_new_asset(std::string_view asset_path) const {
  std::string path(asset_path);
  if (auto url = strip_url(asset_path)) path = *url;
  if (path.empty()) return std::nullopt;
  // A path without a leading slash is joined to the working directory; nothing is checked for
  // existence.
  if (path.starts_with('/')) return path;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return (cwd / path).string();
}

std::expected<std::string, std::string> SearchPathResolver::open_asset(std::string_view resolved) const {
  // A package member goes through read_package_member, with its stored-only and size rules.
  if (auto pkg = split_package_path(resolved)) return read_package_member(fs::path(pkg->outer), pkg->inner);
  std::error_code ec;
  const fs::path p{std::string(resolved)};
  if (!fs::is_regular_file(p, ec)) return std::unexpected(cat("`", zorvane_base::utf8_lossy(p.native()), "` is not a regular file"));
  std::string bytes;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return std::unexpected(cat("cannot open `", zorvane_base::utf8_lossy(p.native()), "`"));
  char buf[65536];
  std::size_t n;
  // Reads in 64 KiB chunks and stops as soon as more than 1 GiB has accumulated, so a file's size
  // is never trusted up front.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    bytes.append(buf, n);
    if (bytes.size() > kMaxMemberBytes) {
      std::fclose(f);
      return std::unexpected(cat("`", zorvane_base::utf8_lossy(p.native()), "` is larger than 1 GiB"));
    }
  }
  std::fclose(f);
  return bytes;
}

std::string SearchPathResolver::identity() const {
  // Only the search directories are included; the confine folder and the refused list are not part
  // of the identity.
  std::string out = "zorvane-search:";
  for (const fs::path& d : m_directories) out += zorvane_base::debug_str(zorvane_base::utf8_lossy(d.native()));
  return out;
}

std::optional<SearchPathResolver::Timestamp> SearchPathResolver::get_modification_timestamp(std::string_view,
                                                                                         std::string_view resolved) const {
  std::string file(resolved);
  // A package member takes the modification time of its outer file.
  if (auto pkg = split_package_path(resolved)) file = pkg->outer;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Timestamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Example: "a.tar.gz" gives "gz", while ".usda" (dot at position 0), a name without a dot, or
// non-UTF-8 text gives an empty string.
std::string get_extension(std::string_view path) {
  const fs::path name = fs::path(std::string(path)).filename();
  if (!is_plain_name(name)) return {};
  const std::string text = name.string();
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = text.substr(dot + 1);
  if (!zorvane_base::is_valid_utf8(ext)) return {};
  return ext;
}

}  // namespace zorvane_usd
