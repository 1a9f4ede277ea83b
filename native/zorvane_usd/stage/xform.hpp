#pragma once
// Prim transforms, purpose and visibility for a prim of any schema type,
// and the split of a USD matrix into a rotation, a translation and what is
// left (scale, shear).
//
// USD matrices keep USD's convention: sixteen doubles stored row by row,
// points as row vectors on the left (p' = p·M), the translation in the
// fourth row. Angles in layers are degrees; everything here is unitless or
// in the stage's own units.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane_usd {

class Stage;
class Value;

using Matrix4 = std::array<double, 16>;  // row-major, row-vector convention
Matrix4 identity_matrix();
// a·b in the row-vector convention: a acts on points first.
Matrix4 multiply(const Matrix4& a, const Matrix4& b);

enum class Purpose { Default, Render, Proxy, Guide };

// A prim's local transform and whether it stands alone: an op order that
// starts with "!resetXformStack!" drops every ancestor's transform, so the
// local matrix is then the prim's world matrix.
struct LocalTransform {
  Matrix4 matrix;
  bool resets = false;
  Matrix4 world(const Matrix4& parent_world) const { return resets ? matrix : multiply(matrix, parent_world); }
};

// Copyable handle: the stage it reads stays alive with it.
class AnyPrim {
 public:
  AnyPrim(std::shared_ptr<const Stage> stage, std::string path) : m_stage(std::move(stage)), m_path(std::move(path)) {}

  const std::string& path() const { return m_path; }
  const Stage& stage() const { return *m_stage; }

  // The default value of `xformOpOrder` (never its samples): none when
  // unauthored or of another type.
  std::expected<std::optional<std::vector<std::string>>, std::string> xform_op_order() const;
  // Ops composed in order, the first outermost; `time` none reads defaults.
  std::expected<Matrix4, std::string> local_to_parent_transform(std::optional<double> time) const;
  // The same, with whether it resets the transform stack; compose a prim's
  // world matrix with LocalTransform::world.
  std::expected<LocalTransform, std::string> local_transform(std::optional<double> time) const;
  std::expected<Purpose, std::string> compute_purpose() const;
  // True when visible: no prim up to the root says "invisible".
  std::expected<bool, std::string> compute_visibility() const;

 private:
  std::shared_ptr<const Stage> m_stage;
  std::string m_path;
};

// One op's matrix (`op` as listed in xformOpOrder, "!invert!" prefix
// allowed) at `time`.
std::expected<Matrix4, std::string> evaluate_xform_op(const Stage& stage, const std::string& prim, const std::string& op,
                                                      std::optional<double> time);

// The same from the op's value at some time (null: the op contributes
// nothing), for a reader that resolves the values itself.
std::expected<Matrix4, std::string> xform_op_matrix(const std::string& prim, const std::string& op, const Value* value);

// An op name of xformOpOrder read once, for a reader that evaluates the
// same op at many times: what it does, whether "!invert!" inverts it, and
// how many numbers its value holds (0 for an unknown kind).
struct XformOpKind {
  enum class Op : std::uint8_t { Translate, Scale, RotateX, RotateY, RotateZ, RotateXYZ, Orient, Transform, Unknown };
  Op op = Op::Unknown;
  bool invert = false;
  std::array<std::uint8_t, 3> axes{};  // RotateXYZ and its orders: the axes in turning order
  std::size_t numbers = 0;
};
// None when the name does not start with "xformOp:" (after "!invert!").
std::optional<XformOpKind> parse_xform_op(std::string_view op);
// The op's matrix from its value's numbers (`count` of them; at most 16
// are read), with xform_op_matrix's errors for a wrong count.
std::expected<Matrix4, std::string> xform_op_matrix(const std::string& prim, const std::string& op, const XformOpKind& kind,
                                                    const double* numbers, std::size_t count);

struct DecomposedTransform {
  std::array<double, 4> rotation{0, 0, 0, 1};  // x, y, z, w
  std::array<double, 3> translation{0, 0, 0};
  std::array<double, 9> residual{1, 0, 0, 0, 1, 0, 0, 0, 1};  // column-vector convention, row-major
};

// rotation × residual = the linear part (column-vector convention); the
// rotation is the polar factor when the determinant exceeds 1e-12, else the
// identity.
DecomposedTransform decompose_matrix(const Matrix4& m);

}  // namespace zorvane_usd
