#pragma once
// Where a robot model came from, kept so that a project file can rebuild it.
// The record nests (a catalog package wraps its description's source, a
// composite holds both halves), so inner sources are owned through Boxed,
// a heap value that copies deeply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/compatibility.hpp"
#include "zorvane_model/kit.hpp"
#include "zorvane_model/mesh_path.hpp"
#include "zorvane_model/model_error.hpp"
#include "zorvane_model/mounting.hpp"

namespace zorvane_model {

// An owned heap value with value semantics: copying copies the pointee.
// Never empty after construction from a value.
template <class T>
class Boxed {
 public:
  Boxed() : m_ptr(std::make_unique<T>()) {}
  Boxed(T value) : m_ptr(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Boxed(const Boxed& o) : m_ptr(std::make_unique<T>(*o.m_ptr)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) m_ptr = std::make_unique<T>(*o.m_ptr);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T& operator*() { return *m_ptr; }
  const T& operator*() const { return *m_ptr; }
  T* operator->() { return m_ptr.get(); }
  const T* operator->() const { return m_ptr.get(); }

 private:
  std::unique_ptr<T> m_ptr;
};

// One arm of a catalog package as its manifest declares it.
struct CatalogArm {
  std::string name;
  std::string tip;                   // link name
  std::vector<std::string> joints;   // joint names
  std::optional<std::string> flange;  // link name
};

// A catalog package's records, carried unchanged.
struct CatalogMeta {
  std::vector<std::pair<std::string, double>> specs;  // (name, value) in manifest order
  std::vector<std::string> controllers;
  compatibility::Compatibility compatibility;
  std::vector<mounting::CatalogSource> sources;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> category;
  std::optional<mounting::MountingSpec> mounting;
  std::optional<mounting::CatalogOrder> order;
  std::optional<kit::KitSpec> kit;
  // The package's electrical section as compact JSON text, verbatim.
  std::optional<std::string> electrical;
};

enum class CompositeRole : std::uint8_t { Tool, Arm };

struct RobotSource;

namespace source {

// URDF text, xacro expanded, every mesh and texture file name absolute.
struct Urdf {
  std::string xml;
};

struct Usd {
  std::string path;               // stage file
  std::string articulation_root;  // prim path
};

struct Catalog {
  std::string id;
  std::string revision;
  std::vector<std::string> grasp;                                    // grasp-frame link names
  std::vector<CatalogArm> arms;
  std::vector<std::pair<std::string, std::string>> allowed_collisions;  // link-name pairs
  CatalogMeta meta;
  std::optional<std::string> tcp;
  std::optional<std::string> flange;
  std::optional<std::string> mount;
  Boxed<RobotSource> inner;  // the package's robot description
};

// Two models welded together.
struct Composite {
  Boxed<RobotSource> base;
  Boxed<RobotSource> tool;
  std::string flange;                      // base link welded to
  std::string mount;                       // welded-on link (its root)
  zorvane_base::Pose offset;               // X_FM: mount in flange frame
  std::optional<std::string> tcp;
  std::optional<std::string> prefix;
  CompositeRole role = CompositeRole::Tool;
  std::optional<std::string> group;
};

}  // namespace source

struct RobotSource {
  using Urdf = source::Urdf;
  using Usd = source::Usd;
  using Catalog = source::Catalog;
  using Composite = source::Composite;

  std::variant<Urdf, Usd, Catalog, Composite> kind;

  RobotSource() : kind(Urdf{}) {}
  RobotSource(Urdf v) : kind(std::move(v)) {}       // NOLINT: implicit by design
  RobotSource(Usd v) : kind(std::move(v)) {}        // NOLINT
  RobotSource(Catalog v) : kind(std::move(v)) {}    // NOLINT
  RobotSource(Composite v) : kind(std::move(v)) {}  // NOLINT
};

// Walks a source tree (composite: base, then tool; catalog: its inner
// source; usd: nothing) and replaces the xml of every urdf source with
// mesh_path::rewrite_urdf_filenames of it through `mapping`. The first
// failure stops the walk and is returned; sources visited before it keep
// their rewritten text.
zorvane_base::Result<void, MeshPathError> visit_urdf_paths_mut(RobotSource& source,
                                                             const mesh_path::FileNameMapping& mapping);

}  // namespace zorvane_model
