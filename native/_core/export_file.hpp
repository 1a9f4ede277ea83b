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

}  // namespace _core
