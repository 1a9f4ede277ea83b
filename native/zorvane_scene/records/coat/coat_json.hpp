#pragma once
// The JSON records of applicators, patterns and brushes: the applicator's
// five keys (written into whatever object encloses them), the pattern
// tagged by `kind` (sought anywhere in its object), the brush with its
// defaults always written. The project file's flattened applicator record
// (`ApplicatorMsg`) lives with the project's records.

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/coat/coat.hpp"

namespace zorvane_scene::coat {
// The schema descriptions of the applicator's five keys and of the record,
// shared with the project's flattened record.
extern const char* const kStandoffDoc;
extern const char* const kFlowDoc;
extern const char* const kTransferEfficiencyDoc;
extern const char* const kMaxRangeDoc;
extern const char* const kApplicatorDoc;
}  // namespace zorvane_scene::coat

namespace zorvane_base::json {
template <>
struct Traits<zorvane_scene::coat::Applicator> {
  static const RecordDesc& desc();
};
template <>
struct Traits<zorvane_scene::coat::Pattern> {
  static const UnionDesc& desc();
};
template <>
struct Traits<zorvane_scene::coat::Brush> {
  static const RecordDesc& desc();
};
}  // namespace zorvane_base::json
