/*
 * Declares the data model for a rope replay recording. The model is a RopeTrack holding world and
 * solver metadata, recorded rope definitions, display objects, events and a list of TrackFrame
 * values. Each frame pairs a Capture with per-rope RopeSnapshot values and rigid body poses. A
 * snapshot carries positions, velocities, pins, edges, named locations, capabilities and
 * diagnostics. snapshot() builds a snapshot from a CenterlineView and a Capture.
 * validate_frame_order compares consecutive frames. Every failure is an OutputError that wraps a
 * registry error, a diagnostic error or plain text.
 */
#pragma once
// The recording of one rope replay: metadata about the world and units,
// the recorded ropes' definitions, display objects, events and one frame
// per captured instant. A playback record, not a solver checkpoint:
// nothing in it restores an engine world. Every addition is validated on
// entry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvex_rope/set.hpp"

namespace tarvex_rope::output {

enum class OutputErrorKind : std::uint8_t { Registry, Diagnostic, Invalid };
// Which of registry, diagnostic or text holds the failure detail is chosen by kind. invalid() sets
// only text, leaves registry empty and the diagnostic default-constructed.
struct OutputError {
  OutputErrorKind kind = OutputErrorKind::Invalid;
  std::optional<RopeSetError> registry;
  DiagnosticError diagnostic;
  std::string text;
  static OutputError invalid(std::string_view t) { return {OutputErrorKind::Invalid, std::nullopt, {}, std::string(t)}; }
  // "Invalid(\"frame rope count changed\")"
  std::string debug() const;
};
template <class T>
using OutputResult = zorvane_base::Result<T, OutputError>;

enum class CapturePhase : std::uint8_t { Initial, PreStep, PostStep };
// The defaulted equality compares phase, step, time_s and dt_s exactly, so two captures at the
// same instant with any differing double field are unequal.
struct Capture {
  CapturePhase phase = CapturePhase::Initial;
  std::optional<std::uint64_t> step;
  double time_s = 0;
  double dt_s = 0;
  bool operator==(const Capture&) const = default;
};

// Holds a recorded rope's spec with its sampled arc lengths, per-particle masses and edge index
// pairs, tagged with the registry handle it came from.
struct RecordedRopeDefinition {
  RopeSpec spec;
  std::vector<FiniteScalar> arc_lengths_m;
  std::vector<FiniteScalar> particle_masses_kg;
  std::vector<std::array<std::uint32_t, 2>> edges;
  RopeHandle rope;
};

// When sphere is true the shape is read from radius_m; otherwise it is read from half_extents_m.
// The pose is a translation plus a four-component rotation that defaults to {0, 0, 0, 1}. body
// optionally ties the object to an engine body.
struct DisplayObject {
  bool sphere = true;
  double radius_m = 0;
  Vec3 half_extents_m{0, 0, 0};
  std::string name;
  std::string role;
  Vec3 translation{0, 0, 0};
  std::array<double, 4> rotation{0, 0, 0, 1};
  std::optional<engine::BodyHandle> body;
};

struct TrackEvent {
  std::uint32_t kind = 0;  // 0 pinned, 1 unpinned, 2 attached, 3 detached, 4 note
  std::uint32_t sample = 0;
  RopeHandle rope;
  std::optional<AttachmentHandle> attachment;
  std::optional<engine::BodyHandle> body;
  std::optional<Vec3> local_anchor;
  std::string text;
  std::uint64_t step = 0;
  double time_s = 0;
};

struct BodyPoseSnapshot {
  engine::BodyHandle body;
  Vec3 translation{0, 0, 0};
  std::array<double, 4> rotation{0, 0, 0, 1};
};

struct EdgeImpulseObservation {
  ScalarObservation impulse;
  std::array<std::uint32_t, 2> particles{};
  std::uint32_t index = 0;
  bool bending = false;
};

using VectorObservation = Observation<Vec3>;
struct AttachmentObservation {
  engine::BodyHandle body;
  std::uint32_t particle = 0;
  Vec3 local_anchor{0, 0, 0};
  Vec3 world_anchor{0, 0, 0};
  ScalarObservation distance;
  VectorObservation impulse;
};

// Describes how impulse values in a frame should be read. The defaults state the unit, the window
// the native values cover, and an Unprovided exposure observation with its reason text.
struct NativeImpulseMetadata {
  std::string unit = "N s";
  std::optional<std::uint64_t> impulse_step;
  std::string window = "native last internal substep, not outer-step sum";
  ScalarObservation exposure =
      ScalarObservation::why(ScalarObservation::Kind::Unprovided, "not independently exposed for this coupled world");
  std::string edge_sign;
  std::string attachment_sign;
};

struct RopeDiagnostics {
  Capture capture;
  GeometryDiagnostics geometry;
  std::vector<EdgeImpulseObservation> edge_impulses;
  std::vector<AttachmentObservation> attachments;
  NativeImpulseMetadata impulse;
  UnprovidedObservations unprovided;
};

struct RopeSnapshot {
  Capture capture;
  RopeHandle rope;
  std::string name;
  std::vector<Vec3> positions, velocities;
  std::vector<bool> pinned;
  std::vector<std::array<std::uint32_t, 2>> edges;
  double radius_m = 0;
  std::map<std::string, ResolvedLocation> named_locations;
  RopeCapabilities capabilities;
  RopeDiagnostics diagnostics;
};

// One captured instant: every recorded rope's snapshot and body poses, all sharing the same
// capture header.
struct TrackFrame {
  Capture capture;
  std::vector<RopeSnapshot> ropes;
  std::vector<BodyPoseSnapshot> bodies;
};

std::map<std::string, std::string> recording_units();

class RopeTrack {
 public:
  static OutputResult<RopeTrack> make(std::string name, std::string coordinate_system, const engine::World& world);
  zorvane_base::Result<void, OutputError> register_rope(const CenterlineView& view);
  zorvane_base::Result<void, OutputError> add_display_object(DisplayObject object);
  zorvane_base::Result<void, OutputError> record_event(TrackEvent event);
  zorvane_base::Result<void, OutputError> push_frame(TrackFrame frame);
  zorvane_base::Result<void, OutputError> validate() const;

  // Metadata fields that describe the recording rather than any frame; purpose marks the record as
  // playback only.
  std::uint32_t format_version = 1;
  std::string purpose = "playback_only_not_solver_checkpoint";
  std::string name;
  std::string coordinate_system;
  std::string scalar = "f64";
  std::string engine_version;
  std::string solver_version = "0.1.0";
  std::string integration_parameters;
  FiniteScalar timestep_s;
  std::array<FiniteScalar, 3> gravity;
  std::uint64_t solver_iterations = 0, internal_iterations = 0;
  std::map<std::string, std::string> units;
  std::vector<RecordedRopeDefinition> ropes;
  std::vector<DisplayObject> display_objects;
  std::vector<TrackEvent> events;
  std::vector<TrackFrame> frames;

 private:
  // Checks a single frame on its own; push_frame and validate can use it before any ordering check
  // between neighbours.
  zorvane_base::Result<void, OutputError> validate_frame(const TrackFrame& frame) const;
};

// Checks that next may follow previous in a track, for example that the per-frame rope count stays
// the same ("frame rope count changed").
zorvane_base::Result<void, OutputError> validate_frame_order(const TrackFrame& previous, const TrackFrame& next);
OutputResult<RopeSnapshot> snapshot(const CenterlineView& view, const Capture& capture);

}  // namespace tarvex_rope::output
