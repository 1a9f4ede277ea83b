#pragma once
// Whole-file reads for every loader (descriptions, meshes, caches), so the
// system reads files one way and reports the operating system's own error.

#include <filesystem>
#include <string>

#include "zorvane_base/error.hpp"

namespace zorvane_base {

// The file's bytes, or the errno of the failed open or read. With
// `follow_links` false a symbolic link in the last component is refused
// (ELOOP), for files in shared places a stranger could plant a link in.
Result<std::string, int> read_whole_file(const std::filesystem::path& path, bool follow_links = true);

// "{strerror} (os error {n})", the form file errors take in messages.
std::string os_error_text(int err);

}  // namespace zorvane_base
