// Confirms the mounting records (mating faces with their drawing detail,
// requirements, the declaration and its snapshot triple): strict reading
// from text and from a parsed tree with the exact messages, the writers'
// null and omission rules, the schema fragments, the value checks with
// their number edges, and MountingSpec::validate on an ISO 9409-1-50-4-M6
// flange pair, where each single change yields exactly its own sentence.
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/json/schema.hpp"
#include "zorvane_model/catalog_json.hpp"
#include "zorvane_model/mounting/detail_checks.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zorvane_model::mounting_records_test_file {

namespace json = zorvane_base::json;
using namespace mounting;
using namespace mounting::detail;

namespace {

// Quiet NaN and positive infinity fed to the value checks; -kNaN below is the same NaN with its
// sign bit set.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The error of the text path (position cut off, but required) and of the
// tree path (the text parsed first), or "ok".
template <class T>
std::pair<std::string, std::string> read_both(std::string_view doc) {
  // Both paths start as "ok" and are overwritten only by an error.
  std::pair<std::string, std::string> out{"ok", "ok"};
  // Text path: read_catalog_text parses and converts in one step.
  if (auto r = read_catalog_text<T>(doc); !r) {
    out.first = r.error().message();
    // Text-path messages end in " at line ...". Cutting at the last occurrence lets rows compare
    // the bare sentence, and a message without a position is prefixed "unplaced: " so that row
    // fails visibly.
    const auto at = out.first.rfind(" at line ");
    if (at == std::string::npos)
      out.first = "unplaced: " + out.first;
    else
      out.first.resize(at);
  }
  // Tree path: parse to a json value first, then convert. A syntax error shows as "unparsed", so
  // only conversion messages are compared in full.
  auto v = json::parse(doc);
  if (!v)
    out.second = "unparsed";
  else if (auto r = json::from_value<T>(*v); !r)
    out.second = r.error().message();
  return out;
}

// One reading row: the document and the expected messages from both paths.
struct ReadCase {
  std::string_view name;
  std::string_view doc;
  std::string_view text;  // the text path's message, or "ok"
  // Left empty, it means the tree path must give the same text as the text path.
  std::string_view tree = "";  // the tree path's where it differs
};

// Runs each row through both readers and checks both messages under the row's name.
template <class T>
void check_reads(std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [text, tree] = read_both<T>(c.doc);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(tree, c.tree.empty() ? c.text : c.tree);
  }
}

// Reads a document that must be valid. On failure it records the message and returns a default T,
// so the test can continue to later checks.
template <class T>
T read_ok(std::string_view doc) {
  auto r = read_catalog_text<T>(doc);
  EXPECT_TRUE(r.has_value()) << doc << ": " << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

// Runs validate and reduces its outcome to "ok" or the error sentence, so each case compares one
// string.
std::string validation(const MountingSpec& spec, std::span<const CatalogSource> sources,
                       const std::optional<CatalogOrder>& order) {
  const auto r = spec.validate(sources, order);
  return r ? "ok" : r.error().message();
}

std::string check_text(const CheckResult& r) { return r ? "ok" : r.error().message(); }

// One package of the fixtures: its sources, order and mounting.
struct Package {
  std::vector<CatalogSource> sources;
  std::optional<CatalogOrder> order;
  MountingSpec mounting;
  // The description is built once in a function-local static and shared by every read of a
  // Package.
  static const json::RecordDesc& json_desc() {
    static const auto d = json::record<Package>("Package", [](auto& r) {
      // Unknown keys in a fixture are refused, so a misspelt key there fails the read instead of
      // being dropped.
      r.deny_unknown();
      r.field("sources", &Package::sources);
      r.field("order", &Package::order);
      r.field("mounting", &Package::mounting);
    });
    return d;
  }
};

// Loads a fixture from the mounting folder under ZORVANE_FIXTURES_DIR and reads it strictly; a
// read failure is reported and a default Package is returned.
Package fixture(const char* name) {
  std::ifstream in(std::string(ZORVANE_FIXTURES_DIR) + "/mounting/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return read_ok<Package>(ss.str());
}

}  // namespace

TEST(MountingDetail, ValueChecksAtTheirNumberEdges) {
  // Finiteness is tested first, so NaN fails every test; -0.0 is not
  // negative but not positive either.
  struct Case {
    std::string_view name;
    DimensionRange range;
    std::string_view message;
  };
  // "negative and reversed" {-1, -2} reports the sign, not the order, so nonnegativity is checked
  // before ordering. Equal bounds pass, so only max < min counts as reversed.
  const Case ranges[] = {
      {"equal bounds", {5, 5}, "ok"},
      {"negative zero min", {-0.0, 1}, "ok"},
      {"reversed", {2, 1}, "mounting dimension bounds must be ordered"},
      {"negative and reversed", {-1, -2}, "mounting dimensions must be finite and nonnegative"},
      {"max negative", {0, -1}, "mounting dimensions must be finite and nonnegative"},
      {"NaN min", {kNaN, 1}, "mounting dimensions must be finite and nonnegative"},
      {"NaN max", {0, kNaN}, "mounting dimensions must be finite and nonnegative"},
      {"infinite max", {0, kInf}, "mounting dimensions must be finite and nonnegative"},
  };
  for (const Case& c : ranges) {
    SCOPED_TRACE(c.name);
    // validate returns a result that check_text turns into "ok" or its sentence.
    EXPECT_EQ(check_text(c.range.validate()), c.message);
  }

  struct Value {
    double v;
    std::string_view message;
  };
  // positive splits its failures by sign. 0.0 and -0.0 are not negative and get "must be
  // positive". -1e-300, NaN of either sign and infinity fail the earlier finite-and-nonnegative
  // test. 1e-300 passes, since any value above zero is enough.
  const Value values[] = {
      {1e-300, "ok"},
      {0.0, "mounting dimension must be positive"},
      {-0.0, "mounting dimension must be positive"},
      {-1e-300, "mounting dimensions must be finite and nonnegative"},
      {kNaN, "mounting dimensions must be finite and nonnegative"},
      {-kNaN, "mounting dimensions must be finite and nonnegative"},
      {kInf, "mounting dimensions must be finite and nonnegative"},
  };
  for (const Value& c : values) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(check_text(positive(c.v)), c.message);
  }

  struct Thread {
    std::string_view name;
    MountThread thread;
    std::string_view message;
  };
  // Thread fields are diameter, pitch and left-hand flag. Only the numbers are checked, diameter
  // before pitch: {0, -1.0} reports the zero diameter, not the negative pitch.
  const Thread threads[] = {
      {"diameter only", {6}, "ok"},
      {"left hand is not examined", {6, 1, true}, "ok"},
      {"pitch zero", {6, 0.0}, "mounting dimension must be positive"},
      {"pitch negative", {6, -1.0}, "mounting dimensions must be finite and nonnegative"},
      {"diameter -0.0", {-0.0}, "mounting dimension must be positive"},
      {"diameter tested first", {0, -1.0}, "mounting dimension must be positive"},
      {"pitch NaN", {6, kNaN}, "mounting dimensions must be finite and nonnegative"},
  };
  for (const Thread& c : threads) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_text(c.thread.validate()), c.message);
  }

  // feature: blank first (even with a position that is not finite), then the
  // shared set and the position, then the tolerance.
  IdSet seen;
  // Every call adds to the same seen set, so an id repeated across calls is caught.
  const auto feat = [&](std::string_view id, std::array<double, 2> p, std::optional<double> tol = {}) {
    return check_text(feature(id, p, tol, seen));
  };
  // Blankness is tested before the position, so a NaN coordinate does not change the message.
  EXPECT_EQ(feat("  ", {kNaN, 0}), "mounting identifiers must not be blank");
  // U+3000, an ideographic space, counts as blank, so blankness is not limited to ASCII white
  // space.
  EXPECT_EQ(feat("\u3000", {0, 0}), "mounting identifiers must not be blank");
  // A tolerance of 0.0 is allowed, since tolerances need only be nonnegative.
  EXPECT_EQ(feat("a", {-40, 0}, 0.0), "ok");
  // "A" does not clash with "a": ids are compared case-sensitively.
  EXPECT_EQ(feat("A", {0, 0}, -0.0), "ok");
  // " a" does not clash with "a" either: ids are not trimmed before comparison.
  EXPECT_EQ(feat(" a", {0, 0}), "ok");
  EXPECT_EQ(feat("a", {0, 0}), "mounting features need unique ids and finite positions");
  // "b" is new, but its infinite coordinate gives the same message as a repeated id.
  EXPECT_EQ(feat("b", {0, kInf}), "mounting features need unique ids and finite positions");
  // The tolerance is checked after the id and position, with the dimension message.
  EXPECT_EQ(feat("c", {0, 0}, -0.1), "mounting dimensions must be finite and nonnegative");
  EXPECT_EQ(feat("d", {0, 0}, kNaN), "mounting dimensions must be finite and nonnegative");
  // The six entries are a, A, " a", b, c and d. b, c and d were added though their checks failed,
  // the repeated "a" added nothing, and blank ids never enter.
  EXPECT_EQ(seen.size(), 6u);  // the failed ones joined too, blank ones not
}

