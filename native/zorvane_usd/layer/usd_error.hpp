#pragma once
// Errors of the file layer: a text that does not parse (with line and
// column), a crate that does not read (with section and byte offset), a
// value a crate of the written version cannot hold, a layer no crate can
// hold, a file that cannot be read or written.

#include <cstdint>
#include <string>
#include <variant>

namespace zorvane_usd {

struct UsdaSyntax {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string what;
};
struct CrateCorrupt {
  std::string section;
  std::uint64_t offset = 0;
  std::string what;
};
struct CrateUnsupported {  // a value kind this reader does not take
  std::string kind;
};
struct CrateVersion {  // a value the written crate version cannot hold
  std::string kind;
  std::string version;
};
struct CrateUnwritable {  // a layer no crate can hold (a NUL in a text, a broken path)
  std::string what;
};
struct LayerIo {
  std::string what;
};

class UsdError {
 public:
  using Kind = std::variant<UsdaSyntax, CrateCorrupt, CrateUnsupported, CrateVersion, CrateUnwritable, LayerIo>;
  UsdError(Kind k) : m_kind(std::move(k)) {}  // NOLINT: implicit from each kind
  const Kind& kind() const { return m_kind; }
  std::string message() const;

 private:
  Kind m_kind;
};

}  // namespace zorvane_usd
