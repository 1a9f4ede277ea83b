/*
 * Evaluates, checks and describes spray footprints, applicators and brushes. Pattern's methods
 * dispatch on the active alternative to give a relative weight at a point of the reference plane
 * or the footprint's half extent. Each validate returns its first complaint as a CoatError, and
 * Applicator::validate checks its own fields before handing over to the pattern's check. The JSON
 * section registers field names, defaults and doc text with zorvane_base::json, building each
 * descriptor once on first use.
 */
#include "zorvane_scene/records/coat/coat.hpp"

#include <algorithm>
#include <cmath>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"
#include "zorvane_scene/records/coat/coat_error.hpp"
#include "zorvane_scene/records/coat/coat_json.hpp"

namespace zorvane_scene::coat {

using detail::Overloaded;
using zorvane_base::cat;

namespace {

// Wraps the complaint as an applicator error in std::unexpected, so each check can return it
// directly as the failed Result.
auto refuse(const char* text) { return std::unexpected(CoatError::applicator(text)); }

}  // namespace

double Pattern::shape(double u, double w) const {
  return std::visit(Overloaded{
                        [&](const DualBeta& p) {
                          // a is 1 − (2u/width)², zero or below outside the fan's width; width 0.4
                          // and u 0.1 give a = 0.75.
                          const double a = 1.0 - (u / (p.width / 2.0)) * (u / (p.width / 2.0));
                          if (!(a > 0)) return 0.0;
                          // The half extent along w shrinks with sqrt(a), which gives the elliptic
                          // outline; at u = 0 it is height/2.
                          const double along = w / (std::sqrt(a) * p.height / 2.0);
                          const double b = 1.0 - along * along;
                          if (!(b > 0)) return 0.0;
                          // A beta of 1 makes its exponent 0, so the factor is 1 everywhere inside
                          // (the flat top hat).
                          return std::pow(a, p.beta_across - 1.0) * std::pow(b, p.beta_along - 1.0);
                        },
                        [&](const Round& p) {
                          // r is the distance from the axis as a share of the radius; diameter 0.2
                          // at 0.05 off axis gives r 0.5, s 0.75, and with beta 2 a weight of
                          // 0.75.
                          const double r = std::sqrt(u * u + w * w) / (p.diameter / 2.0);
                          const double s = 1.0 - r * r;
                          if (!(s > 0)) return 0.0;
                          return std::pow(s, p.beta - 1.0);
                        },
                        [&](const Measured& p) {
                          if (p.radii.empty()) return 0.0;
                          const double r = std::sqrt(u * u + w * w);
                          // A linear scan finds the first sample radius at or beyond r.
                          std::size_t i = 0;
                          while (i < p.radii.size() && !(p.radii[i] >= r)) ++i;
                          // Beyond the last radius, and a weight list the
                          // check would have refused, give nothing.
                          if (i == p.radii.size() || i >= p.weight.size()) return 0.0;
                          // Inside the first radius the first weight holds flat.
                          if (i == 0) return p.weight[0];
                          const double r0 = p.radii[i - 1];
                          const double r1 = p.radii[i];
                          // Linear blend between the two samples; radii {0, 0.1}, weights {2, 1},
                          // r 0.05 give t 0.5 and weight 1.5. The guard keeps an unordered pair
                          // from dividing by zero.
                          const double t = r1 > r0 ? (r - r0) / (r1 - r0) : 0.0;
                          return p.weight[i - 1] + t * (p.weight[i] - p.weight[i - 1]);
                        },
                    },
                    static_cast<const variant&>(*this));
}

// The DualBeta case takes the larger of the two extents, so the radius covers the fan on both
// axes.
double Pattern::radius() const {
  return std::visit(Overloaded{
                        [](const DualBeta& p) { return std::max(p.width, p.height) / 2.0; },
                        [](const Round& p) { return p.diameter / 2.0; },
                        [](const Measured& p) { return p.radii.empty() ? 0.0 : p.radii.back(); },
                    },
                    static_cast<const variant&>(*this));
}

// Every comparison is written so that a NaN fails it.
zorvane_base::Result<void, CoatError> Pattern::validate() const {
  return std::visit(
      Overloaded{
          [](const DualBeta& p) -> zorvane_base::Result<void, CoatError> {
            if (!(p.width > 0 && p.height > 0)) return refuse("fan width and height must be positive");
            // A beta below 1 would make the exponent negative and the weight grow without bound
            // toward the footprint's edge.
            if (!(p.beta_across >= 1 && p.beta_along >= 1)) return refuse("beta must be >= 1 (1 is a flat top hat)");
            return {};
          },
          [](const Round& p) -> zorvane_base::Result<void, CoatError> {
            if (!(std::isfinite(p.diameter) && p.diameter > 0)) return refuse("pattern diameter must be positive");
            if (!(p.beta >= 1)) return refuse("beta must be >= 1 (1 is a flat disc)");
            return {};
          },
          [](const Measured& p) -> zorvane_base::Result<void, CoatError> {
            // Refused before any element is indexed, so the loops below can read radii[0] and
            // match weights to radii.
            if (p.radii.size() < 2 || p.weight.size() != p.radii.size())
              return refuse("a measured profile needs >= 2 aligned radius/weight samples");
            // Equal neighbouring radii are refused, so a checked profile never reaches the
            // zero-width case in shape.
            bool ascending = p.radii[0] >= 0;
            for (std::size_t i = 1; i < p.radii.size(); ++i) ascending = ascending && p.radii[i] > p.radii[i - 1];
            if (!ascending) return refuse("measured radii must be non-negative and strictly ascending");
            bool some = false;
            bool non_negative = true;
            for (double w : p.weight) {
              non_negative = non_negative && w >= 0;
              some = some || w > 0;
            }
            // A profile that is zero everywhere leaves no shape for the integrator to normalise.
            if (!(non_negative && some)) return refuse("measured weights must be non-negative and not all zero");
            return {};
          },
      },
      static_cast<const variant&>(*this));
}

zorvane_base::Result<void, CoatError> Applicator::validate() const {
  // The order of these checks decides which complaint is reported when several apply; the pattern
  // comes last.
  if (!(std::isfinite(standoff) && standoff > 0)) return refuse("standoff must be positive");
  if (!(std::isfinite(flow) && flow > 0)) return refuse("flow must be positive");
  // transfer_efficiency 1 is accepted and 0 refused; 0.6 means six tenths of the flow reaches the
  // plane.
  if (!(transfer_efficiency > 0 && transfer_efficiency <= 1)) return refuse("transfer_efficiency must be in (0, 1]");
  // max_range is only compared with the standoff, and a NaN on either side fails.
  if (!(max_range > standoff)) return refuse("max_range must exceed the reference standoff");
  return pattern.validate();
}

zorvane_base::Result<void, CoatError> Brush::validate() const {
  // Once the name is known to be non-empty, later complaints quote it.
  if (name.empty()) return std::unexpected(CoatError::brush("a brush needs a name"));
  if (!(std::isfinite(flow) && flow >= 0))
    return std::unexpected(CoatError::brush(cat("brush `", name, "`: flow must be >= 0, got ", flow)));
  // Zero passes, so a brush with no lead or lag opens and closes exactly at the stroke's ends.
  const auto seconds = [](double v) { return std::isfinite(v) && v >= 0; };
  if (!seconds(lead) || !seconds(lag)) {
    return std::unexpected(
        CoatError::brush(cat("brush `", name, "`: lead and lag are non-negative seconds, got ", lead, " / ", lag)));
  }
  return {};
}

// ---- JSON records -------------------------------------------------------------------

const char* const kStandoffDoc =
    "Distance the pattern was measured at [m]. The whole model is a\nprojection of that plane, so this is the number the "
    "authored\nstandoff should match.";
const char* const kFlowDoc = "Paint delivered at the nozzle [m^3/s].";
const char* const kTransferEfficiencyDoc =
    "Fraction of `flow` that reaches the reference plane. The rest is\noverspray before the paint ever gets to the part.";
const char* const kMaxRangeDoc = "Nothing lands past this axial distance [m].";
const char* const kApplicatorDoc =
    "A spray applicator: where its footprint was measured, what shape it\nhas, and how much paint it delivers.";

}  // namespace zorvane_scene::coat

