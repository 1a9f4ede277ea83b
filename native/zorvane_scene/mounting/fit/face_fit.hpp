#pragma once
// The face fit review of one attachment: six report items comparing the
// flange face the parent part offers with the mount face of the child put
// on it (required parts listed, bare interface, permitted pose, drawn
// features, fasteners, clearance envelopes). Face detail is millimetres in
// the face frame; the edge offset metres.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace zorvane_scene::mounting {
struct Edge;
struct Graph;
struct MountingReport;
}  // namespace zorvane_scene::mounting

namespace zorvane_scene::mounting::fit {

// The edge offset in millimetres: a point p of the mount face frame lies at
// R·p + t in the flange face frame.
struct FaceTransform {
  Eigen::Quaterniond R = Eigen::Quaterniond::Identity();
  Eigen::Vector3d t = Eigen::Vector3d::Zero();  // mm
};

// Appends the six items of the edge, each targeted at the edge's target.
void review(const Edge& edge, const Graph& graph, MountingReport& report);

}  // namespace zorvane_scene::mounting::fit
