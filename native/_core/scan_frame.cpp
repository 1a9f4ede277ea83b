/*
 * Binds the C++ ScanFrame to Python as a read-only class. The getters turn the held lidar name,
 * scan and measuring band into Python values, with optional parts mapped to None. points and
 * save_ply read their arguments, then both select beams through the scan's points(world, stride);
 * save_ply hands the world points to scan_frame_ply and writes the bytes in one call. The repr
 * derives its ring and return counts from the elevations and ranges alone.
 */
#include "_core/scan_frame.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "_core/convert.hpp"
#include "_core/export_file.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/file.hpp"
#include "zorvane_base/text.hpp"

namespace _core {

using zorvane_base::cat;

namespace scan_frame_file {
namespace {

nb::object get_lidar(const ScanFrame& f) { return text_to_py(f.lidar); }
// The sweep instant is optional, so an absent one becomes Python None rather than a number.
nb::object get_t(const ScanFrame& f) { return f.scan.t ? nb::object(nb::float_(*f.scan.t)) : nb::none(); }
nb::object get_position(const ScanFrame& f) {
  const auto& p = f.scan.pose.translation;
  return nb::make_tuple(p.x(), p.y(), p.z());
}
nb::object get_quaternion(const ScanFrame& f) {
  // quat_xyzw already orders the components x, y, z, w, and the tuple keeps that order.
  const auto q = f.scan.pose.quat_xyzw();
  return nb::make_tuple(q[0], q[1], q[2], q[3]);
}
nb::object get_angles(const ScanFrame& f) { return float_list(f.scan.angles); }
nb::object get_elevations(const ScanFrame& f) { return float_list(f.scan.elevations); }
nb::object get_ranges(const ScanFrame& f) { return float_list(f.scan.ranges); }
nb::object get_hits(const ScanFrame& f) {
  nb::list out;
  // Each hit is optional: a beam with no hit appends None, so the list keeps one entry per element
  // of hits.
  for (const auto& h : f.scan.hits) out.append(h ? text_to_py(*h) : nb::none());
  return out;
}
nb::object get_range(const ScanFrame& f) { return nb::make_tuple(f.range[0], f.range[1]); }

constexpr Callable kPoints{"ScanFrame.points", "(world=True, stride=1)",
                           "The hit points (x, y, z) of every stride-th beam with a return, in\n"
                           "beam order: in the world, or in the scan frame with world=False."};
nb::object points(const ScanFrame& self, Args& a) {
  const bool world = a.flag("world", true);
  // The stride is read as an unsigned whole number, so a negative value is refused by the argument
  // reader rather than reaching the scan.
  const std::uint64_t stride = a.unsigned_whole("stride", 1);
  nb::list out;
  // The scan does the beam selection and frame choice; this loop only turns each indexable triple
  // into a Python tuple.
  for (const auto& p : self.scan.points(world, static_cast<std::size_t>(stride))) {
    out.append(nb::make_tuple(p[0], p[1], p[2]));
  }
  return out;
}

constexpr Callable kSavePly{"ScanFrame.save_ply", "(path, stride=1)",
                            "Writes the world points (every stride-th beam with a return) as a binary\n"
                            "little-endian PLY of float x, y, z vertices."};
nb::object save_ply(const ScanFrame& self, Args& a) {
  const std::string path = a.path("path");
  const std::uint64_t stride = a.unsigned_whole("stride", 1);
  // The folder is checked before the PLY is built, so a bad path is refused without converting any
  // points.
  refuse_missing_folder(path);
  const std::string bytes = scan_frame_ply(self, static_cast<std::size_t>(stride));
  auto written = zorvane_base::write_whole_file(path, bytes);
  // A failed write raises with the path and the writer's reason; on success the method returns
  // None.
  if (!written) raise_value(cat("write ", path, ": ", written.error().reason()));
  return nb::none();
}

}  // namespace
}  // namespace scan_frame_file

std::string scan_frame_ply(const ScanFrame& frame, std::size_t stride) {
  // Always the world frame (true), with the same selection points() makes for world=True and the
  // same stride.
  const auto points = frame.scan.points(true, stride);
  // The vertex count in the header is the number of selected points, e.g. 500 points give "element
  // vertex 500".
  const std::string header = cat("ply\nformat binary_little_endian 1.0\nelement vertex ", points.size(),
                                 "\nproperty float x\nproperty float y\nproperty float z\nend_header\n");
  std::string out;
  // Each vertex takes 12 bytes (three 4-byte floats), so 500 points reserve the header plus 6000
  // bytes.
  out.reserve(header.size() + 12 * points.size());
  out += header;
  for (const auto& p : points) {
    for (const double v : p) {
      // Each double is narrowed to float, then its raw bits are taken; big-endian hosts swap them
      // so the bytes match the little-endian format the header declares.
      std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(v));
      if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
      char le[4];
      // memcpy writes the bits in host order, which after the swap above is little-endian on every
      // host.
      std::memcpy(le, &bits, 4);
      out.append(le, 4);
    }
  }
  return out;
}

std::string scan_frame_repr(const ScanFrame& f) {
  const auto& ranges = f.scan.ranges;
  std::size_t returns = 0;
  // A positive range counts as a return; 0.0 marks a beam with no return.
  for (const double r : ranges) returns += r > 0 ? 1 : 0;
  const auto& el = f.scan.elevations;
  std::size_t rings = 1;
  if (el.size() >= 2) {
    // Rings are counted as one plus the number of changes between neighbouring elevations, e.g.
    // [-5, -5, 0, 0, 5, 5] gives 3 rings.
    for (std::size_t i = 1; i < el.size(); ++i) rings += el[i] != el[i - 1] ? 1 : 0;
  }
  // With one ring, or no beams at all, the flat "N beams" form is used.
  if (rings > 1) {
    // Beams per ring is integer division, e.g. 6 ranges over 3 rings give 2 beams.
    return cat("ScanFrame('", f.lidar, "', ", rings, " rings x ", ranges.size() / rings, " beams, ", returns,
               " returns)");
  }
  return cat("ScanFrame('", f.lidar, "', ", ranges.size(), " beams, ", returns, " returns)");
}

// The frame is moved into a new Python object, which then owns the sweep.
nb::object scan_frame_object(ScanFrame frame) { return nb::cast(std::move(frame), nb::rv_policy::move); }

void register_scan_frame(nb::module_& m) {
  using namespace scan_frame_file;
  ClassDef<ScanFrame>(m, "ScanFrame", "One simulated laser sweep \u2014 the collider truth: one ray per beam\n"
                     "against the scene's collision shapes (obstacles and robot links), so\n"
                     "what it sees is exactly what the cell can hit. Deterministic and\n"
                     "headless.")
      .property<get_lidar>("lidar", "The scanned lidar's name.")
      .property<get_t>("t", "The baked-cycle instant of the sweep (s), or None for the scene as authored.")
      .property<get_position>("position", "The scanner's world position at capture (m).")
      .property<get_quaternion>("quaternion", "The scanner's world orientation at capture (x, y, z, w).")
      .property<get_angles>("angles", "Beam azimuths in degrees in the scan frame, ring by ring.")
      .property<get_elevations>("elevations", "Beam elevations in degrees above the scan plane.")
      .property<get_ranges>("ranges", "Nearest hit per beam (m); 0.0 means no return.")
      .property<get_hits>("hits", "What each beam hit: an obstacle, \"robot/link\", or None.")
      .property<get_range>("range", "The measuring band (min, max) in metres.")
      .method<kPoints, points>()
      .method<kSavePly, save_ply>()
      .repr<scan_frame_repr>()
      .finish();
}

}  // namespace _core
