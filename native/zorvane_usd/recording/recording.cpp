#include "zorvane_usd/recording/recording.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "zorvane_base/text.hpp"
#include "zorvane_kin/forward_kinematics.hpp"
#include "zorvane_model/robot_model.hpp"
#include "zorvane_usd/layer/value.hpp"
#include "zorvane_usd/stage/stage.hpp"
#include "zorvane_usd/stage/xform.hpp"
#include "zorvane_usd/stage_export/names.hpp"
#include "zorvane_usd/stage_export/robot_stage.hpp"

namespace zorvane_usd::recording {

using zorvane_base::cat;
namespace se = zorvane_usd::stage_export;

namespace {

UsdImportError recording_error(std::string text) { return UsdImportError(import_error::Recording{std::move(text)}); }

constexpr double kDegree = 0.017453292519943295;
// Motion below this (m or rad) is rounding, not motion.
constexpr double kStill = 1e-9;

// A robot located in the recording.
struct RobotResolution {
  std::string name;
  se::RobotStageInfo info;
  std::optional<std::pair<std::string, std::string>> roots;  // (root in the recording, model root)
  // Where joint prims are looked for: (the referenced root in the
  // recording, in the robot's own stage); the roots above when the
  // recording does not hold the robot as the export references it.
  std::optional<std::pair<std::string, std::string>> joint_roots;
  Eigen::Quaterniond robot_axes = Eigen::Quaterniond::Identity();
  std::size_t first_path = 0;
};

// The source a model ends at once catalog packages are unwrapped.
const zorvane_model::RobotSource& unwrapped(const zorvane_model::RobotSource& source) {
  const zorvane_model::RobotSource* s = &source;
  while (const auto* c = std::get_if<zorvane_model::RobotSource::Catalog>(&s->kind)) s = &*c->inner;
  return *s;
}

// A number of one of the kinds time metadata and joint states are written
// in; none for any other value.
std::optional<double> scalar_number(const Value& v) {
  if (v.is_array()) return std::nullopt;
  switch (v.kind()) {
    case Kind::Int:
    case Kind::Int64:
    case Kind::Float:
    case Kind::Double:
      if (v.count() != 1) return std::nullopt;
      return v.number_at(0);
    default:
      return std::nullopt;
  }
}

bool is_invisible(const Value& v) {
  if (v.is_array() || (v.kind() != Kind::Token && v.kind() != Kind::String)) return false;
  return !v.text_items().empty() && v.text_items().front() == "invisible";
}

double rotation_angle(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  const Eigen::Quaterniond r = a.conjugate() * b;
  return 2.0 * std::atan2(r.vec().norm(), std::abs(r.w()));
}

bool moved(const Pose& from, const Pose& to) {
  return (to.translation - from.translation).norm() > kStill || rotation_angle(from.rotation, to.rotation) > kStill;
}

// ---- transform chains ---------------------------------------------------------------

// Every prefix of every tracked path, once: a node's world matrix is its
// parent's composed with its own local matrix, computed in the same order
// a chain evaluated from the top would, so sharing the prefixes changes no
// bit of the result.
class ChainForest {
 public:
  ChainForest(std::shared_ptr<const Stage> stage) : m_stage(std::move(stage)) {}

  // The node of `path`; the path "/" has no segment and is refused.
  std::optional<std::size_t> add(std::string_view path) {
    std::optional<std::size_t> parent;
    std::string prefix;
    std::size_t pos = 0;
    while (pos <= path.size()) {
      const std::size_t slash = std::min(path.find('/', pos), path.size());
      if (slash > pos) {
        prefix += '/';
        prefix.append(path.substr(pos, slash - pos));
        parent = node(prefix, parent);
      }
      pos = slash + 1;
    }
    return parent;
  }

  std::size_t nodes() const { return m_nodes.size(); }