// Each record is read from a JSON object or a positional array. Rows give both readers' messages
// and name the tree path's only where it differs.
TEST(MountingDetail, RecordsReadStrictly) {
  // Key order is free, and a two-element array reads as min, max. For the long array the text path
  // stops at the third element with "trailing characters", while the tree path counts the
  // elements.
  const ReadCase ranges[] = {
      {"max before min", R"({"max":2,"min":1})", "ok"},
      {"array", R"([1,2])", "ok"},
      {"only min", R"({"min":1})", "missing field `max`"},
      {"empty", R"({})", "missing field `min`"},
      {"nominal", R"({"min":1,"max":2,"nominal":1.5})", "unknown field `nominal`, expected `min` or `max`"},
      {"twice", R"({"min":1,"min":2})", "duplicate field `min`"},
      {"short array", R"([1])", "invalid length 1, expected struct DimensionRange with 2 elements"},
      {"long array", R"([1,2,3])", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {"string", R"("1-2")", "invalid type: string \"1-2\", expected struct DimensionRange"},
      {"null", R"(null)", "invalid type: null, expected struct DimensionRange"},
  };
  check_reads<DimensionRange>(ranges);

  // pitch_mm may be null but left_hand may not: the optional field takes null, the plain boolean
  // does not. A one-element array sets only the diameter, while an empty array is refused because
  // the diameter is required.
  const ReadCase threads[] = {
      {"diameter only", R"({"diameter_mm":6})", "ok"},
      {"pitch null", R"({"diameter_mm":6,"pitch_mm":null})", "ok"},
      {"left_hand null", R"({"diameter_mm":6,"left_hand":null})", "invalid type: null, expected a boolean"},
      {"pitch misspelt", R"({"diameter_mm":6,"pitch":1})",
       "unknown field `pitch`, expected one of `diameter_mm`, `pitch_mm`, `left_hand`"},
      {"pitch twice after null", R"({"diameter_mm":6,"pitch_mm":null,"pitch_mm":1})", "duplicate field `pitch_mm`"},
      {"no diameter", R"({"pitch_mm":1})", "missing field `diameter_mm`"},
      {"empty array", R"([])", "invalid length 0, expected struct MountThread with 3 elements"},
      {"short array", R"([6])", "ok"},
      {"number", R"(6)", "invalid type: integer `6`, expected struct MountThread"},
  };
  check_reads<MountThread>(threads);

  // Every field of FastenerRules is optional, so an empty object, an empty array and all nulls all
  // read.
  const ReadCase rules[] = {
      {"empty", R"({})", "ok"},
      {"empty array", R"([])", "ok"},
      {"all null", R"({"thread":null,"length_mm":null,"head_standard":null,"property_class":null,)"
                   R"("min_engagement_mm":null,"torque_nm":null})", "ok"},
      {"unknown", R"({"torque":1})",
       "unknown field `torque`, expected one of `thread`, `length_mm`, `head_standard`, `property_class`, "
       "`min_engagement_mm`, `torque_nm`"},
      {"string", R"("x")", "invalid type: string \"x\", expected struct FastenerRules"},
  };
  check_reads<FastenerRules>(rules);

  const std::string_view hole_keys =
      "one of `id`, `position_mm`, `kind`, `position_tolerance_mm`, `diameter_mm`, `thread`, `depth_mm`, "
      "`thread_start_mm`, `grip_mm`, `fastener_rules`";
  // Keys are matched case-sensitively: "Id" is unknown, and the message lists all ten keys.
  const std::string hole_unknown = "unknown field `Id`, expected " + std::string(hole_keys);
  // In array form the reported length is the index of the first missing required element, not the
  // array's size. ["h",[0,0]] gives 2 because kind, element 2, is missing. An object lacking both
  // id and kind names id, the earlier field. A kind may be a string or a one-key object with null.
  const ReadCase holes[] = {
      {"required only", R"({"id":"h","position_mm":[0,0],"kind":"clearance"})", "ok"},
      {"no id nor kind", R"({"position_mm":[0,0]})", "missing field `id`"},
      {"no kind", R"({"id":"h","position_mm":[0,0]})", "missing field `kind`"},
      {"capital kind", R"({"id":"h","position_mm":[0,0],"kind":"Threaded"})",
       "unknown variant `Threaded`, expected `clearance` or `threaded`"},
      {"kind as object", R"({"id":"h","position_mm":[0,0],"kind":{"threaded":null}})", "ok"},
      {"capital key", R"({"Id":"h"})", hole_unknown},
      {"three coordinates", R"({"id":"h","position_mm":[0,0,0],"kind":"clearance"})", "trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      {"one coordinate", R"({"id":"h","position_mm":[0],"kind":"clearance"})",
       "invalid length 1, expected an array of length 2"},
      {"array of three", R"(["h",[0,0],"threaded"])", "ok"},
      {"array of two", R"(["h",[0,0]])", "invalid length 2, expected struct MountHole with 10 elements"},
      {"number", R"(1)", "invalid type: integer `1`, expected struct MountHole"},
  };
  check_reads<MountHole>(holes);

  // Locators follow the hole rules. Where kind is a number, the text path fails with "expected
  // value" and the tree path names the accepted forms, a string or a map.
  const ReadCase locators[] = {
      {"required only", R"({"id":"l","kind":"pin","position_mm":[1,2]})", "ok"},
      {"no id nor kind", R"({"position_mm":[1,2]})", "missing field `id`"},
      {"capital kind", R"({"id":"l","kind":"Boss","position_mm":[1,2]})",
       "unknown variant `Boss`, expected one of `boss`, `recess`, `pin`, `hole`"},
      {"one coordinate", R"({"id":"l","kind":"pin","position_mm":[1]})",
       "invalid length 1, expected an array of length 2"},
      {"array form", R"(["l","pin",[1,2]])", "ok"},
      {"array of two", R"(["l","pin"])", "invalid length 2, expected struct MountLocator with 6 elements"},
      {"kind a number", R"({"id":"l","kind":3,"position_mm":[1,2]})", "expected value",
       "invalid type: integer `3`, expected string or map"},
  };
  check_reads<MountLocator>(locators);

  // normal_z is read as an 8-bit signed integer. Floats are refused, even 1.0 written as 1e0, and
  // 200 and -129 fall outside -128..127. A two-element array sets normal_z and frame_verified.
  const ReadCase geometries[] = {
      {"normal only", R"({"normal_z":1})", "ok"},
      {"array of two", R"([-1,true])", "ok"},
      {"empty", R"({})", "missing field `normal_z`"},
      {"empty array", R"([])", "invalid length 0, expected struct MountGeometry with 6 elements"},
      {"normal 1.0", R"({"normal_z":1.0})", "invalid type: floating point `1.0`, expected i8"},
      {"normal 1e0", R"({"normal_z":1e0})", "invalid type: floating point `1.0`, expected i8"},
      {"normal 200", R"({"normal_z":200})", "invalid value: integer `200`, expected i8"},
      {"normal -129", R"({"normal_z":-129})", "invalid value: integer `-129`, expected i8"},
      {"normal a string", R"({"normal_z":"1"})", "invalid type: string \"1\", expected i8"},
      {"holes null", R"({"normal_z":1,"holes":null})", "invalid type: null, expected a sequence"},
      {"unknown", R"({"normal":1})",
       "unknown field `normal`, expected one of `normal_z`, `frame_verified`, `complete`, `holes`, `locators`, "
       "`evidence`"},
      {"seven values", R"([1,false,false,[],[],[],1])", "trailing characters",
       "invalid length 7, expected 6 elements in sequence"},
  };
  check_reads<MountGeometry>(geometries);

  // A complete fastener with every required key but no evidence; length, washer and torque each
  // use the two-number range form.
  const std::string_view fastener =
      R"({"holes":["c1"],"thread":{"diameter_mm":6},"head_standard":"ISO 4762","property_class":"8.8",)"
      R"("length_mm":[20,20],"washer_mm":[1.6,1.6],"torque_nm":[9,10]})";
  // The array of seven fills every required field, leaving only evidence to its default. An array
  // of six leaves torque_nm, element 6, missing.
  const ReadCase fasteners[] = {
      {"no evidence", fastener, "ok"},
      {"no holes", R"({"thread":{"diameter_mm":6}})", "missing field `holes`"},
      {"no thread nor torque", R"({"holes":[],"head_standard":"a","property_class":"b","length_mm":[1,2],)"
                               R"("washer_mm":[0,0]})",
       "missing field `thread`"},
      {"note", R"({"note":""})",
       "unknown field `note`, expected one of `holes`, `thread`, `head_standard`, `property_class`, `length_mm`, "
       "`washer_mm`, `torque_nm`, `evidence`"},
      {"array of seven", R"([[],[6],"a","b",[1,2],[0,0],[0,0]])", "ok"},
      {"array of six", R"([[],[6],"a","b",[1,2],[0,0]])",
       "invalid length 6, expected struct MountFastener with 8 elements"},
      {"string", R"("f")", "invalid type: string \"f\", expected struct MountFastener"},
  };
  check_reads<MountFastener>(fasteners);

  // Clearance has no required field, but its boxes are strict: only their three keys are allowed,
  // and a size needs three numbers.
  const ReadCase clearances[] = {
      {"empty", R"({})", "ok"},
      {"solids null", R"({"solids":null})", "invalid type: null, expected a sequence"},
      {"unknown", R"({"verified":true})",
       "unknown field `verified`, expected one of `frame_verified`, `complete`, `solids`, `access`, `evidence`"},
      {"box without sizes", R"({"solids":[{"id":"b"}]})", "missing field `center_mm`"},
      {"box size of two", R"({"solids":[{"id":"b","center_mm":[0,0,0],"size_mm":[1,1]}]})",
       "invalid length 2, expected an array of length 3"},
      {"box array of two", R"({"access":[["b",[0,0,0]]]})",
       "invalid length 2, expected struct MountBox with 3 elements"},
      {"box unknown key", R"({"solids":[{"id":"b","center_mm":[0,0,0],"size_mm":[1,1,1],"rotation":0}]})",
       "unknown field `rotation`, expected one of `id`, `center_mm`, `size_mm`"},
      {"number", R"(0)", "invalid type: integer `0`, expected struct MountClearance"},
  };
  check_reads<MountClearance>(clearances);
}

TEST(MountingSpecRecords, FacesRequirementsAndDeclarationReadStrictly) {
  // A face needs frame and role, and a missing frame is named first. evidence and fasteners may be
  // left out but not set to null. A pose needs exactly three position numbers and four quaternion
  // numbers.
  const ReadCase faces[] = {
      {"frame and role", R"({"frame":"f","role":"mount"})", "ok"},
      {"role as object", R"({"frame":"f","role":{"flange":null}})", "ok"},
      {"capital role", R"({"frame":"f","role":"Mount"})", "unknown variant `Mount`, expected `mount` or `flange`"},
      {"neither", R"({})", "missing field `frame`"},
      {"no role", R"({"frame":"f"})", "missing field `role`"},
      {"evidence null", R"({"frame":"f","role":"mount","evidence":null})", "invalid type: null, expected a sequence"},
      {"requirements_complete null", R"({"frame":"f","role":"mount","requirements_complete":null})",
       "invalid type: null, expected a boolean"},
      {"fasteners null", R"({"frame":"f","role":"mount","fasteners":null})",
       "invalid type: null, expected a sequence"},
      {"unknown", R"({"frame":"f","role":"mount","since":2})",
       "unknown field `since`, expected one of `frame`, `role`, `interface_id`, `allowed_poses`, `evidence`, "
       "`note`, `requirements_complete`, `geometry`, `clearance`, `fasteners`"},
      {"two-element position", R"({"frame":"f","role":"mount","allowed_poses":[{"position":[0,0],)"
                               R"("quaternion":[0,0,0,1]}]})",
       "invalid length 2, expected an array of length 3"},
      {"five-element quaternion", R"({"frame":"f","role":"mount","allowed_poses":[{"position":[0,0,0],)"
                                  R"("quaternion":[0,0,0,0,1]}]})",
       "trailing characters", "invalid length 5, expected 4 elements in sequence"},
      {"pose unknown key", R"({"frame":"f","role":"mount","allowed_poses":[{"rotation":[0,0,0,1]}]})",
       "unknown field `rotation`, expected `position` or `quaternion`"},
      {"pose without both", R"({"frame":"f","role":"mount","allowed_poses":[{}]})", "missing field `position`"},
      {"array of one", R"(["f"])", "invalid length 1, expected struct MountInterface with 10 elements"},
      {"string", R"("f")", "invalid type: string \"f\", expected struct MountInterface"},
  };
  check_reads<MountInterface>(faces);

  // ["r","m"] is reported as length 4: order_requires and evidence, elements 2 and 3, have
  // defaults, and note, element 4, is the first missing required one. ["r"] stops at frame,
  // element 1. A repeated key is refused even when its first value was null, and order_requires
  // takes only a nonnegative integer.
  const ReadCase requirements[] = {
      {"id frame note", R"({"id":"r","frame":"m","note":"n"})", "ok"},
      {"frame twice", R"({"id":"r","frame":"m","frame":"m","note":"n"})", "duplicate field `frame`"},
      {"order_requires twice", R"({"id":"r","order_requires":null,"order_requires":0})",
       "duplicate field `order_requires`"},
      {"requires", R"({"id":"r","frame":"m","note":"n","requires":0})",
       "unknown field `requires`, expected one of `id`, `frame`, `order_requires`, `evidence`, `note`, "
       "`interface_pair`, `catalog_alternatives`"},
      {"no note", R"({"id":"r","frame":"m"})", "missing field `note`"},
      {"id and frame as array", R"(["r","m"])", "invalid length 4, expected struct MountRequirement with 7 elements"},
      {"id only as array", R"(["r"])", "invalid length 1, expected struct MountRequirement with 7 elements"},
      {"array of five", R"(["r","m",null,[],"n"])", "ok"},
      {"order_requires negative", R"({"id":"r","frame":"m","note":"n","order_requires":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"order_requires fraction", R"({"id":"r","frame":"m","note":"n","order_requires":0.5})",
       "invalid type: floating point `0.5`, expected usize"},
      {"alternatives null", R"({"id":"r","frame":"m","note":"n","catalog_alternatives":null})",
       "invalid type: null, expected a sequence"},
      {"pair missing both", R"({"id":"r","frame":"m","note":"n","interface_pair":{}})", "missing field `mount`"},
      {"pair of one", R"({"id":"r","frame":"m","note":"n","interface_pair":["a"]})",
       "invalid length 1, expected struct InterfacePair with 2 elements"},
      {"alternative without catalog", R"({"id":"r","frame":"m","note":"n","catalog_alternatives":[{}]})",
       "missing field `catalog`"},
      {"alternative as array of none", R"({"id":"r","frame":"m","note":"n","catalog_alternatives":[[]]})",
       "invalid length 0, expected struct MountAlternative with 2 elements"},
      {"number", R"(7)", "invalid type: integer `7`, expected struct MountRequirement"},
  };
  check_reads<MountRequirement>(requirements);

  // An empty object and an empty array both give the empty declaration; an array of one holds only
  // the faces.
  const ReadCase specs[] = {
      {"empty object", R"({})", "ok"},
      {"empty array", R"([])", "ok"},
      {"faces only", R"([[{"frame":"f","role":"flange"}]])", "ok"},
      {"fourth key", R"({"interfaces":[],"requirements":[],"note":null,"version":2})",
       "unknown field `version`, expected one of `interfaces`, `requirements`, `note`"},
      {"note twice", R"({"note":"a","note":"b"})", "duplicate field `note`"},
      {"interfaces null", R"({"interfaces":null})", "invalid type: null, expected a sequence"},
      {"fourth element", R"([[],[],null,null])", "trailing characters",
       "invalid length 4, expected 3 elements in sequence"},
      {"string", R"("x")", "invalid type: string \"x\", expected struct MountingSpec"},
  };
  check_reads<MountingSpec>(specs);

  // The three empty forms are one declaration, written back whole.
  const auto empty = read_ok<MountingSpec>("{}");
  EXPECT_EQ(read_ok<MountingSpec>("[]"), empty);
  EXPECT_EQ(read_ok<MountingSpec>(R"({"interfaces":[],"requirements":[],"note":null})"), empty);
  // The writer emits all three keys, with empty lists and a null note, rather than omitting them.
  EXPECT_EQ(json::to_compact(empty), R"({"interfaces":[],"requirements":[],"note":null})");
}

TEST(MountingSpecRecords, WritersKeepAbsentApartFromEmpty) {
  // A face of frame and role: the nulls are written, the detail is not.
  auto face = read_ok<MountInterface>(R"({"frame":"f","role":"mount","geometry":null,"clearance":null,)"
                                      R"("fasteners":[],"interface_id":null,"note":null})");
  // In record order: the null interface_id, allowed_poses and note, the empty evidence and the
  // false flag are written, while geometry, clearance and the empty fasteners list are left out.
  EXPECT_EQ(json::to_compact(face), R"({"frame":"f","role":"mount","interface_id":null,"allowed_poses":null,)"
                                    R"("evidence":[],"note":null,"requirements_complete":false})");
  // Converting to a json value first gives the keys sorted by name instead of in record order.
  EXPECT_EQ(json::to_compact(json::to_value(face)),
            R"({"allowed_poses":null,"evidence":[],"frame":"f","interface_id":null,"note":null,)"
            R"("requirements_complete":false,"role":"mount"})");
  // An empty list of poses stays a list: an optional list is never folded.
  face = read_ok<MountInterface>(R"({"frame":"f","role":"mount","allowed_poses":[]})");
  ASSERT_TRUE(face.allowed_poses.has_value());
  EXPECT_TRUE(face.allowed_poses->empty());
  EXPECT_NE(json::to_compact(face).find(R"("allowed_poses":[],)"), std::string::npos);
  // Writing, then reading again, gives back an equal face.
  EXPECT_EQ(read_ok<MountInterface>(json::to_compact(face)), face);

  // Detail records write every key, absent values as null.
  EXPECT_EQ(json::to_compact(read_ok<MountThread>(R"({"diameter_mm":6})")),
            R"({"diameter_mm":6.0,"pitch_mm":null,"left_hand":false})");
  EXPECT_EQ(json::to_compact(json::to_value(read_ok<MountThread>(R"({"diameter_mm":6})"))),
            R"({"diameter_mm":6.0,"left_hand":false,"pitch_mm":null})");
  EXPECT_EQ(json::to_compact(FastenerRules{}),
            R"({"thread":null,"length_mm":null,"head_standard":null,"property_class":null,)"
            R"("min_engagement_mm":null,"torque_nm":null})");
  // Read from the three-element array form, the hole is written as an object with all ten keys.
  EXPECT_EQ(json::to_compact(read_ok<MountHole>(R"(["h",[-40,0],"threaded"])")),
            R"({"id":"h","position_mm":[-40.0,0.0],"kind":"threaded","position_tolerance_mm":null,)"
            R"("diameter_mm":null,"thread":null,"depth_mm":null,"thread_start_mm":null,"grip_mm":null,)"
            R"("fastener_rules":null})");
  // The object form of the kind, {"pin":null}, is written back as the plain string.
  EXPECT_EQ(json::to_compact(read_ok<MountLocator>(R"({"id":"l","kind":{"pin":null},"position_mm":[1,2]})")),
            R"({"id":"l","kind":"pin","position_mm":[1.0,2.0],"position_tolerance_mm":null,)"
            R"("diameter_mm":null,"depth_mm":null})");
  EXPECT_EQ(json::to_compact(read_ok<MountGeometry>(R"({"normal_z":1})")),
            R"({"normal_z":1,"frame_verified":false,"complete":false,"holes":[],"locators":[],"evidence":[]})");
  // The pretty writer indents by two spaces and keeps record order.
  EXPECT_EQ(json::to_pretty(read_ok<MountGeometry>(R"([-1,true])")),
            "{\n  \"normal_z\": -1,\n  \"frame_verified\": true,\n  \"complete\": false,\n  \"holes\": [],\n"
            "  \"locators\": [],\n  \"evidence\": []\n}");
  EXPECT_EQ(json::to_compact(MountClearance{}),
            R"({"frame_verified":false,"complete":false,"solids":[],"access":[],"evidence":[]})");

  // Requirements: order_requires as null, the pair and empty alternatives
  // left out; index 0 is an index.
  const auto req = read_ok<MountRequirement>(R"({"id":"r","frame":"m","note":"n","interface_pair":null,)"
                                             R"("catalog_alternatives":[]})");
  EXPECT_EQ(json::to_compact(req), R"({"id":"r","frame":"m","order_requires":null,"evidence":[],"note":"n"})");
  EXPECT_EQ(read_ok<MountRequirement>(json::to_compact(req)), req);
  // 0 reads as a present index, distinct from null.
  EXPECT_EQ(read_ok<MountRequirement>(R"({"id":"r","frame":"m","note":"n","order_requires":0})").order_requires,
            std::optional<std::uint64_t>(0));
  EXPECT_EQ(json::to_compact(read_ok<MountAlternative>(R"({"catalog":"a/b/c/r1"})")),
            R"({"catalog":"a/b/c/r1","evidence":[]})");

  // A copy shares nothing.
  MountingSpec spec = fixture("iso9409_tool.json").mounting;
  MountingSpec copy = spec;
  copy.interfaces[0].frame = "elsewhere";
  copy.interfaces[0].geometry->holes[0].id = "x";
  EXPECT_EQ(spec.interfaces[0].frame, "g50_mount");
  EXPECT_EQ(spec.interfaces[0].geometry->holes[0].id, "c1");
}

TEST(MountingSpecRecords, SchemaFragments) {
  json::SchemaGenerator g;
  // Asking for the optional declaration registers definitions of the records it reaches, which the
  // lookups below read.
  g.subschema_for<std::optional<MountingSpec>>();
  const auto& defs = g.definitions();
  // defs.at throws for a missing definition, so a name absent from the schema fails the test.
  const auto def = [&](const char* name) { return json::to_compact(defs.at(name)); };
  // Fields with defaults carry a "default" key, and additionalProperties false mirrors the
  // readers' refusal of unknown keys.
  EXPECT_EQ(def("MountingSpec"),
            R"({"type":"object","properties":{"interfaces":{"type":"array","items":{"$ref":"#/$defs/MountInterface"},)"
            R"("default":[]},"requirements":{"type":"array","items":{"$ref":"#/$defs/MountRequirement"},"default":[]},)"
            R"("note":{"type":["string","null"],"default":null}},"additionalProperties":false})");
  // Only frame and role are required. geometry and clearance allow null through anyOf, and they
  // and fasteners carry no default or description.
  EXPECT_EQ(def("MountInterface"),
            R"({"type":"object","properties":{"frame":{"type":"string"},"role":{"$ref":"#/$defs/InterfaceRole"},)"
            R"("interface_id":{"type":["string","null"],)"
            R"("description":"Shared identifier of the bare mating interface. None = not known.","default":null},)"
            R"("allowed_poses":{"type":["array","null"],"items":{"$ref":"#/$defs/MountPose"},)"
            R"("description":"Explicit permitted transforms at a mount. None = not documented.","default":null},)"
            R"("evidence":{"type":"array","items":{"$ref":"#/$defs/MountEvidence"},"default":[]},)"
            R"("note":{"type":["string","null"],"default":null},)"
            R"("requirements_complete":{"type":"boolean",)"
            R"("description":"The installation documentation enumerates all required separate parts.",)"
            R"("default":false},)"
            R"("geometry":{"anyOf":[{"$ref":"#/$defs/MountGeometry"},{"type":"null"}]},)"
            R"("clearance":{"anyOf":[{"$ref":"#/$defs/MountClearance"},{"type":"null"}]},)"
            R"("fasteners":{"type":"array","items":{"$ref":"#/$defs/MountFastener"}}},)"
            R"("required":["frame","role"],"additionalProperties":false,)"
            R"("description":"A mating face and its drawing declarations. Missing data stays unknown."})");
  // order_requires is an unsigned integer or null with minimum 0, in line with the reader's
  // refusal of -1 and 0.5.
  EXPECT_EQ(def("MountRequirement"),
            R"({"type":"object","properties":{"id":{"type":"string"},"frame":{"type":"string",)"
            R"("description":"The mount whose actual upstream attachment path must contain the part."},)"
            R"("order_requires":{"type":["integer","null"],"format":"uint","minimum":0,)"
            R"("description":"Index into existing `order.requires`. None = part not specified yet.","default":null},)"
            R"("evidence":{"type":"array","items":{"$ref":"#/$defs/MountEvidence"},"default":[]},)"
            R"("note":{"type":"string"},)"
            R"("interface_pair":{"anyOf":[{"$ref":"#/$defs/InterfacePair"},{"type":"null"}],)"
            R"("description":"An explicitly permitted alternative adapter, described by its two\ninterfaces. )"
            R"(Absent for product-specific/electronic couplings."},)"
            R"("catalog_alternatives":{"type":"array","items":{"$ref":"#/$defs/MountAlternative"},)"
            R"("description":"Individually sourced product alternatives, including OEM electronic\ncouplings. )"
            R"(These are exact catalog identities, not face equivalence."}},)"
            R"("required":["id","frame","note"],"additionalProperties":false})");
  EXPECT_EQ(def("InterfaceRole"), R"({"type":"string","enum":["mount","flange"]})");
  EXPECT_EQ(def("HoleKind"), R"({"type":"string","enum":["clearance","threaded"]})");
  EXPECT_EQ(def("LocatorKind"), R"({"type":"string","enum":["boss","recess","pin","hole"]})");
  EXPECT_EQ(def("MountPose"),
            R"({"type":"object","properties":{"position":{"type":"array","items":{"type":"number",)"
            R"("format":"double"},"minItems":3,"maxItems":3,)"
            R"("description":"Flange-to-mount translation, metres. Not adapter thickness."},)"
            R"("quaternion":{"type":"array","items":{"type":"number","format":"double"},"minItems":4,"maxItems":4,)"
            R"("description":"Unit quaternion, XYZW, in the model's declared frame convention."}},)"
            R"("required":["position","quaternion"],"additionalProperties":false})");
  EXPECT_EQ(def("MountGeometry"),
            R"({"type":"object","properties":{"normal_z":{"type":"integer","format":"int8","minimum":-128,)"
            R"("maximum":127},"frame_verified":{"type":"boolean","default":false},)"
            R"("complete":{"type":"boolean","default":false},)"
            R"("holes":{"type":"array","items":{"$ref":"#/$defs/MountHole"},"default":[]},)"
            R"("locators":{"type":"array","items":{"$ref":"#/$defs/MountLocator"},"default":[]},)"
            R"("evidence":{"type":"array","items":{"$ref":"#/$defs/MountEvidence"},"default":[]}},)"
            R"("required":["normal_z"],"additionalProperties":false})");
  EXPECT_EQ(def("DimensionRange"),
            R"({"type":"object","properties":{"min":{"type":"number","format":"double"},)"
            R"("max":{"type":"number","format":"double"}},"required":["min","max"],"additionalProperties":false})");
  // These lookups go into nested objects through find, which returns a pointer to the member.
  EXPECT_EQ(json::to_compact(*defs.at("MountHole").find("properties")->find("thread_start_mm")),
            R"({"anyOf":[{"$ref":"#/$defs/DimensionRange"},{"type":"null"}],)"
            R"("description":"Unthreaded lead. Only this omitted dimension means zero by contract.","default":null})");
  EXPECT_EQ(json::to_compact(*defs.at("MountHole").find("properties")->find("depth_mm")->find("description")),
            R"("Usable tip depth from the mating plane, including bottom allowance.")");
  EXPECT_EQ(json::to_compact(*defs.at("MountHole").find("properties")->find("grip_mm")->find("description")),
            R"("Bearing surface to mating face; excludes washers.")");
  EXPECT_EQ(json::to_compact(*defs.at("MountHole").find("required")), R"(["id","position_mm","kind"])");
  EXPECT_EQ(json::to_compact(*defs.at("MountLocator").find("properties")->find("depth_mm")->find("description")),
            R"("Projection height or usable recess depth.")");
  EXPECT_EQ(def("MountThread"),
            R"({"type":"object","properties":{"diameter_mm":{"type":"number","format":"double"},)"
            R"("pitch_mm":{"type":["number","null"],"format":"double","default":null},)"
            R"("left_hand":{"type":"boolean","default":false}},"required":["diameter_mm"],)"
            R"("additionalProperties":false})");
  // find returns nullptr here: these two records have no required key at all.
  EXPECT_EQ(defs.at("FastenerRules").find("required"), nullptr);
  EXPECT_EQ(defs.at("MountClearance").find("required"), nullptr);
  EXPECT_EQ(json::to_compact(*defs.at("MountFastener").find("required")),
            R"(["holes","thread","head_standard","property_class","length_mm","washer_mm","torque_nm"])");
  EXPECT_EQ(json::to_compact(*defs.at("MountBox").find("required")), R"(["id","center_mm","size_mm"])");
  EXPECT_EQ(json::to_compact(*defs.at("MountAlternative").find("required")), R"(["catalog"])");
  EXPECT_EQ(json::to_compact(*defs.at("InterfacePair").find("required")), R"(["mount","flange"])");
}

