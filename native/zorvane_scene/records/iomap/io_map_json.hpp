#pragma once
// The JSON forms of the IO map's records and word sets, described from
// outside the records: one declaration each (io_map_json.cpp) gives the
// readers (JSON text, parsed value), the compact, indented and value
// writers and the JSON Schema definitions. Include this where an IO record
// is read or written as JSON.

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/iomap/io_map.hpp"

namespace zorvane_base::json {

#define ZORVANE_IOMAP_JSON(T, Desc) \
  template <>                       \
  struct Traits<zorvane_scene::iomap::T> { static const Desc& desc(); }

ZORVANE_IOMAP_JSON(ChannelKind, EnumDesc);
ZORVANE_IOMAP_JSON(Aspect, EnumDesc);
ZORVANE_IOMAP_JSON(IoDirection, EnumDesc);
ZORVANE_IOMAP_JSON(Logic, EnumDesc);
ZORVANE_IOMAP_JSON(Contact, EnumDesc);
ZORVANE_IOMAP_JSON(DeclRole, EnumDesc);
ZORVANE_IOMAP_JSON(IoNodeKind, UnionDesc);
ZORVANE_IOMAP_JSON(Uplink, RecordDesc);
ZORVANE_IOMAP_JSON(Electrical, RecordDesc);
ZORVANE_IOMAP_JSON(IoChannel, RecordDesc);
ZORVANE_IOMAP_JSON(IoNode, RecordDesc);
ZORVANE_IOMAP_JSON(IoPointId, RecordDesc);
ZORVANE_IOMAP_JSON(IoBinding, RecordDesc);
ZORVANE_IOMAP_JSON(IoDecl, RecordDesc);
ZORVANE_IOMAP_JSON(IoMap, RecordDesc);

#undef ZORVANE_IOMAP_JSON

}  // namespace zorvane_base::json
