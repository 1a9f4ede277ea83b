#pragma once
// The Python `IkResult` class: one answer of Robot.ik.

#include <string>
#include <vector>

#include <nanobind/nanobind.h>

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

void register_ik_result(nanobind::module_& m);

}  // namespace _core