TEST(MountingSpecRecords, SnapshotTriple) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view message;  // without position, or "ok"
  };
  // The snapshot is a three-element array: the optional mounting, the optional order and the
  // sources list. Only the sources may not be null. A fourth element, a comma before the closing
  // bracket and text after the array are all refused.
  const Case cases[] = {
      {"nothing", "", "EOF while parsing a value"},
      {"white space", " \n\t", "EOF while parsing a value"},
      {"two nulls and no sources", R"( [null, null, []] )", "ok"},
      {"sources null", R"([null,null,null])", "invalid type: null, expected a sequence"},
      {"two elements", R"([null,null])", "invalid length 2, expected a tuple of size 3"},
      {"empty", R"([])", "invalid length 0, expected a tuple of size 3"},
      {"object", R"({"mounting":null})", "invalid type: map, expected a tuple of size 3"},
      {"number", R"(3)", "invalid type: integer `3`, expected a tuple of size 3"},
      {"four elements", R"([null,null,[],null])", "trailing characters"},
      {"trailing comma", R"([null,null,[],])", "trailing comma"},
      {"text after", R"([null,null,[]] x)", "trailing characters"},
      {"bad mounting", R"([{"faces":[]},null,[]])",
       "unknown field `faces`, expected one of `interfaces`, `requirements`, `note`"},
      {"unclosed", R"([null,null,[])", "EOF while parsing a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_mounting_snapshot(c.text);
    if (c.message == "ok") {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    // Each failure carries its message and, separately, a position; the message text alone must
    // match.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_TRUE(r.error().position().has_value());
  }

  // ref and fetched_at are left unset and are written as null.
  const CatalogSource source{.kind = "standard", .url = "ISO 9409-1"};
  EXPECT_EQ(write_mounting_snapshot(std::nullopt, std::nullopt, std::span(&source, 1)),
            R"([null,null,[{"kind":"standard","url":"ISO 9409-1","ref":null,"fetched_at":null}]])");
  // With no sources the list is still written, as an empty array.
  EXPECT_EQ(write_mounting_snapshot(std::nullopt, std::nullopt, {}), "[null,null,[]]");

  // The tool package travels whole and comes back equal.
  const Package tool = fixture("iso9409_tool.json");
  // Writing the whole tool fixture and reading it back must give equal parts.
  const std::string text = write_mounting_snapshot(tool.mounting, tool.order, tool.sources);
  // The compact writer adds no spaces, but the fixture's texts contain some, so at least one space
  // is expected in the output.
  EXPECT_EQ(text.find(' ') == std::string::npos ? 0 : 1, 1) << "only the texts hold spaces";
  const auto back = read_mounting_snapshot(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->mounting, tool.mounting);
  EXPECT_EQ(back->order, tool.order);
  EXPECT_EQ(back->sources, tool.sources);

  // The optional mounting from a whole text.
  EXPECT_EQ(MountingSpec::json(" null ").value(), std::nullopt);
  // Two values in one text are refused after the first.
  EXPECT_EQ(MountingSpec::json("null null").error().text(), "trailing characters");
  EXPECT_TRUE(MountingSpec::json("{}").value().has_value());
}

TEST(MountingSpecRecords, HostileInputsAreRefused) {
  // Deep nesting meets a record field that wants no container long before
  // the depth limit; the refusal is the reader's, with its place.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const auto& e : {read_mounting_snapshot(deep).error(), MountingSpec::json(deep).error()}) {
    EXPECT_EQ(e.text(), "invalid type: sequence, expected a string");
    EXPECT_TRUE(e.position().has_value());
  }
  // The note wants a string and meets '[' at the first of 200 brackets.
  EXPECT_EQ(MountingSpec::json(R"({"interfaces":[{"frame":"f","role":"mount","note":)" + std::string(200, '['))
                .error()
                .text(),
            "invalid type: sequence, expected a string");
  // 300 lies outside the signed 8-bit range.
  EXPECT_EQ(read_catalog_text<MountGeometry>(R"({"normal_z":300})").error().text(),
            "invalid value: integer `300`, expected i8");
  EXPECT_EQ(read_catalog_text<MountFastener>(R"({"holes":["\udc00"]})").error().text(),
            "lone leading surrogate in hex escape");
  // NaN is not a JSON literal, so the number never reaches the range checks.
  EXPECT_EQ(read_catalog_text<DimensionRange>(R"({"min":NaN,"max":1})").error().text(), "expected value");
  // 1e999 does not fit in a double and is refused by the reader.
  EXPECT_EQ(read_catalog_text<MountPose>(R"({"position":[1e999,0,0],"quaternion":[0,0,0,1]})").error().text(),
            "number out of range");
}

