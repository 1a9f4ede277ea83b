#pragma once
// The walkable surfaces a walker's feet and a wheeled rider's wheels stand
// on: the walkable boxes of the scene and the tread a point lands on. The
// dispatch of a vehicle scans them for floor steps along the route, and a
// walker's plan asks them for the floor under each foothold.
//
// Monogram names: W world, S a tread's box frame. Metres.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "zorvane_base/pose.hpp"
#include "zorvane_scene/obstacle.hpp"

namespace zorvane_scene::rollout {

// The scene's walkable boxes, in obstacle order. Value semantics.
struct Treads {
  struct Surface {
    zorvane_base::Pose pose;                          // X_WS, the box's centre frame
    Eigen::Vector3d half = Eigen::Vector3d::Zero();  // half the box size
    std::string name;                                 // the obstacle's
  };
  // Where a point stands: the tread's top height, its index among the
  // surfaces and how far the point lies inside its nearest side edge.
  struct Support {
    double top = 0;
    std::size_t tread = 0;
    double margin = 0;
  };

  std::vector<Surface> surfaces;
  double foothold = 0;  // m: the edge margin a foot or wheel needs
  double reach = 0;     // m: how far a top may lie above or below the reference height

  // One surface per walkable obstacle whose geometry is a box.
  static Treads make(std::span<const Obstacle> obstacles, double foothold, double reach);
  // The same with the obstacles at the poses X_WO (one per obstacle).
  static Treads make(std::span<const Obstacle> obstacles, std::span<const zorvane_base::Pose> X_WO, double foothold,
                     double reach);

  // The tread a point (x, y) stands on for a floor near z_ref: among the
  // surfaces that hold it within reach, the highest with enough margin,
  // else the highest (the earlier surface on equal tops); none when no
  // surface holds it.
  std::optional<Support> support(double x, double y, double z_ref) const;

  // The tread whose box a foot's sole point p_W lies in: inside its
  // footprint, no more than 1e-6 m below its bottom and more than 1e-6 m
  // below its top (a sole on the top face stands on it); the one with the
  // highest top, with the point's margin inside its footprint. Not bounded
  // by reach: a box too tall to be looked for as a foothold is still one a
  // foot must not land in.
  std::optional<Support> holding(const Eigen::Vector3d& p_W) const;

  // What a foot's swing between two footholds needs to clear the treads on
  // its way, for the path gait::swing_pose takes from X_WF0 to X_WF1 (foot
  // link origins, `foot_radius` above the soles): the height it must rise
  // by so that its sole passes over the top of every box it crosses by a
  // margin of 0.005·sin(πs), and the tread that asks most. None when no
  // tread stands in the way. A box whose bottom lies `headroom` or more
  // above the higher foothold's sole is passed under.
  struct SwingClearance {
    double height = 0;  // m
    std::size_t tread = 0;
  };
  std::optional<SwingClearance> swing_clearance(const zorvane_base::Pose& X_WF0, const zorvane_base::Pose& X_WF1,
                                                double foot_radius, double headroom) const;
};

// A change of floor height along a straight leg.
struct FloorStep {
  double rise = 0;  // m, new floor height minus old
  double x = 0;
  double y = 0;
  double z = 0;      // the new floor height
  double along = 0;  // m from the leg's start to the sample
};

}  // namespace zorvane_scene::rollout
