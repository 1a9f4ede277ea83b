/*
 * Renders a CoatError as text in two forms: message() gives the one-line display text and debug()
 * gives a form naming the variant and its fields. Both dispatch with std::visit over the stored
 * variant m_v, through an Overloaded set with one lambda per alternative. An alternative added to
 * the error set needs a lambda in both visits, or the visit does not compile. A Toolpath error
 * defers to the wrapped ToolpathError's own message or debug form.
 */
#include "zorvane_scene/records/coat/coat_error.hpp"

#include "zorvane_base/text.hpp"
#include "zorvane_scene/detail/overloaded.hpp"

namespace zorvane_scene::coat {

using detail::Overloaded;
using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_base::fmt_num_debug;

std::string CoatError::message() const {
  using namespace coat_error;
  return std::visit(
      Overloaded{
          [](const UnknownObstacle& e) { return cat("unknown obstacle `", e.name, "`"); },
          [](const NoGeometry& e) { return cat("target `", e.target, "` has no geometry to coat"); },
          [](const UnknownSignal& e) { return cat("no signal named `", e.name, "` in this timeline"); },
          [](const TooManyPatches& e) {
            // The closing hint follows from the arithmetic: a larger patch_size covers the same
            // target with fewer patches, which brings needed down toward cap.
            return cat("patch size ", e.patch_size, " m over `", e.target, "` needs ", e.needed, " patches (cap ", e.cap,
                       "); use a coarser patch");
          },
          [](const BadPatchSize& e) { return cat("patch size must be positive, got ", e.patch_size); },
          [](const coat_error::Applicator& e) { return cat("applicator: ", e.text); },
          [](const coat_error::Brush& e) { return e.text; },
          [](const UnknownApplicator& e) { return cat("unknown applicator `", e.name, "`"); },
          [](const UnknownBrush& e) { return cat("unknown brush `", e.name, "`"); },
          [](const NoApplicator&) {
            // The explicit std::string gives this branch the same return type as the others; a
            // bare literal would deduce const char*, and std::visit requires every branch to
            // return one type.
            return std::string(
                "the program names no brush and no applicator was given: pass `applicator=` to spray_coat, or author "
                "the strokes with a brush (`scene.define_brush`)");
          },
          [](const Mesh& e) { return cat("could not read the target mesh: ", e.text); },
          [](const Toolpath& e) { return e.error.message(); },
          [](const TooManySamples& e) {
            // The unit " s" belongs to duration only; dt is printed bare before it.
            return cat("dt ", e.dt, " over a ", e.duration, " s cycle needs ", e.needed, " samples (cap ", e.cap, ")");
          },
          [](const BadWalk& e) { return e.text; },
      },
      m_v);
}

// The debug form passes string fields through debug_str and doubles through fmt_num_debug. Integer
// counts go to cat unchanged. Variants with several fields use braces with field names, and
// single-field variants use parentheses.
std::string CoatError::debug() const {
  using namespace coat_error;
  return std::visit(
      Overloaded{
          [](const UnknownObstacle& e) { return cat("UnknownObstacle(", debug_str(e.name), ")"); },
          [](const NoGeometry& e) { return cat("NoGeometry(", debug_str(e.target), ")"); },
          [](const UnknownSignal& e) { return cat("UnknownSignal(", debug_str(e.name), ")"); },
          [](const TooManyPatches& e) {
            return cat("TooManyPatches { patch_size: ", fmt_num_debug(e.patch_size), ", target: ", debug_str(e.target),
                       ", needed: ", e.needed, ", cap: ", e.cap, " }");
          },
          [](const BadPatchSize& e) { return cat("BadPatchSize(", fmt_num_debug(e.patch_size), ")"); },
          [](const coat_error::Applicator& e) { return cat("Applicator(", debug_str(e.text), ")"); },
          [](const coat_error::Brush& e) { return cat("Brush(", debug_str(e.text), ")"); },
          [](const UnknownApplicator& e) { return cat("UnknownApplicator(", debug_str(e.name), ")"); },
          [](const UnknownBrush& e) { return cat("UnknownBrush(", debug_str(e.name), ")"); },
          [](const NoApplicator&) { return std::string("NoApplicator"); },
          [](const Mesh& e) { return cat("Mesh(", debug_str(e.text), ")"); },
          [](const Toolpath& e) { return cat("Toolpath(", e.error.debug(), ")"); },
          [](const TooManySamples& e) {
            return cat("TooManySamples { dt: ", fmt_num_debug(e.dt), ", duration: ", fmt_num_debug(e.duration),
                       ", needed: ", e.needed, ", cap: ", e.cap, " }");
          },
          [](const BadWalk& e) { return cat("BadWalk(", debug_str(e.text), ")"); },
      },
      m_v);
}

}  // namespace zorvane_scene::coat
