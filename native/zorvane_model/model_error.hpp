#pragma once
// The robot model's error set. Each variant is a small struct; ModelError
// wraps the variant and renders the user-facing text (message) and the
// debug form (debug) out of line, only when asked.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zorvane_model {

namespace model_error {
struct VisualModel { std::string text; };
struct Parse { std::string text; };
struct UnknownLink { std::string link; };
struct NoRoot {};
struct MultipleRoots { std::vector<std::string> links; };
struct MultipleParents { std::string link; };
struct Loop { std::string joint; };
struct UnsupportedJointType { std::string name; std::string joint_type; };
struct ZeroAxis { std::string joint; };
struct UnknownMimicSource { std::string joint; std::string driver; };
struct MimicSourceNotActuated { std::string joint; std::string driver; };
struct MimicOnFixedJoint { std::string joint; };
struct MimicCycle { std::string joint; };
struct UnknownFlange { std::string link; };
struct UnknownMount { std::string link; };
struct UnknownTcp { std::string link; };
struct NoFlangeDeclared {};
struct MountNotRoot { std::string link; std::string root; };
struct NameCollision { std::string name; std::string kind; };  // kind: "link", "joint" or "group"
struct UnknownGroup { std::string group; };
struct UnknownAllowedLink { std::string a; std::string b; std::string link; };
struct AllowedWithItself { std::string link; };
struct UnknownGroupLink { std::string group; std::string link; };
struct UnknownGroupJoint { std::string group; std::string joint; };
struct GroupJointNotActuated { std::string group; std::string joint; };
struct AmbiguousGroup { std::vector<std::string> groups; };
}  // namespace model_error

class ModelError {
 public:
  // Variants in declaration order; Kind mirrors the variant index.
  using Variant = std::variant<
      model_error::VisualModel, model_error::Parse, model_error::UnknownLink, model_error::NoRoot,
      model_error::MultipleRoots, model_error::MultipleParents, model_error::Loop,
      model_error::UnsupportedJointType, model_error::ZeroAxis, model_error::UnknownMimicSource,
      model_error::MimicSourceNotActuated, model_error::MimicOnFixedJoint, model_error::MimicCycle,
      model_error::UnknownFlange, model_error::UnknownMount, model_error::UnknownTcp,
      model_error::NoFlangeDeclared, model_error::MountNotRoot, model_error::NameCollision,
      model_error::UnknownGroup, model_error::UnknownAllowedLink, model_error::AllowedWithItself,
      model_error::UnknownGroupLink, model_error::UnknownGroupJoint, model_error::GroupJointNotActuated,
      model_error::AmbiguousGroup>;

  enum class Kind : std::uint8_t {
    VisualModel, Parse, UnknownLink, NoRoot, MultipleRoots, MultipleParents, Loop,
    UnsupportedJointType, ZeroAxis, UnknownMimicSource, MimicSourceNotActuated, MimicOnFixedJoint,
    MimicCycle, UnknownFlange, UnknownMount, UnknownTcp, NoFlangeDeclared, MountNotRoot,
    NameCollision, UnknownGroup, UnknownAllowedLink, AllowedWithItself, UnknownGroupLink,
    UnknownGroupJoint, GroupJointNotActuated, AmbiguousGroup,
  };

  // Built from any variant struct: ModelError(model_error::Loop{"j3"}).
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ModelError(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(m_v.index()); }
  const Variant& variant() const { return m_v; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&m_v); }

  // The Display text, e.g. "link `base` has more than one parent joint".
  std::string message() const;
  // The Debug text, e.g. MultipleParents("base").
  std::string debug() const;

  friend bool operator==(const ModelError&, const ModelError&) = default;

 private:
  Variant m_v;
};

}  // namespace zorvane_model
