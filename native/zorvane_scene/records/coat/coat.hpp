#pragma once
// Spray applicators, their footprint patterns and brushes as the scene
// stores them: plain values, checked (coat_error.hpp) before they are
// stored. The spray runs along the tool's -z; the footprint lives on the
// reference plane across that axis at the reference standoff, `u` across
// the fan and `w` along it. Metres, seconds, m³/s.

#include <string>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"

namespace zorvane_scene::coat {

class CoatError;

namespace pattern {
// An elliptic footprint whose extent along `w` narrows toward the fan's
// ends; beta 1 is a flat top hat, larger is more peaked.
struct DualBeta {
  double width = 0;   // full fan width across (`u`)
  double height = 0;  // full fan height along (`w`) at mid-fan
  double beta_across = 1;
  double beta_along = 1;
  friend bool operator==(const DualBeta&, const DualBeta&) = default;
};
// An axisymmetric cone: beta 1 a flat disc, 2 parabolic.
struct Round {
  double diameter = 0;
  double beta = 1;
  friend bool operator==(const Round&, const Round&) = default;
};
// A measured radial profile, linear between samples.
struct Measured {
  std::vector<double> radii;   // ascending from 0
  std::vector<double> weight;  // film measured at each radius, any unit
  friend bool operator==(const Measured&, const Measured&) = default;
};
}  // namespace pattern

// The footprint as a relative weight over the reference plane; its scale
// does not matter (the film integrator normalises it).
struct Pattern : std::variant<pattern::DualBeta, pattern::Round, pattern::Measured> {
  using variant::variant;
  using DualBeta = pattern::DualBeta;
  using Round = pattern::Round;
  using Measured = pattern::Measured;

  // The weight at (u, w); never negative for a pattern that passed its
  // check, 0 outside the footprint.
  double shape(double u, double w) const;
  // The pattern's part of the applicator check; the failure is
  // CoatError::Applicator with the complaint.
  zorvane_base::Result<void, CoatError> validate() const;
  // Half the footprint's extent: half of max(width, height), half the
  // diameter, or the last radius.
  double radius() const;
};

struct Applicator {
  double standoff = 0;  // m: where the pattern was measured
  Pattern pattern = pattern::Round{};
  double flow = 0;                 // m³/s at the nozzle
  double transfer_efficiency = 0;  // share of `flow` reaching the reference plane
  double max_range = 0;            // m: nothing lands past this axial distance
  friend bool operator==(const Applicator&, const Applicator&) = default;

  // The first complaint, as CoatError::Applicator: standoff, flow,
  // transfer efficiency, range, then the pattern.
  zorvane_base::Result<void, CoatError> validate() const;
};

// A named process setting that feed moves refer to.
struct Brush {
  std::string name;
  std::string applicator;  // an applicator name
  double flow = 1.0;       // multiplier on the applicator's flow
  double lead = 0;         // s the trigger opens before a stroke
  double lag = 0;          // s it stays open after
  friend bool operator==(const Brush&, const Brush&) = default;

  // The first complaint, as CoatError::Brush: an empty name, a flow that
  // is negative or not finite, a lead or lag that is negative or not
  // finite. The applicator name is the scene's to check.
  zorvane_base::Result<void, CoatError> validate() const;
};

}  // namespace zorvane_scene::coat
