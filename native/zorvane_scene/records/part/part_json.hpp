#pragma once
// The JSON forms of part pinnings: the target kind as its word; a catalog
// reference, a part and a pinning as objects that leave absent fields out
// and skip keys they do not know; an attribute untagged, a bare number or
// string.

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/part/part.hpp"

namespace zorvane_base::json {

template <>
struct Traits<zorvane_scene::part::PartTargetKind> {
  static const EnumDesc& desc();
};
template <>
struct Traits<zorvane_scene::part::CatalogRef> {
  static const RecordDesc& desc();
};
template <>
struct Traits<zorvane_scene::part::PartAttr> {
  static const UnionDesc& desc();
};
template <>
struct Traits<zorvane_scene::part::Part> {
  static const RecordDesc& desc();
};
template <>
struct Traits<zorvane_scene::part::PartEntry> {
  static const RecordDesc& desc();
};

}  // namespace zorvane_base::json
