#pragma once
// The vendor port numbers a controller's script names its bound inputs and
// outputs by: for one controller node, every bound plain point (and done
// input) under it, by bare name, with its channel's port and the binding's
// invert flag.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/iomap/derive/io_derivation.hpp"

namespace zorvane_scene::iomap {

struct IoPort {
  std::uint32_t port = 0;
  bool invert = false;
  friend bool operator==(const IoPort&, const IoPort&) = default;
};

struct SequenceIoPorts {
  std::map<std::string, IoPort> inputs;
  std::map<std::string, IoPort> outputs;
};

// Fails with the first bound point whose channel has no port.
zorvane_base::Result<SequenceIoPorts, std::string> sequence_io(const IoDerivation& d, const IoMap& map,
                                                               std::string_view controller);

}  // namespace zorvane_scene::iomap
