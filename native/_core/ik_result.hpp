#pragma once
// The Python `IkResult` class: one answer of Robot.ik.

#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "zorvane_kin/ik.hpp"

namespace _core {

struct IkResult {
  std::vector<double> q;  // one per actuated joint, within the limits
  bool converged = false;
  double pos_error = 0;  // m
  double rot_error = 0;  // rad
  unsigned iters = 0;    // iterations of the attempt whose q this is
};

// "IkResult(converged=true, pos_error=3.20e-6, rot_error=0.00e0, iters=7)".
std::string ik_result_repr(const IkResult& r);

// A new Python `IkResult` holding `r`.
nanobind::object ik_result_object(IkResult r);
// The same from a solver answer.
nanobind::object ik_result_object(zorvane_kin::ik::IkResult r);

// The solver settings of Robot.ik, which Scene.set_tcp_target shares:
// tolerances 1e-5 m and 1e-4 rad, damping 0.05, rotation weight 0.5,
// steps of at most 0.5; the position alone when no orientation is asked.
zorvane_kin::ik::IkOptions robot_ik_options(unsigned max_iters, unsigned restarts, double centering,
                                            bool with_orientation);

void register_ik_result(nanobind::module_& m);

}  // namespace _core
