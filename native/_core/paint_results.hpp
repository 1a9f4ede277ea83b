#pragma once
// Spray painting from Python: applicators and brushes declared on the
// scene, the paint check of an authored toolpath, the paint report of a
// baked cycle, and the `PaintReport` class both return; the film a baked
// cycle leaves (`FilmCoat`), its animation and its display. Immutable; every
// getter builds new Python objects.

#include <nanobind/nanobind.h>

#include "_core/scene.hpp"
#include "zorvane_scene/coat/paint/film.hpp"
#include "zorvane_scene/coat/paint/paint_check.hpp"

namespace _core {

struct SequenceTimeline;

struct PaintReport {
  zorvane_scene::coat::PaintReport report;
};

struct FilmCoat {
  zorvane_scene::coat::FilmCoat film;
};

nanobind::object paint_report_object(zorvane_scene::coat::PaintReport report);

// An applicator given as JSON text, or as a value `json.dumps` writes as
// such ("invalid applicator: {}" for a text that does not read; an error
// of `json.dumps` propagates).
zorvane_scene::coat::Applicator applicator_from_py(nanobind::handle value);

void register_film_coat(nanobind::module_& m);
void register_paint_report(nanobind::module_& m);
// _coat: private hooks for the tests (the target surface, the footprint).
void register_coat_hooks(nanobind::module_& m);
void add_scene_paint_methods(SceneClass& c);
void add_timeline_paint_methods(ClassDef<SequenceTimeline>& c);

}  // namespace _core
