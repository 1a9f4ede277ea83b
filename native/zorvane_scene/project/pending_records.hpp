#pragma once
// Stand-ins for records of the project document whose JSON forms have not
// landed yet (a mount's carrier-frame reference): the JSON as read, so the
// document's shape rules hold for it, and its empty form written. Content
// of it is refused as not supported (check_supported in project_file.hpp),
// never carried silently.

#include <map>
#include <string>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/value.hpp"

namespace zorvane_scene::project {

// An object record: its members as read (the last of a repeated key).
using PendingObject = std::map<std::string, zorvane_base::json::Value>;

}  // namespace zorvane_scene::project
