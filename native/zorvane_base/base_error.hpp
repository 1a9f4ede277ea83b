#pragma once
// The base library's error set for reading files. Each variant is a small
// struct; FileError wraps the variant and renders the texts out of line,
// only when asked. (JSON reading has its own error, json/json_error.hpp.)

#include <cstdint>
#include <string>
#include <variant>

#include "zorvane_base/error_set.hpp"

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

class FileError : public zorvane_base::ErrorSet<file_error::Os, file_error::NotRegularFile, file_error::TooLarge> {
 public:
  using ErrorSet::ErrorSet;

  // The path as given to the reader.
  const std::string& path() const;
  // The reason without the path: "No such file or directory (os error 2)",
  // "not a regular file", "larger than 1073741824 bytes".
  std::string reason() const;
  // Display text, naming the file: "failed to read `{path}`: {reason}".
  std::string message() const;
  // Debug text: Os { path: "a", code: 2 }.
  std::string debug() const;
};

}  // namespace zorvane_base
