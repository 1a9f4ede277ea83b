#include "_core/export_file.hpp"

#include "_core/errors.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/text.hpp"

namespace _core {

void write_export(const std::string& path, std::string_view text) {
  auto written = zorvane_base::write_whole_file(path, text);
  if (!written) raise_io(zorvane_base::cat(path, ": ", written.error().reason()));
}

}  // namespace _core
