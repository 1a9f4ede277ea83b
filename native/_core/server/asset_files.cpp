/*
 * Resolves request paths to open files by walking from an already open directory descriptor one
 * component at a time with openat and O_NOFOLLOW, swapping in each child's descriptor as it goes.
 * The final descriptor is accepted only when fstat shows a regular file, and the result is an
 * owned OpenFile. open_under checks its names with plain_segments first, while open_without_links
 * starts from "/". sibling_referenced reads a mesh's OBJ material libraries or glTF document, each
 * capped in size, to collect the file names it refers to, using percent_decode for glTF URIs.
 * content_type_of maps a lowercased extension to a response type.
 */
#include "_core/server/asset_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <cctype>
#include <set>
#include <span>
#include <sstream>
#include <system_error>
#include <vector>

#include "zorvane_base/file.hpp"
#include "zorvane_base/json/reader.hpp"

namespace _core::server {

namespace fs = std::filesystem;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Each char is cast to unsigned char before tolower, since passing a negative char value is
  // undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string extension_of(const fs::path& p) {
  std::string ext = lower(p.extension().string());
  // extension() keeps the leading dot; dropping it leaves the bare, lowercased word that both the
  // type table and the sibling rules compare against. For example, "Part.OBJ" gives "obj".
  if (!ext.empty()) ext.erase(0, 1);
  return ext;
}

// A descriptor closed when it goes out of scope, for the directories
// walked through.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // Copying is deleted so that each descriptor is closed exactly once. The directory walks move to
  // the next level by swapping descriptors, which hands the old one to the temporary to close.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Without O_NONBLOCK a FIFO planted under the name would hold the opening
// thread until a writer came; regular files ignore the flag.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// `fd` as an OpenFile when it is a regular file (what was opened, not
// what the name says now); closed otherwise.
std::optional<OpenFile> regular(int fd) {
  struct stat st {};
  // fstat reads the descriptor itself, so a name replaced after the open cannot change the answer.
  // Anything other than a regular file, or a failed fstat, is closed here and yields none.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return OpenFile(fd, static_cast<std::uint64_t>(st.st_size));
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

// The statements of an OBJ or MTL text whose keyword is one of `keys`,
// each as its words after the keyword.
std::vector<std::vector<std::string>> statements(const std::string& text, std::span<const std::string_view> keys) {
  std::vector<std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto w = words(std::string_view(text).substr(start, end - start));
    // A keyword alone on its line, with no words after it, is skipped. So is a keyword written in
    // another case, since the match is exact.
    if (w.size() > 1 && std::find(keys.begin(), keys.end(), w.front()) != keys.end()) {
      w.erase(w.begin());
      out.push_back(std::move(w));
    }
    start = end + 1;
  }
  return out;
}

// Small reference files only: a material library or a glTF document.
std::optional<std::string> read_small(const fs::path& p) {
  zorvane_base::ReadOptions options;
  // 64 << 20 bytes is 64 MiB. A larger or unreadable file counts as having no references.
  options.max_bytes = std::uint64_t{64} << 20;
  auto text = zorvane_base::read_whole_file(p, options);
  if (!text) return std::nullopt;
  return std::move(*text);
}

constexpr std::array<std::string_view, 1> kMtllib{"mtllib"};
constexpr std::array<std::string_view, 15> kMaps{"map_Ka", "map_Kd", "map_Ks", "map_Ke", "map_Ns", "map_d",
                                                 "map_bump", "map_Bump", "bump", "disp", "decal", "refl",
                                                 "norm", "map_Pr", "map_Pm"};

std::set<std::string> obj_references(const fs::path& mesh) {
  std::set<std::string> names;
  const auto text = read_small(mesh);
  if (!text) return names;
  for (const auto& libs : statements(*text, kMtllib)) {
    for (const std::string& lib : libs) {
      names.insert(lib);
      // A library name containing a slash is still added as a reference itself, but its texture
      // maps are not collected.
      const auto mtl = read_small(mesh.parent_path() / lib);
      if (!mtl || lib.find('/') != std::string::npos) continue;
      // A map statement ends with the file name; options come before it.
      for (const auto& map : statements(*mtl, kMaps)) names.insert(map.back());
    }
  }
  return names;
}

