#pragma once
// The list conversions of the wire records: a list converted element by
// element into one allocated once at its final length, order kept.

#include <vector>

namespace zorvane_scene::wire::detail {

template <class Out, class In, class F>
std::vector<Out> map_list(const std::vector<In>& in, F&& convert) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const In& e : in) out.push_back(convert(e));
  return out;
}

}  // namespace zorvane_scene::wire::detail
