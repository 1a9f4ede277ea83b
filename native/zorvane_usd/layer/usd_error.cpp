/*
 * Builds a readable message for a UsdError by visiting its variant, with one overload per kind.
 * Each overload prefixes the format and direction the error came from; a LayerIo passes the file
 * layer's text through unchanged.
 */
#include "zorvane_usd/layer/usd_error.hpp"

namespace zorvane_usd {

std::string UsdError::message() const {
  struct Text {
    std::string operator()(const UsdaSyntax& e) const {
      return "usda parse: line " + std::to_string(e.line) + ", column " + std::to_string(e.column) + ": " + e.what;
    }
    std::string operator()(const CrateCorrupt& e) const {
      return "usdc read: section " + e.section + " at offset " + std::to_string(e.offset) + ": " + e.what;
    }
    std::string operator()(const CrateUnsupported& e) const {
      return "usdc read: values of kind " + e.kind + " are not supported";
    }
    std::string operator()(const CrateVersion& e) const {
      return "usdc write: " + e.kind + " needs crate version " + e.version;
    }
    std::string operator()(const CrateUnwritable& e) const { return "usdc write: " + e.what; }
    std::string operator()(const LayerIo& e) const { return e.what; }
  };
  // Text needs an overload for every alternative of Kind, or std::visit does not compile.
  return std::visit(Text{}, m_kind);
}

}  // namespace zorvane_usd