  // Every node's world matrix at each of `codes` (ascending), node by node:
  // worlds[node × codes + k]. Each op walks its samples through the whole
  // block before the next op, so a frame's reads lie beside the last
  // frame's instead of across the whole layer.
  void evaluate(std::span<const double> codes, std::vector<Matrix4>& worlds, std::vector<Matrix4>& locals,
                std::vector<char>& readable) const {
    const std::size_t count = codes.size();
    worlds.resize(m_nodes.size() * count);
    locals.resize(count);
    readable.resize(count);
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
      const Node& n = m_nodes[i];
      Matrix4* world = worlds.data() + i * count;
      const Matrix4* parent = n.parent ? worlds.data() + *n.parent * count : nullptr;
      // No transform can be read: the parent's. A prim that resets the
      // stack composes with nothing above it.
      const Matrix4* above = n.resets ? nullptr : parent;
      for (std::size_t k = 0; k < count; ++k) world[k] = parent ? parent[k] : identity_matrix();
      if (!n.readable) continue;
      if (n.ops.empty()) {
        if (n.resets) std::fill(world, world + count, identity_matrix());
        continue;
      }
      std::fill(readable.begin(), readable.end(), char{1});
      for (std::size_t o = 0; o < n.ops.size(); ++o)
        for (std::size_t k = 0; k < count; ++k) {
          if (!readable[k]) continue;
          const std::expected<Matrix4, std::string> m = n.ops[o].at(n.path, codes[k]);
          if (!m) readable[k] = 0;
          else locals[k] = o == 0 ? *m : multiply(*m, locals[k]);
        }
      for (std::size_t k = 0; k < count; ++k)
        if (readable[k]) world[k] = above ? multiply(locals[k], above[k]) : locals[k];
    }
  }

 private:
  // One op of a prim's transform, its name read once and its value
  // resolved once to the layer opinion that decides it at every time (the
  // first with samples or a default, as the stage reads it): a frame then
  // reads the samples directly instead of searching the composition again.
  struct Op {
    std::string name;                 // as listed in xformOpOrder
    std::optional<XformOpKind> kind;  // none: no transform op
    const std::vector<std::pair<double, Value>>* samples = nullptr;  // the deciding samples; none: `constant`
    LayerOffset offset;
    std::expected<Matrix4, std::string> constant = identity_matrix();
    mutable std::size_t cursor = 0;  // the sample at or before the last time read

    // The op's matrix from one value (null: the op contributes nothing):
    // the numbers straight from a floating-point value, anything else
    // through the general reading, which names what is wrong.
    std::expected<Matrix4, std::string> matrix(const std::string& prim, const Value* v) const {
      if (!kind || !v || v->is_array()) return xform_op_matrix(prim, name, v);
      const NumericShape shape = numeric_shape(v->kind());
      const std::size_t count = v->count() * static_cast<std::size_t>(shape.count);
      std::array<double, 16> x{};
      const char* bytes = v->bytes().data();
      const std::size_t n = std::min<std::size_t>(count, 16);
      switch (shape.component) {
        case Component::F64: std::memcpy(x.data(), bytes, n * 8); break;
        case Component::F32:
          for (std::size_t i = 0; i < n; ++i) {
            float f;
            std::memcpy(&f, bytes + 4 * i, 4);
            x[i] = f;
          }
          break;
        case Component::F16:
          for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t h;
            std::memcpy(&h, bytes + 2 * i, 2);
            x[i] = half_to_float(h);
          }
          break;
        default: return xform_op_matrix(prim, name, v);
      }
      return xform_op_matrix(prim, name, *kind, x.data(), count);
    }

    std::expected<Matrix4, std::string> at(const std::string& prim, double t) const {
      if (!samples) return constant;
      const double layer_t = offset.scale != 0.0 ? (t - offset.offset) / offset.scale : t;
      // Held before the first and after the last sample, blended between
      // two, none at a block; a sample's own time reads it in place.
      const auto& list = *samples;
      const auto held = [&](const Value& v) { return matrix(prim, v.kind() == Kind::ValueBlock ? nullptr : &v); };
      if (layer_t <= list.front().first) return held(list.front().second);
      if (layer_t >= list.back().first) return held(list.back().second);
      // Frames come in ascending time: from the pair found last the cursor
      // only moves forward, so a whole import walks each op's samples once.
      if (list[cursor].first > layer_t)
        cursor = static_cast<std::size_t>(
            std::upper_bound(list.begin(), list.end(), layer_t, [](double x, const auto& v) { return x < v.first; }) -
            list.begin() - 1);
      while (list[cursor + 1].first <= layer_t) ++cursor;
      const auto lo = list.begin() + static_cast<std::ptrdiff_t>(cursor);
      const auto hi = lo + 1;
      if (lo->first == layer_t || lo->second.kind() == Kind::ValueBlock || hi->second.kind() == Kind::ValueBlock)
        return held(lo->second);
      const Value blended = interpolate(lo->second, hi->second, (layer_t - lo->first) / (hi->first - lo->first));
      return matrix(prim, &blended);
    }
  };

