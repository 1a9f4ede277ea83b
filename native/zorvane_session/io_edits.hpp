#pragma once
// The session's edits of the cell's IO map. Each changes the scene in one
// hold of its lock and, only after a success, sends what changed: `io`,
// and after a node edit `bom` as well, each built in a hold of its own
// while a studio listens. A refusal changes nothing and sends nothing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/iomap/derive/io_derivation.hpp"
#include "zorvane_scene/iomap/derive/io_error.hpp"
#include "zorvane_scene/records/iomap/io_map.hpp"
#include "zorvane_session/session_error.hpp"
#include "zorvane_session/session_host.hpp"

namespace zorvane_session {

// Stores the node, replacing the node of its name in place; io, then bom.
zorvane_base::Result<void, SessionError> upsert_io_node(SessionHost& host, zorvane_scene::iomap::IoNode node);
// Removes the node, its bindings and the part entries pinned to it; io,
// then bom.
zorvane_base::Result<void, SessionError> remove_io_node(SessionHost& host, std::string_view name);
// Stores the binding, replacing the one of the same point and node; io.
zorvane_base::Result<void, SessionError> bind_io(SessionHost& host, zorvane_scene::iomap::IoBinding binding);
// Removes the point's bindings (on that node only, when given); how many
// went; io.
zorvane_base::Result<std::size_t, SessionError> unbind_io(SessionHost& host,
                                                          const zorvane_scene::iomap::IoPointId& point,
                                                          const std::optional<std::string>& node);
// Stores the declaration, replacing the one of its name in place; io.
void declare_io(SessionHost& host, zorvane_scene::iomap::IoDecl decl);
// Removes every declaration of that name; io.
zorvane_base::Result<void, SessionError> undeclare_io(SessionHost& host, std::string_view name);
// Gives the points still lacking a channel free ones (see
// iomap::auto_assign_io) in one hold of the lock; io on success.
zorvane_base::Result<zorvane_scene::iomap::IoReport, zorvane_scene::iomap::IoError> auto_assign_io(
    SessionHost& host, const std::optional<std::vector<std::string>>& sequences, bool reassign);

}  // namespace zorvane_session
