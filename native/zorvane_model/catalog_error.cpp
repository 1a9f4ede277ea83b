/*
 * Turns each catalog and mounting error kind into a fixed sentence and a debug name, and checks
 * the shape of a full catalog ID. message and debug visit the error's variant and pick one string
 * of a compile-time pair chosen by the held kind's type. A kind left out of its table stops the
 * build at the static_assert rather than failing at run time. is_full_catalog_id splits the text
 * on "/" into at most four segments and hands each one to the segment checks in the anonymous
 * namespace.
 */
#include "zorvane_model/catalog_error.hpp"

#include <type_traits>

namespace zorvane_model {

namespace {

// The value depends on K, so the static_assert below fires only when the final else branch is
// instantiated for a kind with no entry; a plain false would fail every build.
template <class>
inline constexpr bool kAlwaysFalse = false;

// The text and the debug name of each kind, spelled out per kind so a new
// kind cannot go without its sentence.
template <class K>
constexpr std::pair<const char*, const char*> words() {
  using namespace catalog_error;
  // Exactly one branch is kept per kind at compile time. For example, KitOrderUnit yields the pair
  // whose first member is the order.unit sentence and whose second is "KitOrderUnit".
  if constexpr (std::is_same_v<K, KitBase>) return {"kit needs a full base catalog ID and attachments", "KitBase"};
  else if constexpr (std::is_same_v<K, catalog_error::KitAttachment>)
    return {"invalid kit attachment: IDs, unique aliases, frames and finite offsets required", "KitAttachment"};
  else if constexpr (std::is_same_v<K, KitOrderMissing>) return {"kit requires order", "KitOrderMissing"};
  else if constexpr (std::is_same_v<K, KitOrderUnit>)
    return {"kit requires order.unit=kit and a manufacturer part_number", "KitOrderUnit"};
  else if constexpr (std::is_same_v<K, KitIncludeQuantity>)
    return {"kit include quantity must be positive", "KitIncludeQuantity"};
  else if constexpr (std::is_same_v<K, KitAssembly>)
    return {"kit assembly must match order.includes catalog quantities", "KitAssembly"};
  else if constexpr (std::is_same_v<K, catalog_error::KitSupport>)
    return {"kit support requires an exact host and manufacturer documentary evidence", "KitSupport"};
  else if constexpr (std::is_same_v<K, catalog_error::KitRepresentation>)
    return {"kit representation needs a note and valid evidence (required when verified)", "KitRepresentation"};
  else if constexpr (std::is_same_v<K, catalog_error::ProgramListing>)
    return {"program listing requires name and documentary evidence", "ProgramListing"};
  else
    static_assert(kAlwaysFalse<K>, "a catalog error kind without its words");
}

// Built like words: the first member is the message sentence, the second the kind's name for debug
// output.
template <class K>
constexpr std::pair<const char*, const char*> mounting_words() {
  using namespace mounting_error;
  if constexpr (std::is_same_v<K, FacePair>)
    return {"mounting interfaces need unique, nonempty frame/role pairs", "FacePair"};
  else if constexpr (std::is_same_v<K, InterfaceId>) return {"mounting interface_id cannot be empty", "InterfaceId"};
  else if constexpr (std::is_same_v<K, mounting_error::Evidence>)
    return {"mounting evidence needs a valid sources index and section", "Evidence"};
  else if constexpr (std::is_same_v<K, NormalZ>) return {"mounting normal_z must be -1 or 1", "NormalZ"};
  else if constexpr (std::is_same_v<K, BlankIdentifier>)
    return {"mounting identifiers must not be blank", "BlankIdentifier"};
  else if constexpr (std::is_same_v<K, FeatureIds>)
    return {"mounting features need unique ids and finite positions", "FeatureIds"};
  else if constexpr (std::is_same_v<K, Nonnegative>)
    return {"mounting dimensions must be finite and nonnegative", "Nonnegative"};
  else if constexpr (std::is_same_v<K, BoundsOrder>)
    return {"mounting dimension bounds must be ordered", "BoundsOrder"};
  else if constexpr (std::is_same_v<K, Positive>) return {"mounting dimension must be positive", "Positive"};
  else if constexpr (std::is_same_v<K, ClearanceThread>)
    return {"mounting clearance holes cannot declare a thread", "ClearanceThread"};
  else if constexpr (std::is_same_v<K, FastenerHole>)
    return {"mounting fastener needs a clearance hole", "FastenerHole"};
  else if constexpr (std::is_same_v<K, FastenerHoles>)
    return {"mounting fasteners must reference distinct declared clearance holes", "FastenerHoles"};
  else if constexpr (std::is_same_v<K, BoxIds>)
    return {"mounting boxes need unique ids and finite centers", "BoxIds"};
  else if constexpr (std::is_same_v<K, CompleteClearance>)
    return {"complete clearance requires conservative solid envelopes", "CompleteClearance"};
  else if constexpr (std::is_same_v<K, AllowedPoses>)
    return {"allowed_poses must be a nonempty list on a mount interface", "AllowedPoses"};
  else if constexpr (std::is_same_v<K, mounting_error::Pose>)
    return {"mounting pose needs finite metres and a unit XYZW quaternion", "Pose"};
  else if constexpr (std::is_same_v<K, mounting_error::Requirement>)
    return {"mounting requirement needs a unique id, note and declared mount frame", "Requirement"};
  else if constexpr (std::is_same_v<K, Alternatives>)
    return {"mounting catalog alternatives must be unique", "Alternatives"};
  else if constexpr (std::is_same_v<K, OrderIndex>)
    return {"mounting order_requires index is out of range", "OrderIndex"};
  else if constexpr (std::is_same_v<K, RequiredQuantity>)
    return {"mounting required quantity must be positive", "RequiredQuantity"};
  else
    static_assert(kAlwaysFalse<K>, "a mounting error kind without its words");
}

// Tested by ASCII ranges only, so upper-case letters and any byte outside ASCII fail; dot admits
// '.' only where the caller allows it, which is the third ID segment.
bool id_char(char c, bool dot) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || (dot && c == '.');
}

// A name segment: a lower-case letter or digit first.
bool name_segment(std::string_view s, bool dot) {
  // The first character must be a letter or digit, so "", "_a" and "-a" fail; the loop below then
  // checks every character, s[0] included.
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= '0' && s[0] <= '9'))) return false;
  for (const char c : s)
    if (!id_char(c, dot)) return false;
  return true;
}

