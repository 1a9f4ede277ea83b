/*
 * Seats two mount faces and matches their features one to one. review first requires the edge
 * offset to put the mating planes together with opposing normals; otherwise it fails that item and
 * returns nothing. It then runs the same matching template over holes and over locators. Each
 * template call fills a matrix of small PairCell values and turns only the reported cells into
 * Check items. Only the hole pairs, as flange/mount index pairs, are returned for the fastener
 * review.
 */
#include "zorvane_scene/mounting/fit/geometry/correspondence.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "zorvane_scene/mounting/review/report.hpp"

namespace zorvane_scene::mounting::fit::geometry {

namespace json = zorvane_base::json;
using zorvane_model::mounting::detail::DimensionRange;
using zorvane_model::mounting::detail::HoleKind;
using zorvane_model::mounting::detail::LocatorKind;
using zorvane_model::mounting::detail::MountGeometry;
using zorvane_model::mounting::detail::MountHole;
using zorvane_model::mounting::detail::MountLocator;

namespace {

constexpr double kLengthTol = 1e-7;  // mm

// One cell of the pair matrix, kept small: the check it stands for is
// built only when the review appends or lists it, so a face of hundreds
// of features costs a matrix of these, not of JSON values.
struct PairCell {
  // False when the two features are not complementary; such a cell is neither reported nor a
  // candidate.
  bool exists = false;
  std::string_view status;
  double distance = 0;
  std::string_view radial;  // locators only
  std::string_view depth;
};

// Maps the mount point into the flange frame and measures the straight distance to the flange
// point.
double distance_mm(const std::array<double, 2>& f, const std::array<double, 2>& m, const FaceTransform& X) {
  const Eigen::Vector3d p = X.R * Eigen::Vector3d(m[0], m[1], 0) + X.t;
  return (Eigen::Vector3d(f[0], f[1], 0) - p).norm();
}

// Fits when the worst combination of bounds fits; fails when even the best
// one cannot.
std::string_view radial_fit(double d, double T, double pass_room, double fail_room) {
  // Example: clearance [8.4,8.9] around diameter 8 gives a pass room of 0.2 and a fail room of
  // 0.45. A distance of 0.05 with T 0.1 gives 0.15, which passes.
  if (d + T <= pass_room + kLengthTol) return kPass;
  if (std::max(d - T, 0.0) > fail_room + kLengthTol) return kFail;
  return kUnknown;
}

PairCell hole_cell(const MountHole& f, const MountHole& m, const FaceTransform& X) {
  PairCell c;
  // Two holes of the same kind never pair.
  if (f.kind == m.kind) return c;
  c.exists = true;
  c.distance = distance_mm(f.position_mm, m.position_mm, X);
  const MountHole& clearance = f.kind == HoleKind::Clearance ? f : m;
  const MountHole& threaded = f.kind == HoleKind::Clearance ? m : f;
  // Distance is still recorded so the candidate list can show it, but without thread, diameter or
  // both tolerances the fit stays unknown.
  if (!threaded.thread || !clearance.diameter_mm || !f.position_tolerance_mm || !m.position_tolerance_mm) {
    c.status = kUnknown;
    return c;
  }
  // The worst offset is the sum of both position tolerances.
  const double T = *f.position_tolerance_mm + *m.position_tolerance_mm;
  const double D = threaded.thread->diameter_mm;
  const DimensionRange& dia = *clearance.diameter_mm;
  // Pass room uses the smallest clearance diameter, fail room the largest.
  c.status = radial_fit(c.distance, T, (dia.min - D) / 2, (dia.max - D) / 2);
  return c;
}

bool inserted(LocatorKind k) { return k == LocatorKind::Boss || k == LocatorKind::Pin; }

bool complementary(LocatorKind a, LocatorKind b) {
  return (a == LocatorKind::Boss && b == LocatorKind::Recess) || (a == LocatorKind::Recess && b == LocatorKind::Boss) ||
         (a == LocatorKind::Pin && b == LocatorKind::Hole) || (a == LocatorKind::Hole && b == LocatorKind::Pin);
}

PairCell locator_cell(const MountLocator& f, const MountLocator& m, const FaceTransform& X) {
  PairCell c;
  if (!complementary(f.kind, m.kind)) return c;
  c.exists = true;
  c.distance = distance_mm(f.position_mm, m.position_mm, X);
  const MountLocator& L = inserted(f.kind) ? f : m;
  // L is the boss or pin inserted, V the recess or hole receiving it, whichever face each sits on.
  const MountLocator& V = inserted(f.kind) ? m : f;
  c.radial = kUnknown;
  if (L.diameter_mm && V.diameter_mm && f.position_tolerance_mm && m.position_tolerance_mm) {
    const double T = *f.position_tolerance_mm + *m.position_tolerance_mm;
    // Pass room is the tightest pairing (smallest receiver, largest insert); fail room the
    // loosest.
    c.radial = radial_fit(c.distance, T, (V.diameter_mm->min - L.diameter_mm->max) / 2,
                          (V.diameter_mm->max - L.diameter_mm->min) / 2);
  }
  c.depth = kUnknown;
  if (L.depth_mm && V.depth_mm) {
    // Pass when the longest insert fits the shallowest receiver; fail when the shortest exceeds
    // the deepest.
    if (L.depth_mm->max <= V.depth_mm->min + kLengthTol) c.depth = kPass;
    else if (L.depth_mm->min > V.depth_mm->max + kLengthTol) c.depth = kFail;
  }
  // Either part failing fails the pair; a pass needs both parts to pass.
  c.status = c.radial == kFail || c.depth == kFail ? kFail : c.radial == kPass && c.depth == kPass ? kPass : kUnknown;
  return c;
}

json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

Check hole_check(const MountHole& f, const MountHole& m, const PairCell& c) {
  json::Value values = json::Value::object();
  values.set("distance_mm", finite_or_null(c.distance));
  values.set("flange_hole", f.id);
  values.set("mount_hole", m.id);
  return Check{"hole:" + f.id + ":" + m.id, c.status,
               "Hole pair `" + f.id + "` / `" + m.id + "`: clearance over the full diameter and position bounds is " +
                   std::string(c.status),
               std::move(values)};
}

Check locator_check(const MountLocator& f, const MountLocator& m, const PairCell& c) {
  json::Value values = json::Value::object();
  values.set("depth_status", c.depth);
  values.set("distance_mm", finite_or_null(c.distance));
  values.set("flange_locator", f.id);
  values.set("mount_locator", m.id);
  values.set("radial_status", c.radial);
  return Check{"locator:" + f.id + ":" + m.id, c.status,
               "Locator pair `" + f.id + "` / `" + m.id + "`: radial fit " + std::string(c.radial) + ", depth " +
                   std::string(c.depth),
               std::move(values)};
}

// Unknown cells count as candidates, so an uncertain fit still blocks a unique match.
bool candidate(const PairCell& c) { return c.exists && c.status != kFail; }

// The one-to-one matching of one feature kind. Candidate counts per column
// are taken once over the whole matrix, so a face of n features costs n²
// cells and no more.
template <class Feature, class CellFn, class CheckFn>
HolePairs pair(std::string_view kind, const std::vector<Feature>& F, const std::vector<Feature>& M, bool flange_complete,
               bool mount_complete, const FaceTransform& X, CellFn cell_of, CheckFn check_of, Checks& checks) {
  const std::size_t rows = F.size(), cols = M.size();
  std::vector<PairCell> cells(rows * cols);
  // Counts how many rows could take each column, letting a row's single candidate be checked for
  // exclusivity without rescanning the column.
  std::vector<std::size_t> column_candidates(cols, 0);
  std::vector<char> column_has_pair(cols, 0);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) {
      PairCell& c = cells[i * cols + j];
      c = cell_of(F[i], M[j], X);
      if (c.exists) column_has_pair[j] = 1;
      if (candidate(c)) ++column_candidates[j];
    }
  const std::string K(kind);
  // Two complete patterns must have equal counts; this failure is added alongside the per-feature
  // items.
  if (flange_complete && mount_complete && rows != cols) {
    json::Value values = json::Value::object();
    values.set("flange_count", rows);
    values.set("mount_count", cols);
    checks.add(K + ":count", kFail, "Complete " + K + " patterns have different feature counts", std::move(values));
  }
  HolePairs found;
  std::vector<char> matched(cols, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    std::size_t count = 0, only = 0;
    bool any_pair = false;
    for (std::size_t j = 0; j < cols; ++j) {
      const PairCell& c = cells[i * cols + j];
      any_pair = any_pair || c.exists;
      if (candidate(c)) {
        if (count == 0) only = j;
        ++count;
      }
    }
    const std::string key = K + ":" + F[i].id;
    // No candidate: every cell is listed, with null where no complementary feature exists.
    if (count == 0) {
      json::Value list = json::Value::array();
      for (std::size_t j = 0; j < cols; ++j) {
        const PairCell& c = cells[i * cols + j];
        list.push_back(c.exists ? check_value(check_of(F[i], M[j], c)) : json::Value());
      }
      json::Value values = json::Value::object();
      values.set("candidates", std::move(list));
      // Fails only when the mount side is complete and either has no features or has complementary
      // ones that all fail. With no complementary feature at all, the result stays unknown.
      const std::string_view status = !mount_complete ? kUnknown : cols == 0 ? kFail : any_pair ? kFail : kUnknown;
      checks.add(key, status,
                 K + " `" + F[i].id + "` has no established complementary feature within the declared bounds",
                 std::move(values));
    } else if (count == 1) {
      // A match needs exclusivity both ways: this row has one candidate, and that column has no
      // other candidate row.
      if (column_candidates[only] == 1) {
        checks.add(check_of(F[i], M[only], cells[i * cols + only]));
        found.emplace_back(i, only);
        matched[only] = 1;
      } else {
        checks.add(key, kUnknown, "Feature correspondence is ambiguous; a feature cannot be used twice");
      }
    } else {
      checks.add(key, kUnknown, "Several complementary features are possible; correspondence is not established");
    }
  }
  for (std::size_t j = 0; j < cols; ++j) {
    if (matched[j]) continue;
    // An unmatched mount feature fails only when the flange is complete and either has no features
    // or every complementary cell in this column failed.
    const bool fail = flange_complete && (rows == 0 || (column_candidates[j] == 0 && column_has_pair[j]));
    checks.add(K + ":" + M[j].id, fail ? kFail : kUnknown, K + " `" + M[j].id + "` lacks a unique established counterpart");
  }
  return found;
}

}  // namespace

