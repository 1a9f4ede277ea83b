#pragma once
// The attachment graph of one review run: one part per loaded product, one
// edge per attachment (which part sits on which, at which links, at which
// offset) and one record per purchase kit, walked out of a robot model's
// source tree. Also the evidence and pose helpers every review shares
// (with the catalog records' own rules, from catalog_rules.hpp).
// Offsets are metres, quaternions x, y, z, w.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane_base/json/value.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_model/robot_source.hpp"
#include "zorvane_scene/records/mounting/catalog_rules.hpp"
#include "zorvane_scene/records/part/part.hpp"

namespace zorvane_scene::mounting {

// The compact texts (objects in key order) of a shared model's catalog
// records, written on first use and kept while the model lives: a record
// turned into evidence costs far more than the review's arithmetic on it,
// and a model's records never change. Keyed by the record's address in the
// model and its kind, so only records the model itself holds may be given:
// a copy's address is reused by later copies. Locked: reports of one model
// may run at once.
class RecordTexts {
 public:
  enum class Kind : unsigned char { Interface, Sources, Box, Hole, Fastener, Poses, Thread, Range };
  // The kept text of `record`, written by `make()` when there is none yet.
  // The reference stays valid while this lives.
  template <class Make>
  const std::string& get(const void* record, Kind kind, Make&& make) {
    const Key key{record, kind};
    {
      const std::lock_guard guard(m_lock);
      if (auto hit = m_texts.find(key); hit != m_texts.end()) return hit->second;
    }
    std::string text = make();
    const std::lock_guard guard(m_lock);
    return m_texts.try_emplace(key, std::move(text)).first->second;
  }

 private:
  using Key = std::pair<const void*, Kind>;
  std::mutex m_lock;
  std::map<Key, std::string> m_texts;  // node-based: references stay valid
};

// One loaded product of the graph (named apart from part::Part, the bill of
// materials' pinning). Copies as a value.
struct GraphPart {
  std::string name;
  zorvane_model::CatalogMeta meta;  // empty for URDF and USD sources
  std::optional<part::CatalogRef> catalog;
  std::optional<std::string> flange;  // the package's declared flange link
  bool complete = true;  // counts as fully known on an attachment path
  // Walked from a shared model: the records `meta` copies, as the model
  // holds them, and the model's kept texts of them. Faces are found there,
  // so evidence can be taken from the kept texts.
  const zorvane_model::CatalogMeta* origin = nullptr;
  RecordTexts* texts = nullptr;

  bool pinned() const { return catalog && catalog->revision; }
  // The first mating face at `frame` (exact text) with `role`, or none;
  // the one `origin` holds when set.
  const zorvane_model::mounting::MountInterface* face(std::string_view frame,
                                                     zorvane_model::mounting::InterfaceRole role) const;
  // Whether one entry cites an accepted source of this part with a
  // nonblank section.
  bool supported(std::span<const zorvane_model::mounting::MountEvidence> evidence) const;
  // The entries as [{"section", "source" (the cited source or null),
  // "source_index"}].
  zorvane_base::json::Value evidence(std::span<const zorvane_model::mounting::MountEvidence> evidence) const;
};

struct Edge {
  std::optional<std::size_t> parent;  // part owning the host-side link
  std::optional<std::size_t> child;   // part owning the mating link
  std::string target;
  std::string flange;  // host-side link, as named in the parent part
  std::string mount;   // child-side link, as named in the child part
  zorvane_base::Pose offset;  // X_FM, as recorded
  zorvane_model::CompositeRole role = zorvane_model::CompositeRole::Tool;
};

struct KitRecord {
  std::optional<std::size_t> root;  // part owning the kit's declared mount link
  std::string name;
  std::optional<std::string> mount;  // as named in the root part
  const zorvane_model::RobotSource::Catalog* source = nullptr;  // borrowed from the walked model
  std::size_t parts_begin = 0;  // the parts made for the kit's inner source: [begin, end)
  std::size_t parts_end = 0;
};

// A link of the composed robot -> (part index, the link's name in that part).
using LinkMap = std::map<std::string, std::pair<std::size_t, std::string>, std::less<>>;

// The link names of the URDF leaves of one model's source, read on first
// use and kept while the model lives: reading a URDF costs as much as
// loading it, and each report would otherwise read every leaf again. Keyed
// by the leaf's address, which is stable in a shared immutable model. The
// link lists are not locked: their owner serialises the walks.
class LeafLinkCache {
 public:
  const std::vector<std::string>& urdf_links(const zorvane_model::RobotSource::Urdf& leaf);

  // The model's kept record texts (locked on their own).
  RecordTexts texts;

 private:
  std::vector<std::pair<const zorvane_model::RobotSource::Urdf*, std::vector<std::string>>> m_leaves;
};

// Borrows the sources it walks (kit records point into them): the walked
// model outlives the graph.
struct Graph {
  std::vector<GraphPart> parts;
  std::vector<Edge> edges;
  std::vector<KitRecord> kits;
  // URDF leaves are read through it when set, else read afresh.
  LeafLinkCache* leaf_cache = nullptr;

  // Walks one source under `name`, appending parts, edges and kit records;
  // `tool_counter` numbers the tools put on the part named `name`.
  LinkMap visit(const zorvane_model::RobotSource& source, const std::string& name, unsigned& tool_counter);
};

// The link names a leaf source contributes: a URDF's links (none when the
// text does not read), a catalog package's inner links then its declared
// tcp, flange, mount, arm flanges and tips and face frames; none for USD
// and composites.
std::vector<std::string> leaf_links(const zorvane_model::RobotSource& source, LeafLinkCache* cache = nullptr);

// Within 1e-8 per position component and per quaternion component, q or
// -q; nothing normalised; a NaN never matches.
bool pose_matches(const zorvane_base::Pose& a, const zorvane_base::Pose& b);

// A catalog reference as a JSON value: {"id", "revision"}, the revision
// left out when absent.
zorvane_base::json::Value catalog_value(const part::CatalogRef& ref);

}  // namespace zorvane_scene::mounting
