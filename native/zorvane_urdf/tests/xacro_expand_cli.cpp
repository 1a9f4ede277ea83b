// Prints the expansion of a xacro file, for comparison with another
// expander from the tests.
//   xacro_expand_cli FILE [name:=value ...] [--package name=dir ...]
// Exit status 0 with the URDF on standard output, or 1 with the error's
// message and detail on standard error.
#include <iostream>
#include <string>
#include <string_view>

#include "zorvane_urdf/xacro.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: xacro_expand_cli FILE [name:=value ...] [--package name=dir ...]\n";
    return 2;
  }
  zorvane_urdf::XacroOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--package" && i + 1 < argc) {
      const std::string_view entry = argv[++i];
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) {
        std::cerr << "--package needs name=dir\n";
        return 2;
      }
      options.package_paths[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
      continue;
    }
    const auto sep = a.find(":=");
    if (sep == std::string_view::npos) {
      std::cerr << "arguments are name:=value, got " << a << "\n";
      return 2;
    }
    options.args[std::string(a.substr(0, sep))] = std::string(a.substr(sep + 2));
  }
  auto text = zorvane_urdf::expand_xacro_file(argv[1], options);
  if (!text) {
    std::cerr << text.error().debug() << "\n";
    return 1;
  }
  std::cout << *text;
  return 0;
}
