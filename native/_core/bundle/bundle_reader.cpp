// Opening a project bundle as an untrusted archive: every name checked
// before anything is written, the wanted entries streamed into a fresh
// temporary folder within the reader's limits and the folder renamed whole
// into the cache, then the document's references pointed into it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <system_error>

#include "_core/bundle/project_bundle.hpp"
#include "zorvane_base/cache_root.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/siphash.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_mesh/load.hpp"
#include "zorvane_model/mesh_path.hpp"
#include "zorvane_usd/stage/stage_files.hpp"

namespace _core::bundle {

namespace fs = std::filesystem;
namespace project = zorvane_scene::project;
using zorvane_base::cat;
using zorvane_base::Result;

namespace {

using Refusal = std::unexpected<std::string>;

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// Names of the entries a bundle's references point at.
bool unpacked(std::string_view name) {
  return name.starts_with("assets/") || name.starts_with("robot/") || name.starts_with("robot_");
}

bool has_dotdot(std::string_view name) {
  std::size_t i = 0;
  while (i <= name.size()) {
    const std::size_t slash = std::min(name.find('/', i), name.size());
    if (name.substr(i, slash - i) == "..") return true;
    i = slash + 1;
  }
  return false;
}

// Why an entry name may not be unpacked anywhere, if it may not.
std::optional<std::string> bad_name(std::string_view name) {
  if (name.empty()) return "has an empty name";
  if (name.find('\0') != std::string_view::npos) return "has a NUL byte in its name";
  if (name.find('\\') != std::string_view::npos) return "has a backslash in its name";
  if (name.front() == '/') return "has an absolute name";
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
    return "names a drive";
  if (has_dotdot(name)) return "has a `..` component";
  return std::nullopt;
}

std::string entry_text(std::string_view name) { return cat("entry `", zorvane_base::utf8_lossy(name), "` "); }

// Little-endian fields of the archive's records.
std::uint64_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int k = width - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
  return v;
}

// The entry names exactly as the central directory holds them, in its
// order. libzip turns a NUL byte in a name into a space, so the names are
// judged here on their raw bytes. None when the directory cannot be found
// where its end record says (libzip has opened the archive, so a
// well-formed one always can).
std::optional<std::vector<std::string_view>> raw_names(std::string_view bytes) {
  constexpr std::size_t kEnd = 22;  // end record without its comment
  if (bytes.size() < kEnd) return std::nullopt;
  std::size_t end = std::string_view::npos;
  const std::size_t lowest = bytes.size() >= kEnd + 0xffff ? bytes.size() - kEnd - 0xffff : 0;
  for (std::size_t at = bytes.size() - kEnd + 1; at-- > lowest;) {
    if (le(bytes, at, 4) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;
  std::uint64_t count = le(bytes, end + 10, 2);
  std::uint64_t size = le(bytes, end + 12, 4);
  std::uint64_t offset = le(bytes, end + 16, 4);
  if (count == 0xffff || size == 0xffffffff || offset == 0xffffffff) {
    // The zip64 end record, found through its locator just before.
    if (end < 20 || le(bytes, end - 20, 4) != 0x07064b50) return std::nullopt;
    const std::uint64_t at = le(bytes, end - 20 + 8, 8);
    if (at > bytes.size() || bytes.size() - at < 56 || le(bytes, at, 4) != 0x06064b50) return std::nullopt;
    count = le(bytes, at + 32, 8);
    size = le(bytes, at + 40, 8);
    offset = le(bytes, at + 48, 8);
  }
  if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t at = offset;
  const std::size_t stop = offset + size;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (stop - at < 46 || le(bytes, at, 4) != 0x02014b50) return std::nullopt;
    const std::size_t name = le(bytes, at + 28, 2);
    const std::size_t rest = name + le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
    if (stop - at - 46 < rest) return std::nullopt;
    out.push_back(bytes.substr(at + 46, name));
    at += 46 + rest;
  }
  return out;
}

// The archive's bytes as libzip reads them, counting what it takes and
// where: the compressed bytes an entry really consumed (its declared size
// may be padded), and the span of the archive each entry was read from.
struct CountedBytes {
  std::string_view bytes;
  zip_uint64_t at = 0;
  std::uint64_t taken = 0;  // bytes handed to libzip so far
  // The span read since `mark()`: [low, high).
  zip_uint64_t low = 0;
  zip_uint64_t high = 0;
  zip_error_t error{};

  void mark() {
    low = std::numeric_limits<zip_uint64_t>::max();
    high = 0;
  }

  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto& c = *static_cast<CountedBytes*>(self);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: c.at = 0; return 0;
      case ZIP_SOURCE_READ: {
        const zip_uint64_t n = std::min<zip_uint64_t>(len, c.bytes.size() - std::min<zip_uint64_t>(c.at, c.bytes.size()));
        if (n > 0) std::memcpy(data, c.bytes.data() + c.at, n);
        c.low = std::min(c.low, c.at);
        c.high = std::max(c.high, c.at + n);
        c.at += n;
        c.taken += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return -1;
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = c.bytes.size();
        st->comp_size = c.bytes.size();
        st->comp_method = ZIP_CM_STORE;
        st->encryption_method = ZIP_EM_NONE;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&c.error, data, len);
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(c.at, c.bytes.size(), data, len, &c.error);
        if (to < 0) return -1;
        c.at = static_cast<zip_uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(c.at);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default: zip_error_set(&c.error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

// libzip over the file's bytes, read only.
class ZipIn {
 public:
  explicit ZipIn(std::string_view bytes) {
    m_counted.bytes = bytes;
    zip_error_init(&m_counted.error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(&CountedBytes::callback, &m_counted, &error);
    if (source) {
      m_zip = zip_open_from_source(source, ZIP_RDONLY, &error);
      if (!m_zip) zip_source_free(source);
    }
    if (!m_zip) {
      const int code = zip_error_code_zip(&error);
      const bool unsupported = code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP;
      m_error = cat(unsupported ? "unsupported Zip archive: " : "invalid Zip archive: ", zip_error_strerror(&error));
    }
    zip_error_fini(&error);
  }
  ZipIn(const ZipIn&) = delete;
  ZipIn& operator=(const ZipIn&) = delete;
  ~ZipIn() {
    if (m_zip) zip_discard(m_zip);
    zip_error_fini(&m_counted.error);
  }
  zip_t* get() const { return m_zip; }
  const std::string& error() const { return m_error; }
  CountedBytes& counted() { return m_counted; }

  // Refuses an entry whose read span met one read before: central
  // directory entries that share their bytes would unpack them again and
  // again, each within the limits.
  Result<void, std::string> claim(std::string_view name) {
    const zip_uint64_t low = m_counted.low;
    const zip_uint64_t high = m_counted.high;
    if (low >= high) return {};
    const auto next = m_spans.lower_bound(low);
    const bool meets_next = next != m_spans.end() && next->first < high;
    const bool meets_previous = next != m_spans.begin() && std::prev(next)->second > low;
    if (meets_next || meets_previous) return Refusal(cat(entry_text(name), "overlaps another entry"));
    m_spans.emplace(low, high);
    return {};
  }

 private:
  CountedBytes m_counted;  // read by the source until the archive is discarded
  zip_t* m_zip = nullptr;
  std::string m_error;
  std::map<zip_uint64_t, zip_uint64_t> m_spans;  // start → end of every entry read
};

// Streams one entry to `sink`, counting what it really gives against the
// limits (the archive's own size fields are not trusted): the ratio is
// judged against the archive bytes the entry has consumed so far, and the
// entry stops at the first chunk past a limit, before it is handed on.
template <class Sink>
Result<void, std::string> stream_entry(ZipIn& in, zip_uint64_t index, std::string_view name, const Limits& limits,
                                       std::uint64_t& total, Sink&& sink) {
  zip_t* zip = in.get();
  CountedBytes& counted = in.counted();
  counted.mark();
  const std::uint64_t taken_before = counted.taken;
  zip_file_t* file = zip_fopen_index(zip, index, 0);
  if (!file) return Refusal(cat(entry_text(name), "cannot be read: ", zip_strerror(zip)));
  std::array<char, 1 << 16> buffer;
  std::uint64_t out = 0;
  Result<void, std::string> result;
  for (;;) {
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) {
      result = Refusal(cat(entry_text(name), "cannot be read: ", zip_file_strerror(file)));
      break;
    }
    if (n == 0) break;
    out += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    if (out > limits.max_entry_bytes) {
      result = Refusal(cat(entry_text(name), "unpacks to more than ", ull(limits.max_entry_bytes), " bytes"));
      break;
    }
    if (total > limits.max_total_bytes) {
      result = Refusal(cat("bundle unpacks to more than ", ull(limits.max_total_bytes), " bytes"));
      break;
    }
    const std::uint64_t packed = counted.taken - taken_before;
    if (out > limits.ratio_from && out / std::max<std::uint64_t>(packed, 1) > limits.max_ratio) {
      result = Refusal(cat(entry_text(name), "expands more than ", ull(limits.max_ratio), "-fold"));
      break;
    }
    if (auto ok = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !ok) {
      result = std::unexpected(std::move(ok.error()));
      break;
    }
  }
  zip_fclose(file);
  if (result) result = in.claim(name);
  return result;
}

// Creates `dir` and its missing parents below `base` (mode 0777 before the
// umask); each existing one must be a real folder, never a link.
Result<void, std::string> make_dirs_below(const fs::path& base, const fs::path& dir, std::string_view name) {
  fs::path at = base;
  for (const fs::path& part : dir.lexically_relative(base)) {
    if (part.empty() || part == ".") continue;
    at /= part;
    if (::mkdir(at.c_str(), 0777) == 0) continue;
    struct stat st{};
    if (errno == EEXIST && ::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Refusal(cat(entry_text(name), "cannot be unpacked: ", zorvane_base::os_error_text(errno)));
  }
  return {};
}

Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Refusal(zorvane_base::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The wanted entries into `folder`, a fresh folder of ours.
Result<void, std::string> unpack_into(ZipIn& in, const fs::path& folder, const Limits& limits) {
  zip_t* zip = in.get();
  std::uint64_t total = 0;
  const auto count = static_cast<zip_uint64_t>(zip_get_num_entries(zip, 0));
  for (zip_uint64_t i = 0; i < count; ++i) {
    const std::string name = zip_get_name(zip, i, ZIP_FL_ENC_RAW);
    if (!unpacked(name)) continue;
    const fs::path target = (folder / name).lexically_normal();
    if (name.back() == '/') {
      if (auto ok = make_dirs_below(folder, target, name); !ok) return ok;
      continue;
    }
    if (auto ok = make_dirs_below(folder, target.parent_path(), name); !ok) return ok;
    // Created exclusively and never through a link (no two entries unpack
    // to one place: the names were checked first).
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      return Refusal(cat(entry_text(name), "cannot be unpacked: ", zorvane_base::os_error_text(errno)));
    }
    auto streamed = stream_entry(in, i, name, limits, total, [&](std::string_view chunk) -> Result<void, std::string> {
      if (auto ok = write_all(fd, chunk); !ok) return Refusal(cat(entry_text(name), "cannot be unpacked: ", ok.error()));
      return {};
    });
    ::close(fd);
    if (!streamed) return streamed;
  }
  return {};
}

// The bundle's folder in the cache, unpacked there unless an earlier load
// did: a temporary folder beside it is filled and renamed whole.
Result<fs::path, std::string> unpacked_folder(ZipIn& in, std::string_view bytes, const Limits& limits) {
  const auto projects = zorvane_base::cache_folder("projects", true);
  if (!projects)
    return Refusal(cat("the project cache folder `",
                       zorvane_base::utf8_lossy((zorvane_base::cache_root().path / "projects").native()),
                       "` cannot be used"));
  const std::string hex = bundle_folder_name(bytes);
  const fs::path folder = *projects / hex;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return folder;
    return Refusal(cat("`", zorvane_base::utf8_lossy(folder.native()), "` is not a folder"));
  }
  // A name of its own beside the folder; one left by a process that died
  // (its id since reused) is passed over.
  static std::atomic<unsigned long long> counter{0};
  fs::path tmp;
  int made = -1;
  for (int attempt = 0; attempt < 16 && made != 0; ++attempt) {
    tmp = *projects / cat(".", hex, ".", static_cast<long long>(::getpid()), ".", counter.fetch_add(1), ".tmp");
    made = ::mkdir(tmp.c_str(), 0700);
    if (made != 0 && errno != EEXIST) break;
  }
  if (made != 0) return Refusal(cat(zorvane_base::utf8_lossy(tmp.native()), ": ", zorvane_base::os_error_text(errno)));
  auto done = unpack_into(in, tmp, limits);
  if (done) {
    if (::rename(tmp.c_str(), folder.c_str()) == 0) return folder;
    // Another load of the same bytes finished first: its folder serves.
    if (errno != EEXIST && errno != ENOTEMPTY)
      done = Refusal(cat(zorvane_base::utf8_lossy(folder.native()), ": ", zorvane_base::os_error_text(errno)));
  }
  // Nothing half unpacked stays behind to be taken for a whole bundle.
  std::error_code ec;
  fs::remove_all(tmp, ec);
  if (!done) return std::unexpected(std::move(done.error()));
  return folder;
}

// "bundle asset `{}` names `{}`, which lies outside the project directory":
// a member of the bundle that would have a reader open a file elsewhere.
std::string names_outside(std::string_view reference, std::string_view file) {
  return cat("bundle asset `", reference, "` names `", zorvane_base::utf8_lossy(file),
             "`, which lies outside the project directory");
}

// Whether `file`, lexically, lies below `folder`.
bool below(const fs::path& file, const fs::path& folder) {
  const fs::path f = file.lexically_normal();
  const fs::path d = folder.lexically_normal();
  auto [end, at] = std::mismatch(d.begin(), d.end(), f.begin(), f.end());
  return end == d.end() || (std::next(end) == d.end() && end->empty());
}

// The material libraries an OBJ member names must be members too: the
// mesh reader opens every one of them for its colours.
Result<void, std::string> obj_keeps_inside(const std::string& reference, const fs::path& file, const fs::path& folder) {
  auto bytes = zorvane_mesh::read_file_bytes(file);
  if (!bytes) return {};  // the mesh reader says why, when it reads it
  for (const fs::path& library : zorvane_mesh::material_files(file, *bytes))
    if (!below(library, folder)) return Refusal(names_outside(reference, library.native()));
  return {};
}

// The references of the document pointed into the unpacked folder: mesh,
// visual-asset and URDF file names under "assets/", stage paths under
// "robot/", "robot_" and "assets/". A bundle keeps to its members: a
// reference that names anything else (an absolute path, a relative one
// elsewhere, a `..` that climbs out, a package name) is refused, and so is
// an OBJ mesh whose material libraries lie outside the folder; none of
// those files is read to find out. A stage whose layers or assets lie
// outside is what a save writes when the stage names files elsewhere: it
// stays, each such file named in `warnings`, for its readers to compose
// without (they resolve nothing outside the folder).
Result<void, std::string> point_into(project::ProjectFile& doc, const fs::path& folder,
                                     std::vector<std::string>& warnings) {
  const auto mapping = zorvane_model::mesh_path::project_read_mapping(folder);
  // (reference as the document had it, the file it now names)
  std::vector<std::pair<std::string, std::string>> stages;
  std::vector<std::pair<std::string, std::string>> meshes;
  const auto point = [&](std::string& reference, auto& list) -> Result<void, std::string> {
    auto mapped = mapping(reference);
    if (!mapped) return Refusal(mapped.error().message());
    list.emplace_back(reference, *mapped);
    reference = std::move(*mapped);
    return {};
  };
  for (auto& o : doc.obstacles) {
    if (auto* mesh = std::get_if<zorvane_scene::wire::GeometryMsg::Mesh>(&o.geometry)) {
      if (auto ok = point(mesh->url, meshes); !ok) return ok;
    }
    if (o.visual_asset) {
      if (auto ok = point(o.visual_asset->url, stages); !ok) return ok;
    }
  }
  for (auto& robot : doc.robots) {
    auto urdf = robot.source.visit_urdf_paths_mut(
        [&](const std::string& name) -> Result<std::string, zorvane_model::MeshPathError> {
          auto mapped = mapping(name);
          if (mapped) meshes.emplace_back(name, *mapped);
          return mapped;
        });
    if (!urdf) return Refusal(urdf.error().message());
    auto staged = robot.source.visit_usd_paths_mut([&](std::string& path) -> Result<void, std::string> {
      const bool member = path.starts_with("robot/") || path.starts_with("robot_") ||
                          (path.starts_with("assets/") && path.size() > 7);
      if (!member || has_dotdot(path))
        return Refusal(zorvane_model::MeshPathError(zorvane_model::mesh_path_error::OutsideProject{path}).message());
      std::string pointed = zorvane_base::utf8_lossy((folder / path).native());
      stages.emplace_back(path, pointed);
      path = std::move(pointed);
      return {};
    });
    if (!staged) return staged;
  }
  for (const auto& [reference, file] : stages) {
    auto outside = zorvane_usd::files_outside(file, folder);
    // A stage that cannot be opened is left to its reader to report.
    if (!outside) continue;
    for (const std::string& named : *outside) {
      std::string line = cat(names_outside(reference, named), "; the stage is read without it");
      if (std::find(warnings.begin(), warnings.end(), line) == warnings.end()) warnings.push_back(std::move(line));
    }
  }
  for (const auto& [reference, file] : meshes) {
    if (zorvane_mesh::lower_extension(file) != "obj") continue;
    if (auto ok = obj_keeps_inside(reference, file, folder); !ok) return ok;
  }
  return {};
}

}  // namespace

bool is_bundle(std::string_view bytes) { return bytes.size() >= 4 && bytes.starts_with(std::string_view("PK\x03\x04", 4)); }

std::string bundle_folder_name(std::string_view bytes) {
  zorvane_base::SipHasher13 h;
  h.write_u64_le(bytes.size());
  h.write(bytes);
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(h.finish()));
  return std::string(hex.data(), 16);
}

Result<OpenedBundle, std::string> open_bundle(std::string_view bytes, const Limits& limits) {
  ZipIn in(bytes);
  zip_t* zip = in.get();
  if (!zip) return Refusal(in.error());
  // Every name is judged before anything is read or written.
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
    return Refusal(cat("bundle has more than ", ull(limits.max_entries), " entries"));
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(zip, i, ZIP_FL_ENC_RAW);
    if (!raw) return Refusal(cat("entry ", ull(i), " cannot be read: ", zip_strerror(zip)));
    const std::string_view name = raw;
    if (auto why = bad_name(name)) return Refusal(entry_text(name) + *why);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, i, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX &&
        ((attributes >> 16) & S_IFMT) == S_IFLNK)
      return Refusal(entry_text(name) + "is a symbolic link");
  }

