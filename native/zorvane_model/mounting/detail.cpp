/*
 * Binds the mounting-detail records and their enumerations to the JSON record layer, and holds the
 * value checks and identifier set that MountingSpec::validate runs. Each json_desc builds its
 * descriptor once, in a function-local static, sets deny_unknown, and marks optional members
 * write_null or defaulted. IdSet is a linear-probing hash table over a power-of-two slot vector
 * that insert keeps at most half full. `feature` inserts into that set, so one set shared by a
 * face's holes and locators catches repeated identifiers. The numeric checks test finiteness
 * before sign, so NaN and infinities fail as Nonnegative rather than reaching a later test.
 */
#include "zorvane_model/mounting/detail.hpp"

#include <cmath>
#include <functional>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_model/catalog_json.hpp"
#include "zorvane_model/mounting/detail_checks.hpp"

namespace zorvane_base::json {

namespace {
// Catalog enumerations read from text as a name or as a one-key object
// holding null, and a key that is no string there is a syntax fault.
template <class E>
EnumDesc catalog_enum(std::string_view name, std::initializer_list<EnumEntry<E>> entries) {
  auto e = string_enum<E>(name, entries);
  e.key_syntax_errors = true;
  return e;
}
}  // namespace

const EnumDesc& Traits<zorvane_model::mounting::detail::HoleKind>::desc() {
  using zorvane_model::mounting::detail::HoleKind;
  // A function-local static is initialised once, on the first call, and C++ makes that first
  // initialisation safe under concurrent callers; every later call returns the same descriptor.
  static const auto d =
      catalog_enum<HoleKind>("HoleKind", {{"clearance", HoleKind::Clearance}, {"threaded", HoleKind::Threaded}});
  return d;
}

const EnumDesc& Traits<zorvane_model::mounting::detail::LocatorKind>::desc() {
  using zorvane_model::mounting::detail::LocatorKind;
  static const auto d = catalog_enum<LocatorKind>("LocatorKind", {{"boss", LocatorKind::Boss},
                                                                  {"recess", LocatorKind::Recess},
                                                                  {"pin", LocatorKind::Pin},
                                                                  {"hole", LocatorKind::Hole}});
  return d;
}

const EnumDesc& Traits<zorvane_model::mounting::InterfaceRole>::desc() {
  using zorvane_model::mounting::InterfaceRole;
  static const auto d =
      catalog_enum<InterfaceRole>("InterfaceRole", {{"mount", InterfaceRole::Mount}, {"flange", InterfaceRole::Flange}});
  return d;
}

}  // namespace zorvane_base::json

