#pragma once
// The root of every on-disk cache (decompositions, unpacked project
// bundles, process meshes) and its folders. The root is ZORVANE_CACHE_DIR
// when that is set (even empty), else `.cache/zorvane` under HOME, else a
// per-user folder `zorvane-cache-{uid}` in the system's temporary
// directory. The environment is read on every call.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvane_base {

struct CacheRoot {
  std::filesystem::path path;
  // The temporary-directory fallback: a folder others could have planted,
  // used only when it is a real directory of ours that nobody else can write.
  bool shared_tmp = false;
};

// Where the root is; creates nothing.
CacheRoot cache_root();

// The folder `name` under the root, created with its missing parents
// (mode 0700) when `create`; none when it cannot be created, or when the
// root is the temporary-directory fallback and the root or the folder is
// not a real directory of ours that only we can write.
std::optional<std::filesystem::path> cache_folder(std::string_view name, bool create);

}  // namespace zorvane_base
