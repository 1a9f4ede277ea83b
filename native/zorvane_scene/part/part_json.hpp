#pragma once
// The JSON form of a pinning's target kind: its lower-case word.

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/part/part.hpp"

namespace zorvane_base::json {

template <>
struct Traits<zorvane_scene::part::PartTargetKind> {
  static const EnumDesc& desc();
};

}  // namespace zorvane_base::json