  struct Node {
    std::string path;
    std::optional<std::size_t> parent;
    bool readable = false;  // false: the prim's transform cannot be read at all
    bool resets = false;    // a leading "!resetXformStack!": its ancestors' transforms do not apply
    std::vector<Op> ops;    // in order, the leading reset dropped
  };

  Op resolve(const std::string& path, const std::string& name) const {
    Op op;
    op.name = name;
    op.kind = parse_xform_op(name);
    const std::string attribute = name.starts_with("!invert!") ? name.substr(8) : name;
    if (attribute.starts_with("xformOp:"))
      for (const auto& o : m_stage->property_opinions(path, attribute)) {
        const Value* ts = o.spec->field("timeSamples");
        if (ts && ts->kind() == Kind::TimeSamples && !ts->samples().empty()) {
          op.samples = &ts->samples();
          op.offset = o.offset;
          return op;
        }
        if (o.spec->field("default")) break;
      }
    // Not sampled: the same at every time (its failure too).
    op.constant = evaluate_xform_op(*m_stage, path, name, std::nullopt);
    return op;
  }

  std::size_t node(const std::string& path, std::optional<std::size_t> parent) {
    if (auto it = m_index.find(path); it != m_index.end()) return it->second;
    Node n{path, parent, false, false, {}};
    // The op order is read once: only its default counts, never samples.
    if (auto order = AnyPrim(m_stage, path).xform_op_order()) {
      std::vector<std::string> ops = order->value_or(std::vector<std::string>{});
      n.readable = true;
      for (std::size_t i = 0; i < ops.size(); ++i)
        if (ops[i] == "!resetXformStack!" && i != 0) n.readable = false;
      if (!ops.empty() && ops.front() == "!resetXformStack!") {
        ops.erase(ops.begin());
        n.resets = n.readable;
      }
      if (n.readable)
        for (const std::string& op : ops) n.ops.push_back(resolve(path, op));
    }
    m_nodes.push_back(std::move(n));
    m_index.emplace(path, m_nodes.size() - 1);
    return m_nodes.size() - 1;
  }

  std::shared_ptr<const Stage> m_stage;
  std::vector<Node> m_nodes;
  std::map<std::string, std::size_t, std::less<>> m_index;
};

// The rigid part of a composed matrix and its uniform scale.
struct Evaluated {
  Pose pose;
  double scale = 1.0;
};

Evaluated evaluated(const Matrix4& m) {
  // A chain of translations and turns composes to a rotation: its closest
  // rotation is itself to rounding, so the polar decomposition is left to
  // the chains that scale or shear (its answer differs by less than the
  // tolerance below).
  Eigen::Matrix3d a;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a(c, r) = m[r * 4 + c];
  if ((a.transpose() * a - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() <= 1e-12 && a.determinant() > 0.0) {
    Evaluated e;
    e.pose.rotation = Eigen::Quaterniond(a).normalized();
    e.pose.translation = Eigen::Vector3d(m[12], m[13], m[14]);
    return e;
  }
  const DecomposedTransform d = decompose_matrix(m);
  Evaluated e;
  e.pose.rotation = Eigen::Quaterniond(d.rotation[3], d.rotation[0], d.rotation[1], d.rotation[2]);
  e.pose.translation = Eigen::Vector3d(d.translation[0], d.translation[1], d.translation[2]);
  const auto& r = d.residual;
  const double det = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[5] * r[6]) +
                     r[2] * (r[3] * r[7] - r[4] * r[6]);
  if (det > 1e-12 && std::isfinite(det)) e.scale = std::cbrt(det);
  return e;
}

// ---- visibility and joint states ----------------------------------------------------

