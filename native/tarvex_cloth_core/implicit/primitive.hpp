#pragma once
// The barrier term of one self-contact of a cloth (a vertex against a
// triangle, or an edge against an edge): the exact squared distance of the
// two primitives differentiated by forward-mode dual numbers over the
// twelve coordinates of the four support points, the logarithmic barrier on
// the distance minus the contact thickness, and the mollifier that fades an
// edge–edge barrier out as the edges turn parallel. Metres.

#include <array>
#include <expected>
#include <span>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::contact {
struct SurfaceContact;
}

namespace tarvex_cloth_core::implicit::primitive {

// A first-order dual number over the twelve coordinates: slot 3k + j is the
// derivative by coordinate j of point k.
struct Jet {
  double value = 0.0;
  std::array<double, 12> grad{};

  static Jet constant(double v) { return Jet{v, {}}; }
  static Jet seed(double v, int slot) {
    Jet j{v, {}};
    j.grad[slot] = 1.0;
    return j;
  }
};
using JetVec = std::array<Jet, 3>;
using Points = std::array<JetVec, 4>;

Jet operator-(const Jet& a, const Jet& b);
Jet operator+(const Jet& a, const Jet& b);
Jet operator*(const Jet& a, const Jet& b);
Jet reciprocal(const Jet& a);
JetVec sub(const JetVec& a, const JetVec& b);
Jet dot(const JetVec& a, const JetVec& b);
JetVec cross(const JetVec& a, const JetVec& b);

// Squared distance of two points; of point p to the line through a and b.
Jet pp(const JetVec& a, const JetVec& b);
Jet pe(const JetVec& p, const JetVec& a, const JetVec& b);

// The four support positions seeded as jets (or as constants).
Points seed(const std::array<Vec3, 4>& x, bool constant = false);

std::expected<Jet, ClothError> distance_squared(const contact::SurfaceContact& c, const Points& points);
Jet mollifier(const contact::SurfaceContact& c, const Points& points, std::span<const Vec3> rest);

struct Term {
  std::array<double, 12> energy_gradient{};
  std::array<double, 12> distance_gradient{};
  double energy = 0.0;
  double curvature = 0.0;
};

// The barrier term of a primitive contact at `positions`, barrier width
// d_hat and stiffness kappa.
std::expected<Term, ClothError> gauss_newton(const contact::SurfaceContact& c, std::span<const Vec3> positions,
                                             std::span<const Vec3> rest, double d_hat, double kappa);
// The mollifier's value at `positions` (1 unless edge–edge).
double normal_weight(const contact::SurfaceContact& c, std::span<const Vec3> positions, std::span<const Vec3> rest);

}  // namespace tarvex_cloth_core::implicit::primitive