TEST(MountingSpecValidation, IsoFlangePairValidates) {
  const Package arm = fixture("iso9409_arm.json");
  const Package tool = fixture("iso9409_tool.json");
  // Both packages of the ISO 9409-1-50-4-M6 pair pass as stored.
  EXPECT_EQ(validation(arm.mounting, arm.sources, arm.order), "ok");
  EXPECT_EQ(validation(tool.mounting, tool.sources, tool.order), "ok");
  // Numbers of the standards survived the forms the fixture mixes.
  const MountGeometry& flange = *arm.mounting.interfaces[1].geometry;
  ASSERT_EQ(flange.holes.size(), 4u);
  // Thread fields in order: diameter 6, pitch 1.0, right-handed.
  EXPECT_EQ(flange.holes[3].thread, (MountThread{6, 1.0, false}));
  EXPECT_EQ(flange.holes[1].thread_start_mm, (DimensionRange{0, 0.5}));
  EXPECT_EQ(flange.locators[0].diameter_mm, (DimensionRange{31.5, 31.525}));
  EXPECT_EQ(tool.mounting.interfaces[0].fasteners[0].washer_mm, (DimensionRange{1.6, 1.6}));
  EXPECT_EQ(tool.mounting.interfaces[0].geometry->normal_z, -1);
  // An empty declaration is valid whatever the sources and order.
  EXPECT_EQ(validation(MountingSpec{}, {}, std::nullopt), "ok");
}

