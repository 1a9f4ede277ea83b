#pragma once
// The base library's error set for reading files. Each variant is a small
// struct; FileError wraps the variant and renders the texts out of line,
// only when asked. (JSON reading has its own error, json/error.hpp.)

#include <cstdint>
#include <string>
#include <variant>

namespace zorvane_base {

namespace file_error {
// The operating system refused the open or the read; `code` is its errno.
struct Os { std::string path; int code = 0; };
// A FIFO, a device or a socket: reading one could block or
// never end, so readers of whole files take regular files only.
struct NotRegularFile { std::string path; };
// Larger than the reader takes (`limit` in bytes).
struct TooLarge { std::string path; std::uint64_t limit = 0; };
}  // namespace file_error

class FileError {
 public:
  using Variant = std::variant<file_error::Os, file_error::NotRegularFile, file_error::TooLarge>;
  enum class Kind : std::uint8_t { Os, NotRegularFile, TooLarge };

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  FileError(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(m_v.index()); }
  const Variant& variant() const { return m_v; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&m_v); }

  // The path as given to the reader.
  const std::string& path() const;
  // The reason without the path: "No such file or directory (os error 2)",
  // "not a regular file", "larger than 1073741824 bytes".
  std::string reason() const;
  // Display text, naming the file: "failed to read `{path}`: {reason}".
  std::string message() const;
  // Debug text: Os { path: "a", code: 2 }.
  std::string debug() const;

  friend bool operator==(const FileError&, const FileError&) = default;

 private:
  Variant m_v;
};

}  // namespace zorvane_base
