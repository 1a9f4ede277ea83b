#pragma once
// The kinematics error set.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvane_kin {

class KinError {
 public:
  enum class Kind : std::uint8_t { WrongDof };

  // A joint-position vector whose length is not the model's DOF count.
  static KinError wrong_dof(std::size_t expected, std::size_t got) { return KinError(Kind::WrongDof, expected, got); }

  Kind kind() const { return m_kind; }
  std::size_t expected() const { return m_expected; }
  std::size_t got() const { return m_got; }

  // "expected {} joint positions, got {}"
  std::string message() const;
  // WrongDof { expected: 6, got: 5 }
  std::string debug() const;

 private:
  KinError(Kind k, std::size_t expected, std::size_t got) : m_kind(k), m_expected(expected), m_got(got) {}
  Kind m_kind;
  std::size_t m_expected;
  std::size_t m_got;
};

// The message, for callers that carry the error as text.
inline std::string to_string(const KinError& e) { return e.message(); }

}  // namespace zorvane_kin
