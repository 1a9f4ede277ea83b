#pragma once
// The Python `ClothTrack` class: one cloth's vertex track over a baked
// cycle, copied out of a timeline and never changed (cloth.cpp).

#include <string>

#include <nanobind/nanobind.h>

#include "zorvane_scene/records/cloth/cloth_track.hpp"

namespace _core {

struct ClothTrack {
  zorvane_scene::cloth::ClothTrack track;
};

// ClothTrack(name="sheet", vertices=25, samples=3, stopped at 1.50 s).
std::string cloth_track_repr(const ClothTrack& c);
nanobind::object cloth_track_object(zorvane_scene::cloth::ClothTrack track);
void register_cloth_track(nanobind::module_& m);

}  // namespace _core
