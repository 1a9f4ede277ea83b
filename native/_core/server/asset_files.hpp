#pragma once
// How the studio server finds the file a request names, without letting a
// request reach anything else: one percent-decoding, path segments that
// can only name children and never a hidden name, each component opened
// below the one before it without following a link (so nothing swapped in
// between the check and the read can lead out), regular files only. Plain
// file-system code, shared by the asset routes and the studio client's
// files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zorvane_base/error.hpp"

namespace _core::server {

// A regular file opened for reading, owned: moved, never copied, closed
// with its owner. The size is the one it had when opened.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
  OpenFile(OpenFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return m_fd; }
  std::uint64_t size() const { return m_size; }
  // The whole content from the start (tests and small reference files).
  std::optional<std::string> read_all() const;

 private:
  int m_fd = -1;
  std::uint64_t m_size = 0;
};

// Decodes every %XX escape once; none for a broken escape or a NUL byte.
std::optional<std::string> percent_decode(std::string_view text);

// True when every "/"-separated segment is a plain name: not empty, not
// starting with "." (so neither "." nor ".." nor a hidden file such as
// ".env" or ".git"), no "\" and no NUL anywhere.
bool plain_segments(std::string_view relative);

// The regular file `relative` (plain segments) names under `root`: the
// root opened as given (it is the server's own), then every component of
// `relative` opened below the previous one, none of them a symbolic link;
// none otherwise.
std::optional<OpenFile> open_under(const std::filesystem::path& root, std::string_view relative);

// The regular file at `path`, an absolute path with no "." or ".."
// component: each component opened below the one before it from the root
// "/", none of them followed if it is a link, so a link anywhere on the
// way fails the open; the system's text when it cannot be opened (a link
// gives "Too many levels of symbolic links" or "Not a directory") or is
// not a regular file.
zorvane_base::Result<OpenFile, std::string> open_without_links(const std::filesystem::path& path);

// Whether a file named `sibling` beside the mesh may be served with it:
// for an OBJ, only the material libraries it names and the texture maps
// those name; for a glTF, only the buffers and images it refers to by
// URI; for other meshes, files with the extension mtl, png, jpg, jpeg,
// bmp or tga.
bool sibling_referenced(const std::filesystem::path& mesh, std::string_view sibling);

// The content type the studio client's files are served with, by extension.
std::string_view content_type_of(const std::filesystem::path& file);

}  // namespace _core::server