namespace zorvane_model::mounting::detail {

namespace json = zorvane_base::json;
using zorvane_base::unexpected;

const json::RecordDesc& DimensionRange::json_desc() {
  static const auto d = json::record<DimensionRange>("DimensionRange", [](auto& r) {
    // The field order registered here is the order the record layer sees; min and max carry no
    // default, so neither has a fallback value.
    r.deny_unknown();
    r.field("min", &DimensionRange::min);
    r.field("max", &DimensionRange::max);
  });
  return d;
}

const json::RecordDesc& MountThread::json_desc() {
  static const auto d = json::record<MountThread>("MountThread", [](auto& r) {
    r.deny_unknown();
    r.field("diameter_mm", &MountThread::diameter_mm);
    r.field("pitch_mm", &MountThread::pitch_mm).write_null();
    // Omitting left_hand reads as false, a right-hand thread; pitch_mm stays optional, and
    // MountThread::validate checks it only when present.
    r.field("left_hand", &MountThread::left_hand).defaulted(false);
  });
  return d;
}

const json::RecordDesc& FastenerRules::json_desc() {
  static const auto d = json::record<FastenerRules>("FastenerRules", [](auto& r) {
    r.deny_unknown();
    r.field("thread", &FastenerRules::thread).write_null();
    r.field("length_mm", &FastenerRules::length_mm).write_null();
    r.field("head_standard", &FastenerRules::head_standard).write_null();
    r.field("property_class", &FastenerRules::property_class).write_null();
    r.field("min_engagement_mm", &FastenerRules::min_engagement_mm).write_null();
    r.field("torque_nm", &FastenerRules::torque_nm).write_null();
  });
  return d;
}

const json::RecordDesc& MountHole::json_desc() {
  static const auto d = json::record<MountHole>("MountHole", [](auto& r) {
    r.deny_unknown();
    r.field("id", &MountHole::id);
    r.field("position_mm", &MountHole::position_mm);
    r.field("kind", &MountHole::kind);
    r.field("position_tolerance_mm", &MountHole::position_tolerance_mm).write_null();
    r.field("diameter_mm", &MountHole::diameter_mm).write_null();
    r.field("thread", &MountHole::thread).write_null();
    r.field("depth_mm", &MountHole::depth_mm)
        .write_null()
        .doc("Usable tip depth from the mating plane, including bottom allowance.");
    // Of the optional dimensions in this record, only thread_start_mm is documented as meaning
    // zero when omitted.
    r.field("thread_start_mm", &MountHole::thread_start_mm)
        .write_null()
        .doc("Unthreaded lead. Only this omitted dimension means zero by contract.");
    r.field("grip_mm", &MountHole::grip_mm).write_null().doc("Bearing surface to mating face; excludes washers.");
    r.field("fastener_rules", &MountHole::fastener_rules).write_null();
  });
  return d;
}

const json::RecordDesc& MountLocator::json_desc() {
  static const auto d = json::record<MountLocator>("MountLocator", [](auto& r) {
    r.deny_unknown();
    r.field("id", &MountLocator::id);
    r.field("kind", &MountLocator::kind);
    r.field("position_mm", &MountLocator::position_mm);
    r.field("position_tolerance_mm", &MountLocator::position_tolerance_mm).write_null();
    r.field("diameter_mm", &MountLocator::diameter_mm).write_null();
    r.field("depth_mm", &MountLocator::depth_mm).write_null().doc("Projection height or usable recess depth.");
  });
  return d;
}

const json::RecordDesc& MountGeometry::json_desc() {
  static const auto d = json::record<MountGeometry>("MountGeometry", [](auto& r) {
    r.deny_unknown();
    r.field("normal_z", &MountGeometry::normal_z);
    r.field("frame_verified", &MountGeometry::frame_verified).defaulted(false);
    r.field("complete", &MountGeometry::complete).defaulted(false);
    // defaulted() without an argument is used for the three lists, while the two flags get an
    // explicit false.
    r.field("holes", &MountGeometry::holes).defaulted();
    r.field("locators", &MountGeometry::locators).defaulted();
    r.field("evidence", &MountGeometry::evidence).defaulted();
  });
  return d;
}

const json::RecordDesc& MountFastener::json_desc() {
  static const auto d = json::record<MountFastener>("MountFastener", [](auto& r) {
    r.deny_unknown();
    // In this record only evidence is marked defaulted; every other member is registered with no
    // default.
    r.field("holes", &MountFastener::holes);
    r.field("thread", &MountFastener::thread);
    r.field("head_standard", &MountFastener::head_standard);
    r.field("property_class", &MountFastener::property_class);
    r.field("length_mm", &MountFastener::length_mm);
    r.field("washer_mm", &MountFastener::washer_mm);
    r.field("torque_nm", &MountFastener::torque_nm);
    r.field("evidence", &MountFastener::evidence).defaulted();
  });
  return d;
}

const json::RecordDesc& MountBox::json_desc() {
  static const auto d = json::record<MountBox>("MountBox", [](auto& r) {
    r.deny_unknown();
    r.field("id", &MountBox::id);
    r.field("center_mm", &MountBox::center_mm);
    r.field("size_mm", &MountBox::size_mm);
  });
  return d;
}

const json::RecordDesc& MountClearance::json_desc() {
  static const auto d = json::record<MountClearance>("MountClearance", [](auto& r) {
    r.deny_unknown();
    r.field("frame_verified", &MountClearance::frame_verified).defaulted(false);
    r.field("complete", &MountClearance::complete).defaulted(false);
    r.field("solids", &MountClearance::solids).defaulted();
    r.field("access", &MountClearance::access).defaulted();
    r.field("evidence", &MountClearance::evidence).defaulted();
  });
  return d;
}

void IdSet::clear(std::size_t n) {
  // want is the smallest power of two, at least 16, that is no less than 2n. For n = 20 it goes 16
  // → 32 → 64. A table of 32 is then too small and one of 512 exceeds 4 × 64, so both are replaced
  // by 64 fresh slots. Tables of 64 to 256 are kept and only unmarked.
  std::size_t want = 16;
  while (want < 2 * n) want *= 2;
  // Emptying walks the whole table, so one that is far too large for the
  // next scope is replaced: each clear costs at most a few times its n.
  if (m_slots.size() < want || m_slots.size() > 4 * want) {
    // assign resets every slot, hash, view and flag alike. The else branch clears only the used
    // flags, which is all that find reads before comparing.
    m_slots.assign(want, Slot{});
  } else {
    for (Slot& s : m_slots) s.used = false;
  }
  m_size = 0;
}

std::size_t IdSet::find(std::string_view id, std::uint64_t hash) const {
  // The mask works only because the table length is a power of two and not zero. contains guards
  // the empty case, and insert grows before calling, so an empty table is never probed.
  const std::size_t mask = m_slots.size() - 1;
  // The probe always stops because insert keeps at least half the slots free.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = m_slots[i];
    // The stored hash is compared first, so the string comparison runs only on a full hash match.
    if (!s.used || (s.hash == hash && s.id == id)) return i;
  }
}

