#pragma once
// The JSON forms of the connection plan's records: every key always
// written, in declared order, an absent value as null; media, roles, target
// kinds, directions and aspects as their words. Reading does not validate:
// a caller that stores a plan runs ConnectionPlan::validate afterwards.

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/connections/connection_plan.hpp"

namespace zorvane_base::json {

#define ZORVANE_CONNECTIONS_JSON(T, Desc) \
  template <>                             \
  struct Traits<zorvane_scene::connections::T> { static const Desc& desc(); }

ZORVANE_CONNECTIONS_JSON(Medium, EnumDesc);
ZORVANE_CONNECTIONS_JSON(Role, EnumDesc);
ZORVANE_CONNECTIONS_JSON(Specs, RecordDesc);
ZORVANE_CONNECTIONS_JSON(IoRef, RecordDesc);
ZORVANE_CONNECTIONS_JSON(Port, RecordDesc);
ZORVANE_CONNECTIONS_JSON(Connection, RecordDesc);
ZORVANE_CONNECTIONS_JSON(ConnectionPlan, RecordDesc);

#undef ZORVANE_CONNECTIONS_JSON

}  // namespace zorvane_base::json
