#pragma once
// One visitor out of several lambdas, for std::visit over the scene's
// variant records.

namespace zorvane_scene::detail {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace zorvane_scene::detail
