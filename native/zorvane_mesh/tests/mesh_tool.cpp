// Test-only command line converter: reads a mesh file with our readers and
// writes it back with our writers, so a second reader can check the bytes.
//   zorvane_mesh_tool <input> <output.stl|output.obj> [sx sy sz]
// For .obj output the MTL text goes beside it with the extension .mtl.
// Prints "triangles vertices colored" of the mesh read.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "zorvane_mesh/load.hpp"
#include "zorvane_mesh/obj.hpp"
#include "zorvane_mesh/stl.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 6) {
    std::cerr << "usage: zorvane_mesh_tool <input> <output.stl|output.obj> [sx sy sz]\n";
    return 2;
  }
  auto mesh = zorvane_mesh::load_path(argv[1]);
  if (!mesh) {
    std::cerr << mesh.error().message() << "\n";
    return 1;
  }
  if (argc == 6) *mesh = mesh->scaled({std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5])});
  const std::filesystem::path out = argv[2];
  if (out.extension() == ".stl") {
    const std::string bytes = zorvane_mesh::to_stl_binary(*mesh);
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  } else {
    std::filesystem::path mtl = out;
    mtl.replace_extension(".mtl");
    const auto [obj_text, mtl_text] = zorvane_mesh::to_obj_with_mtl(*mesh, mtl.filename().string());
    std::ofstream(out, std::ios::binary) << obj_text;
    std::ofstream(mtl, std::ios::binary) << mtl_text;
  }
  std::cout << mesh->triangles.size() << " " << mesh->vertices.size() << " " << (mesh->face_colors.empty() ? 0 : 1)
            << "\n";
  return 0;
}