namespace zorvane_base::json {

namespace coat = zorvane_scene::coat;

const RecordDesc& Traits<coat::Applicator>::desc() {
  // The descriptor is a function-local static, built on the first call and shared by every later
  // one.
  static const auto d = record<coat::Applicator>("Applicator", [](auto& r) {
    r.doc(coat::kApplicatorDoc);
    r.field("standoff", &coat::Applicator::standoff).doc(coat::kStandoffDoc);
    r.field("pattern", &coat::Applicator::pattern);
    r.field("flow", &coat::Applicator::flow).doc(coat::kFlowDoc);
    r.field("transfer_efficiency", &coat::Applicator::transfer_efficiency).doc(coat::kTransferEfficiencyDoc);
    r.field("max_range", &coat::Applicator::max_range).doc(coat::kMaxRangeDoc);
  });
  return d;
}

const UnionDesc& Traits<coat::Pattern>::desc() {
  using P = coat::Pattern;
  // Records carry their alternative under "kind": "dual_beta", "round" or "measured".
  static const auto d = tagged_union<P>("Pattern", "kind", [](auto& u) {
    u.doc(
        "The footprint an applicator lays on its reference plane, as a *shape*:\nthe integrator normalizes whatever this "
        "returns so it integrates to\none over the plane, and [`Applicator::flow`] supplies the magnitude.\n"
        "Coordinates are meters on the reference plane, origin on the spray\naxis, `u` across the fan and `w` along it.");
    u.template variant<P::DualBeta>(
        "dual_beta", "DualBeta",
        [](auto& r) {
          r.field("width", &P::DualBeta::width).doc("Full fan width across (`u` extent) [m].");
          r.field("height", &P::DualBeta::height).doc("Full fan height along (`w` extent at mid-fan) [m].");
          r.field("beta_across", &P::DualBeta::beta_across);
          r.field("beta_along", &P::DualBeta::beta_along);
        },
        "Elliptic dual-beta — the literature's standard fit for a flat-fan\nair gun: thick down the middle, thin at the "
        "edges, and the extent\nalong `w` narrows toward the ends of the fan. `beta = 1` is a flat\ntop hat, larger is "
        "more peaked.");
    u.template variant<P::Round>(
        "round", "Round",
        [](auto& r) {
          r.field("diameter", &P::Round::diameter);
          r.field("beta", &P::Round::beta);
        },
        "Axisymmetric cone — a rotary bell or a round nozzle. `beta = 1` is\na flat disc, 2 is parabolic.");
    u.template variant<P::Measured>(
        "measured", "Measured",
        [](auto& r) {
          r.field("radii", &P::Measured::radii);
          r.field("weight", &P::Measured::weight);
        },
        "A measured static-pattern profile, sampled radially: what a shop\nactually has after spraying a coupon for a "
        "fixed time at a fixed\ndistance. `radii` ascending from 0, `weight` the film measured\nthere (any unit — only "
        "the shape survives normalization).");
  });
  return d;
}

const RecordDesc& Traits<coat::Brush>::desc() {
  static const auto d = record<coat::Brush>("Brush", [](auto& r) {
    r.doc(
        "The process setting a stroke runs with: which applicator sprays, at\nwhat fraction of its flow, and how the "
        "trigger is timed around the\nstroke. Named on the scene, referenced from a toolpath's feed moves.\nAnalog "
        "process values live here, in the authoring, because signals are\nbool: the PLC enables the gun, the program "
        "picks the brush.");
    r.field("name", &coat::Brush::name);
    r.field("applicator", &coat::Brush::applicator).doc("A [`Scene::applicator`] name.");
    // The default matches the struct's own, so an omitted flow runs the applicator at its
    // calibrated flow.
    r.field("flow", &coat::Brush::flow)
        .defaulted(1.0)
        .doc("Multiplier on the applicator's flow. `1.0` is the flow it was\ncalibrated at; a primer at half flow is "
             "`0.5`.");
    r.field("lead", &coat::Brush::lead)
        .defaulted(0.0)
        .doc("Seconds the paint starts flowing *before* a stroke with this brush\nbegins — the programmed lead that "
             "compensates the fluid system's\ndelay, and coats the run-in. Zero opens exactly at the\nstroke's first "
             "point.");
    // Like lead, an omitted lag is zero.
    r.field("lag", &coat::Brush::lag).defaulted(0.0).doc("Seconds it keeps flowing after the stroke ends.");
  });
  return d;
}

}  // namespace zorvane_base::json