std::set<std::string> gltf_references(const fs::path& mesh) {
  std::set<std::string> names;
  const auto text = read_small(mesh);
  if (!text) return names;
  const auto doc = zorvane_base::json::parse(*text);
  if (!doc) return names;
  for (const char* list : {"buffers", "images"}) {
    const auto* items = doc->find(list);
    if (!items || !items->is_array()) continue;
    for (const auto& item : items->as_array()) {
      const auto* uri = item.find("uri");
      // data: URIs carry their content inline and name no file, so they add nothing.
      if (!uri || !uri->is_string() || uri->as_string().starts_with("data:")) continue;
      // A URI whose escapes fail to decode is left out rather than added undecoded.
      if (auto decoded = percent_decode(uri->as_string())) names.insert(std::move(*decoded));
    }
  }
  return names;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two characters after the '%'. For "a%4" at i = 1, i + 2 = 3 is not below
      // the size 3, so the text is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Decoding happens once, so "%252F" yields "%2F", not "/". A decoded NUL is refused just
      // like a raw one.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool plain_segments(std::string_view relative) {
  if (relative.find('\\') != std::string_view::npos || relative.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view segment = relative.substr(start, end - start);
    // Each segment is checked as it is found: "a//b" and "a/" fail on the empty segment, and an
    // empty text fails at once.
    if (segment.empty() || segment.starts_with('.')) return false;
    if (end == relative.size()) return true;
    start = end + 1;
  }
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    // The current descriptor is closed before taking the other's. The other is left at -1 so its
    // destructor closes nothing, and the self check stops a self-move from closing its own
    // descriptor.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
    m_size = other.m_size;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (m_fd >= 0) ::close(m_fd);
}

std::optional<std::string> OpenFile::read_all() const {
  // The buffer is sized from the size recorded at open. pread reads from explicit offsets, so the
  // descriptor's own position is neither used nor moved.
  std::string out(m_size, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A zero return before the buffer is full means the file is now shorter than recorded. That,
    // or any error other than EINTR, yields none.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::optional<OpenFile> open_under(const fs::path& root, std::string_view relative) {
  if (!plain_segments(relative)) return std::nullopt;
  Fd dir(::open(root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (dir.fd < 0) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string name(relative.substr(start, end - start));
    if (end == relative.size()) {
      const int fd = ::openat(dir.fd, name.c_str(), kReadFlags | O_NOFOLLOW);
      if (fd < 0) return std::nullopt;
      return regular(fd);
    }
    // O_NOFOLLOW with O_DIRECTORY: a link standing for a directory fails
    // (ELOOP or ENOTDIR) rather than leading anywhere.
    Fd next(::openat(dir.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    if (next.fd < 0) return std::nullopt;
    // After the swap, dir holds the child and next holds the parent, which next's destructor
    // closes at the end of this pass.
    std::swap(dir.fd, next.fd);
    start = end + 1;
  }
}

zorvane_base::Result<OpenFile, std::string> open_without_links(const fs::path& path) {
  const auto refused = [](int err) { return std::unexpected(zorvane_base::os_error_text(err)); };
  if (!path.is_absolute()) return refused(EINVAL);
  std::vector<std::string> names;
  for (const fs::path& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return refused(EINVAL);
    names.push_back(name);
  }
  // "/" alone, or a path made only of separators, leaves no names and is refused as a directory.
  if (names.empty()) return refused(EISDIR);
  Fd dir(::open("/", O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (dir.fd < 0) return refused(errno);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    // O_NOFOLLOW with O_DIRECTORY: a link standing for a directory fails
    // (ELOOP or ENOTDIR) rather than leading anywhere.
    Fd next(::openat(dir.fd, names[i].c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    if (next.fd < 0) return refused(errno);
    std::swap(dir.fd, next.fd);
  }
  const int fd = ::openat(dir.fd, names.back().c_str(), kReadFlags | O_NOFOLLOW);
  if (fd < 0) return refused(errno);
  // What was opened, not what the name says now.
  auto file = regular(fd);
  // A file that is not regular has no errno, so a fixed text is returned instead of the system's.
  if (!file) return std::unexpected(std::string("not a regular file"));
  return std::move(*file);
}

bool sibling_referenced(const fs::path& mesh, std::string_view sibling) {
  const std::string ext = extension_of(mesh);
  // The mesh extension is lowercased, but the sibling name is compared exactly, so a reference to
  // "Tex.png" does not admit "tex.png".
  if (ext == "obj") return obj_references(mesh).contains(std::string(sibling));
  if (ext == "gltf") return gltf_references(mesh).contains(std::string(sibling));
  static const std::set<std::string, std::less<>> kLoose{"mtl", "png", "jpg", "jpeg", "bmp", "tga"};
  // For any other mesh, including glb and stl, only the sibling's extension is consulted,
  // lowercased.
  return kLoose.contains(extension_of(fs::path(std::string(sibling))));
}

std::string_view content_type_of(const fs::path& file) {
  static const std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"glb", "model/gltf-binary"},
      {"gltf", "model/gltf+json"},
      {"stl", "model/stl"},
  }};
  const std::string ext = extension_of(file);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace _core::server
