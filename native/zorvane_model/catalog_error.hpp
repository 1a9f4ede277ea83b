#pragma once
// The validation errors of a catalog package's records. Each names the rule
// that failed, never the entry: the texts are fixed sentences.

#include <string>
#include <string_view>

#include "zorvane_base/error_set.hpp"

namespace zorvane_model {

namespace catalog_error {
// Kit rules, in the order they run.
struct KitBase {};             // base not a full catalog ID, or no attachments
struct KitAttachment {};       // package, alias, frames or offset of one attachment
struct KitOrderMissing {};
struct KitOrderUnit {};        // unit not "kit", or no part number
struct KitIncludeQuantity {};  // an include of quantity 0
struct KitAssembly {};         // includes do not count the assembly
struct KitSupport {};          // host or manufacturer evidence of a support claim
struct KitRepresentation {};   // note or evidence of the representation
// Compatibility.
struct ProgramListing {};      // a listing's name or documentary evidence
}  // namespace catalog_error

class CatalogError
    : public zorvane_base::ErrorSet<catalog_error::KitBase, catalog_error::KitAttachment,
                                    catalog_error::KitOrderMissing, catalog_error::KitOrderUnit,
                                    catalog_error::KitIncludeQuantity, catalog_error::KitAssembly,
                                    catalog_error::KitSupport, catalog_error::KitRepresentation,
                                    catalog_error::ProgramListing> {
 public:
  using ErrorSet::ErrorSet;
  std::string message() const;
  std::string debug() const;
};

namespace mounting_error {
// The rules of a mounting declaration and its face detail, in the order
// MountingSpec::validate meets them first.
struct FacePair {};           // blank frame, or a frame/role pair used twice
struct InterfaceId {};        // a blank interface_id
struct Evidence {};           // an evidence index past the sources, or a blank section
struct NormalZ {};            // normal_z other than -1 or 1
struct BlankIdentifier {};    // a feature or box id, a screw text or a catalog alternative
struct FeatureIds {};         // a hole or locator id used twice on a face, or a position not finite
struct Nonnegative {};        // a size not finite or below zero
struct BoundsOrder {};        // a range whose min is above its max
struct Positive {};           // a size that must be above zero is zero
struct ClearanceThread {};    // a clearance hole with a thread or a thread start
struct FastenerHole {};       // a fastener naming no hole
struct FastenerHoles {};      // a fastener hole not a distinct declared clearance hole
struct BoxIds {};             // a box id used twice in a clearance, or a centre not finite
struct CompleteClearance {};  // complete without solids
struct AllowedPoses {};       // poses on a flange face, or an empty list
struct Pose {};               // a pose not finite or not unit
struct Requirement {};        // id, note or mount frame of a requirement
struct Alternatives {};       // a catalog alternative named twice
struct OrderIndex {};         // order_requires past the order's requires, or no order
struct RequiredQuantity {};   // the required order entry has quantity 0
}  // namespace mounting_error

// The first rule a mounting declaration breaks, as one fixed sentence.
class MountingSpecError
    : public zorvane_base::ErrorSet<
          mounting_error::FacePair, mounting_error::InterfaceId, mounting_error::Evidence, mounting_error::NormalZ,
          mounting_error::BlankIdentifier, mounting_error::FeatureIds, mounting_error::Nonnegative,
          mounting_error::BoundsOrder, mounting_error::Positive, mounting_error::ClearanceThread,
          mounting_error::FastenerHole, mounting_error::FastenerHoles, mounting_error::BoxIds,
          mounting_error::CompleteClearance, mounting_error::AllowedPoses, mounting_error::Pose,
          mounting_error::Requirement, mounting_error::Alternatives, mounting_error::OrderIndex,
          mounting_error::RequiredQuantity> {
 public:
  using ErrorSet::ErrorSet;
  std::string message() const;
  std::string debug() const;
};

// A full catalog ID: four segments joined by "/", the first two of a–z,
// 0–9, `_`, `-` (starting with a letter or digit), the third also taking
// `.`, the last the letter r and a revision number without leading zeros
// (r1, r10; not r, r0, r01, R1, r1a). Tested byte by byte, so nothing
// outside ASCII passes. Catalog IDs become download patterns and paths, so
// every check of one goes through here.
bool is_full_catalog_id(std::string_view id);

}  // namespace zorvane_model