TEST(MountingSpecValidation, EachSingleChangeGivesItsSentence) {
  using Change = std::function<void(Package&)>;
  struct Case {
    std::string_view name;
    Change change;
    std::string_view message;
  };
  // Accessors into the tool fixture: its first face, the holes of that face's geometry, its first
  // fastener, its clearance, its second allowed pose and the first requirement.
  const auto tool_face = [](Package& p) -> MountInterface& { return p.mounting.interfaces[0]; };
  const auto hole = [&](Package& p, std::size_t i) -> MountHole& { return tool_face(p).geometry->holes[i]; };
  const auto fastener = [&](Package& p) -> MountFastener& { return tool_face(p).fasteners[0]; };
  const auto clearance = [&](Package& p) -> MountClearance& { return *tool_face(p).clearance; };
  const auto pose = [&](Package& p) -> MountPose& { return (*tool_face(p).allowed_poses)[1]; };
  const auto req = [](Package& p) -> MountRequirement& { return p.mounting.requirements[0]; };
  const char* kFace = "mounting interfaces need unique, nonempty frame/role pairs";
  // Failed by an index past the sources list or by a blank section, where blank includes U+2028.
  const char* kEvidence = "mounting evidence needs a valid sources index and section";
  // The rows show NBSP, U+0085, U+205F and U+2000 all counting as blank.
  const char* kBlank = "mounting identifiers must not be blank";
  // Ids are unique across a face's holes and locators together. Renaming a hole "C1" beside "c1"
  // is no clash here; that row fails at the fastener's hole list instead.
  const char* kFeature = "mounting features need unique ids and finite positions";
  const char* kNonneg = "mounting dimensions must be finite and nonnegative";
  const char* kOrdered = "mounting dimension bounds must be ordered";
  // Box sizes are checked component by component, and the first failure wins: {0, -1, 1} reports
  // the zero, not the negative.
  const char* kPositive = "mounting dimension must be positive";
  const char* kHoles = "mounting fasteners must reference distinct declared clearance holes";
  // Solids and access boxes share one id space, compared exactly, so "body " differs from "body".
  const char* kBoxes = "mounting boxes need unique ids and finite centers";
  // The tolerance on the quaternion lies between the two tested rows: w = 1 + 4e-7 passes and 1 +
  // 6e-7 fails. A NaN position and the all-zero quaternion fail too.
  const char* kPose = "mounting pose needs finite metres and a unit XYZW quaternion";
  // A requirement's frame must exactly match a declared mount face. A flange frame, a trailing
  // space or no faces at all fail.
  const char* kRequirement = "mounting requirement needs a unique id, note and declared mount frame";
  // Each row changes one thing. Rows with two changes show which check runs first: a blank
  // interface_id is reported before bad evidence, and a blank head standard before an empty hole
  // list.
  const Case cases[] = {
      // A: faces.
      {"blank frame", [&](Package& p) { tool_face(p).frame = "\u00a0\t"; }, kFace},
      {"second mount on one frame",
       [&](Package& p) {
         // Moving the second face onto the tool face's frame with the same role repeats a
         // frame/role pair.
         p.mounting.interfaces[1].frame = "g50_mount";
         p.mounting.interfaces[1].role = InterfaceRole::Mount;
       },
       kFace},
      {"flange beside the mount", [&](Package& p) { p.mounting.interfaces[1].frame = "g50_mount"; }, "ok"},
      {"frames differ by a space",
       [&](Package& p) {
         // A trailing space makes a different frame: frames are compared exactly, not trimmed.
         p.mounting.interfaces[1].frame = "g50_mount ";
         p.mounting.interfaces[1].role = InterfaceRole::Mount;
       },
       "ok"},
      {"blank interface_id", [&](Package& p) { tool_face(p).interface_id = "\u3000"; },
       "mounting interface_id cannot be empty"},
      {"blank interface_id before bad evidence",
       [&](Package& p) {
         // Both changes are made; the interface_id message wins.
         tool_face(p).interface_id = "";
         tool_face(p).evidence[0].source = 99;
       },
       "mounting interface_id cannot be empty"},
      {"face evidence past the sources", [&](Package& p) { tool_face(p).evidence[0].source = 4; }, kEvidence},
      {"face evidence section blank", [&](Package& p) { tool_face(p).evidence[0].section = " "; }, kEvidence},
      // A4: geometry.
      {"normal_z 0", [&](Package& p) { tool_face(p).geometry->normal_z = 0; }, "mounting normal_z must be -1 or 1"},
      {"geometry evidence", [&](Package& p) { tool_face(p).geometry->evidence[1].source = 4; }, kEvidence},
      {"blank hole id", [&](Package& p) { hole(p, 0).id = " "; }, kBlank},
      {"holes sharing an id", [&](Package& p) { hole(p, 1).id = "c1"; }, kFeature},
      {"hole and locator sharing an id", [&](Package& p) { tool_face(p).geometry->locators[1].id = "c3"; },
       kFeature},
      {"hole ids differing in case", [&](Package& p) { hole(p, 1).id = "C1"; }, kHoles},
      {"hole position NaN", [&](Package& p) { hole(p, 2).position_mm[1] = kNaN; }, kFeature},
      {"negative tolerance", [&](Package& p) { hole(p, 2).position_tolerance_mm = -0.1; }, kNonneg},
      {"tolerance -0.0", [&](Package& p) { hole(p, 2).position_tolerance_mm = -0.0; }, "ok"},
      {"diameter reversed", [&](Package& p) { hole(p, 0).diameter_mm = DimensionRange{6.6, 6.4}; }, kOrdered},
      {"grip negative", [&](Package& p) { hole(p, 0).grip_mm = DimensionRange{-1, 8}; }, kNonneg},
      {"clearance hole with a thread start",
       [&](Package& p) { hole(p, 0).thread_start_mm = DimensionRange{0, 0}; },
       "mounting clearance holes cannot declare a thread"},
      {"clearance hole with a thread", [&](Package& p) { hole(p, 0).thread = MountThread{6}; },
       "mounting clearance holes cannot declare a thread"},
      {"rules thread zero pitch", [&](Package& p) { hole(p, 3).fastener_rules->thread->pitch_mm = 0.0; }, kPositive},
      {"rules head standard blank", [&](Package& p) { hole(p, 3).fastener_rules->head_standard = ""; }, kBlank},
      {"rules property class blank", [&](Package& p) { hole(p, 3).fastener_rules->property_class = "  "; }, kBlank},
      {"rules length from zero", [&](Package& p) { hole(p, 3).fastener_rules->length_mm = DimensionRange{0, 10}; },
       kPositive},
      {"rules length reversed", [&](Package& p) { hole(p, 3).fastener_rules->length_mm = DimensionRange{12, 10}; },
       kOrdered},
      {"rules torque zero", [&](Package& p) { hole(p, 3).fastener_rules->torque_nm = DimensionRange{0, 0}; }, "ok"},
      {"rules engagement zero", [&](Package& p) { hole(p, 3).fastener_rules->min_engagement_mm = 0.0; }, kPositive},
      {"locator depth reversed",
       [&](Package& p) { tool_face(p).geometry->locators[0].depth_mm = DimensionRange{6, 5}; }, kOrdered},
      {"locator tolerance NaN",
       [&](Package& p) { tool_face(p).geometry->locators[1].position_tolerance_mm = kNaN; }, kNonneg},
      // A5: fasteners.
      {"fastener evidence", [&](Package& p) { fastener(p).evidence[2].section = "\u2028"; }, kEvidence},
      {"fastener thread", [&](Package& p) { fastener(p).thread.diameter_mm = -0.0; }, kPositive},
      {"fastener head blank", [&](Package& p) { fastener(p).head_standard = "\u205f"; }, kBlank},
      {"fastener head blank before empty holes",
       [&](Package& p) {
         // The blank head standard is reported although the hole list is emptied too.
         fastener(p).head_standard = "";
         fastener(p).holes.clear();
       },
       kBlank},
      {"fastener torque reversed", [&](Package& p) { fastener(p).torque_nm = DimensionRange{10, 9}; }, kOrdered},
      {"fastener length zero", [&](Package& p) { fastener(p).length_mm = DimensionRange{0, 20}; }, kPositive},
      {"fastener washer zero", [&](Package& p) { fastener(p).washer_mm = DimensionRange{0, 0}; }, "ok"},
      {"fastener without holes", [&](Package& p) { fastener(p).holes.clear(); },
       "mounting fastener needs a clearance hole"},
      {"fastener hole twice", [&](Package& p) { fastener(p).holes[3] = "c1"; }, kHoles},
      {"second fastener on the same hole",
       [&](Package& p) {
         // The first fastener gives up its last hole, a second fastener takes c4, and a third,
         // copied from the second, fastens c4 again.
         tool_face(p).fasteners.push_back(fastener(p));
         tool_face(p).fasteners[1].holes = {"c4"};
         tool_face(p).fasteners[0].holes.pop_back();
         tool_face(p).fasteners.push_back(tool_face(p).fasteners[1]);
       },
       kHoles},
      {"fastener naming a threaded hole", [&](Package& p) { hole(p, 3).kind = HoleKind::Threaded; }, kHoles},
      {"fastener naming a locator", [&](Package& p) { fastener(p).holes[0] = "pin"; }, kHoles},
      {"fastener hole with a stray space", [&](Package& p) { fastener(p).holes[0] = "c1 "; }, kHoles},
      {"fastener on a face without geometry", [&](Package& p) { tool_face(p).geometry.reset(); }, kHoles},
      // A6: clearance.
      {"clearance evidence", [&](Package& p) { clearance(p).evidence[0].source = 9; }, kEvidence},
      {"blank box id", [&](Package& p) { clearance(p).access[0].id = "\u0085"; }, kBlank},
      {"solid and access sharing an id", [&](Package& p) { clearance(p).access[0].id = "body"; }, kBoxes},
      {"box ids differing by a space", [&](Package& p) { clearance(p).access[0].id = "body "; }, "ok"},
      {"box centre infinite", [&](Package& p) { clearance(p).solids[0].center_mm[2] = -kInf; }, kBoxes},
      {"box size zero", [&](Package& p) { clearance(p).solids[0].size_mm = {0, 1, 1}; }, kPositive},
      {"box size zero before negative", [&](Package& p) { clearance(p).solids[0].size_mm = {0, -1, 1}; }, kPositive},
      {"box size negative", [&](Package& p) { clearance(p).solids[0].size_mm = {-1, 1, 1}; }, kNonneg},
      {"box size last zero", [&](Package& p) { clearance(p).access[0].size_mm = {1, 1, -0.0}; }, kPositive},
      {"complete without solids", [&](Package& p) { clearance(p).solids.clear(); },
       "complete clearance requires conservative solid envelopes"},
      {"incomplete without solids",
       [&](Package& p) {
         // With complete cleared, a clearance may list no solids.
         clearance(p).solids.clear();
         clearance(p).complete = false;
       },
       "ok"},
      // A7: poses.
      {"empty allowed_poses", [&](Package& p) { tool_face(p).allowed_poses->clear(); },
       "allowed_poses must be a nonempty list on a mount interface"},
      {"allowed_poses on a flange",
       [&](Package& p) { p.mounting.interfaces[1].allowed_poses = std::vector<MountPose>{MountPose{}}; },
       "allowed_poses must be a nonempty list on a mount interface"},
      {"no allowed_poses", [&](Package& p) { tool_face(p).allowed_poses.reset(); }, "ok"},
      {"w = 1 + 4e-7", [&](Package& p) { pose(p).quaternion = {0, 0, 0, 1 + 4e-7}; }, "ok"},
      {"w = 1 + 6e-7", [&](Package& p) { pose(p).quaternion = {0, 0, 0, 1 + 6e-7}; }, kPose},
      {"w = 1 + 1e-6", [&](Package& p) { pose(p).quaternion = {0, 0, 0, 1 + 1e-6}; }, kPose},
      {"pose NaN position", [&](Package& p) { pose(p).position[0] = kNaN; }, kPose},
      {"pose of zeros", [&](Package& p) { pose(p).quaternion = {0, 0, 0, 0}; }, kPose},
      // B: requirements.
      {"requirement id blank", [&](Package& p) { req(p).id = "\u2000"; }, kRequirement},
      {"requirement ids repeated", [&](Package& p) { p.mounting.requirements[1].id = "screws"; }, kRequirement},
      {"requirement note blank", [&](Package& p) { req(p).note = ""; }, kRequirement},
      {"requirement on a flange frame", [&](Package& p) { req(p).frame = "g50_tcp"; }, kRequirement},
      {"requirement frame with a trailing space", [&](Package& p) { req(p).frame = "g50_mount "; }, kRequirement},
      {"requirements without faces", [&](Package& p) { p.mounting.interfaces.clear(); }, kRequirement},
      {"requirement evidence", [&](Package& p) { req(p).evidence[0].source = 4; }, kEvidence},
      {"alternative blank", [&](Package& p) { req(p).catalog_alternatives[0].catalog = " "; }, kBlank},
      {"alternatives repeated",
       [&](Package& p) { req(p).catalog_alternatives.push_back(req(p).catalog_alternatives[0]); },
       "mounting catalog alternatives must be unique"},
      {"alternative in two requirements",
       [&](Package& p) { p.mounting.requirements[1].catalog_alternatives = req(p).catalog_alternatives; }, "ok"},
      {"alternative evidence", [&](Package& p) { req(p).catalog_alternatives[0].evidence[0].section = ""; },
       kEvidence},
      {"pair mount blank", [&](Package& p) { req(p).interface_pair->mount = ""; }, kBlank},
      {"pair flange blank", [&](Package& p) { req(p).interface_pair->flange = "\r\n"; }, kBlank},
      {"order_requires past the end", [&](Package& p) { req(p).order_requires = 2; },
       "mounting order_requires index is out of range"},
      {"order_requires without order", [&](Package& p) { p.order.reset(); },
       "mounting order_requires index is out of range"},
      {"required quantity zero", [&](Package& p) { p.order->requires_[0].qty = 0; },
       "mounting required quantity must be positive"},
      {"no sources at all",
       [&](Package& p) {
         // With sources empty, only the second face kept and no requirements left, the package
         // still validates, so nothing that remains refers to a source.
         p.sources.clear();
         p.mounting = MountingSpec{.interfaces = {p.mounting.interfaces[1]}};
       },
       "ok"},
  };
  // The fixture is read once, and each case changes its own copy, so changes never add up.
  const Package tool = fixture("iso9409_tool.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Package p = tool;
    c.change(p);
    EXPECT_EQ(validation(p.mounting, p.sources, p.order), c.message);
  }
}

