#pragma once
// A cloth pass declared from Python, kept by the scene hub in declaration
// order and run over every bake. The cloth cell has not landed: a
// declaration keeps its cloth name (the key under which passes replace
// each other) and the declaration text it was given, and resolving it
// fails as not supported yet.

#include <string>

namespace _core::cloth {

struct PassDecl {
  std::string cloth;      // the cloth's name
  std::string spec_json;  // the declaration as the Python layer handed it over
};

}  // namespace _core::cloth
