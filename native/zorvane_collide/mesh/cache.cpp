// The decomposition cache on disk: file names from the bytes and the scale,
// compact JSON contents, and writes that never follow planted links; beside
// it, the hulls built from each decomposition's points, in a checked binary
// form named by the points' text.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

#include "zorvane_base/cache_root.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/siphash.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/detail/hull.hpp"
#include "zorvane_collide/detail/shape_impl.hpp"
#include "zorvane_collide/mesh/collision_mesh.hpp"
#include "zorvane_mesh/load.hpp"

namespace zorvane_collide::mesh {
namespace {

namespace fs = std::filesystem;

// Layout version of the key, fed first.
constexpr std::uint32_t kCacheVersion = 2;

// The cache folder fit for use, creating it when `create`; none when the
// temporary-directory fallback is not ours alone.
std::optional<fs::path> usable_dir(bool create) { return zorvane_base::cache_folder("vhacd", create); }

// ---- JSON: [[[x,y,z],...],...] ----------------------------------------------
// The record engine reads and writes the shape, so the numbers take the
// writer's shortest round-trip form like every other JSON the system writes.

std::optional<std::string> to_json(const Decomposition& parts) {
  // The compact writer would turn a non-finite number into null, leaving a
  // file that never parses back: write nothing instead.
  for (const PointSet& set : parts) {
    for (const auto& p : set) {
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return std::nullopt;
    }
  }
  return zorvane_base::json::to_compact(parts);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A fresh file that nothing can have planted (O_EXCL, O_NOFOLLOW), then an
// atomic rename: readers see the old file or the whole new one, and a
// link planted under the final name is replaced, never followed.
bool store(const fs::path& dir, const std::string& file_name, std::string_view bytes) {
  static std::atomic<unsigned long long> counter{0};
  const fs::path final_path = dir / file_name;
  const fs::path tmp_path =
      dir / zorvane_base::cat(".", file_name, ".", static_cast<long long>(::getpid()), ".", counter.fetch_add(1), ".tmp");
  const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write_all(fd, bytes);
  ::close(fd);
  if (!ok || ::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    ::unlink(tmp_path.c_str());
    return false;
  }
  return true;
}

// "{length:x}-{key:016x}{extension}", the form of every cache file name.
std::string keyed_name(std::uint64_t length, std::uint64_t key, std::string_view extension) {
  char len[24], hex[24];
  const auto l = std::to_chars(len, len + sizeof len, static_cast<unsigned long long>(length), 16);
  const auto k = std::to_chars(hex, hex + sizeof hex, static_cast<unsigned long long>(key), 16);
  const std::string key_hex(hex, k.ptr);
  return zorvane_base::cat(std::string_view(len, static_cast<std::size_t>(l.ptr - len)), "-",
                           std::string(16 - key_hex.size(), '0'), key_hex, extension);
}

// ---- Hull files -------------------------------------------------------------
// Little-endian throughout (the writer and reader copy the machine's own
// words, so a big-endian machine keeps no hull files):
//   magic "zvhulls\n", u32 layout, u32 hull computer version,
//   u64 length and u64 key of the point sets' text (the file's name),
//   u32 piece count, then per piece
//     u32 vertices n, u32 faces f, u32 loop entries m, u32 neighbours e,
//     n × 3 f64 exact vertices, n × 3 f64 grid vertices,
//     f × u32 loop sizes, m × u32 vertex indices,
//     (n + 1) × u32 neighbour list starts, e × u32 neighbours,
//     the walk's table of starts (u32 each),
//   then u64 checksum of every byte before it.

constexpr std::string_view kHullMagic = "zvhulls\n";
constexpr std::uint32_t kHullLayout = 1;
// Hull files are a fraction of their point sets' text; anything near this
// is not one of ours.
constexpr std::uint64_t kMaxHullFileBytes = std::uint64_t{256} << 20;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

std::uint64_t hull_key(std::string_view points_text) {
  zorvane_base::SipHasher13 h;
  h.write_u32_le(kHullLayout);
  h.write_u32_le(static_cast<std::uint32_t>(detail::hull_computer_version()));
  h.write_u64_le(points_text.size());
  h.write(points_text);
  return h.finish();
}

// The hull file's checksum: four lanes of multiply-xor over its words (each
// step a bijection of the lane, so a change to any one word changes the
// lane's end), the lanes, the tail and the length then hashed together. It
// is there to catch damage (a flipped bit, a file cut short) at a fraction
// of SipHash's cost on megabytes; what names the file is the key.
std::uint64_t checksum(std::string_view bytes) {
  constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
  std::uint64_t lane[4] = {1, 2, 3, 4};
  const std::size_t whole = bytes.size() / 32 * 32;
  for (std::size_t at = 0; at < whole; at += 32)
    for (int k = 0; k < 4; ++k) {
      std::uint64_t w = 0;
      std::memcpy(&w, bytes.data() + at + 8 * k, 8);
      lane[k] = (lane[k] ^ w) * kOdd;
    }
  zorvane_base::SipHasher13 h;
  for (const std::uint64_t l : lane) h.write_u64_le(l);
  h.write_u64_le(bytes.size());
  h.write(bytes.substr(whole));
  return h.finish();
}

template <class T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T>
void put_all(std::string& out, std::span<const T> values) {
  out.append(reinterpret_cast<const char*>(values.data()), values.size_bytes());
}

// Reads words off the file's bytes; every read checks what is left first,
// so a count in a damaged file never allocates past the file's own size.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  template <class T>
  bool get(T& value) {
    if (rest_.size() < sizeof value) return false;
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return true;
  }
  template <class T>
  bool get_all(std::vector<T>& values, std::uint64_t count) {
    if (count > rest_.size() / sizeof(T)) return false;
    values.resize(static_cast<std::size_t>(count));
    std::memcpy(static_cast<void*>(values.data()), rest_.data(), static_cast<std::size_t>(count) * sizeof(T));
    rest_.remove_prefix(static_cast<std::size_t>(count) * sizeof(T));
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::optional<ShapeHandle> read_piece(Reader& in) {
  std::uint32_t n = 0, f = 0, m = 0, e = 0;
  if (!in.get(n) || !in.get(f) || !in.get(m) || !in.get(e)) return std::nullopt;
  detail::Hull hull;
  static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double));
  if (!in.get_all(hull.vertices, n) || !in.get_all(hull.grid_vertices, n)) return std::nullopt;
  std::vector<std::uint32_t> sizes, indices, neighbour_start, neighbours, starts;
  if (!in.get_all(sizes, f) || !in.get_all(indices, m)) return std::nullopt;
  hull.faces.resize(f);
  std::size_t at = 0;
  for (std::size_t i = 0; i < f; ++i) {
    if (sizes[i] > indices.size() - at) return std::nullopt;
    hull.faces[i].assign(indices.begin() + static_cast<std::ptrdiff_t>(at),
                         indices.begin() + static_cast<std::ptrdiff_t>(at + sizes[i]));
    at += sizes[i];
  }
  if (at != indices.size()) return std::nullopt;
  if (!in.get_all(neighbour_start, std::uint64_t{n} + 1) || !in.get_all(neighbours, e) ||
      !in.get_all(starts, detail::HullSearch{}.start.size()))
    return std::nullopt;
  // Lists or starts that do not fit the hull are built again by the shape
  // (the same search either way); a hull that is not a solid is refused.
  const detail::KeptHull kept{{neighbour_start, neighbours, starts}};
  return Shape::Impl::from_hull(std::move(hull), &kept);
}

}  // namespace

fs::path cache_dir() { return zorvane_base::cache_root().path / "vhacd"; }

std::string cache_file_name(std::string_view file_bytes, const Eigen::Vector3d& scale) {
  zorvane_base::SipHasher13 h;
  h.write_u32_le(kCacheVersion);
  h.write_u32_le(64);  // the voxel resolution of the decomposition
  h.write_u64_le(file_bytes.size());
  // A file of hundreds of megabytes takes the hash a good part of a second:
  // the caller's interrupt poll is answered between pieces of it.
  constexpr std::size_t kPiece = std::size_t{1} << 24;
  zorvane_base::InterruptPoller interrupts;
  for (std::size_t at = 0; at < file_bytes.size(); at += kPiece) {
    interrupts.tick();
    h.write(file_bytes.substr(at, kPiece));
  }
  for (int k = 0; k < 3; ++k) h.write_u64_le(std::bit_cast<std::uint64_t>(scale[k]));
  return keyed_name(file_bytes.size(), h.finish(), ".json");
}

std::optional<std::string> write_cache(const std::string& file_name, const Decomposition& parts) {
  const auto dir = usable_dir(true);
  if (!dir) return std::nullopt;
  auto json = to_json(parts);
  if (!json || !store(*dir, file_name, *json)) return std::nullopt;
  return json;
}

std::optional<Decomposition> parse_cache(std::string_view text) {
  auto parts = zorvane_base::json::from_text<Decomposition>(text);
  if (!parts) return std::nullopt;
  return std::move(*parts);
}

std::optional<std::string> read_cache_text(const std::string& file_name) {
  const auto dir = usable_dir(false);
  if (!dir) return std::nullopt;
  // A link planted under the cache name is refused, never followed.
  auto text = zorvane_mesh::read_file_bytes(*dir / file_name, false);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<Decomposition> read_cache(const std::string& file_name) {
  const auto text = read_cache_text(file_name);
  if (!text) return std::nullopt;
  return parse_cache(*text);
}

fs::path hull_cache_dir() { return zorvane_base::cache_root().path / "hulls"; }

std::string hull_cache_file_name(std::string_view points_text) {
  return keyed_name(points_text.size(), hull_key(points_text), ".hull");
}

void write_hull_cache(std::string_view points_text, const Shape& compound) {
  if constexpr (!kLittleEndian) return;
  if (compound.kind() != Shape::Kind::Compound) return;
  const std::uint64_t key = hull_key(points_text);
  std::string out;
  out.append(kHullMagic);
  put(out, kHullLayout);
  put(out, static_cast<std::uint32_t>(detail::hull_computer_version()));
  put(out, static_cast<std::uint64_t>(points_text.size()));
  put(out, key);
  put(out, static_cast<std::uint32_t>(compound.children().size()));
  std::vector<std::uint32_t> sizes;
  for (const CompoundChild& child : compound.children()) {
    const Shape::Impl& piece = child.shape->impl();
    // Only what compound_from_point_sets builds is kept: hulls in the
    // compound's own frame, each with its walk.
    if (piece.kind != Shape::Kind::ConvexPolyhedron || !child.pose.translation.isZero(0) ||
        child.pose.rotation.coeffs() != Eigen::Quaterniond::Identity().coeffs() || piece.search.empty())
      return;
    put(out, static_cast<std::uint32_t>(piece.points.size()));
    put(out, static_cast<std::uint32_t>(piece.faces.size()));
    sizes.clear();
    std::size_t entries = 0;
    for (const auto& loop : piece.faces) {
      sizes.push_back(static_cast<std::uint32_t>(loop.size()));
      entries += loop.size();
    }
    put(out, static_cast<std::uint32_t>(entries));
    put(out, static_cast<std::uint32_t>(piece.search.neighbours.size()));
    put_all(out, std::span<const Eigen::Vector3d>(piece.points));
    for (const detail::GridVertex& g : piece.search.grid) {
      put(out, g.x);
      put(out, g.y);
      put(out, g.z);
    }
    put_all(out, std::span<const std::uint32_t>(sizes));
    for (const auto& loop : piece.faces) put_all(out, std::span<const std::uint32_t>(loop));
    put_all(out, std::span<const std::uint32_t>(piece.search.neighbour_start));
    put_all(out, std::span<const std::uint32_t>(piece.search.neighbours));
    put_all(out, std::span<const std::uint32_t>(piece.search.start));
  }
  put(out, checksum(out));
  if (const auto dir = zorvane_base::cache_folder("hulls", true))
    store(*dir, keyed_name(points_text.size(), key, ".hull"), out);
}

std::optional<ShapeHandle> read_hull_cache(std::string_view points_text) {
  if constexpr (!kLittleEndian) return std::nullopt;
  const auto dir = zorvane_base::cache_folder("hulls", false);
  if (!dir) return std::nullopt;
  const std::uint64_t expected_key = hull_key(points_text);
  // A link planted under the cache name is refused, never followed.
  const auto bytes = zorvane_base::read_whole_file(*dir / keyed_name(points_text.size(), expected_key, ".hull"),
                                                   {.follow_links = false, .max_bytes = kMaxHullFileBytes});
  if (!bytes || bytes->size() < kHullMagic.size() + sizeof(std::uint64_t)) return std::nullopt;
  // The checksum first: a file cut short or changed anywhere goes no further.
  const std::string_view body = std::string_view(*bytes).substr(0, bytes->size() - sizeof(std::uint64_t));
  std::uint64_t stored_sum = 0;
  std::memcpy(&stored_sum, bytes->data() + body.size(), sizeof stored_sum);
  if (checksum(body) != stored_sum || !body.starts_with(kHullMagic)) return std::nullopt;
  Reader in(body.substr(kHullMagic.size()));
  std::uint32_t layout = 0, version = 0, count = 0;
  std::uint64_t length = 0, key = 0;
  if (!in.get(layout) || !in.get(version) || !in.get(length) || !in.get(key) || !in.get(count)) return std::nullopt;
  // Another layout or hull computer, or a file under a name not its own.
  if (layout != kHullLayout || version != static_cast<std::uint32_t>(detail::hull_computer_version()) ||
      length != points_text.size() || key != expected_key || count == 0)
    return std::nullopt;
  std::vector<CompoundChild> children;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto piece = read_piece(in);
    if (!piece) return std::nullopt;
    children.push_back({Pose::identity(), std::move(*piece)});
  }
  if (!in.done()) return std::nullopt;
  return Shape::compound(std::move(children));
}

}  // namespace zorvane_collide::mesh
