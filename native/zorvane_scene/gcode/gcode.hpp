#pragma once
// A three-axis milling subset of G-code read into toolpath moves: rapid and
// feed moves through targets with the tool axis (0, 0, 1), arcs flattened
// into chords within a tolerance, positions in metres in the program's own
// frame. Codes that leave the path alone become warnings; codes the reader
// cannot follow stop it with an error naming the line. The text comes from
// outside: every size the reader takes is bounded.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/error_set.hpp"
#include "zorvane_scene/records/toolpath/toolpath.hpp"

namespace zorvane_scene::gcode {

namespace gcode_error {
struct Unsupported {
  std::size_t line = 0;  // "line {}: {}"
  std::string text;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct MalformedWord {
  std::size_t line = 0;  // "line {}: malformed word `{}`"
  std::string word;
  friend bool operator==(const MalformedWord&, const MalformedWord&) = default;
};
struct FeedNotSet {
  std::size_t line = 0;  // "line {}: cutting move before any F word set a feed"
  friend bool operator==(const FeedNotSet&, const FeedNotSet&) = default;
};
struct ArcWithoutCenter {
  std::size_t line = 0;  // "line {}: arc has neither IJK center offsets nor R"
  friend bool operator==(const ArcWithoutCenter&, const ArcWithoutCenter&) = default;
};
struct ArcRadiusTooSmall {
  std::size_t line = 0;  // "line {}: arc radius {:.3}mm is shorter than half the chord"
  double radius_mm = 0;
  friend bool operator==(const ArcRadiusTooSmall&, const ArcRadiusTooSmall&) = default;
};
// "line {}: arc end is off its circle: {:.3}mm from the centre at the
// start, {:.3}mm at the end"
struct ArcEndOffCircle {
  std::size_t line = 0;
  double start_mm = 0;
  double end_mm = 0;
  friend bool operator==(const ArcEndOffCircle&, const ArcEndOffCircle&) = default;
};
struct ArcZeroRadius {
  std::size_t line = 0;  // "line {}: arc has a zero radius (its centre is its start point)"
  friend bool operator==(const ArcZeroRadius&, const ArcZeroRadius&) = default;
};
struct NegativeFeed {
  std::size_t line = 0;  // "line {}: `{}`: the feed must not be negative"
  std::string word;
  friend bool operator==(const NegativeFeed&, const NegativeFeed&) = default;
};
struct ZeroFeed {
  std::size_t line = 0;  // "line {}: cutting move at a zero feed (F0)"
  friend bool operator==(const ZeroFeed&, const ZeroFeed&) = default;
};
struct NoMotion {
  friend bool operator==(const NoMotion&, const NoMotion&) = default;  // "program contains no motion"
};
// A bound of what the reader takes ("line {}: longer than 65536 bytes"),
// with the line when there is one.
struct Bound {
  std::optional<std::size_t> line;
  std::string text;
  friend bool operator==(const Bound&, const Bound&) = default;
};
}  // namespace gcode_error

class GcodeError : public zorvane_base::ErrorSet<gcode_error::Unsupported, gcode_error::MalformedWord,
                                                 gcode_error::FeedNotSet, gcode_error::ArcWithoutCenter,
                                                 gcode_error::ArcRadiusTooSmall, gcode_error::ArcEndOffCircle,
                                                 gcode_error::ArcZeroRadius, gcode_error::NegativeFeed,
                                                 gcode_error::ZeroFeed, gcode_error::NoMotion, gcode_error::Bound> {
 public:
  using ErrorSet::ErrorSet;
  std::string message() const;
  std::string debug() const;
};

struct Program {
  std::vector<toolpath::ToolMove> moves;
  std::vector<std::string> warnings;  // "line {}: {} ignored", in the order raised
};

// Bounds of what one reading takes.
inline constexpr std::size_t kMaxText = 268'435'456;  // bytes
inline constexpr std::size_t kMaxLine = 65'536;       // bytes
inline constexpr std::size_t kMaxNumber = 64;         // characters
inline constexpr std::size_t kMaxNesting = 64;        // comment levels
inline constexpr std::size_t kMaxChords = 100'000;    // per arc
inline constexpr std::size_t kMaxTargets = 4'000'000;  // per program

// An arc's end may miss the circle through its start by the rounding of
// its words: by up to 0.05 mm, or 0.1 % of the radius on large arcs (where
// controllers refuse), its last chord ends on the programmed end; past
// that the program is refused. A radius below a micrometre is none.
inline constexpr double kArcEndTolerance = 0.05e-3;   // metres
inline constexpr double kArcEndRelTolerance = 0.001;  // of the radius
inline constexpr double kArcMinRadius = 1e-6;         // metres

// chord_tol: the largest distance (m) between an arc and its chords,
// finite and positive.
zorvane_base::Result<Program, GcodeError> parse_gcode(std::string_view text, double chord_tol);

}  // namespace zorvane_scene::gcode
