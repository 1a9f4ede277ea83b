/*
 * Renders a CollideError as text: message gives the user-facing sentence and debug the variant
 * name with its text passed through debug_str, each picking the handler for the stored variant
 * with std::visit.
 */
#include "zorvane_collide/collide_error.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_collide {

using zorvane_base::cat;
using zorvane_base::debug_str;

namespace {

// Merges the lambdas into one callable, so std::visit calls the one whose parameter matches the
// held type; a variant with no matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string CollideError::message() const {
  using namespace collide_error;
  return std::visit(Overload{
                        [](const UnsupportedGeometry& e) { return cat("unsupported collision geometry: ", e.text); },
                        [](const Mesh& e) { return cat("mesh collision shape failed: ", e.text); },
                    },
                    m_v);
}

std::string CollideError::debug() const {
  using namespace collide_error;
  return std::visit(Overload{
                        [](const UnsupportedGeometry& e) { return cat("UnsupportedGeometry(", debug_str(e.text), ")"); },
                        [](const Mesh& e) { return cat("Mesh(", debug_str(e.text), ")"); },
                    },
                    m_v);
}

}  // namespace zorvane_collide
