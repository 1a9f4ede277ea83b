#pragma once
// How result objects write their files: the whole text built first, then
// written at once, creating or replacing the file. The write goes to a new
// file beside the target that is renamed over it, so a failure leaves the
// old file untouched.

#include <string>
#include <string_view>

namespace _core {

// Writes `text` to `path` (as the caller gave it); a failure is an IOError
// "{}: {}" with the path and the system's error text.
void write_export(const std::string& path, std::string_view text);

// The extension of the path's last component without its dot, as
// pathlib's suffix has it: empty for a name without a dot, with only a
// leading dot, or ending in a dot.
std::string path_extension(std::string_view path);

}  // namespace _core
