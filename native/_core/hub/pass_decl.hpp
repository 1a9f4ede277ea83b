#pragma once
// A cloth pass declared from Python as JSON text: the cloth (its shape,
// placement and material), the grippers that grasp it (robot links closed
// by baked signals, each with an optional pad) and the pass's step. The
// hub keeps declarations as read, naming robots, links, groups and frames,
// and resolves them anew against the scene of every bake, so a declaration
// follows later edits of the cell. Defaults the cloth cell fills stay
// absent in a stored declaration.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/error.hpp"

namespace zorvane_base::json {
struct RecordDesc;
}
namespace zorvane_scene {
struct Scene;
}
namespace zorvane_cloth {
struct ClothCellSpec;
}
namespace zorvane_cloth::pass {
struct ClothPass;
}

namespace _core::cloth {

struct ClothDecl {
  std::string name;
  std::string kind;  // "sheet" or "tshirt"
  std::optional<std::array<double, 2>> size;  // a sheet's width and length, m
  double spacing = 0.02;                      // m
  std::optional<std::string> layers;          // T-shirt: "sewn" or "single"
  std::optional<std::string> neck;            // T-shirt: "notch" or "round"
  std::optional<std::string> seams;           // T-shirt: "shared" or "stitched"
  std::optional<std::array<double, 2>> body;    // T-shirt: width, length, m
  std::optional<std::array<double, 2>> sleeve;  // T-shirt: length, width, m
  std::optional<std::string> on;                // a scene frame to lie on
  std::optional<std::array<double, 3>> position;  // world, m
  double yaw = 0.0;                               // rad, about world z
  std::optional<double> thickness;
  std::optional<double> band;
  std::optional<double> friction;
  std::optional<double> density;
  std::optional<std::uint64_t> workers;
  std::optional<std::uint64_t> max_iterations;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct PadDecl {
  std::array<double, 3> size{};    // the box's full extents, m
  std::array<double, 3> offset{};  // its centre in the link frame, m
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct GripperDecl {
  std::string signal;
  std::optional<std::string> robot;
  std::optional<std::string> group;
  std::optional<std::string> link;
  double radius = 0.04;  // m
  double compliance = 0.0;
  std::uint64_t soften = 0;  // steps
  std::optional<PadDecl> pad;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// What the cloth cell is built from, and the height of the surface the
// cloth lies on.
using ClothSpecAt = std::pair<zorvane_cloth::ClothCellSpec, std::optional<double>>;

struct PassDecl {
  ClothDecl cloth;
  std::vector<GripperDecl> grippers;
  double step = 0.1;  // s
  static const zorvane_base::json::RecordDesc& json_desc();

  // The declaration, or "cloth: {}" with the reader's message and place.
  static zorvane_base::Result<PassDecl, std::string> parse(std::string_view text);
  // The cloth as the cell builds it, placed on the scene's frames; reads
  // only the cloth and tests no numbers.
  zorvane_base::Result<ClothSpecAt, std::string> spec(const zorvane_scene::Scene& scene) const;
  // The pass with its grippers bound to robots and links of the scene.
  zorvane_base::Result<zorvane_cloth::pass::ClothPass, std::string> resolve(const zorvane_scene::Scene& scene) const;
};

// One word of a closed list and the value it stands for.
template <class T>
struct Word {
  std::string_view word;
  T value;
};

// The value of `word` in the list (the first entry's when absent), or
// "unknown {key} `{word}` (one of: {the words, comma-separated})".
template <class T, std::size_t N>
zorvane_base::Result<T, std::string> one_of(std::string_view key, const std::optional<std::string>& word,
                                            const std::array<Word<T>, N>& words) {
  if (!word) return words[0].value;
  std::string list;
  for (const auto& w : words) {
    if (w.word == *word) return w.value;
    if (!list.empty()) list += ", ";
    list += w.word;
  }
  return std::unexpected("unknown " + std::string(key) + " `" + *word + "` (one of: " + list + ")");
}

}  // namespace _core::cloth
