/*
 * Turns USD transform ops into 4×4 row-vector matrices, composes them into a prim's local
 * transform, resolves purpose and visibility up the prim's ancestors, splits a matrix into
 * rotation, translation and residual, and blends time samples. For one prim, local_transform reads
 * xformOpOrder through xform_op_order and hands each entry to evaluate_xform_op. That checks the
 * attribute and fetches its value; xform_op_matrix then parses the name with parse_xform_op,
 * copies the value's numbers and builds the matrix, inverting it for "!invert!". Each op's matrix
 * is multiplied on the left of the running product, so the first listed op is applied to points
 * last.
 */
#include "zorvane_usd/stage/xform.hpp"

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "zorvane_base/text.hpp"
#include "zorvane_usd/layer/value.hpp"
#include "zorvane_usd/stage/stage.hpp"

namespace zorvane_usd {

using zorvane_base::cat;

Matrix4 identity_matrix() { return Matrix4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// Plain row-major product: out[r][c] is the sum over k of a[r][k]·b[k][c]. It is not commutative,
// so callers must keep their operand order.
Matrix4 multiply(const Matrix4& a, const Matrix4& b) {
  Matrix4 out{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a[r * 4 + k] * b[k * 4 + c];
      out[r * 4 + c] = s;
    }
  return out;
}

namespace {

using RowMatrix = Eigen::Matrix<double, 4, 4, Eigen::RowMajor>;

// The row-vector matrix of a quaternion (w; x, y, z), unnormalised, as USD
// builds it.
Matrix4 quat_matrix(double r, double x, double y, double z) {
  // Starting from identity keeps the fourth row and column at (0,0,0,1), so the result has no
  // translation.
  Matrix4 m = identity_matrix();
  // Entries are laid out for row vectors. A 90° turn about z (r = z ≈ 0.7071) gives m[0] = 0, m[1]
  // = 1, m[4] = −1, so the point (1,0,0) maps to (0,1,0).
  m[0] = 1.0 - 2.0 * (y * y + z * z);
  m[1] = 2.0 * (x * y + z * r);
  m[2] = 2.0 * (z * x - y * r);
  m[4] = 2.0 * (x * y - z * r);
  m[5] = 1.0 - 2.0 * (z * z + x * x);
  m[6] = 2.0 * (y * z + x * r);
  m[8] = 2.0 * (z * x + y * r);
  m[9] = 2.0 * (y * z - x * r);
  m[10] = 1.0 - 2.0 * (y * y + x * x);
  return m;
}

Matrix4 axis_rotation(int axis, double degrees) {
  // Half the angle in radians. For 90°, h = π/4 and sin h = cos h ≈ 0.7071.
  const double h = degrees * (M_PI / 180.0) / 2.0;
  double v[3] = {0, 0, 0};
  // `axis` must be 0, 1 or 2; only that component of the quaternion's vector part is non-zero.
  v[axis] = std::sin(h);
  return quat_matrix(std::cos(h), v[0], v[1], v[2]);
}

// Half, single and double floats pass; integer and non-numeric kinds fail.
bool floating(Kind k) {
  const auto c = numeric_shape(k).component;
  return c == Component::F16 || c == Component::F32 || c == Component::F64;
}

std::vector<double> numbers(const Value& v) {
  // Flat length is elements × components. For example, an array of two Vec3f values gives 6
  // numbers.
  std::vector<double> out(v.count() * static_cast<std::size_t>(numeric_shape(v.kind()).count));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = v.number_at(i);
  return out;
}

}  // namespace

// Strips "!invert!" only to find the attribute, but passes the full `op` on so that
// xform_op_matrix parses the invert flag itself.
std::expected<Matrix4, std::string> evaluate_xform_op(const Stage& stage, const std::string& prim, const std::string& op,
                                                      std::optional<double> time) {
  std::string name = op;
  const bool invert = name.starts_with("!invert!");
  // 8 is the length of "!invert!".
  if (invert) name.erase(0, 8);
  if (!name.starts_with("xformOp:"))
    return std::unexpected(cat("xformOpOrder on `", prim, "`: `", op, "` is not a transform op"));
  // A missing attribute is an error. An existing attribute with no value at `time` falls through
  // as null and contributes identity.
  if (!stage.has_property(prim, name))
    return std::unexpected(cat("xformOpOrder on `", prim, "`: op `", op, "` names no attribute"));
  const std::optional<Value> value = stage.get(prim, name, time);
  return xform_op_matrix(prim, op, value ? &*value : nullptr);
}

// Only a missing "xformOp:" prefix yields none. An unrecognised kind returns Op::Unknown with
// numbers 0, and xform_op_matrix rejects that later.
std::optional<XformOpKind> parse_xform_op(std::string_view op) {
  XformOpKind out;
  out.invert = op.starts_with("!invert!");
  std::string_view kind = op.substr(out.invert ? 8 : 0);
  if (!kind.starts_with("xformOp:")) return std::nullopt;
  kind.remove_prefix(8);
  // Anything after the next colon is a suffix: "xformOp:translate:pivot" is read as "translate".
  if (const auto colon = kind.find(':'); colon != std::string_view::npos) kind = kind.substr(0, colon);
  using Op = XformOpKind::Op;
  static constexpr std::string_view kOrders[6] = {"rotateXYZ", "rotateXZY", "rotateYXZ", "rotateYZX", "rotateZXY", "rotateZYX"};
  if (kind == "translate" || kind == "scale") {
    out.op = kind == "translate" ? Op::Translate : Op::Scale;
    out.numbers = 3;
  } else if (kind == "rotateX" || kind == "rotateY" || kind == "rotateZ") {
    out.op = kind == "rotateX" ? Op::RotateX : kind == "rotateY" ? Op::RotateY : Op::RotateZ;
    out.numbers = 1;
  } else if (std::find(std::begin(kOrders), std::end(kOrders), kind) != std::end(kOrders)) {
    out.op = Op::RotateXYZ;
    // Characters 6–8 name the axes. For "rotateYXZ", 'Y','X','Z' minus 'X' gives axes {1,0,2}.
    for (int i = 0; i < 3; ++i) out.axes[i] = static_cast<std::uint8_t>(kind[6 + i] - 'X');
    out.numbers = 3;
  } else if (kind == "orient") {
    out.op = Op::Orient;
    out.numbers = 4;
  } else if (kind == "transform") {
    out.op = Op::Transform;
    out.numbers = 16;
  }
  return out;
}

// Repeats the name check so callers that resolve values themselves get the same error as
// evaluate_xform_op.
std::expected<Matrix4, std::string> xform_op_matrix(const std::string& prim, const std::string& op, const Value* value) {
  const std::optional<XformOpKind> kind = parse_xform_op(op);
  if (!kind) return std::unexpected(cat("xformOpOrder on `", prim, "`: `", op, "` is not a transform op"));
  // An op without a value at this time (samples only, read at the default
  // time) contributes nothing, as USD evaluates it.
  if (!value) return identity_matrix();
  // Arrays, non-numeric values and integer kinds are refused before any numbers are read.
  if ( value->is_array() || numeric_shape(value->kind()).count == 0 || !floating(value->kind()))
    return std::unexpected(cat("xformOpOrder on `", prim, "`: op `", op, "` has no value of a transform type"));
  // At most a 4×4 matrix: anything longer is no op of a known kind.
  std::array<double, 16> v{};
  // Counts components, not elements: a Vec3d gives 3 and a Matrix4d gives 16.
  const std::size_t count = value->count() * static_cast<std::size_t>(numeric_shape(value->kind()).count);
  // At most 16 numbers are copied into the fixed buffer. The full count is still passed on, so a
  // longer value fails the count check instead of being truncated silently.
  for (std::size_t i = 0; i < std::min<std::size_t>(count, 16); ++i) v[i] = value->number_at(i);
  return xform_op_matrix(prim, op, *kind, v.data(), count);
}

std::expected<Matrix4, std::string> xform_op_matrix(const std::string& prim, const std::string& op, const XformOpKind& kind,
                                                    const double* v, std::size_t count) {
  using Op = XformOpKind::Op;
  // The count must match exactly. A translate authored as a single double (count 1) fails here,
  // and Op::Unknown always fails.
  if (kind.op == Op::Unknown || count != kind.numbers)
    return std::unexpected(cat("xformOpOrder on `", prim, "`: op `", op, "` is not a transform op of a known kind"));
  Matrix4 m = identity_matrix();
  switch (kind.op) {
    // The translation occupies the fourth row, indices 12–14.
    case Op::Translate: m[12] = v[0], m[13] = v[1], m[14] = v[2]; break;
    case Op::Scale: m[0] = v[0], m[5] = v[1], m[10] = v[2]; break;
    case Op::RotateX:
    case Op::RotateY:
    // Relies on RotateX, RotateY and RotateZ being consecutive in the enum, which gives axis 0, 1
    // or 2.
    case Op::RotateZ: m = axis_rotation(static_cast<int>(kind.op) - static_cast<int>(Op::RotateX), v[0]); break;
    case Op::RotateXYZ:
      // rotateXYZ turns about x first: p·Rx·Ry·Rz.
      for (int i = 0; i < 3; ++i) m = multiply(m, axis_rotation(kind.axes[i], v[kind.axes[i]]));
      break;
    case Op::Orient: {
      // Through an axis and an angle, as USD turns an orient value into a
      // rotation: the quaternion's length drops out.
      const double len = std::sqrt(v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
      // A vector part shorter than 1e-10 leaves identity, whatever w is.
      if (len > 1e-10) {
        // w is clamped into acos's domain, so a w slightly beyond ±1 from rounding gives a
        // half-angle of 0 or π instead of NaN.
        const double half = std::acos(std::clamp(v[0], -1.0, 1.0));
        // Example: w ≈ 0.7071 and vector (0,0,0.7071) give half = π/4 and degrees = 90, which
        // becomes a 90° turn about z.
        const double degrees = 2.0 * (half * (180.0 / M_PI));
        const double h = degrees * (M_PI / 180.0) / 2.0;
        const double sh = std::sin(h);
        m = quat_matrix(std::cos(h), v[1] / len * sh, v[2] / len * sh, v[3] / len * sh);
      }
      break;
    }
    // The 16 numbers are taken as stored, row by row, translation in the fourth row.
    case Op::Transform: std::copy(v, v + 16, m.begin()); break;
    case Op::Unknown: break;
  }
  // The row-major Eigen map matches Matrix4's layout, so no transpose is needed. An inverse with
  // any non-finite entry, as a singular matrix such as a scale with a zero component can give, is
  // reported as an error.
  if (kind.invert) {
    const RowMatrix a = Eigen::Map<const RowMatrix>(m.data());
    const RowMatrix inv = a.inverse();
    if (!inv.allFinite()) return std::unexpected(cat("xformOpOrder on `", prim, "`: op `", op, "` cannot be inverted"));
    Eigen::Map<RowMatrix>(m.data()) = inv;
  }
  return m;
}

// Reads only the authored default. A missing prim is an error, while an unauthored or wrongly
// typed order yields none.
std::expected<std::optional<std::vector<std::string>>, std::string> AnyPrim::xform_op_order() const {
  if (!m_stage->has_prim(m_path)) return std::unexpected(cat("no prim at `", m_path, "`"));
  const auto v = m_stage->get_authored(m_path, "xformOpOrder", std::nullopt);
  if (!v) return std::optional<std::vector<std::string>>();
  switch (v->kind()) {
    case Kind::Token:
    case Kind::String:
      // A single token or string is not an op list and yields none.
      if (!v->is_array()) return std::optional<std::vector<std::string>>();
      return std::optional<std::vector<std::string>>(v->text_items());
    case Kind::TokenListOp:
    case Kind::StringListOp: {
      const ListOp& op = v->list();
      std::vector<std::string> out;
      // An explicit list replaces everything else.
      if (op.is_explicit) return std::optional<std::vector<std::string>>(op.texts[ListOp::Explicit]);
      // Otherwise the prepended, added and appended items are concatenated in that order; other
      // list-op parts are not read.
      for (const auto* list : {&op.texts[ListOp::Prepended], &op.texts[ListOp::Added], &op.texts[ListOp::Appended]})
        out.insert(out.end(), list->begin(), list->end());
      return std::optional<std::vector<std::string>>(std::move(out));
    }
    default:
      return std::optional<std::vector<std::string>>();
  }
}

// Same as local_transform, but the reset flag is dropped.
std::expected<Matrix4, std::string> AnyPrim::local_to_parent_transform(std::optional<double> time) const {
  auto local = local_transform(time);
  if (!local) return std::unexpected(std::move(local.error()));
  return local->matrix;
}

std::expected<LocalTransform, std::string> AnyPrim::local_transform(std::optional<double> time) const {
  auto order = xform_op_order();
  if (!order) return std::unexpected(order.error());
  // With no op order, the result is identity and does not reset.
  LocalTransform out{identity_matrix(), false};
  if (!*order) return out;
  const auto& ops = **order;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // The reset marker is not an op. At index 0 it only sets `resets`; anywhere else it fails the
    // whole transform.
    if (ops[i] == "!resetXformStack!") {
      if (i == 0) {
        out.resets = true;
        continue;
      }
      return std::unexpected(cat("xformOpOrder on `", m_path, "`: `!resetXformStack!` is only valid at index 0, found at index ",
                                 static_cast<unsigned long long>(i)));
    }
    auto op = evaluate_xform_op(*m_stage, m_path, ops[i], time);
    if (!op) return std::unexpected(op.error());
    // The new op goes on the left. For [translate, rotateZ] the product is Rz·T, so points turn
    // first and then move.
    out.matrix = multiply(*op, out.matrix);
  }
  return out;
}

// The nearest authored scalar token on the prim or an ancestor decides. An unrecognised token
// yields Default instead of continuing upward, and "/" itself is not read.
std::expected<Purpose, std::string> AnyPrim::compute_purpose() const {
  if (!m_stage->has_prim(m_path)) return std::unexpected(cat("no prim at `", m_path, "`"));
  for (std::string p = m_path; p != "/"; p = parent_path(p)) {
    const auto v = m_stage->get_authored(p, "purpose", std::nullopt);
    if (!v || v->kind() != Kind::Token || v->is_array() || v->text_items().empty()) continue;
    const std::string& t = v->text_items().front();
    if (t == "render") return Purpose::Render;
    if (t == "proxy") return Purpose::Proxy;
    if (t == "guide") return Purpose::Guide;
    return Purpose::Default;
  }
  return Purpose::Default;
}

// Any prim from this one up to, but not including, "/" whose visibility is "invisible" hides it.
// Other tokens do not stop the walk.
std::expected<bool, std::string> AnyPrim::compute_visibility() const {
  if (!m_stage->has_prim(m_path)) return std::unexpected(cat("no prim at `", m_path, "`"));
  for (std::string p = m_path; p != "/"; p = parent_path(p)) {
    const auto v = m_stage->get_authored(p, "visibility", std::nullopt);
    if (v && v->kind() == Kind::Token && !v->is_array() && !v->text_items().empty() && v->text_items().front() == "invisible")
      return false;
  }
  return true;
}

// The upper-left 3×3 block is transposed into column-vector form. The translation is copied
// straight from the fourth row.
DecomposedTransform decompose_matrix(const Matrix4& m) {
  DecomposedTransform out;
  Eigen::Matrix3d a;
  // Column-vector convention: the stored rows become columns.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a(c, r) = m[r * 4 + c];
  out.translation = {m[12], m[13], m[14]};
  Eigen::Matrix3d rot = Eigen::Matrix3d::Identity();
  // The polar factor U·Vᵀ is the rotation nearest to a. A reflection or a near-singular block
  // keeps identity, which leaves the whole linear part in the residual.
  if (a.determinant() > 1e-12) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
    rot = svd.matrixU() * svd.matrixV().transpose();
  }
  // Converts the rotation to a quaternion and normalises it against rounding. It is stored as x,
  // y, z, w.
  Eigen::Quaterniond q(rot);
  q.normalize();
  out.rotation = {q.x(), q.y(), q.z(), q.w()};
  const Eigen::Matrix3d residual = rot.transpose() * a;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.residual[r * 3 + c] = residual(r, c);
  return out;
}

// Sample blending: linear for floating-point kinds (element-wise, arrays of
// equal length), spherical for quaternions, the earlier sample otherwise.
Value interpolate(const Value& a, const Value& b, double u) {
  // Samples that differ in kind, array-ness or byte length cannot be blended element-wise.
  if (a.kind() != b.kind() || a.is_array() != b.is_array() || a.bytes().size() != b.bytes().size()) return a;
  const Kind k = a.kind();
  const NumericShape shape = numeric_shape(k);
  // TimeCode is a floating kind but is held, not blended.
  if (shape.count == 0 || !floating(k) || k == Kind::TimeCode) return a;
  const std::vector<double> x = numbers(a);
  const std::vector<double> y = numbers(b);
  std::vector<double> z(x.size());
  const bool quat = k == Kind::Quatd || k == Kind::Quatf || k == Kind::Quath;
  // The arithmetic follows the reference library's operand widths, so a
  // blended single-precision value comes out bit for bit the same.
  const bool single = shape.component != Component::F64;
  const auto rf = [](double x) { return static_cast<double>(static_cast<float>(x)); };
  if (quat) {
    // Blends one quaternion of four numbers per step, with the real part first; the real part's
    // product is added last in the dot product.
    for (std::size_t e = 0; e + 3 < x.size(); e += 4) {
      double cos_t;
      if (single) {
        // Each product and sum is rounded to float in this exact order.
        const float d = static_cast<float>(static_cast<float>(static_cast<float>(x[e + 1]) * static_cast<float>(y[e + 1])) +
                                           static_cast<float>(static_cast<float>(x[e + 2]) * static_cast<float>(y[e + 2]))) +
                        static_cast<float>(static_cast<float>(x[e + 3]) * static_cast<float>(y[e + 3]));
        cos_t = static_cast<float>(d + static_cast<float>(static_cast<float>(x[e]) * static_cast<float>(y[e])));
      } else {
        cos_t = x[e + 1] * y[e + 1] + x[e + 2] * y[e + 2] + x[e + 3] * y[e + 3] + x[e] * y[e];
      }
      // A negative dot product means the samples lie more than 90° apart on the sphere. Negating
      // one side takes the shorter arc.
      const bool flip = cos_t < 0.0;
      if (flip) cos_t = -cos_t;
      double s0, s1;
      // When the samples are nearly parallel, sin θ is near zero, so plain linear weights replace
      // the spherical ones.
      if (1.0 - cos_t > 0.00001) {
        double theta = std::acos(cos_t);
        double sin_t;
        if (single) {
          theta = rf(theta);
          sin_t = rf(std::sin(theta));
        } else {
          sin_t = std::sin(theta);
        }
        // Example: θ = 90° and u = 0.5 give s0 = s1 = sin 45° / 1 ≈ 0.7071.
        s0 = std::sin((1.0 - u) * theta) / sin_t;
        s1 = std::sin(u * theta) / sin_t;
      } else {
        s0 = 1.0 - u;
        s1 = u;
      }
      if (flip) s1 = -s1;
      for (int i = 0; i < 4; ++i)
        z[e + i] = single ? rf(rf(x[e + i] * s0) + rf(y[e + i] * s1)) : s0 * x[e + i] + s1 * y[e + i];
    }
  } else if (single && shape.count > 1) {
    for (std::size_t i = 0; i < x.size(); ++i) z[i] = rf(rf(x[i] * (1.0 - u)) + rf(y[i] * u));
  } else {
    for (std::size_t i = 0; i < x.size(); ++i) z[i] = (1.0 - u) * x[i] + u * y[i];
  }
  std::string bytes;
  bytes.resize(a.bytes().size());
  // Bytes per component. Each blended number is written back at the same width as the source, so
  // the byte length matches `a`.
  const int width = shape.component == Component::F64 ? 8 : shape.component == Component::F32 ? 4 : 2;
  for (std::size_t i = 0; i < z.size(); ++i) {
    if (width == 8) {
      std::memcpy(bytes.data() + i * 8, &z[i], 8);
    } else if (width == 4) {
      const float f = static_cast<float>(z[i]);
      std::memcpy(bytes.data() + i * 4, &f, 4);
    } else {
      // Half values are rounded through float first.
      const std::uint16_t h = float_to_half(static_cast<float>(z[i]));
      std::memcpy(bytes.data() + i * 2, &h, 2);
    }
  }
  return Value::numeric(k, a.is_array(), std::move(bytes));
}

}  // namespace zorvane_usd