std::vector<bool> read_visibility(const Stage& stage, const std::string& prim, std::span<const double> codes) {
  std::vector<bool> out(codes.size(), true);
  const std::vector<double> times = stage.time_samples(prim, "visibility");
  if (!times.empty()) {
    // Tokens and strings are held between samples, so the value at a
    // sample's own time is that sample.
    std::vector<bool> hidden;
    hidden.reserve(times.size());
    for (double t : times) {
      const auto v = stage.get_authored(prim, "visibility", t);
      hidden.push_back(v && is_invisible(*v));
    }
    std::size_t k = 0;
    for (std::size_t f = 0; f < codes.size(); ++f) {
      while (k + 1 < times.size() && times[k + 1] <= codes[f]) ++k;
      out[f] = !hidden[k];
    }
    return out;
  }
  const auto v = stage.get(prim, "visibility", std::nullopt);
  if (v && is_invisible(*v)) std::fill(out.begin(), out.end(), false);
  return out;
}

// For each actuated joint whose state was read at every time code: its
// actuated index and its values.
std::vector<std::pair<std::size_t, std::vector<double>>> read_joint_states(const se::OpenedStage& rec,
                                                                           const RobotResolution& r,
                                                                           const zorvane_model::RobotModel& model,
                                                                           std::span<const double> codes) {
  std::vector<std::pair<std::size_t, std::vector<double>>> covered;
  const Stage& stage = *rec.stage;
  const auto& [root, model_root] = r.joint_roots ? *r.joint_roots : *r.roots;
  for (const zorvane_model::Joint& joint : model.joints) {
    if (!joint.q_index) continue;
    const bool angular = joint.joint_type == zorvane_model::JointType::Revolute ||
                         joint.joint_type == zorvane_model::JointType::Continuous;
    if (!angular && joint.joint_type != zorvane_model::JointType::Prismatic) continue;
    const std::string prim = se::remap_model_path(root, model_root, joint.name);
    const std::string attribute = angular ? "state:angular:physics:position" : "state:linear:physics:position";
    // A linear state is a length in the recording's units, as USD physics
    // reads a slide: a scale above the joint's bodies resizes their frames,
    // not how far the joint moves.
    const double unit = rec.frame.meters_per_unit;
    std::vector<double> values;
    values.reserve(codes.size());
    for (double t : codes) {
      const auto v = stage.get(prim, attribute, t);
      const std::optional<double> x = v ? scalar_number(*v) : std::nullopt;
      if (!x) break;
      values.push_back(angular ? *x * kDegree : *x * unit);
    }
    if (values.size() == codes.size()) covered.emplace_back(joint.q_index->value(), std::move(values));
  }
  return covered;
}

// ---- the time range -----------------------------------------------------------------

struct TimeRange {
  std::vector<double> codes;
  std::vector<double> times;
  double end_time = 0.0;
};