// r, then a positive decimal number without leading zeros, of any length.
bool revision_segment(std::string_view s) {
  // For example, "r1" passes; "r" fails on size, "r0" and "r01" on s[1], and "R1" on s[0].
  if (s.size() < 2 || s[0] != 'r' || s[1] < '1' || s[1] > '9') return false;
  // Every later character must be a digit, so "r10" passes and "r1a" fails; there is no cap on
  // length.
  for (std::size_t i = 2; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

// decay_t strips the const reference from the visited kind, so words is instantiated for the plain
// struct type.
std::string CatalogError::message() const {
  return std::visit([](const auto& k) { return std::string(words<std::decay_t<decltype(k)>>().first); }, m_v);
}

// Same dispatch as message, taking the second member, the kind's name.
std::string CatalogError::debug() const {
  return std::visit([](const auto& k) { return std::string(words<std::decay_t<decltype(k)>>().second); }, m_v);
}

// Same scheme as CatalogError, through the mounting table.
std::string MountingSpecError::message() const {
  return std::visit([](const auto& k) { return std::string(mounting_words<std::decay_t<decltype(k)>>().first); }, m_v);
}

std::string MountingSpecError::debug() const {
  return std::visit([](const auto& k) { return std::string(mounting_words<std::decay_t<decltype(k)>>().second); },
                    m_v);
}

// Example: "acme/arm/v1.2/r3" splits into four segments that all pass; "acme/arm/v1" stops at n ==
// 3 and fails.
bool is_full_catalog_id(std::string_view id) {
  std::string_view seg[4];
  std::size_t n = 0;
  for (std::size_t start = 0;;) {
    const std::size_t slash = id.find('/', start);
    // Checked before the write, so seg is never indexed past its four slots; a trailing slash, as
    // in "a/b/c/r1/", also makes a fifth, empty segment and fails here.
    if (n == 4) return false;  // a fifth segment
    // An empty segment, as in "a//c/r1", is stored and then refused by name_segment's empty check.
    seg[n++] = id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Only the third segment may hold '.', and only the fourth must be a revision.
  return n == 4 && name_segment(seg[0], false) && name_segment(seg[1], false) && name_segment(seg[2], true) &&
         revision_segment(seg[3]);
}

}  // namespace zorvane_model
