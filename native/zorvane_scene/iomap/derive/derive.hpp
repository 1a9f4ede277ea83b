#pragma once
// The IO derivation of a scene and what works on it: the usage walk of one
// program, the derivation of points and findings, and automatic channel
// assignment.

#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_scene/iomap/derive/io_derivation.hpp"
#include "zorvane_scene/iomap/derive/io_error.hpp"

namespace zorvane_scene {
class Scene;
}
namespace zorvane_scene::seq {
struct Sequence;
}

namespace zorvane_scene::iomap {

// What one program writes, reads, commands, starts and awaits, and its host
// (the first node listing it; else its one driven robot's controller node
// or "<robot>"; else "<cell>"). Fails only on a motion or robot the scene
// does not have, with the walk's message.
zorvane_base::Result<ProgramUsage, std::string> usage(const Scene& scene, const IoMap& map,
                                                      const seq::Sequence& sequence);

// The IO picture over the chosen programs: every sequence in scene order
// without a list; with one, the named sequences in its order (a name given
// twice, twice). The scene is only read.
zorvane_base::Result<IoDerivation, IoError> derive(const Scene& scene,
                                                    const std::optional<std::vector<std::string>>& sequences);

// The names of every input point without aspect the derivation over all
// programs makes (signals read from another controller or from the field,
// sensors, declared inputs), sorted, each once: the wires an open fault can
// cut. Fails with the derivation's message. Fits Scene::InputWires.
zorvane_base::Result<std::vector<std::string>, std::string> input_wires(const Scene& scene);

// Gives every unbound or constant point a free channel of its family on
// its host or a node under it, its own safety class first, and returns the
// report of a fresh derivation. With `reassign`, the bindings an earlier
// run placed are dropped first. Hand bindings are never moved.
zorvane_base::Result<IoReport, IoError> auto_assign_io(Scene& scene,
                                                        const std::optional<std::vector<std::string>>& sequences,
                                                        bool reassign);

}  // namespace zorvane_scene::iomap
