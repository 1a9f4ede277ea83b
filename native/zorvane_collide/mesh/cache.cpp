// The decomposition cache on disk: file names from the bytes and the scale,
// compact JSON contents, and writes that never follow planted links.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <optional>

#include "zorvane_base/cache_root.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/siphash.hpp"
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

std::optional<Decomposition> parse_cache(std::string_view text) {
  auto parts = zorvane_base::json::from_text<Decomposition>(text);
  if (!parts) return std::nullopt;
  return std::move(*parts);
}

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

}  // namespace

fs::path cache_dir() { return zorvane_base::cache_root().path / "vhacd"; }

std::string cache_file_name(std::string_view file_bytes, const Eigen::Vector3d& scale) {
  zorvane_base::SipHasher13 h;
  h.write_u32_le(kCacheVersion);
  h.write_u32_le(64);  // the voxel resolution of the decomposition
  h.write_u64_le(file_bytes.size());
  h.write(file_bytes);
  for (int k = 0; k < 3; ++k) h.write_u64_le(std::bit_cast<std::uint64_t>(scale[k]));
  char len[24], key[24];
  const auto l = std::to_chars(len, len + sizeof len, static_cast<unsigned long long>(file_bytes.size()), 16);
  const auto k = std::to_chars(key, key + sizeof key, static_cast<unsigned long long>(h.finish()), 16);
  const std::string key_hex(key, k.ptr);
  return std::string(len, l.ptr) + "-" + std::string(16 - key_hex.size(), '0') + key_hex + ".json";
}

void write_cache(const std::string& file_name, const Decomposition& parts) {
  const auto dir = usable_dir(true);
  if (!dir) return;
  const auto json = to_json(parts);
  if (!json) return;
  // A fresh file that nothing can have planted (O_EXCL, O_NOFOLLOW), then an
  // atomic rename: readers see the old file or the whole new one, and a
  // link planted under the final name is replaced, never followed.
  static std::atomic<unsigned long long> counter{0};
  const fs::path final_path = *dir / file_name;
  const fs::path tmp_path =
      *dir / zorvane_base::cat(".", file_name, ".", static_cast<long long>(::getpid()), ".", counter.fetch_add(1), ".tmp");
  const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool ok = write_all(fd, *json);
  ::close(fd);
  if (!ok || ::rename(tmp_path.c_str(), final_path.c_str()) != 0) ::unlink(tmp_path.c_str());
}

std::optional<Decomposition> read_cache(const std::string& file_name) {
  const auto dir = usable_dir(false);
  if (!dir) return std::nullopt;
  // A link planted under the cache name is refused, never followed.
  const auto text = zorvane_mesh::read_file_bytes(*dir / file_name, false);
  if (!text) return std::nullopt;
  return parse_cache(*text);
}

}  // namespace zorvane_collide::mesh