TEST(MountingSpecValidation, ManyHolesOnOneFace) {
  // 10,000 holes, each fastened, validate through the hashed sets; the
  // last id repeated is still found.
  MountInterface face{.frame = "f", .role = InterfaceRole::Mount};
  face.geometry.emplace();
  // A fastener with thread, head standard, property class and length set; its hole list is filled
  // in the loop below.
  MountFastener f{.thread = {6}, .head_standard = "ISO 4762", .property_class = "8.8", .length_mm = {20, 20}};
  for (int i = 0; i < 10000; ++i) {
    face.geometry->holes.push_back(MountHole{.id = "h" + std::to_string(i), .position_mm = {double(i), 0}});
    f.holes.push_back("h" + std::to_string(i));
  }
  face.fasteners.push_back(f);
  // A small face after the large one reuses the emptied sets: its ids are
  // its own, and its repeated one is still caught.
  MountInterface small{.frame = "f", .role = InterfaceRole::Flange};
  small.geometry.emplace();
  small.geometry->holes = {MountHole{.id = "h0"}, MountHole{.id = "h9999"}};
  MountingSpec spec{.interfaces = {face, small}};
  EXPECT_EQ(validation(spec, {}, std::nullopt), "ok");
  // Now both holes of the small face are "h0", which is caught within that face.
  spec.interfaces[1].geometry->holes[1].id = "h0";
  EXPECT_EQ(validation(spec, {}, std::nullopt), "mounting features need unique ids and finite positions");
  spec.interfaces.pop_back();
  // With the small face gone, the last of the 10,000 holes takes the first one's id, so the
  // duplicate sits at the far end of the list.
  spec.interfaces[0].geometry->holes.back().id = "h0";
  EXPECT_EQ(validation(spec, {}, std::nullopt), "mounting features need unique ids and finite positions");
}

}  // namespace zorvane_model::mounting_records_test_file

#pragma GCC diagnostic pop
