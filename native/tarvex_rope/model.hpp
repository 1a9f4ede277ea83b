#pragma once
// The rope model: a rope's declaration, its errors, its sampling into a
// chain of point particles, the soft-body description built from the
// sampling, and the read-only geometry diagnostics of a current shape.
//
// Everything is SI (metres, kilograms, seconds, hertz); arc length runs
// along the reference centreline from its first vertex. Sampling and
// building are pure functions of the declaration: the first rule that
// fails is returned and nothing else.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"

namespace tarvex_rope {

using Vec3 = std::array<double, 3>;

// ---- errors -----------------------------------------------------------------

enum class RopeCapability : std::uint8_t { AxialTorsion, OrientationClamp, CalibratedElasticModuli };
std::string_view capability_name(RopeCapability c);

namespace rope_error {
struct InvalidValue { std::string text; };
struct ZeroLengthSegment { std::uint64_t index; };
struct DuplicateName { std::string name; };
struct LocationOutOfRange { double requested_m, length_m; };
struct UnknownLocation { std::string name; };
struct OutsideTolerance { double requested_m, nearest_m, tolerance_m; };
struct SamplingLimit { std::uint64_t max_particles; };
struct PrecisionLoss { std::string text; };
struct UnsupportedCapability { RopeCapability capability; };
}  // namespace rope_error

using RopeErrorKind = std::variant<rope_error::InvalidValue, rope_error::ZeroLengthSegment, rope_error::DuplicateName,
                                   rope_error::LocationOutOfRange, rope_error::UnknownLocation,
                                   rope_error::OutsideTolerance, rope_error::SamplingLimit, rope_error::PrecisionLoss,
                                   rope_error::UnsupportedCapability>;

// The kind's text form: the variant name, then a tuple payload in
// parentheses or a record payload in braces ("SamplingLimit { max_particles:
// 65536 }"); texts quoted with backslash escapes, floats in their shortest
// round-trip digits (0.0, 1e-10, 1e16).
std::string kind_text(const RopeErrorKind& kind);

struct RopeError {
  std::string rope;   // the rope's name
  std::string field;  // the offending field's path
  RopeErrorKind kind;
  RopeError(std::string_view rope, std::string_view field, RopeErrorKind kind)
      : rope(rope), field(field), kind(std::move(kind)) {}
  // "RopeError { rope: \"r\", field: \"name\", kind: InvalidValue(\"must not be blank\") }"
  std::string debug() const;
};

template <class T>
using RopeResult = zorvane_base::Result<T, RopeError>;

// ---- declaration ----------------------------------------------------------------

struct SpringParameters {
  double natural_frequency_hz = 0;
  double damping_ratio = 0;
};

struct RopeMaterial {
  double linear_density_kg_m = 0;
  SpringParameters axial;
  SpringParameters bending;
  double linear_damping = 0;
  bool native_axial_flag = false;
  // When positive, `axial` is the spring of an element this long, and an
  // axial element of rest length r rings at axial.natural_frequency_hz ×
  // this / r: the engine's spring stiffness is the reduced mass (which
  // grows with r) times the frequency squared, so a fixed frequency makes
  // the rope's axial stiffness EA fall with the square of its spacing and a
  // finely sampled cable hang like a rubber band. Scaled, EA is
  // ρ·(2π·f·this)²/2 at every spacing. 0 keeps one frequency for every
  // axial element.
  double axial_reference_length_m = 0;
};

struct CollisionGroups {
  std::uint32_t memberships = 0xFFFFFFFFu;
  std::uint32_t filter = 0xFFFFFFFFu;
};

struct RopeCollision {
  double radius_m = 0;
  double friction = 0;
  CollisionGroups groups;
  bool native_flag = false;
};

struct NativeSettings {
  std::uint64_t first = 0;
  std::uint64_t second = 3;
  bool flag = false;
};

struct NamedLocation {
  std::string name;
  double arc_length_m = 0;
};

struct RopeSpec {
  std::string name;
  std::vector<RopeCapability> required_capabilities;
  std::vector<Vec3> reference_centerline_m;
  RopeMaterial material;
  RopeCollision collision;
  double max_segment_length_m = 0;             // sampling.max_segment_length_m
  double merge_tolerance_m = 0;                // sampling.merge_tolerance_m
  double max_native_edge_relative_error = 0;   // sampling.max_native_edge_relative_error
  std::uint64_t max_particles = 0;             // sampling.max_particles
  std::vector<double> required_samples_m;      // sampling.required_samples_m
  Vec3 translation_m{0, 0, 0};                 // placement
  std::array<double, 4> rotation_xyzw{0, 0, 0, 1};
  std::vector<NamedLocation> named_locations;
  NativeSettings native_settings;
};

// A place on a rope.
namespace location {
struct Start {};
struct End {};
struct Named { std::string name; };
struct ArcLength { double arc_length_m = 0, tolerance_m = 0; };
}  // namespace location
using RopeLocation = std::variant<location::Start, location::End, location::Named, location::ArcLength>;

struct ResolvedLocation {
  double requested_m = 0;
  double resolved_m = 0;
  double distance_m = 0;
  std::uint32_t particle = 0;
  bool operator==(const ResolvedLocation&) const = default;
};

struct SampledRope {
  std::string name;
  std::vector<Vec3> positions;  // reference frame
  std::vector<double> arc_lengths_m;
  std::vector<std::array<std::uint32_t, 2>> edges;
  std::vector<std::array<std::uint32_t, 2>> bends;
  std::vector<double> rest_lengths_m;
  std::vector<double> particle_masses_kg;
  std::vector<std::uint32_t> vertex_particles;
  std::vector<ResolvedLocation> required_samples;
  std::map<std::string, ResolvedLocation> named_locations;
  double nominal_mass_kg = 0;

