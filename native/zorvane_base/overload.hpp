#pragma once
// The visitor of a variant built from one lambda per alternative:
// std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, v).

namespace zorvane_base {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace zorvane_base
