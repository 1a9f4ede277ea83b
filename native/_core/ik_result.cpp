/*
 * Exposes the `IkResult` class to Python. Each property reads one field of the wrapper through a
 * small accessor that builds a fresh Python value. `ik_result_object` either moves the binding's
 * own struct into a new Python object or first copies a solver answer field by field into that
 * struct. `robot_ik_options` gives `Robot.ik` its solver settings by starting from the pose-target
 * preset and overriding only the three counts its caller passes.
 */
#include "_core/ik_result.hpp"

#include <utility>

#include "_core/convert.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_kin/ik_presets.hpp"

namespace _core {

using zorvane_base::cat;
using zorvane_base::fmt_exp;

namespace ik_result_file {
namespace {

nb::object get_q(const IkResult& r) { return float_list(r.q); }
nb::object get_converged(const IkResult& r) { return nb::bool_(r.converged); }
nb::object get_pos_error(const IkResult& r) { return nb::float_(r.pos_error); }
nb::object get_rot_error(const IkResult& r) { return nb::float_(r.rot_error); }
nb::object get_iters(const IkResult& r) { return nb::int_(r.iters); }

}  // namespace
}  // namespace ik_result_file

std::string ik_result_repr(const IkResult& r) {
  // Booleans are written as the lower-case words true and false, not Python's True and False. Both
  // errors go through `fmt_exp` with 2 as its precision argument, and `iters` is printed as a
  // plain integer.
  return cat("IkResult(converged=", r.converged ? "true" : "false", ", pos_error=", fmt_exp(r.pos_error, 2),
             ", rot_error=", fmt_exp(r.rot_error, 2), ", iters=", r.iters, ")");
}

// The move policy hands the moved-in struct to the new Python object, so the caller's `r` is left
// moved-from.
nb::object ik_result_object(IkResult r) { return nb::cast(std::move(r), nb::rv_policy::move); }

// Only `q` is moved, because it is the one field that owns storage; the flag, the two errors and
// the iteration count are plain copies.
nb::object ik_result_object(zorvane_kin::ik::IkResult r) {
  IkResult out;
  out.q = std::move(r.q);
  out.converged = r.converged;
  out.pos_error = r.pos_error;
  out.rot_error = r.rot_error;
  out.iters = r.iters;
  return ik_result_object(std::move(out));
}

zorvane_kin::ik::IkOptions robot_ik_options(unsigned max_iters, unsigned restarts, double centering,
                                            bool with_orientation) {
  // The preset sets everything the three parameters do not touch, and `with_orientation` picks
  // between its two forms. The caller's values then replace the preset's iteration, restart and
  // centering values; any other field keeps the preset's choice.
  zorvane_kin::ik::IkOptions options = zorvane_kin::ik::presets::pose_target(with_orientation);
  options.max_iters = max_iters;
  options.restarts = restarts;
  options.centering = centering;
  return options;
}

void register_ik_result(nb::module_& m) {
  using namespace ik_result_file;
  ClassDef<IkResult>(m, "IkResult", "Result of an IK solve.")
      .property<get_q>("q", "The best joint configuration found, one value per actuated joint, within the limits.")
      .property<get_converged>("converged", "Whether the pose was met within the tolerances (a bool; the repr writes\n"
                                       "it lower case, converged=true).")
      .property<get_pos_error>("pos_error", "Remaining position error in metres.")
      .property<get_rot_error>("rot_error", "Remaining orientation error in radians.")
      .property<get_iters>("iters", "Solver iterations of the attempt whose configuration is returned.")
      .repr<ik_result_repr>()
      .finish();
}

}  // namespace _core
