/*
 * Binds a scene's I/O assignment layer to Python as `IoMap`. The wrapper owns a copy moved in by
 * `io_map_object`. Each property builds a new Python list from that copy on every access: node
 * names, binding tuples or declaration names, each in stored order. `to_json` writes the whole
 * layer with the JSON record writer, and the repr counts the three collections.
 */
#include "_core/io_map.hpp"

#include <utility>

#include "_core/convert.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/iomap/io_map_json.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"

namespace _core {

namespace iomap = zorvane_scene::iomap;

std::string io_map_repr(const IoMap& m) {
  return zorvane_base::cat("IoMap(", m.map.nodes.size(), " nodes, ", m.map.bindings.size(), " bindings, ",
                           m.map.decls.size(), " decls)");
}

nb::object io_map_object(iomap::IoMap map) { return nb::cast(IoMap{std::move(map)}, nb::rv_policy::move); }

namespace io_map_file {
namespace {

nb::object io_map_nodes(const IoMap& m) {
  nb::list out;
  for (const iomap::IoNode& n : m.map.nodes) out.append(text_to_py(n.name));
  return out;
}

nb::object io_map_bindings(const IoMap& m) {
  nb::list out;
  // Each binding becomes a 4-tuple (label, direction word, node, channel). The point's label and
  // its direction enum are turned into text here; node and channel are passed through as stored.
  for (const iomap::IoBinding& b : m.map.bindings)
    out.append(nb::make_tuple(text_to_py(b.point.label()), text_to_py(iomap::word(b.point.direction)),
                              text_to_py(b.node), text_to_py(b.channel)));
  return out;
}

nb::object io_map_decls(const IoMap& m) {
  nb::list out;
  for (const iomap::IoDecl& d : m.map.decls) out.append(text_to_py(d.name));
  return out;
}

constexpr Callable kIoMapToJson{"IoMap.to_json", "()",
                                "The layer as the project file keeps it under `io`: JSON indented by two\n"
                                "spaces."};
// `to_pretty` is given the `IoMap` itself. It relies on the record serialization pulled in from
// io_map_json.hpp, which is also the layout the project file keeps.
nb::object io_map_to_json(const IoMap& m, Args&) { return text_to_py(zorvane_base::json::to_pretty(m.map)); }

}  // namespace
}  // namespace io_map_file

void register_io_map(nb::module_& m) {
  using namespace io_map_file;
  ClassDef<IoMap>(m, "IoMap", "The assignment layer of a scene's I/O map (see `Scene.io_map`).")
      .property<io_map_nodes>("nodes", "Node names in declaration order.")
      .property<io_map_bindings>("bindings",
                                 "One (label, direction, node, channel) tuple per binding, in stored order.")
      .property<io_map_decls>("decls", "Declared names in stored order.")
      .method<kIoMapToJson, io_map_to_json>()
      .repr<io_map_repr>()
      .finish();
}

}  // namespace _core