void IdSet::grow() {
  std::vector<Slot> old = std::move(m_slots);
  // The first growth gives 16 slots; after that each growth doubles. m_size is left unchanged
  // because the same entries are moved.
  m_slots.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  // The old entries are all distinct, so find always returns a free slot here. The stored hash is
  // reused rather than recomputed.
  for (const Slot& s : old)
    if (s.used) m_slots[find(s.id, s.hash)] = s;
}

bool IdSet::insert(std::string_view id) {
  // Grows before the entry would make the table more than half full. With 16 slots and 8 entries,
  // 2 × 9 = 18 > 16 doubles it to 32. After clear(n) the table has at least 2n slots, so n inserts
  // never grow it.
  if (2 * (m_size + 1) > m_slots.size()) grow();
  const std::uint64_t hash = std::hash<std::string_view>{}(id);
  Slot& s = m_slots[find(id, hash)];
  if (s.used) return false;
  // Only the view is stored, so the text it points to must stay alive while the set is used.
  s = Slot{hash, id, true};
  ++m_size;
  return true;
}

bool IdSet::contains(std::string_view id) const {
  // A default-constructed set has no slots until clear or insert runs, so this early return keeps
  // find from masking with size − 1 on zero.
  if (m_slots.empty()) return false;
  return m_slots[find(id, std::hash<std::string_view>{}(id))].used;
}

namespace {
// Finite and not below zero. Written as one comparison after the finiteness
// test, so NaN fails here whatever the comparison would say, and -0.0
// passes as zero (no sign bit is read).
bool nonnegative(double v) { return std::isfinite(v) && v >= 0; }
}  // namespace

CheckResult positive(double value) {
  // NaN, ±infinity and negatives fail as Nonnegative. The next test is reached only by finite
  // values of at least zero, so it rejects exactly 0.0 and −0.0.
  if (!nonnegative(value)) return unexpected(mounting_error::Nonnegative{});
  if (!(value > 0)) return unexpected(mounting_error::Positive{});
  return {};
}

CheckResult DimensionRange::validate() const {
  // Sign is checked before order, so {min −1, max −2} reports Nonnegative, not BoundsOrder. {min
  // 2, max 1} reports BoundsOrder, and equal bounds pass.
  if (!nonnegative(min) || !nonnegative(max)) return unexpected(mounting_error::Nonnegative{});
  if (min > max) return unexpected(mounting_error::BoundsOrder{});
  return {};
}

CheckResult MountThread::validate() const {
  if (auto r = positive(diameter_mm); !r) return r;
  // The pitch result is returned as is: a pitch of 0 fails as Positive even though the diameter
  // passed.
  if (pitch_mm) return positive(*pitch_mm);
  return {};
}

CheckResult feature(std::string_view id, const std::array<double, 2>& position_mm,
                    const std::optional<double>& position_tolerance_mm, IdSet& seen) {
  // A blank id returns before insert, so it never joins the set.
  if (zorvane_base::is_blank(id)) return unexpected(mounting_error::BlankIdentifier{});
  // Insertion happens before the position test, so an id whose position is not finite still joins
  // `seen`. A repeated id and a non-finite position both report FeatureIds.
  const bool fresh = seen.insert(id);
  if (!fresh || !std::isfinite(position_mm[0]) || !std::isfinite(position_mm[1]))
    return unexpected(mounting_error::FeatureIds{});
  // A tolerance of exactly zero passes; only non-finite or negative values fail.
  if (position_tolerance_mm && !nonnegative(*position_tolerance_mm))
    return unexpected(mounting_error::Nonnegative{});
  return {};
}

}  // namespace zorvane_model::mounting::detail