  const auto names = raw_names(bytes);
  if (!names || names->size() != static_cast<std::uint64_t>(count))
    return Refusal("invalid Zip archive: the central directory cannot be read");
  for (const std::string_view name : *names)
    if (name.find('\0') != std::string_view::npos) return Refusal(entry_text(name) + "has a NUL byte in its name");
  // Readers disagree on which of two namesakes counts (libzip takes the
  // first, Python's zipfile the last): a bundle is read one way only, so
  // neither the document nor a member it unpacks may come twice, by name
  // or by the place it unpacks to.
  std::set<std::string> places;
  for (const std::string_view name : *names) {
    if (name != "project.json" && !unpacked(name)) continue;
    std::string place = fs::path(name).lexically_normal().native();
    while (place.size() > 1 && place.back() == '/') place.pop_back();
    if (!places.insert(std::move(place)).second)
      return Refusal(cat(zorvane_base::utf8_lossy(name), ": the bundle holds more than one"));
  }

  const zip_int64_t json_index = zip_name_locate(zip, "project.json", 0);
  if (json_index < 0) return Refusal("project.json: specified file not found in archive");
  std::string text;
  std::uint64_t total = 0;
  auto read = stream_entry(in, static_cast<zip_uint64_t>(json_index), "project.json", limits, total,
                           [&](std::string_view chunk) -> Result<void, std::string> {
                             text.append(chunk);
                             return {};
                           });
  if (!read) return Refusal(read.error());
  if (!zorvane_base::is_valid_utf8(text)) return Refusal("project.json: stream did not contain valid UTF-8");
  auto doc = project::ProjectFile::from_json(text);
  if (!doc) return Refusal(doc.error().message());

  auto folder = unpacked_folder(in, bytes, limits);
  if (!folder) return std::unexpected(std::move(folder.error()));
  OpenedBundle out{std::move(*doc), std::move(*folder), {}};
  if (auto ok = point_into(out.document, out.folder, out.warnings); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace _core::bundle