std::optional<HolePairs> review(const MountGeometry& flange, const MountGeometry& mount, const FaceTransform& X,
                                Checks& checks) {
  // The mount origin's height above the flange plane, which must be zero for the faces to touch.
  const double s = X.t.z();
  const Eigen::Vector3d n = X.R * Eigen::Vector3d(0, 0, mount.normal_z);
  // Zero when the mapped mount normal is exactly opposite the flange normal.
  const double opposition = (n + Eigen::Vector3d(0, 0, flange.normal_z)).norm();
  // The negated comparisons also fail NaN values.
  if (!(std::abs(s) <= kLengthTol) || !(opposition <= 1e-8)) {
    json::Value values = json::Value::object();
    values.set("mount_normal", json::Value(json::Value::Array{finite_or_null(n.x()), finite_or_null(n.y()),
                                                              finite_or_null(n.z())}));
    values.set("separation_mm", finite_or_null(s));
    checks.add("mating_plane", kFail, "Verified mating planes are separated or their outward normals do not oppose",
               std::move(values));
    return std::nullopt;
  }
  checks.add("mating_plane", kPass, "Verified mating planes coincide and oppose");
  if (!flange.complete || !mount.complete)
    checks.add("coverage", kUnknown, "The drawing does not enumerate all required geometry and tolerances");
  HolePairs holes = pair("hole", flange.holes, mount.holes, flange.complete, mount.complete, X, hole_cell, hole_check, checks);
  // Locator items are reported, but their pairs are not returned.
  pair("locator", flange.locators, mount.locators, flange.complete, mount.complete, X, locator_cell, locator_check, checks);
  return holes;
}

}  // namespace zorvane_scene::mounting::fit::geometry
