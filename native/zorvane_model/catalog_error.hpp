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

// A full catalog ID: four segments joined by "/", the first two of a–z,
// 0–9, `_`, `-` (starting with a letter or digit), the third also taking
// `.`, the last the letter r and a revision number without leading zeros
// (r1, r10; not r, r0, r01, R1, r1a). Tested byte by byte, so nothing
// outside ASCII passes. Catalog IDs become download patterns and paths, so
// every check of one goes through here.
bool is_full_catalog_id(std::string_view id);

}  // namespace zorvane_model