  std::size_t particle_count() const { return arc_lengths_m.size(); }
  RopeResult<ResolvedLocation> resolve_location(const RopeLocation& location) const;
};

// hypot(hypot(dx, dy), dz)
double distance(const Vec3& a, const Vec3& b);
RopeResult<SampledRope> sample_rope(const RopeSpec& spec);
zorvane_base::Result<void, RopeError> check_location(std::string_view rope, std::string_view field, double arc_length,
                                                     double length);
RopeError limit(const RopeSpec& spec);

// ---- soft-body description --------------------------------------------------------

// The engine's spring coefficients: natural frequency and damping ratio.
struct SpringCoefficients {
  double frequency_hz = 0;
  double damping_ratio = 0;
  bool operator==(const SpringCoefficients&) const = default;
};

// What the engine's soft-body module is handed to create one body.
struct SoftBodyDesc {
  std::vector<Vec3> positions;  // world frame
  std::vector<double> masses;
  std::vector<std::array<std::uint32_t, 2>> axial;
  std::vector<std::array<std::uint32_t, 2>> bending;
  std::vector<std::array<std::uint32_t, 2>> segments;
  SpringCoefficients default_axial;
  SpringCoefficients default_bending;
  double particle_radius = 0;
  bool native_flag = false;
  NativeSettings native_settings;
  double linear_damping = 0;
  // The surface collider: a ball of the particle radius.
  double collider_radius = 0;
  double friction = 0;
  double restitution = 0;
  CollisionGroups groups;
  std::uint8_t group_test_mode = 0;
  std::vector<std::uint32_t> markers;  // per-element marker list
  std::vector<std::pair<std::uint32_t, SpringCoefficients>> element_coefficients;
};

struct BuiltRope {
  SoftBodyDesc desc;
  RopeSpec spec;
  SampledRope sampled;
};

RopeResult<BuiltRope> build_rope(const RopeSpec& spec);
RopeResult<SpringCoefficients> spring(std::string_view rope, std::string_view path, double frequency, double ratio);

// ---- diagnostics --------------------------------------------------------------------

enum class DiagnosticErrorKind : std::uint8_t { ParticleCount, NonFiniteNumber };
struct DiagnosticError {
  DiagnosticErrorKind kind = DiagnosticErrorKind::NonFiniteNumber;
  std::uint64_t expected = 0, actual = 0;  // ParticleCount
  std::string debug() const;
};

// A float known to be finite.
struct FiniteScalar {
  double value = 0;
  static zorvane_base::Result<FiniteScalar, DiagnosticError> make(double v);
  bool operator==(const FiniteScalar&) const = default;
};

// A measured quantity, or why there is none.
template <class T>
struct Observation {
  enum class Kind : std::uint8_t { Value, Undefined, NonFinite, Unsupported, Unprovided };
  Kind kind = Kind::Value;
  T value{};
  std::string reason;
  static Observation of(T v) { return {Kind::Value, std::move(v), {}}; }
  static Observation why(Kind k, std::string_view r) { return {k, T{}, std::string(r)}; }
  bool operator==(const Observation& o) const {
    return kind == o.kind && (kind == Kind::Value ? value == o.value : reason == o.reason);
  }
  bool has_value() const { return kind == Kind::Value; }
};
using ScalarObservation = Observation<double>;

struct SegmentDiagnostic {
  ScalarObservation current_length_m;
  ScalarObservation strain;
  std::array<std::uint32_t, 2> edge{};
  double rest_length_m = 0;
};

struct CurvatureDiagnostic {
  ScalarObservation previous_length_m, next_length_m, turning_angle_rad, curvature_per_m, radius_m;
  double arc_length_m = 0;
  std::uint32_t index = 0;
};

inline constexpr std::string_view kCurvatureDefinition =
    "turning_angle_at_sample / mean_current_adjacent_segment_length; endpoint undefined; estimated radius = "
    "1/curvature";

struct GeometryDiagnostics {
  ScalarObservation total_length_m;
  ScalarObservation max_strain;
  std::vector<SegmentDiagnostic> segments;
  std::vector<CurvatureDiagnostic> curvature;
  std::string curvature_definition{kCurvatureDefinition};
  bool positions_finite = true;
};

struct CapabilityStatus {
  bool supported = true;
  std::string reason;
  bool operator==(const CapabilityStatus&) const = default;
};
struct RopeCapabilities {
  CapabilityStatus axial{true, {}};
  CapabilityStatus bending{true, {}};
  CapabilityStatus torsion{false, "native point-particle rope has no material frame or axial torsion"};
  CapabilityStatus orientation_attachment{false, "attachments constrain a point only"};
  CapabilityStatus calibrated_moduli{false, "native frequency/damping parameters are not calibrated EA/EI/GJ"};
  bool operator==(const RopeCapabilities&) const = default;
};

using ScalarListObservation = Observation<std::vector<FiniteScalar>>;
struct UnprovidedObservations {
  ScalarListObservation substep_impulses = ScalarListObservation::why(
      ScalarListObservation::Kind::Unprovided,
      "last internal substep duration and outer-step impulse sum are not independently known");
  ScalarListObservation material_stress = ScalarListObservation::why(
      ScalarListObservation::Kind::Unprovided, "native stress() is not a calibrated material stress in Pa");
  ScalarListObservation torsion_state = ScalarListObservation::why(
      ScalarListObservation::Kind::Unsupported, "native point-particle rope has no material frame or axial torsion");
  ScalarListObservation convergence = ScalarListObservation::why(
      ScalarListObservation::Kind::Unprovided, "no independently verified native convergence observation");
  bool operator==(const UnprovidedObservations&) const = default;
};

// The class name of a non-finite value: "nan", "positive_infinity", "negative_infinity".
std::string_view non_finite_class(double v);
ScalarObservation length(const Vec3& a, const Vec3& b);
zorvane_base::Result<GeometryDiagnostics, DiagnosticError> diagnose_geometry(const SampledRope& sampled,
                                                                             const std::vector<Vec3>& positions);

}  // namespace tarvex_rope
