#pragma once
// The drawing-level detail of one mating face of a catalog product: holes,
// threads, fastener rules, locating features, the selected screws and the
// clearance boxes, as a drawing gives them. All lengths are millimetres in
// the face frame (the model frame the mating face names; the mating plane is
// its xy-plane), torques N·m. Every toleranced size is a DimensionRange, a
// closed interval the real part lies somewhere in.
//
// The records are catalog data: read (shape only), copied with their face,
// written back. Their meaning is checked only inside
// MountingSpec::validate, which runs the value checks below in its fixed
// order and stops at the first failure (the shared checks of holes,
// locators and boxes are in detail_checks.hpp).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_model/catalog_error.hpp"
#include "zorvane_model/mounting/evidence.hpp"

namespace zorvane_base::json {
struct RecordDesc;
}

namespace zorvane_model::mounting::detail {

using CheckResult = zorvane_base::Result<void, MountingSpecError>;

// A toleranced dimension, min ≤ max in the holding field's unit.
struct DimensionRange {
  double min = 0;
  double max = 0;

  bool operator==(const DimensionRange&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
  // Both bounds finite and not negative (min first), then ordered.
  CheckResult validate() const;
};

// A screw thread: nominal diameter, the pitch when the drawing states one,
// and its hand.
struct MountThread {
  double diameter_mm = 0;
  std::optional<double> pitch_mm;
  bool left_hand = false;

  bool operator==(const MountThread&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
  // `positive` on the diameter, then on the pitch when given.
  CheckResult validate() const;
};

// What a hole asks of the screws fastened at it; an absent rule asks nothing.
struct FastenerRules {
  std::optional<MountThread> thread;
  std::optional<DimensionRange> length_mm;
  std::optional<std::string> head_standard;
  std::optional<std::string> property_class;
  std::optional<double> min_engagement_mm;
  std::optional<DimensionRange> torque_nm;  // N·m

  bool operator==(const FastenerRules&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

enum class HoleKind : std::uint8_t { Clearance, Threaded };

struct MountHole {
  std::string id;
  std::array<double, 2> position_mm{0, 0};  // x, y on the mating plane
  HoleKind kind = HoleKind::Clearance;
  std::optional<double> position_tolerance_mm;
  std::optional<DimensionRange> diameter_mm;
  std::optional<MountThread> thread;  // threaded holes only
  std::optional<DimensionRange> depth_mm;
  std::optional<DimensionRange> thread_start_mm;  // threaded holes only; absent means zero lead
  std::optional<DimensionRange> grip_mm;
  std::optional<FastenerRules> fastener_rules;

  bool operator==(const MountHole&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// boss mates with recess, pin with (locating) hole.
enum class LocatorKind : std::uint8_t { Boss, Recess, Pin, Hole };

struct MountLocator {
  std::string id;
  LocatorKind kind = LocatorKind::Boss;
  std::array<double, 2> position_mm{0, 0};
  std::optional<double> position_tolerance_mm;
  std::optional<DimensionRange> diameter_mm;
  std::optional<DimensionRange> depth_mm;

  bool operator==(const MountLocator&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct MountGeometry {
  // Outward normal along the face frame's z: 1 or -1 once validated. An
  // integer on every path (read, written, compared), never a character.
  std::int8_t normal_z = 1;
  bool frame_verified = false;
  bool complete = false;
  std::vector<MountHole> holes;
  std::vector<MountLocator> locators;
  std::vector<MountEvidence> evidence;

  bool operator==(const MountGeometry&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The screws actually selected at a face, through its clearance holes.
struct MountFastener {
  std::vector<std::string> holes;  // ids of clearance holes of the same face
  MountThread thread;
  std::string head_standard;
  std::string property_class;
  DimensionRange length_mm;
  DimensionRange washer_mm;
  DimensionRange torque_nm;  // N·m
  std::vector<MountEvidence> evidence;

  bool operator==(const MountFastener&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// An axis-aligned box in the face frame: centre and full edge lengths.
struct MountBox {
  std::string id;
  std::array<double, 3> center_mm{0, 0, 0};
  std::array<double, 3> size_mm{0, 0, 0};

  bool operator==(const MountBox&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The body a product fills around a face (solids) and the room it needs
// kept free there (access).
struct MountClearance {
  bool frame_verified = false;
  bool complete = false;
  std::vector<MountBox> solids;
  std::vector<MountBox> access;
  std::vector<MountEvidence> evidence;

  bool operator==(const MountClearance&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

}  // namespace zorvane_model::mounting::detail
