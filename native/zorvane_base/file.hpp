#pragma once
// Whole-file reads for every loader (descriptions, meshes, caches), so the
// system reads files one way and reports the operating system's own error.
//
// Files come from downloads, shared projects and the studio: a name may
// stand for a FIFO, a device or something huge. A read therefore opens
// without blocking, looks at what it opened (not at the name, which could
// change in between) and takes regular files up to a size limit only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane_base/base_error.hpp"
#include "zorvane_base/error.hpp"

namespace zorvane_base {

// The default limit: meshes of scanned parts run to hundreds of megabytes.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;
// Robot descriptions and xacro files are text written by people or small
// generators; anything near this is not one.
inline constexpr std::uint64_t kMaxDescriptionBytes = std::uint64_t{64} << 20;

struct ReadOptions {
  // False refuses a symbolic link as the last component (the Os error
  // ELOOP), for files in shared places a stranger could plant a link in.
  bool follow_links = true;
  // Larger files fail with TooLarge before their content is read.
  std::uint64_t max_bytes = kMaxFileBytes;
};

// The file's bytes. Fails with the errno of the failed open or read, or
// when the path names something other than a regular file, or a file
// larger than `options.max_bytes`. Answers the caller's interrupt poll
// between reads (whatever it throws passes through).
Result<std::string, FileError> read_whole_file(const std::filesystem::path& path, const ReadOptions& options = {});

// Writes `bytes` as the whole content of `path`, created or replaced: into
// a new file beside it, then renamed over it, so that a write that fails
// half-way (a full disk, a lost mount) leaves the old file as it was and no
// partial one. Fails with the errno of the step that failed, as file_error::Os
// (its reason() is the system's text); the temporary file is removed then.
Result<void, FileError> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Writers of deliverables create no folders on the way to their file (a
// mistyped folder would start a new tree): this is the outermost folder of
// `path`'s parent that does not exist, the one a writer names when it
// refuses, or none when the parent is there (or cannot be looked at: the
// write then reports the system's own text).
std::optional<std::filesystem::path> missing_folder(const std::filesystem::path& path);

// The writers' refusal of such a folder, "{path}: folder `{}` does not
// exist", or none when `missing_folder` finds none.
std::optional<std::string> missing_folder_refusal(const std::filesystem::path& path);

// "{strerror} (os error {n})", the form file errors take in messages.
std::string os_error_text(int err);

}  // namespace zorvane_base