std::expected<TimeRange, UsdImportError> time_range(const std::shared_ptr<const Stage>& shared,
                                                    std::span<const std::string> tracked) {
  const Stage& stage = *shared;
  double rate = 24.0;
  std::optional<double> start, end;
  if (const Spec* root = stage.root_layer().find("/")) {
    const auto field = [&](std::string_view name) -> std::optional<double> {
      const Value* v = root->field(name);
      return v ? scalar_number(*v) : std::nullopt;
    };
    start = field("startTimeCode");
    end = field("endTimeCode");
    // A rate that is not a positive finite number counts as unset.
    if (const auto r = field("timeCodesPerSecond"); r && std::isfinite(*r) && *r > 0.0) rate = *r;
  }
  if (!start || !end) {
    std::optional<double> lo, hi;
    for (const std::string& path : tracked) {
      auto order = AnyPrim(shared, path).xform_op_order();
      if (!order || !*order) continue;
      for (std::string op : **order) {
        // An inverted op animates by its attribute's samples as well.
        if (op.starts_with("!invert!")) op.erase(0, 8);
        for (double t : stage.time_samples(path, op)) {
          lo = lo ? std::min(*lo, t) : t;
          hi = hi ? std::max(*hi, t) : t;
        }
      }
    }
    if (!start) start = lo;
    if (!end) end = hi;
  }
  if (!start || !end)
    return std::unexpected(recording_error(
        "no time range: the stage has neither start/endTimeCode metadata nor timeSamples on the robot or obstacle "
        "prims"));
  // A non-finite end passes an end-before-start test; it must not reach
  // the frame count.
  if (!std::isfinite(*start) || !std::isfinite(*end) || *end < *start)
    return std::unexpected(recording_error(cat("bad time range [", *start, ", ", *end, "]")));
  const double first = std::floor(*start);
  const double frames = std::ceil(*end) - first + 1.0;
  const double poses = frames * static_cast<double>(tracked.size());
  if (!(poses <= kMaxRecordingPoses))
    return std::unexpected(recording_error(cat("recording spans ", frames, " frames of ", tracked.size(),
                                               " tracked prims, ", poses, " poses; at most ", kMaxRecordingPoses, " are read")));
  TimeRange out;
  const auto n = static_cast<std::size_t>(frames);
  out.codes.reserve(n);
  out.times.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double code = first + static_cast<double>(k);
    out.codes.push_back(code);
    out.times.push_back((code - first) / rate);
  }
  out.end_time = (*end - first) / rate;
  return out;
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The largest distance between a recorded link position and the one the
// joint states give by forward kinematics, at the first, middle and last
// frames.
double fk_deviation(const zorvane_model::RobotModel& model, const ImportedRobotRecording& rec) {
  const std::size_t frames = rec.link_poses.size();
  if (frames == 0) return 0.0;
  double worst = 0.0;
  for (const std::size_t f : {std::size_t{0}, frames / 2, frames - 1}) {
    const auto& recorded = rec.link_poses[f];
    const auto fk = zorvane_kin::forward_kinematics_with_base(model, (*rec.joint_positions)[f],
                                                              recorded[model.root.value()]);
    if (!fk) continue;
    for (std::size_t i = 0; i < std::min(fk->size(), recorded.size()); ++i) {
      const double d = ((*fk)[i].translation - recorded[i].translation).norm();
      if (!std::isnan(d)) worst = std::max(worst, d);
    }
  }
  return worst;
}

}  // namespace

