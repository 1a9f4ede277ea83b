#pragma once
// Prim names of the export and where the environment's prims go. Cell names
// are free text; prim names are identifiers that must not collide, and a
// rigid body's prim must not hold objects that are not part of it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_usd/stage_export/export_records.hpp"

namespace zorvane_usd::stage_export {

// Any text to a prim name: ASCII letters, digits and "_", never starting
// with a digit, never empty. A leading digit gets "_" in front; any other
// invalid leading character gives "__"; every later invalid character (a
// Unicode scalar, however many bytes) gives one "_".
std::string sanitize_name(std::string_view text);

// The names taken among the children of one prim, with the count of times
// each was requested.
struct ChildNames {
  std::map<std::string, std::uint64_t, std::less<>> counts;
  // Takes `name` without a request, so that a later request gets a suffix
  // (the folders /World keeps for itself).
  void reserve(std::string_view name);
};

// A name no earlier call on the same map gave: the name itself the first
// time, else "{name}_{k}" with the smallest k above the name's count that is
// still free. Every generated name is taken too, so the requests a, a, a_2,
// a give a, a_2, a_2_2, a_3.
std::string unique_child(ChildNames& names, std::string_view name);

// A name split at "/", empty pieces dropped, each sanitised; "object" when
// nothing is left.
std::vector<std::string> env_segments(std::string_view name);

// Where the environment's prims go.
struct EnvLayout {
  std::vector<std::string> unit_paths;                   // per unit
  std::vector<std::string> object_paths;                 // per object
  std::vector<std::optional<std::string>> geom_paths;    // per object: present for a group
  std::vector<std::optional<std::string>> collider_paths;  // per object: a separate collider
};

EnvLayout plan_env_layout(std::span<const ObjectSpec> objects, const SimulationSpec* simulation);

}  // namespace zorvane_usd::stage_export
