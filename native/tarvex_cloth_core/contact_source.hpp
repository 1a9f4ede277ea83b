#pragma once
// What a cloth substep asks of the world around the cloth: the contact
// source. The cloth coupling implements it over the rigid world; tests
// implement it over a few analytic shapes. Every operation returns nothing
// or a ClothError, which the solver passes on unchanged unless its Part says
// otherwise. Positions are one 3-vector per particle (metres), dt seconds.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/records.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::contact {

class ContactSource {
 public:
  ContactSource() = default;
  ContactSource(const ContactSource&) = delete;
  ContactSource& operator=(const ContactSource&) = delete;
  virtual ~ContactSource() = default;

  // Set exactly when the cloth's contact settings have surface contacts and
  // continuous rigid collision on.
  virtual bool continuous_rigid() const = 0;

  // Particle contacts against rigid bodies for the motion start → end, into
  // `out` (emptied by the caller).
  virtual std::expected<void, ClothError> contacts(std::span<const Vec3> start, std::span<const Vec3> end,
                                                   solver::QueryPhase phase, std::vector<Contact>& out,
                                                   double radius) = 0;
  // External surface contacts for the motion start → end, appended to `out`;
  // the query's work is added to `work`.
  virtual std::expected<void, ClothError> surface_contacts_with_work(std::span<const Vec3> start,
                                                                     std::span<const Vec3> end,
                                                                     solver::QueryPhase phase,
                                                                     std::vector<SurfaceContact>& out,
                                                                     collision::settings::CollisionWork& work) = 0;
  // The largest fraction in [0, 1] of the straight motion start → end that
  // keeps the particles clear of the rigid surfaces.
  virtual std::expected<double, ClothError> motion_fraction(std::span<const Vec3> start, std::span<const Vec3> end,
                                                            solver::QueryPhase phase,
                                                            collision::settings::CollisionWork& work) = 0;
  // Appends the contacts kept from the last motion-fraction sweep.
  virtual std::expected<void, ClothError> swept_witnesses(std::vector<SurfaceContact>& out) = 0;
  // The friction anchor carried along with the body of the contact's
  // external feature over dt.
  virtual std::expected<Vec3, ClothError> transport_surface_anchor(const SurfaceContact& contact, const Vec3& anchor,
                                                                   double dt) = 0;
};

}  // namespace tarvex_cloth_core::contact