std::expected<ImportedRecording, UsdImportError> import_recording(std::string_view path,
                                                                  std::span<const NamedModel> robots,
                                                                  std::span<const std::string> obstacles,
                                                                  const RecordingImportOptions& options) {
  if (robots.empty()) return std::unexpected(recording_error("no robots"));
  auto opened = se::open_stage_prims(path, options.search_paths);
  if (!opened) {
    if (const auto* open = std::get_if<se::usd_export_error::OpenRobotStage>(&opened.error().variant()))
      return std::unexpected(recording_error(cat("failed to open `", path, "`: ", open->cause)));
    return std::unexpected(recording_error(opened.error().message()));
  }
  const se::OpenedStage& rec = *opened;
  const Stage& stage = *rec.stage;
  ImportedRecording out;
  out.warnings = stage.composition_errors();

  // Robots, where the export writes them: names sanitised and made unique
  // in robot order beside the folders /World keeps for itself.
  se::ChildNames names;
  for (const char* reserved : {"Env", "Cameras", "Toolpaths", "Cloths", "Ground", "PhysicsMaterials"})
    names.reserve(reserved);
  std::vector<std::string> tracked;
  std::vector<RobotResolution> resolved;
  for (const auto& [name, model] : robots) {
    const std::string default_path = cat("/World/", se::unique_child(names, se::sanitize_name(name)));
    const auto& source = unwrapped(model->source);
    const auto* usd = std::get_if<zorvane_model::RobotSource::Usd>(&source.kind);
    // The export references a USD robot at the ancestor of its
    // articulation root that holds its joints: the robot's prim there is
    // that ancestor, and the articulation root lies `below` it.
    const std::string referenced = usd ? se::referenced_root(*model, usd->articulation_root) : std::string();
    const std::string below =
        usd && referenced != usd->articulation_root ? usd->articulation_root.substr(referenced.size() + 1) : std::string();
    const auto articulation_at = [&](const std::string& robot_prim) {
      if (below.empty()) return robot_prim;
      const std::string inside = cat(robot_prim, "/", below);
      return rec.prims.contains(inside) ? inside : robot_prim;
    };
    std::string root;
    const auto given = std::find_if(options.robot_roots.begin(), options.robot_roots.end(),
                                    [&](const auto& pair) { return pair.first == name; });
    if (given != options.robot_roots.end()) {
      if (!rec.prims.contains(given->second))
        return std::unexpected(
            recording_error(cat("robot root `", given->second, "` (for `", name, "`) not found in the recording")));
      root = articulation_at(given->second);
    } else if (rec.prims.contains(default_path)) {
      root = articulation_at(default_path);
    } else if (robots.size() == 1) {
      auto found = usd ? se::find_robot_root(rec, usd->articulation_root, *model) : se::find_baked_robot_root(rec, *model);
      if (!found) return std::unexpected(recording_error(found.error().message()));
      root = std::move(*found);
    } else {
      return std::unexpected(recording_error(cat("cannot locate robot `", name, "` in the recording (no `", default_path,
                                                 "`); pass robot_roots with its prim path")));
    }
    RobotResolution r;
    r.name = name;
    if (usd) {
      std::vector<std::string> stage_warnings;
      auto info = se::robot_stage_info_on(rec, root, usd->articulation_root, *model, stage_warnings);
      if (!info) return std::unexpected(recording_error(info.error().message()));
      // A scaled link prim is played as recorded: the scale is applied to
      // its joint frame below.
      for (auto& w : stage_warnings)
        if (w.find("non-rigid") == std::string::npos) out.warnings.push_back(std::move(w));
      r.info = std::move(*info);
      if (auto own = se::stage_frame_metadata(usd->path, options.search_paths)) {
        r.robot_axes = own->up_rotation;
      } else {
        out.warnings.push_back(cat("robot stage unreadable (", own.error().message(),
                                   "); assuming its axes match the recording's"));
        r.robot_axes = rec.frame.up_rotation;
      }
      r.roots = std::make_pair(root, usd->articulation_root);
      if (below.empty()) r.joint_roots = std::make_pair(root, referenced);
      else if (root.size() > below.size() + 1 && root.ends_with(cat("/", below)))
        r.joint_roots = std::make_pair(root.substr(0, root.size() - below.size() - 1), referenced);
    } else {
      auto info = se::baked_robot_stage_info_on(rec, root, *model);
      if (!info) return std::unexpected(recording_error(info.error().message()));
      r.info = std::move(*info);
    }
    r.first_path = tracked.size();
    for (const auto& link : r.info.links) tracked.push_back(link.prim_path);
    resolved.push_back(std::move(r));
  }

  // Obstacles, at their own path or where the export writes objects.
  std::vector<std::pair<std::size_t, std::string>> tracked_obstacles;  // (input index, prim path)
  for (std::size_t o = 0; o < obstacles.size(); ++o) {
    const std::string& name = obstacles[o];
    std::string at;
    if (rec.prims.contains(name)) {
      at = name;
    } else {
      std::string env = "/World/Env";
      for (const std::string& segment : se::env_segments(name)) env += "/" + segment;
      if (rec.prims.contains(env)) at = std::move(env);
    }
    if (at.empty()) {
      if (name.starts_with('/')) out.warnings.push_back(cat("obstacle `", name, "` has no prim in the recording; left static"));
      continue;
    }
    tracked.push_back(at);
    tracked_obstacles.emplace_back(o, std::move(at));
  }

  auto range = time_range(rec.stage, tracked);
  if (!range) return std::unexpected(std::move(range.error()));
  const std::size_t frames = range->codes.size();

  ChainForest forest(rec.stage);
  std::vector<std::size_t> node_of;
  node_of.reserve(tracked.size());
  for (const std::string& p : tracked) {
    const auto n = forest.add(p);
    if (!n) return std::unexpected(recording_error(cat("prim `", p, "` not found in the recording")));
    node_of.push_back(*n);
  }

  // Tracks, frame by frame: nothing is held per frame beyond the results.
  const Eigen::Quaterniond u = rec.frame.up_rotation;
  const double m = rec.frame.meters_per_unit;
  out.robots.resize(resolved.size());
  std::vector<std::vector<Pose>> obstacle_poses(tracked_obstacles.size(), std::vector<Pose>(frames));
  std::vector<Pose> joint_frames;  // per tracked link: the inverse prim offset
  for (const RobotResolution& r : resolved)
    for (const auto& link : r.info.links) joint_frames.push_back(link.prim_offset.inverse());
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    out.robots[i].name = resolved[i].name;
    out.robots[i].link_poses.assign(frames, std::vector<Pose>(resolved[i].info.links.size()));
  }
  // Frames in blocks whose world matrices take about 16 MB, however many
  // prims the chains hold.
  const std::size_t block = std::clamp<std::size_t>((std::size_t{16} << 20) / (sizeof(Matrix4) * std::max<std::size_t>(forest.nodes(), 1)),
                                                    1, 64);
  std::vector<Matrix4> worlds, locals;
  std::vector<char> readable;
  const std::size_t first_obstacle = tracked.size() - tracked_obstacles.size();
  for (std::size_t start = 0; start < frames; start += block) {
    const std::size_t count = std::min(block, frames - start);
    forest.evaluate(std::span<const double>(range->codes).subspan(start, count), worlds, locals, readable);
    const auto world = [&](std::size_t path, std::size_t k) { return evaluated(worlds[node_of[path] * count + k]); };
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t f = start + k;
      for (std::size_t i = 0; i < resolved.size(); ++i) {
        const RobotResolution& r = resolved[i];
        const Eigen::Quaterniond a_inv = r.robot_axes.conjugate();
        auto& poses = out.robots[i].link_poses[f];
        for (std::size_t l = 0; l < poses.size(); ++l) {
          const Evaluated c = world(r.first_path + l, k);
          const Pose& j = joint_frames[r.first_path + l];
          poses[l].rotation = u * c.pose.rotation * j.rotation * a_inv;
          poses[l].translation = m * (u * (c.pose.translation + c.scale * (c.pose.rotation * j.translation)));
        }
      }
      for (std::size_t o = 0; o < tracked_obstacles.size(); ++o) {
        const Evaluated c = world(first_obstacle + o, k);
        obstacle_poses[o][f].rotation = u * c.pose.rotation;
        obstacle_poses[o][f].translation = m * (u * c.pose.translation);
      }
    }
  }

  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const RobotResolution& r = resolved[i];
    const zorvane_model::RobotModel& model = *robots[i].second;
    ImportedRobotRecording& result = out.robots[i];
    const std::size_t n = model.actuated.size();
    if (!r.roots || options.force_transforms || n == 0) continue;
    auto covered = read_joint_states(rec, r, model, range->codes);
    if (covered.empty()) continue;
    if (covered.size() < n) {
      out.warnings.push_back(cat("JointState covers only ", covered.size(), "/", n,
                                 " actuated joints; playing transforms instead"));
      continue;
    }
    std::vector<std::vector<double>> q(frames, std::vector<double>(n, 0.0));
    for (const auto& [index, values] : covered)
      for (std::size_t f = 0; f < frames; ++f) q[f][index] = values[f];
    result.joint_positions = std::move(q);
    result.uses_transforms = false;
    // States the model's kinematics cannot bring to the recorded links
    // would play another motion than the one recorded: the transforms are
    // what was seen.
    if (const double deviation = fk_deviation(model, result); deviation > 0.001) {
      out.warnings.push_back(cat("joint-state FK deviates from the recorded transforms by up to ",
                                 one_decimal(deviation * 1000.0),
                                 " mm — the recording may not match this robot model"));
      result.joint_positions.reset();
      result.uses_transforms = true;
    }
  }

  for (std::size_t o = 0; o < tracked_obstacles.size(); ++o) {
    const auto& [index, prim] = tracked_obstacles[o];
    std::vector<bool> visible = read_visibility(stage, prim, range->codes);
    const auto& poses = obstacle_poses[o];
    const bool moves = std::any_of(poses.begin(), poses.end(), [&](const Pose& p) { return moved(poses.front(), p); });
    const bool hides = std::find(visible.begin(), visible.end(), false) != visible.end();
    if (!moves && !hides) continue;
    out.obstacles.push_back(ObstacleTrack{obstacles[index], std::move(obstacle_poses[o]), std::move(visible)});
  }
  out.times = std::move(range->times);
  out.end_time = range->end_time;
  return out;
}

}  // namespace zorvane_usd::recording
