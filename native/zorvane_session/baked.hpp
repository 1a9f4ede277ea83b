#pragma once
// What a host keeps of a bake. The rollout engine's baked timeline and the
// cloth pass's tracks have not landed; until they do, these stand-ins hold
// exactly what the host itself touches: the cloth tracks of a timeline,
// each with its name and, when the cloth stopped early, when and why. The
// host stores, copies and hands them on without looking further.

#include <optional>
#include <string>
#include <vector>

namespace zorvane_session {

// Why a cloth stopped before the end of the cycle.
struct ClothStop {
  double time = 0;  // s
  std::string reason;
  bool operator==(const ClothStop&) const = default;
};

// One cloth's track over a baked cycle (stand-in: name and stop only).
struct ClothTrack {
  std::string name;
  std::optional<ClothStop> stopped;
  bool operator==(const ClothTrack&) const = default;
};

// The baked result of a cycle (stand-in: its cloth tracks only).
struct SequenceTimeline {
  std::vector<ClothTrack> cloth_tracks;
  bool operator==(const SequenceTimeline&) const = default;
};

}  // namespace zorvane_session
