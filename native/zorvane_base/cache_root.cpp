/*
 * Resolves the cache root from the environment on every call and hands out named folders below it.
 * cache_folder creates a folder with mode 0700 through make_dirs. Only when the root is the
 * temporary-directory fallback does it also require both the root and the folder to be our own
 * directories that others cannot write.
 */
#include "zorvane_base/cache_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "zorvane_base/text.hpp"

namespace zorvane_base {

namespace fs = std::filesystem;

namespace {

bool env_present(const char* name, std::string& value) {
  const char* v = std::getenv(name);
  // Set but empty still counts as present, so an empty ZORVANE_CACHE_DIR gives an empty root and
  // folders relative to the working directory.
  if (v == nullptr) return false;
  value = v;
  return true;
}

bool private_dir(const fs::path& p) {
  struct stat st{};
  // lstat rather than stat, so a symlink fails the directory test.
  if (::lstat(p.c_str(), &st) != 0) return false;
  // The mode must carry no group or other write bit: 0755 passes, 0775 fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Creates the folder and its missing parents with mode 0700.
bool make_dirs(const fs::path& dir) {
  if (dir.empty()) return true;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Parents are made first, and parent_path() equal to dir stops the climb at the root.
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_dirs(dir.parent_path())) return false;
  // EEXIST is accepted when someone else made the folder between the stat and the mkdir.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

CacheRoot cache_root() {
  std::string value;
  if (env_present("ZORVANE_CACHE_DIR", value)) return {fs::path(value), false};
  if (env_present("HOME", value)) return {fs::path(value) / ".cache" / "zorvane", false};
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return {tmp / cat("zorvane-cache-", static_cast<unsigned long long>(::geteuid())), true};
}

std::optional<fs::path> cache_folder(std::string_view name, bool create) {
  const CacheRoot root = cache_root();
  const fs::path dir = root.path / name;
  if (create && !make_dirs(dir)) return std::nullopt;
  // The check runs after creation, so a folder made just now is checked too.
  if (root.shared_tmp && !(private_dir(root.path) && private_dir(dir))) return std::nullopt;
  return dir;
}

}  // namespace zorvane_base
