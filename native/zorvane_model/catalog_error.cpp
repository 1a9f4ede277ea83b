#include "zorvane_model/catalog_error.hpp"

#include <type_traits>

namespace zorvane_model {

namespace {

template <class>
inline constexpr bool kAlwaysFalse = false;

// The text and the debug name of each kind, spelled out per kind so a new
// kind cannot go without its sentence.
template <class K>
constexpr std::pair<const char*, const char*> words() {
  using namespace catalog_error;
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

bool id_char(char c, bool dot) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || (dot && c == '.');
}

// A name segment: a lower-case letter or digit first.
bool name_segment(std::string_view s, bool dot) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= '0' && s[0] <= '9'))) return false;
  for (const char c : s)
    if (!id_char(c, dot)) return false;
  return true;
}

// r, then a positive decimal number without leading zeros, of any length.
bool revision_segment(std::string_view s) {
  if (s.size() < 2 || s[0] != 'r' || s[1] < '1' || s[1] > '9') return false;
  for (std::size_t i = 2; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

std::string CatalogError::message() const {
  return std::visit([](const auto& k) { return std::string(words<std::decay_t<decltype(k)>>().first); }, m_v);
}

std::string CatalogError::debug() const {
  return std::visit([](const auto& k) { return std::string(words<std::decay_t<decltype(k)>>().second); }, m_v);
}

bool is_full_catalog_id(std::string_view id) {
  std::string_view seg[4];
  std::size_t n = 0;
  for (std::size_t start = 0;;) {
    const std::size_t slash = id.find('/', start);
    if (n == 4) return false;  // a fifth segment
    seg[n++] = id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return n == 4 && name_segment(seg[0], false) && name_segment(seg[1], false) && name_segment(seg[2], true) &&
         revision_segment(seg[3]);
}

}  // namespace zorvane_model
