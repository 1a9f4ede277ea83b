#pragma once
// How result objects write their files: the whole text built first, then
// written at once, creating or replacing the file. The write goes to a new
// file beside the target that is renamed over it, so a failure leaves the
// old file untouched.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace _core {

// Writes `text` to `path` (as the caller gave it); a failure is an IOError
// "{}: {}" with the path and the system's error text. A missing folder on
// the way is refused first, as `refuse_missing_folder` does.
void write_export(const std::string& path, std::string_view text);

// Every writer's rule for a folder on the way to its file that does not
// exist: none is created (a typo would start a new tree), and the refusal
// is an IOError "{path}: folder `{}` does not exist" naming the outermost
// missing folder.
void refuse_missing_folder(const std::string& path);

// The paragraph every docstring of a CSV writer ends with: what the guard
// against spreadsheet formulas does to the texts a program reads back.
#define ZV_CSV_GUARD                                                                \
  "\n\nCSV guards spreadsheets: a field that begins with =, +, -, @, a tab or\n" \
  "a carriage return gets a leading apostrophe, so it shows as text instead\n"   \
  "of running as a formula. A program reading the CSV therefore sees '-B1\n"     \
  "for -B1 and '=A1+K2 for =A1+K2; the JSON form keeps every text as it is."

// The extension of the path's last component without its dot, as
// pathlib's suffix has it: empty for a name without a dot, with only a
// leading dot, or ending in a dot.
std::string path_extension(std::string_view path);

// A ValueError text "{lead}{word}{tail}", the word quoted as Python
// shows a str.
struct Refusal {
  std::string_view lead;
  std::string_view tail;
};

// What a result's `save(path, format=None)` does: renders the text in the
// form `format` names when given, else in the one the path's extension
// names, and writes it with write_export. A word `render` does not know
// (it returns none) is refused with `unknown_format` or
// `unknown_extension`.
void save_rendered(const std::string& path, const std::optional<std::string>& format,
                   const std::function<std::optional<std::string>(std::string_view)>& render,
                   Refusal unknown_format, Refusal unknown_extension);

}  // namespace _core
