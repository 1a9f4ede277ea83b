/*
 * Turns a result's save call into a written file. save_rendered takes the format word from the
 * explicit format, or else from the path's extension, and asks render for the text. An unknown
 * word becomes a ValueError; known text goes to write_export, which first refuses a missing folder
 * and then writes, any failure an IOError naming the path.
 */
#include "_core/export_file.hpp"

#include <filesystem>

#include "_core/errors.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/text.hpp"

namespace _core {

void refuse_missing_folder(const std::string& path) {
  // A path naming no file ("out/", "out/..") is the writer's own refusal.
  const std::filesystem::path name = std::filesystem::path(path).filename();
  // Names that are empty, "." or ".." skip the folder check and reach the writer's own refusal.
  if (name.empty() || name == "." || name == "..") return;
  if (auto refusal = zorvane_base::missing_folder_refusal(std::filesystem::path(path))) raise_io(std::move(*refusal));
}

void write_export(const std::string& path, std::string_view text) {
  refuse_missing_folder(path);
  auto written = zorvane_base::write_whole_file(path, text);
  if (!written) raise_io(zorvane_base::cat(path, ": ", written.error().reason()));
}

std::string path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  if (name.find_first_not_of('.') == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

void save_rendered(const std::string& path, const std::optional<std::string>& format,
                   const std::function<std::optional<std::string>(std::string_view)>& render,
                   Refusal unknown_format, Refusal unknown_extension) {
  // An explicit format wins over the extension, and the refusal picked below names whichever of
  // the two supplied the word.
  const std::string word = format ? *format : path_extension(path);
  const std::optional<std::string> text = render(word);
  if (!text) {
    const Refusal r = format ? unknown_format : unknown_extension;
    raise_value(zorvane_base::cat(r.lead, zorvane_base::debug_str(word), r.tail));
  }
  write_export(path, *text);
}

}  // namespace _core
