#pragma once
// Stand-ins for records of the project document whose JSON forms have not
// landed yet (applicators, brushes, a mount's carrier-frame
// reference): the JSON as
// read, so the document's shape rules hold for them, and their empty forms
// written. Content of theirs is refused as not supported (check_supported
// in project_file.hpp), never carried silently.

#include <map>
#include <string>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/value.hpp"

namespace zorvane_scene::project {

// A list record: its elements as read.
using PendingList = std::vector<zorvane_base::json::Value>;
// An object record: its members as read (the last of a repeated key).
using PendingObject = std::map<std::string, zorvane_base::json::Value>;

}  // namespace zorvane_scene::project
