// What is derived from the cell's programs and IO map, from Python: the
// derived points and the IO report, on a copy of the scene as authored
// (the scene lock is held only while the copy is taken). None of these
// changes the scene or tells the studio anything.

#include <optional>
#include <string>
#include <vector>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/io_results.hpp"
#include "_core/scene.hpp"
#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_session/io_edits.hpp"

namespace _core {

namespace iomap = zorvane_scene::iomap;

namespace {

// `sequences=None`, or a sequence of names; a lone `str` is refused.
std::optional<std::vector<std::string>> sequence_choice(const Args& a) {
  if (!a.given("sequences")) return std::nullopt;
  return a.convert("sequences", [](nb::handle o) {
    if (PyUnicode_Check(o.ptr())) raise_type("Can't extract `str` to `Vec`");
    return to_texts(o.ptr());
  });
}

iomap::IoDerivation derive_io(Scene& self, const std::optional<std::vector<std::string>>& sequences) {
  const zorvane_scene::Scene snapshot = self.hub->authored_snapshot();
  return answer(iomap::derive(snapshot, sequences));
}

constexpr Callable kIoPoints{"Scene.io_points", "(sequences=None)",
                             "The derived IO points of the chosen programs (every sequence by default), in\n"
                             "table order."};
nb::object io_points(Scene& self, Args& a) {
  const auto sequences = sequence_choice(a);
  iomap::IoDerivation d = derive_io(self, sequences);
  nb::list out;
  for (iomap::IoPoint& p : d.points) out.append(io_point_object(std::move(p)));
  return out;
}

constexpr Callable kIoReport{"Scene.io_report", "(sequences=None)",
                             "The findings of the IO checks over the chosen programs."};
nb::object io_report(Scene& self, Args& a) {
  const auto sequences = sequence_choice(a);
  iomap::IoDerivation d = derive_io(self, sequences);
  return io_report_object(iomap::IoReport{std::move(d.findings)});
}

constexpr Callable kAutoAssignIo{
    "Scene.auto_assign_io", "(sequences=None, reassign=False)",
    "Gives every point still lacking a channel the first free channel of its\n"
    "family on its host or a node under it; with reassign=True the channels an\n"
    "earlier run placed are chosen afresh. Hand bindings never move. Returns\n"
    "the IO report after the assignment."};
nb::object auto_assign_io(Scene& self, Args& a) {
  const auto sequences = sequence_choice(a);
  const bool reassign = a.flag("reassign", false);
  return io_report_object(answer(zorvane_session::auto_assign_io(*self.hub, sequences, reassign)));
}

}  // namespace

void add_scene_io_output_methods(SceneClass& c) {
  c.method<kIoPoints, io_points>().method<kIoReport, io_report>().method<kAutoAssignIo, auto_assign_io>();
}

}  // namespace _core
