#pragma once
// The Python `ScanFrame`: one simulated lidar sweep held by value, with the
// lidar's name and measuring band, its hit points and its PLY export.

#include <array>
#include <string>

#include <nanobind/nanobind.h>

#include "zorvane_scene/scan/lidar_scan.hpp"

namespace _core {

struct ScanFrame {
  std::string lidar;
  zorvane_scene::scan::LidarScan scan;
  std::array<double, 2> range{0, 0};  // min, max (m)
};

// A new Python ScanFrame owning the sweep.
nanobind::object scan_frame_object(ScanFrame frame);
std::string scan_frame_repr(const ScanFrame& frame);
// The binary little-endian PLY of the frame's world points (every
// stride-th beam with a return): header, then x, y, z as 32-bit floats.
std::string scan_frame_ply(const ScanFrame& frame, std::size_t stride);

void register_scan_frame(nanobind::module_& m);

}  // namespace _core
