// A digest of a cloth track, so that runs of two builds can be told equal
// to the bit without keeping either track.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorvane_scene/records/cloth/cloth_track.hpp"

// FNV-1a over the track's times, positions and held lists: equal digests
// say two runs gave the same track to the bit, across builds and changes.
inline std::uint64_t cloth_track_digest(const zorvane_scene::cloth::ClothTrack& t) {
  std::uint64_t h = 14695981039346656037ull;
  const auto eat = [&](const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  eat(t.times.data(), t.times.size() * sizeof(double));
  for (const auto& s : t.positions) eat(s.data(), s.size() * sizeof(s[0]));
  for (const auto& s : t.held) eat(s.data(), s.size() * sizeof(s[0]));
  return h;
}
