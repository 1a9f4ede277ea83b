// Confirms the catalog records (cited sources, evidence, orders, kits and
// compatibility claims): their strict reading from text and from a parsed
// tree with the exact messages, the section conversions, the hostile inputs
// a manifest can hand over, the three writers with their null rules, the
// schema fragments, the catalog-ID test, and the kit and compatibility
// validators in their rule order.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane_base/json/schema.hpp"
#include "zorvane_base/pose.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_model/catalog_json.hpp"

#include <limits>

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zorvane_model::catalog_records_test_file {

namespace json = zorvane_base::json;
using compatibility::Compatibility;
using compatibility::ProgramListing;
using kit::KitAttachment;
using kit::KitOffset;
using kit::KitRepresentation;
using kit::KitSpec;
using kit::KitSupport;
using mounting::CatalogOrder;
using mounting::CatalogSource;
using mounting::MountEvidence;
using mounting::OrderInclude;
using mounting::OrderRequirement;

namespace {

// The error of the text path (with its position) and of the tree path
// (the same text parsed first, then read from the value), or "ok".
template <class T>
std::pair<std::string, std::string> read_both(std::string_view doc) {
  // Both slots start as "ok" and change only on failure, so a document that passes one path and
  // fails the other shows up as a mismatch in check_reads.
  std::pair<std::string, std::string> out{"ok", "ok"};
  if (auto r = read_catalog_text<T>(doc); !r) out.first = r.error().message();
  // The tree path parses the whole text before converting it. Errors from the parser itself get
  // the "unparsed: " prefix, which keeps them apart from conversion errors reported by from_value.
  auto v = json::parse(doc);
  if (!v) {
    out.second = "unparsed: " + v.error().message();
  } else if (auto r = json::from_value<T>(*v); !r) {
    out.second = r.error().message();
  }
  return out;
}

// A message without its " at line {} column {}" suffix.
std::string unplaced(const std::string& m) {
  const auto at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

// One row of a read table. The tree field is empty in most rows because both paths agree. It is
// filled only where the text reader stops early, for example at trailing characters, while the
// tree reader already holds the whole array.
struct ReadCase {
  std::string_view name;
  std::string_view doc;
  std::string_view text;  // the text path's message without position, or "ok"
  std::string_view tree;  // the tree path's message where it differs ("" = same)
};

template <class T>
void check_reads(std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [text, tree] = read_both<T>(c.doc);
    EXPECT_EQ(unplaced(text), c.text);
    // Only failures are checked for a position, because an "ok" result carries none.
    if (c.text != "ok") EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
    // Conversion errors from from_value have no position, so the tree result is compared whole. An
    // empty tree field falls back to the text path's expected message.
    EXPECT_EQ(tree, c.tree.empty() ? c.text : c.tree);
  }
}

}  // namespace

// Both record types are read in object form and in array form. An array supplies the fields in
// declared order, and its length is checked against the declared field count.
TEST(CatalogRecords, SourcesAndEvidenceReadStrictly) {
  // Keys exactly, the missing one first in declared order, null only for
  // optional values, the array form with its length positions.
  const ReadCase sources[] = {
      {"two keys", R"({"kind":"k","url":"u"})", "ok"},
      {"ref null", R"({"kind":"k","url":"u","ref":null})", "ok"},
      {"only url", R"({"url":"u"})", "missing field `kind`"},
      {"empty", "{}", "missing field `kind`"},
      {"capital key", R"({"kind":"k","url":"u","Kind":"x"})",
       "unknown field `Kind`, expected one of `kind`, `url`, `ref`, `fetched_at`"},
      {"url null", R"({"kind":"k","url":null})", "invalid type: null, expected a string"},
      {"repeated optional", R"({"kind":"k","url":"u","ref":null,"ref":null})", "duplicate field `ref`"},
      {"two texts", R"(["k","u"])", "ok"},
      {"one text", R"(["k"])", "invalid length 1, expected struct CatalogSource with 4 elements"},
      {"no values", "[]", "invalid length 0, expected struct CatalogSource with 4 elements"},
      {"five values", R"(["k","u",null,null,"x"])", "trailing characters",
       "invalid length 5, expected 4 elements in sequence"},
      {"a string", R"("k")", "invalid type: string \"k\", expected struct CatalogSource"},
  };
  // The five-value row shows the two paths differing. The text reader stops at the fifth element
  // and reports trailing characters, while the tree reader reports the length of the whole array.
  check_reads<CatalogSource>(sources);

  // At this stage a source index is only checked as an unsigned integer, so 99 is accepted. A
  // number past 2^64 is first read as a double, so its message names 1.8446744073709552e+19 rather
  // than an integer.
  const ReadCase evidence[] = {
      {"far index, empty section", R"({"source":99,"section":""})", "ok"},
      {"extra key", R"({"source":1,"section":"s","page":2})", "unknown field `page`, expected `source` or `section`"},
      // Refused as soon as met: the rest of this text is never read.
      {"duplicate before anything else", R"({"source":1,"source":"bad")", "duplicate field `source`",
       "unparsed: EOF while parsing an object at line 1 column 26"},
      {"no source", R"({"section":"s"})", "missing field `source`"},
      {"source only", R"({"source":1})", "missing field `section`"},
      {"negative", R"({"source":-1,"section":"s"})", "invalid value: integer `-1`, expected usize"},
      {"fraction", R"({"source":1.5,"section":"s"})", "invalid type: floating point `1.5`, expected usize"},
      {"text", R"({"source":"1","section":"s"})", "invalid type: string \"1\", expected usize"},
      {"past 64 bits", R"({"source":18446744073709551616,"section":"s"})",
       "invalid type: floating point `1.8446744073709552e+19`, expected usize"},
      {"pair", R"([1,"s"])", "ok"},
      {"one value", "[1]", "invalid length 1, expected struct MountEvidence with 2 elements"},
      {"three values", R"([1,"s","t"])", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {"trailing comma", R"([1,"s",])", "trailing comma", "unparsed: trailing comma at line 1 column 8"},
      {"a string", R"("s")", "invalid type: string \"s\", expected struct MountEvidence"},
  };
  // The unclosed duplicate-key row shows that the text path refuses at the second key without
  // reading on. The tree path never gets past parsing, so it reports the missing end instead.
  check_reads<MountEvidence>(evidence);

  // A list holds no keys of its own. An object is refused as a map, and a bad element fails with
  // that element's own message.
  const ReadCase lists[] = {
      {"empty", "[]", "ok"},
      {"an object", "{}", "invalid type: map, expected a sequence"},
      {"one bad element", R"([{"kind":"k","url":"u"},{"kind":"k"}])", "missing field `url`"},
  };
  // In the failing list row the second object lacks url, so the error names url rather than
  // anything about the list.
  check_reads<std::vector<CatalogSource>>(lists);
}

// Every order field has a default, so an empty object and an empty array both read. Null is still
// refused for non-optional fields such as unit and includes.
TEST(CatalogRecords, OrdersReadWithTheirDefaults) {
  const ReadCase orders[] = {
      {"empty object", "{}", "ok"},
      {"empty array", "[]", "ok"},
      {"unit null", R"({"unit":null})", "invalid type: null, expected a string"},
      {"unit twice, equal", R"({"unit":"kit","unit":"kit"})", "duplicate field `unit`"},
      {"includes null", R"({"includes":null})", "invalid type: null, expected a sequence"},
      {"unknown key", R"({"unit":"each","price":1})",
       "unknown field `price`, expected one of `part_number`, `unit`, `includes`, `requires`, `note`"},
      {"six values", R"([null,"each",[],[],null,1])", "trailing characters",
       "invalid length 6, expected 5 elements in sequence"},
      {"an include of quantity 0", R"({"includes":[{"name":"a","qty":0}]})", "ok"},
  };
  // An include quantity of 0 reads without complaint. Positive quantities are required only later,
  // by kit validation.
  check_reads<CatalogOrder>(orders);

  const ReadCase includes[] = {
      {"name only", R"({"name":"a"})", "ok"},
      {"no name", R"({"qty":1})", "missing field `name`"},
      {"negative", R"({"name":"a","qty":-1})", "invalid value: integer `-1`, expected u32"},
      {"float", R"({"name":"a","qty":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"exponent", R"({"name":"a","qty":1e0})", "invalid type: floating point `1.0`, expected u32"},
      {"past u32", R"({"name":"a","qty":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"largest u32", R"({"name":"a","qty":4294967295})", "ok"},
      {"past 64 bits", R"({"name":"a","qty":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u32"},
      {"quantity", R"({"name":"a","quantity":2})",
       "unknown field `quantity`, expected one of `name`, `catalog`, `part_number`, `qty`, `note`"},
      {"empty array", "[]", "invalid length 0, expected struct OrderInclude with 5 elements"},
      {"a number", "3", "invalid type: integer `3`, expected struct OrderInclude"},
  };
  // An exponent such as 1e0 counts as a float even though its value is whole. 4294967295 is the
  // largest u32 accepted, and 4294967296 is refused as out of range rather than as a float.
  check_reads<OrderInclude>(includes);

  const ReadCase requirements[] = {
      {"empty", "{}", "ok"},
      {"unknown key", R"({"kind":"screw"})",
       "unknown field `kind`, expected one of `category`, `catalog`, `part_number`, `qty`, `note`"},
      {"a boolean", "true", "invalid type: boolean `true`, expected struct OrderRequirement"},
  };
  // A requirement has no required key at all, so an empty object reads. Unknown keys are still
  // refused.
  check_reads<OrderRequirement>(requirements);

  // Defaults: unit "each", qty 1 in both lists; one text in an array is
  // the part number.
  const auto order = read_catalog_text<CatalogOrder>(R"(["P-1"])");
  ASSERT_TRUE(order);
  // The comparison record sets only part_number, so this also confirms that the default unit is
  // "each" and both lists are empty.
  EXPECT_EQ(*order, (CatalogOrder{.part_number = "P-1"}));
  const auto req = read_catalog_text<OrderRequirement>("{}");
  ASSERT_TRUE(req);
  // When the key is absent, qty defaults to 1. An explicit 0, as read earlier, is kept as 0.
  EXPECT_EQ(req->qty, 1u);
}

TEST(CatalogRecords, KitsReadWithTheirDefaultsAndPositions) {
  // rep is a minimal valid representation, reused to build complete kit documents in both object
  // and array form.
  constexpr std::string_view rep = R"({"status":"unknown","note":"n"})";
  const std::string att = R"({"package":"a/b/c/r1","alias":"x","parent_frame":"p","mount_frame":"m"})";
  const std::string kit_ok = std::string(R"({"base":"a/b/c/r1","attachments":[)") + att +
                             R"(],"representation":)" + std::string(rep) + "}";
  // The array form lists base, attachments, manufacturer_support and representation in declared
  // order. Here manufacturer_support is an empty list.
  const std::string four = "[\"b\",[],[]," + std::string(rep) + "]";
  // manufacturer_support may be left out but may not be null. A null is refused as "expected a
  // sequence".
  const std::string support_null =
      R"({"base":"b","attachments":[],"manufacturer_support":null,"representation":)" + std::string(rep) + "}";
  const ReadCase kits[] = {
      {"complete", kit_ok, "ok"},
      {"unknown key", R"({"base":"b","kind":"kit"})",
       "unknown field `kind`, expected one of `base`, `attachments`, `manufacturer_support`, `representation`"},
      {"attachments and representation missing", R"({"base":"b"})", "missing field `attachments`"},
      {"representation missing", R"({"base":"b","attachments":[]})", "missing field `representation`"},
      {"two values", R"(["b",[]])", "invalid length 3, expected struct KitSpec with 4 elements"},
      {"three values", R"(["b",[],[]])", "invalid length 3, expected struct KitSpec with 4 elements"},
      {"one value", R"(["b"])", "invalid length 1, expected struct KitSpec with 4 elements"},
      {"no value", "[]", "invalid length 0, expected struct KitSpec with 4 elements"},
      {"four values", four, "ok"},
      {"support null", support_null, "invalid type: null, expected a sequence"},
  };
  // The missing-field rows show the error names the first missing field in declared order:
  // attachments before representation.
  check_reads<KitSpec>(kits);

  // An offset defaults both xyz and rpy, so an empty object and an empty array read. Integer
  // components are accepted as f64.
  const ReadCase offsets[] = {
      {"empty object", "{}", "ok"},
      {"empty array", "[]", "ok"},
      {"integers", R"({"xyz":[1,2,3]})", "ok"},
      {"z key", R"({"z":1})", "unknown field `z`, expected `xyz` or `rpy`"},
      {"two numbers", R"({"xyz":[1,2]})", "invalid length 2, expected an array of length 3"},
      {"four numbers", R"({"xyz":[1,2,3,4]})", "trailing characters",
       "invalid length 4, expected 3 elements in sequence"},
      {"a string element", R"({"rpy":[0,"a",0]})", "invalid type: string \"a\", expected f64"},
      {"not an array", R"({"rpy":0})", "invalid type: integer `0`, expected an array of length 3"},
      {"beyond the double range", R"({"xyz":[1e400,0,0]})", "number out of range",
       "unparsed: number out of range at line 1 column 13"},
  };
  // 1e400 overflows a double, so the parser refuses it at column 13, before the three-element
  // length check could run.
  check_reads<KitOffset>(offsets);

  // An attachment needs four values in array form because its fifth field, offset, has a default.
  const ReadCase attachments[] = {
      {"three values", R"(["p","a","f"])", "invalid length 3, expected struct KitAttachment with 5 elements"},
      {"four values", R"(["p","a","f","m"])", "ok"},
      {"missing alias", R"({"package":"p","parent_frame":"f","mount_frame":"m"})", "missing field `alias`"},
  };
  check_reads<KitAttachment>(attachments);

  // scope has a single variant. It may be written as that exact string or as a one-key object
  // whose value is null. Case, hyphen, truncation and any other shape are refused.
  const ReadCase supports[] = {
      {"evidence empty, no note", R"({"host":"h","scope":"mechanical_mounting","evidence":[]})", "ok"},
      {"note null", R"({"host":"h","scope":"mechanical_mounting","evidence":[],"note":null})", "ok"},
      {"no evidence", R"({"host":"h","scope":"mechanical_mounting"})", "missing field `evidence`"},
      {"no scope nor evidence", R"({"host":"h"})", "missing field `scope`"},
      {"capital scope", R"({"host":"h","scope":"Mechanical_mounting","evidence":[]})",
       "unknown variant `Mechanical_mounting`, expected `mechanical_mounting`"},
      {"hyphenated scope", R"({"host":"h","scope":"mechanical-mounting","evidence":[]})",
       "unknown variant `mechanical-mounting`, expected `mechanical_mounting`"},
      {"short scope", R"({"host":"h","scope":"mechanical","evidence":[]})",
       "unknown variant `mechanical`, expected `mechanical_mounting`"},
      {"scope as a one-key object", R"({"host":"h","scope":{"mechanical_mounting":null},"evidence":[]})", "ok"},
      {"scope object of two keys", R"({"host":"h","scope":{"mechanical_mounting":null,"x":null},"evidence":[]})",
       "expected value", "invalid value: map, expected map with a single key"},
      {"scope empty object", R"({"host":"h","scope":{},"evidence":[]})", "expected value",
       "invalid value: map, expected map with a single key"},
      {"scope object with a number key", R"({"host":"h","scope":{1:null},"evidence":[]})", "key must be a string",
       "unparsed: key must be a string at line 1 column 22"},
      {"scope object holding a value", R"({"host":"h","scope":{"mechanical_mounting":1},"evidence":[]})",
       "invalid type: integer `1`, expected unit"},
      {"scope a number", R"({"host":"h","scope":1,"evidence":[]})", "expected value",
       "invalid type: integer `1`, expected string or map"},
      {"scope null", R"({"host":"h","scope":null,"evidence":[]})", "expected value",
       "invalid type: null, expected string or map"},
      {"extra key", R"({"host":"h","scope":"mechanical_mounting","evidence":[],"url":"u"})",
       "unknown field `url`, expected one of `host`, `scope`, `evidence`, `note`"},
      {"note twice", R"({"host":"h","scope":"mechanical_mounting","evidence":[],"note":null,"note":"a"})",
       "duplicate field `note`"},
      {"three values", R"(["h","mechanical_mounting",[]])", "ok"},
      {"two values", R"(["h","mechanical_mounting"])", "invalid length 2, expected struct KitSupport with 4 elements"},
  };
  // A support record without a note reads, because only note is optional among its four fields.
  check_reads<KitSupport>(supports);

  // A verified status with no evidence still reads. Requiring evidence when verified belongs to
  // validation, not to reading. Only status and note are required.
  const ReadCase representations[] = {
      {"no evidence", R"({"status":"unknown","note":"n"})", "ok"},
      {"empty note", R"({"status":"verified","note":""})", "ok"},
      {"status as a one-key object", R"({"status":{"verified":null},"note":"n"})", "ok"},
      {"no note", R"({"status":"verified"})", "missing field `note`"},
      {"no status nor note", "{}", "missing field `status`"},
      {"note null", R"({"status":"verified","note":null})", "invalid type: null, expected a string"},
      {"capital status", R"({"status":"Verified","note":"n"})",
       "unknown variant `Verified`, expected one of `verified`, `reference`, `unknown`"},
      {"status with a trailing blank", R"({"status":"verified ","note":"n"})",
       "unknown variant `verified `, expected one of `verified`, `reference`, `unknown`"},
      {"three values", R"(["reference",[],"n"])", "ok"},
      {"status alone", R"(["reference"])", "invalid length 2, expected struct KitRepresentation with 3 elements"},
      {"status and evidence", R"(["reference",[]])",
       "invalid length 2, expected struct KitRepresentation with 3 elements"},
      {"no values", "[]", "invalid length 0, expected struct KitRepresentation with 3 elements"},
  };
  // A trailing blank in the status is not trimmed, so "verified " is an unknown variant.
  check_reads<KitRepresentation>(representations);

  // Exact positions on the text path: where the reader stood.
  EXPECT_EQ(read_catalog_text<MountEvidence>("\"s\"").error().message(),
            "invalid type: string \"s\", expected struct MountEvidence at line 1 column 3");
  EXPECT_EQ(read_catalog_text<KitSpec>("{\n  \"base\": \"b\",\n  \"attachments\": [],\n  \"kind\": 1\n}").error().message(),
            "unknown field `kind`, expected one of `base`, `attachments`, `manufacturer_support`, `representation` "
            "at line 4 column 8");
  // A missing field is reported where the object ends. Column 21 is the closing brace of this
  // 21-character text.
  EXPECT_EQ(read_catalog_text<KitRepresentation>(R"({"status":"verified"})").error().message(),
            "missing field `note` at line 1 column 21");
}

// Compatibility keeps keys it does not know, so a repeated unknown key reads. Its own keys stay
// strict about duplicates, null and element types.
TEST(CatalogRecords, CompatibilityIsOpen) {
  const ReadCase cases[] = {
      {"empty", "{}", "ok"},
      {"an array", "[]", "invalid type: sequence, expected struct Compatibility"},
      {"mounts twice, equal", R"({"mounts":[],"mounts":[]})", "duplicate field `mounts`"},
      {"mounts null", R"({"mounts":null})", "invalid type: null, expected a sequence"},
      {"a number in mounts", R"({"mounts":[1]})", "invalid type: integer `1`, expected a string"},
      {"an unknown key twice", R"({"x":1,"x":2})", "ok"},
      {"a bad listing", R"({"programs":[{"name":"n","status":"Listed","evidence":[]}]})",
       "unknown variant `Listed`, expected `listed` or `unknown`"},
  };
  // A bad nested listing fails the whole record with the listing's own message.
  check_reads<Compatibility>(cases);

  const ReadCase listings[] = {
      {"no note", R"({"name":"n","status":"listed","evidence":[]})", "ok"},
      {"three values", R"(["n","unknown",[]])", "ok"},
      {"two values", R"(["n","listed"])", "invalid length 2, expected struct ProgramListing with 4 elements"},
      {"url", R"({"name":"n","status":"listed","evidence":[],"url":"u"})",
       "unknown field `url`, expected one of `name`, `status`, `evidence`, `note`"},
      {"no status", R"({"name":"n","evidence":[]})", "missing field `status`"},
      {"no name nor status", R"({"evidence":[]})", "missing field `name`"},
      {"no evidence", R"({"name":"n","status":"listed"})", "missing field `evidence`"},
      {"status object", R"({"name":"n","status":{"listed":null},"evidence":[]})", "ok"},
  };
  check_reads<ProgramListing>(listings);

  // Unknown keys: by key, the last repeat winning, number kinds kept,
  // objects inside sorted; a key differing from `mounts` by case is one.
  const auto c = read_catalog_text<Compatibility>(
      R"({"z":{"b":1,"a":-2,"b":3},"Mounts":["m"],"mounts":["ISO 9409-1-50-4-M6"],"y":1.0,"y":18446744073709551616,"a":null})");
  // The input mixes a case-variant key, repeated unknown keys, a duplicate inside a nested object
  // and a number past 64 bits.
  ASSERT_TRUE(c) << c.error().message();
  // Only the lowercase mounts fills the typed field. "Mounts" differs by case and lands in extra.
  EXPECT_EQ(c->mounts, std::vector<std::string>{"ISO 9409-1-50-4-M6"});
  std::vector<std::string> keys;
  for (const auto& [k, v] : c->extra) keys.push_back(k);
  // extra iterates in sorted byte order, so "Mounts" comes before "a" because uppercase letters
  // sort below lowercase.
  EXPECT_EQ(keys, (std::vector<std::string>{"Mounts", "a", "y", "z"}));
  // The kept y is the later value, which exceeds 64 bits and is therefore stored as a Float.
  EXPECT_EQ(c->extra.at("y").kind(), json::Value::Kind::Float);
  // Inside z the repeated b keeps its last value 3 and the keys are sorted, so entry 0 is a,
  // holding the integer -2.
  EXPECT_EQ(c->extra.at("z").as_object()[0].value.kind(), json::Value::Kind::Int);
  // The typed writer puts its three own keys first in declared order, then the extra keys sorted.
  // requires_adapter and programs are written even though the input lacked them.
  EXPECT_EQ(json::to_compact(*c),
            R"({"mounts":["ISO 9409-1-50-4-M6"],"requires_adapter":[],"programs":[],"Mounts":["m"],"a":null,)"
            R"("y":1.8446744073709552e+19,"z":{"a":-2,"b":3}})");
  // In the value form the own keys stand among the others.
  EXPECT_EQ(json::to_compact(json::to_value(*c)),
            R"({"Mounts":["m"],"a":null,"mounts":["ISO 9409-1-50-4-M6"],"programs":[],"requires_adapter":[],)"
            R"("y":1.8446744073709552e+19,"z":{"a":-2,"b":3}})");
  // Equality sees `extra`, and not the order the keys came in.
  const auto same = read_catalog_text<Compatibility>(
      R"({"a":null,"y":18446744073709551616,"mounts":["ISO 9409-1-50-4-M6"],"Mounts":["m"],"z":{"a":-2,"b":3}})");
  ASSERT_TRUE(same);
  // same lists the keys in another order and without the repeats, yet compares equal to c.
  EXPECT_EQ(*c, *same);
  Compatibility other = *same;
  // Changing only the nested a from -2 to -3 is enough to make the records differ.
  other.extra.at("z").as_object()[0].value = json::Value(std::int64_t{-3});
  EXPECT_NE(*c, other);
  // A round trip through the value form gives back an equal record, extra included.
  const auto from_tree = json::from_value<Compatibility>(json::to_value(*c));
  ASSERT_TRUE(from_tree);
  EXPECT_EQ(*from_tree, *c);
  // A default Compatibility still writes all three of its own keys, each as an empty list.
  EXPECT_EQ(json::to_compact(Compatibility{}), R"({"mounts":[],"requires_adapter":[],"programs":[]})");
}

TEST(CatalogRecords, SectionConversions) {
  // Each section reader returns an optional. A literal null, with any surrounding white space,
  // gives nullopt rather than a record.
  EXPECT_EQ(KitSpec::json("null").value(), std::nullopt);
  EXPECT_EQ(CatalogOrder::json(" \n null \t").value(), std::nullopt);
  EXPECT_EQ(Compatibility::json("null").value(), std::nullopt);
  // An empty list reads as a present but empty vector, which is distinct from the null case above.
  const auto empty_list = CatalogSource::json("[]");
  ASSERT_TRUE(empty_list && *empty_list);
  EXPECT_TRUE((*empty_list)->empty());
  // An empty object gives a record equal to the default order.
  EXPECT_EQ(CatalogOrder::json("{}").value(), CatalogOrder{});

  struct Case {
    std::string_view name;
    std::string message;
  };
  const Case cases[] = {
      {"order then a character", CatalogOrder::json("{} x").error().message()},
      {"kit then a comma", KitSpec::json(R"({"base":"b"},)").error().message()},
      {"empty text", KitSpec::json("").error().message()},
      {"white space only", Compatibility::json("  ").error().message()},
      {"sources as an object", CatalogSource::json("{}").error().message()},
      {"compatibility then more", Compatibility::json("{} {}").error().message()},
  };
  // Columns point at the offending character: in "{} x" the x is column 4. Empty text fails at
  // column 0, and two spaces fail at column 2.
  const std::string_view want[] = {
      "trailing characters at line 1 column 4",
      // The value is read whole first: its own fault comes before what follows.
      "missing field `attachments` at line 1 column 12",
      "EOF while parsing a value at line 1 column 0",
      "EOF while parsing a value at line 1 column 2",
      "invalid type: map, expected a sequence at line 1 column 0",
      "trailing characters at line 1 column 4",
  };
  // cases and want are parallel arrays matched by index, so a row added to one needs its partner
  // in the other.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].message, want[i]);
  }
  // Here the kit is complete, so the only remaining error is the comma after it, reported at that
  // comma's column.
  EXPECT_EQ(KitSpec::json(R"({"base":"b","attachments":[],"representation":{"status":"unknown","note":""}},)")
                .error()
                .message(),
            "trailing characters at line 1 column 78");
}

TEST(CatalogRecords, HostileInputsAreRefusedWithTheirPlace) {
  // What Python's json.dumps and YAML hand over: escaped surrogate pairs
  // read as one character; a lone surrogate, NaN and Infinity tokens and
  // nesting past the limit are refused where they stand, never by
  // exhausting the stack.
  const auto pair = read_catalog_text<MountEvidence>(R"({"source":0,"section":"p. \ud83d\ude00 \u00e9"})");
  // The escapes must read without error. The next line checks the bytes they become.
  ASSERT_TRUE(pair);
  // The two escapes of the pair are joined into a single UTF-8 character in the stored section,
  // not kept as two separate ones.
  EXPECT_EQ(pair->section, "p. \xF0\x9F\x98\x80 \xC3\xA9");

  // deep_object is never closed. The refusal must come at the depth limit, long before the missing
  // braces would be reached.
  const std::string deep_array = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string deep_object = "{\"x\":";
  for (int i = 0; i < 100000; ++i) deep_object += "{\"a\":";
  struct Case {
    std::string_view name;
    std::string doc;
    std::string_view message;
  };
  // A lone leading surrogate fails at the character after its escape, for lacking a partner. A
  // lone trailing surrogate fails at the escape itself.
  const Case cases[] = {
      {"lone leading surrogate", R"({"mounts":["\ud800"]})", "unexpected end of hex escape at line 1 column 19"},
      {"lone trailing surrogate", R"({"mounts":["\udc00"]})", "lone leading surrogate in hex escape at line 1 column 18"},
      {"lone surrogate in an unknown key's value", R"({"x":"a\ud800b"})", "unexpected end of hex escape at line 1 column 14"},
      {"NaN", R"({"x":NaN})", "expected value at line 1 column 6"},
      {"Infinity", R"({"x":[Infinity]})", "expected value at line 1 column 7"},
      {"-Infinity", R"({"x":-Infinity})", "invalid number at line 1 column 7"},
      {"100000-deep array in an unknown key", deep_array, "recursion limit exceeded at line 1 column 132"},
      {"100000-deep object in an unknown key", deep_object, "recursion limit exceeded at line 1 column 636"},
  };
  // Every hostile text sits in an unknown key of Compatibility, so it passes through the open
  // extra map that accepts arbitrary values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Compatibility::json(c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The section is level 1: 127 levels read, the 128th is refused.
  const auto nested = [](int levels) {
    return "{\"x\":" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  // One level below the limit must read in full.
  EXPECT_TRUE(Compatibility::json(nested(kCatalogDepthLimit - 1)));
  // Column 132 matches the 100000-deep array row: both stop at the same opening bracket, the 127th
  // after the five-character {"x": prefix.
  EXPECT_EQ(Compatibility::json(nested(kCatalogDepthLimit)).error().message(),
            "recursion limit exceeded at line 1 column 132");
}

TEST(CatalogRecords, WritersKeepTheNullRules) {
  // The url holds a tab and a non-ASCII letter. The writer escapes the tab and leaves the letter
  // as raw UTF-8.
  const CatalogSource source{.kind = "manufacturer_datasheet", .url = "https://x/\tä"};
  // Absent optional fields are written as null rather than left out, in declared order.
  EXPECT_EQ(json::to_compact(source),
            R"({"kind":"manufacturer_datasheet","url":"https://x/\tä","ref":null,"fetched_at":null})");
  // The value form sorts keys alphabetically, unlike the typed writer.
  EXPECT_EQ(json::to_compact(json::to_value(source)),
            R"({"fetched_at":null,"kind":"manufacturer_datasheet","ref":null,"url":"https://x/\tä"})");
  // The pretty writer indents by two spaces and puts one key per line.
  EXPECT_EQ(json::to_pretty(MountEvidence{3, "p. 4"}), "{\n  \"source\": 3,\n  \"section\": \"p. 4\"\n}");

  std::string order;
  // serialize appends to the string it is given. A default order writes unit "each", empty lists
  // and null optionals.
  CatalogOrder{}.serialize(order);
  EXPECT_EQ(order, R"({"part_number":null,"unit":"each","includes":[],"requires":[],"note":null})");
  std::string include;
  // A qty of 0 is written as given, not replaced by the default 1.
  OrderInclude{.name = "arm", .qty = 0}.serialize(include);
  EXPECT_EQ(include, R"({"name":"arm","catalog":null,"part_number":null,"qty":0,"note":null})");

  const KitSupport support{.host = "a/b/c/r1"};
  // A default support record writes its single scope variant as a string.
  EXPECT_EQ(json::to_compact(support), R"({"host":"a/b/c/r1","scope":"mechanical_mounting","evidence":[],"note":null})");
  EXPECT_EQ(json::to_compact(json::to_value(support)),
            R"({"evidence":[],"host":"a/b/c/r1","note":null,"scope":"mechanical_mounting"})");
  // A zero offset and an empty support list are written in full; an empty
  // evidence list stays on its key's line.
  const KitSpec kit{.base = "a/b/c/r1",
                    .attachments = {KitAttachment{.package = "a/b/d/r2", .alias = "g", .parent_frame = "f",
                                                  .mount_frame = "m"}},
                    .representation = {.status = kit::RepresentationStatus::Reference, .note = "n"}};
  // Defaults are written in full: the zero offset on the attachment, the empty
  // manufacturer_support list and the empty evidence list.
  EXPECT_EQ(json::to_compact(kit),
            R"({"base":"a/b/c/r1","attachments":[{"package":"a/b/d/r2","alias":"g","parent_frame":"f",)"
            R"("mount_frame":"m","offset":{"xyz":[0.0,0.0,0.0],"rpy":[0.0,0.0,0.0]}}],"manufacturer_support":[],)"
            R"("representation":{"status":"reference","evidence":[],"note":"n"}})");
  const std::string pretty = json::to_pretty(kit.representation);
  EXPECT_EQ(pretty, "{\n  \"status\": \"reference\",\n  \"evidence\": [],\n  \"note\": \"n\"\n}");
  // An absent kit writes the literal null, the same text the section reader turns back into
  // nullopt.
  EXPECT_EQ(json::to_compact(std::optional<KitSpec>{}), "null");
  // Each written form reads back to the record.
  for (const std::string& text : {json::to_compact(kit), json::to_pretty(kit)}) {
    const auto back = KitSpec::json(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, kit);
  }
  // The value form must also round-trip to an equal kit.
  EXPECT_EQ(json::from_value<KitSpec>(json::to_value(kit)).value(), kit);
}

TEST(CatalogRecords, SchemaFragments) {
  json::SchemaGenerator g;
  // Registering a type also registers every record it reaches, so KitAttachment, KitScope and
  // ProgramListing appear without being asked for.
  g.subschema_for<KitSpec>();
  g.subschema_for<Compatibility>();
  g.subschema_for<CatalogOrder>();
  g.subschema_for<std::vector<CatalogSource>>();
  const auto& defs = g.definitions();
  const auto def = [&](const char* name) { return json::to_compact(defs.at(name)); };
  // offset has a zero default and so is absent from required. additionalProperties false matches
  // the reader refusing unknown keys.
  EXPECT_EQ(def("KitAttachment"),
            R"({"type":"object","properties":{"package":{"type":"string"},"alias":{"type":"string"},)"
            R"("parent_frame":{"type":"string"},"mount_frame":{"type":"string"},)"
            R"("offset":{"$ref":"#/$defs/KitOffset","default":{"rpy":[0.0,0.0,0.0],"xyz":[0.0,0.0,0.0]}}},)"
            R"("required":["package","alias","parent_frame","mount_frame"],"additionalProperties":false})");
  EXPECT_EQ(json::to_compact(*defs.at("KitSupport").find("properties")->find("scope")),
            R"({"$ref":"#/$defs/KitScope","description":"Only mechanical mounting is evaluated; electrical claims are separate."})");
  EXPECT_EQ(def("KitScope"), R"({"type":"string","enum":["mechanical_mounting"]})");
  // additionalProperties true matches the reader keeping unknown keys, and no key is required.
  EXPECT_EQ(def("Compatibility"),
            R"({"type":"object","properties":{"mounts":{"type":"array","items":{"type":"string"},"default":[]},)"
            R"("requires_adapter":{"type":"array","items":{"type":"string"},"default":[]},)"
            R"("programs":{"type":"array","items":{"$ref":"#/$defs/ProgramListing"},"default":[]}},)"
            R"("additionalProperties":true})");
  // qty carries minimum 0 and default 1, matching the reader, which accepts 0 and fills in 1 when
  // the key is absent.
  EXPECT_EQ(def("OrderInclude"),
            R"({"type":"object","properties":{"name":{"type":"string"},)"
            R"("catalog":{"type":["string","null"],"default":null},)"
            R"("part_number":{"type":["string","null"],"default":null},)"
            R"("qty":{"type":"integer","format":"uint32","minimum":0,"default":1},)"
            R"("note":{"type":["string","null"],"default":null}},"required":["name"],"additionalProperties":false})");
  // CatalogOrder has no required list at all, consistent with an empty object reading.
  EXPECT_EQ(defs.at("CatalogOrder").find("required"), nullptr);
  EXPECT_EQ(json::to_compact(*defs.at("MountEvidence").find("properties")->find("source")),
            R"({"type":"integer","format":"uint","minimum":0,"description":"Index into the package's existing `sources` array."})");
  // A representation requires only status and note. evidence is optional in the schema as it is in
  // the reader.
  EXPECT_EQ(json::to_compact(*defs.at("KitRepresentation").find("required")), R"(["status","note"])");
}

TEST(CatalogRecords, FullCatalogIds) {
  struct Case {
    std::string_view id;
    bool full;
  };
  const Case cases[] = {
      {"acme/arms/ur5e/r1", true},         {"acme/arms/ur5e/r10", true},
      {"0x/a-b/c_d.e-2/r123456789012345678901234567890", true},
      {"acme/arms/ur5e/r", false},         {"acme/arms/ur5e/r0", false},
      {"acme/arms/ur5e/r01", false},       {"acme/arms/ur5e/R1", false},
      {"acme/arms/ur5e/r1a", false},       {"acme/arms/ur5e", false},
      {"acme/arms/ur5e/r1/x", false},      {"/acme/arms/ur5e/r1", false},
      {"acme/arms/ur5e/r1/", false},       {"acme//ur5e/r1", false},
      {"", false},                         {"Acme/arms/ur5e/r1", false},
      {"acme/arms.x/ur5e/r1", false},      {"acme/_arms/ur5e/r1", false},
      {"acme/arms/-ur5e/r1", false},       {"acme/arms/.ur5e/r1", false},
      {"acm\xC3\xA9/arms/ur5e/r1", false}, {"acme/arms/ur 5e/r1", false},
  };
  // The rows bound the rule. A full ID has exactly four non-empty segments and ends in a lowercase
  // r followed by a number with no leading zero and not 0. Only lowercase ASCII is allowed, no
  // segment starts with '-', '_' or '.', and a dot is refused in the second segment.
  for (const Case& c : cases) EXPECT_EQ(is_full_catalog_id(c.id), c.full) << c.id;
}

TEST(CatalogRecords, BlankMeansUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {" \t\n\v\f\r", true},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       true},
      {"\x1C\x1D\x1E\x1F", false},        // Python's isspace takes these
      {"\xE2\x80\x8B", false},            // zero width space: not White_Space
      {" a ", false},
      {"\xC2", false},                    // a broken sequence is content
      {"\xEF\xBB\xBF", false},            // byte-order mark
  };
  // Blankness follows the Unicode White_Space property on decoded characters. An empty string is
  // blank, and a byte that does not decode counts as content.
  for (const Case& c : cases) EXPECT_EQ(zorvane_base::is_blank(c.text), c.blank) << c.text;
}

TEST(CatalogRecords, KitOffsetQuaternionByHalfAngles) {
  const double h = std::sqrt(0.5);
  // A yaw of pi/2 alone gives the half angle pi/4, so the quaternion is (0, 0, sin pi/4, cos
  // pi/4), about (0, 0, 0.70711, 0.70711), in x, y, z, w order.
  const auto q = KitOffset{.rpy = {0, 0, std::numbers::pi / 2}}.quaternion();
  EXPECT_EQ(q[0], 0);
  EXPECT_EQ(q[1], 0);
  EXPECT_NEAR(q[2], h, 2e-16);
  EXPECT_NEAR(q[3], h, 2e-16);
  // The same bits as the model's own roll-pitch-yaw conversion.
  for (const std::array<double, 3> rpy : {std::array<double, 3>{0.3, -1.2, 2.9}, {3.1, 1.5707963, -0.2}}) {
    const auto a = KitOffset{.rpy = rpy}.quaternion();
    const auto b = zorvane_base::Pose::quat_from_rpy(rpy[0], rpy[1], rpy[2]);
    // EXPECT_EQ, not EXPECT_NEAR: both conversions must produce identical bits, including for a
    // pitch close to pi/2.
    EXPECT_EQ(a, (std::array<double, 4>{b.x(), b.y(), b.z(), b.w()}));
  }
}

namespace {

// A real kit: an arm, a tool coupling, and one gripper attached twice, with
// the manufacturer's datasheet and CAD files as sources.
struct KitFixture {
  // Source 0 is a datasheet and source 1 is CAD. Support evidence cites both, and validation
  // refuses support whose only citation is the CAD file.
  std::vector<CatalogSource> sources{
      {.kind = "manufacturer_datasheet", .url = "https://example.com/kit-datasheet.pdf", .ref = "rev C"},
      {.kind = "manufacturer_cad", .url = "https://example.com/kit.step"},
  };
  // Include quantities by catalog are arm 1, coupling 1 and gripper 2. These equal the base once
  // plus the three attachments. The cable set has no catalog, so it stays out of that count.
  std::optional<CatalogOrder> order = CatalogOrder{
      .part_number = "KIT-2F-85",
      .unit = "kit",
      .includes = {{.name = "arm", .catalog = "acme/arms/ur5e/r3"},
                   {.name = "coupling", .catalog = "acme/couplings/c-1/r1"},
                   {.name = "gripper", .catalog = "acme/grippers/2f-85/r2", .qty = 2},
                   {.name = "cable set", .part_number = "CB-6"}},
  };
  // The two gripper attachments share one package but need distinct aliases. Their parent frames
  // name frames inside the coupling by alias.
  KitSpec kit{
      .base = "acme/arms/ur5e/r3",
      .attachments = {{.package = "acme/couplings/c-1/r1", .alias = "coupling", .parent_frame = "tool0",
                       .mount_frame = "base_link", .offset = {.xyz = {0, 0, 0.005}}},
                      {.package = "acme/grippers/2f-85/r2", .alias = "left", .parent_frame = "coupling/tool_a",
                       .mount_frame = "robotiq_base", .offset = {.rpy = {0, 0, 1.5707963267948966}}},
                      {.package = "acme/grippers/2f-85/r2", .alias = "right", .parent_frame = "coupling/tool_b",
                       .mount_frame = "robotiq_base"}},
      .manufacturer_support = {{.host = "acme/arms/ur5e/r3", .evidence = {{1, "sheet 2"}, {0, "p. 7, table 3"}}}},
      .representation = {.status = kit::RepresentationStatus::Verified,
                         .evidence = {{1, "assembly model"}},
                         .note = "CAD assembly from the manufacturer"},
  };
  // Validates the kit against this fixture's sources and order. The result is "ok" or the message
  // of the first rule broken.
  std::string message() const {
    const auto r = kit.validate(sources, order);
    return r ? "ok" : r.error().message();
  }
};

}  // namespace

TEST(CatalogRecords, KitValidationRunsItsRulesInOrder) {
  // The real kit passes; each single change then gives exactly its rule's
  // sentence, which also shows the rules run in their order (every change
  // below leaves the earlier rules satisfied).
  EXPECT_EQ(KitFixture{}.message(), "ok");
  // Each message is a single sentence per rule, shared by every change that breaks that rule.
  const std::string base = "kit needs a full base catalog ID and attachments";
  const std::string attachment = "invalid kit attachment: IDs, unique aliases, frames and finite offsets required";
  const std::string no_order = "kit requires order";
  const std::string unit = "kit requires order.unit=kit and a manufacturer part_number";
  const std::string qty = "kit include quantity must be positive";
  const std::string assembly = "kit assembly must match order.includes catalog quantities";
  const std::string support = "kit support requires an exact host and manufacturer documentary evidence";
  const std::string representation = "kit representation needs a note and valid evidence (required when verified)";
  struct Case {
    std::string_view name;
    void (*change)(KitFixture&);
    const std::string& message;
  };
  const Case cases[] = {
      {"no attachments", [](KitFixture& f) { f.kit.attachments.clear(); }, base},
      {"three-segment base", [](KitFixture& f) { f.kit.base = "acme/arms/ur5e"; }, base},
      {"base at r0", [](KitFixture& f) { f.kit.base = "acme/arms/ur5e/r0"; }, base},
      {"package at r0", [](KitFixture& f) { f.kit.attachments[0].package = "acme/couplings/c-1/r0"; }, attachment},
      {"repeated alias", [](KitFixture& f) { f.kit.attachments[2].alias = "left"; }, attachment},
      {"alias starting with _", [](KitFixture& f) { f.kit.attachments[1].alias = "_left"; }, attachment},
      {"alias with a capital", [](KitFixture& f) { f.kit.attachments[1].alias = "Left"; }, attachment},
      {"empty parent frame", [](KitFixture& f) { f.kit.attachments[1].parent_frame = ""; }, attachment},
      {"empty mount frame", [](KitFixture& f) { f.kit.attachments[2].mount_frame = ""; }, attachment},
      {"NaN offset", [](KitFixture& f) { f.kit.attachments[0].offset.xyz[2] = std::nan(""); }, attachment},
      {"infinite roll", [](KitFixture& f) { f.kit.attachments[0].offset.rpy[0] = -std::numeric_limits<double>::infinity(); }, attachment},
      {"no order", [](KitFixture& f) { f.order.reset(); }, no_order},
      {"unit each", [](KitFixture& f) { f.order->unit = "each"; }, unit},
      {"unit Kit", [](KitFixture& f) { f.order->unit = "Kit"; }, unit},
      {"unit with a trailing space", [](KitFixture& f) { f.order->unit = "kit "; }, unit},
      {"no part number", [](KitFixture& f) { f.order->part_number.reset(); }, unit},
      {"white-space part number", [](KitFixture& f) { f.order->part_number = " \u3000"; }, unit},
      {"quantity 0 without catalog", [](KitFixture& f) { f.order->includes[3].qty = 0; }, qty},
      {"gripper once", [](KitFixture& f) { f.order->includes[2].qty = 1; }, assembly},
      {"another catalog included", [](KitFixture& f) { f.order->includes[3].catalog = "acme/cables/c/r1"; }, assembly},
      {"base not included", [](KitFixture& f) { f.order->includes.erase(f.order->includes.begin()); }, assembly},
      {"revision differs", [](KitFixture& f) { f.order->includes[1].catalog = "acme/couplings/c-1/r2"; }, assembly},
      {"host without revision", [](KitFixture& f) { f.kit.manufacturer_support[0].host = "acme/arms/ur5e"; }, support},
      {"support without evidence", [](KitFixture& f) { f.kit.manufacturer_support[0].evidence.clear(); }, support},
      {"only CAD cited", [](KitFixture& f) { f.kit.manufacturer_support[0].evidence.pop_back(); }, support},
      {"evidence past the sources", [](KitFixture& f) { f.kit.manufacturer_support[0].evidence[0].source = 2; },
       support},
      {"blank section", [](KitFixture& f) { f.kit.manufacturer_support[0].evidence[0].section = "\t"; }, support},
      {"datasheet with a blank url", [](KitFixture& f) { f.sources[0].url = " "; }, support},
      {"kind in capitals", [](KitFixture& f) { f.sources[0].kind = "Manufacturer_datasheet"; }, support},
      {"blank note", [](KitFixture& f) { f.kit.representation.note = " \n"; }, representation},
      {"verified without evidence", [](KitFixture& f) { f.kit.representation.evidence.clear(); }, representation},
      {"reference with a bad entry",
       [](KitFixture& f) {
         // A reference status does not require evidence, but any entry given must still index into
         // sources. Index 7 is past the fixture's two sources.
         f.kit.representation.status = kit::RepresentationStatus::Reference;
         f.kit.representation.evidence[0].source = 7;
       },
       representation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh fixture, so each change is tested alone.
    KitFixture f;
    c.change(f);
    EXPECT_EQ(f.message(), c.message);
  }
  // Changes that pass: a base attached too, counted twice; includes split
  // per catalog; frames of one space; unknown status without evidence; no
  // support claims; very large offsets.
  struct Pass {
    std::string_view name;
    void (*change)(KitFixture&);
  };
  const Pass passing[] = {
      {"base attached too",
       [](KitFixture& f) {
         // Attaching the base package a second time raises its required count to 2, so the arm
         // include is raised to match.
         f.kit.attachments.push_back({.package = f.kit.base, .alias = "second-arm", .parent_frame = "coupling/c",
                                      .mount_frame = "base_link"});
         f.order->includes[0].qty = 2;
       }},
      {"gripper in two includes",
       [](KitFixture& f) {
         // Splitting the gripper's quantity of 2 over two include lines passes, because counts are
         // summed per catalog ID.
         f.order->includes[2].qty = 1;
         f.order->includes.push_back({.name = "gripper", .catalog = "acme/grippers/2f-85/r2"});
       }},
      {"frames of one space", [](KitFixture& f) { f.kit.attachments[1].parent_frame = " "; }},
      {"unknown, no evidence",
       [](KitFixture& f) {
         // An unknown status with no evidence passes; only verified requires evidence.
         f.kit.representation.status = kit::RepresentationStatus::Unknown;
         f.kit.representation.evidence.clear();
       }},
      {"no support", [](KitFixture& f) { f.kit.manufacturer_support.clear(); }},
      {"large offset", [](KitFixture& f) { f.kit.attachments[0].offset.xyz[0] = 1e300; }},
  };
  for (const Pass& c : passing) {
    SCOPED_TRACE(c.name);
    KitFixture f;
    c.change(f);
    // Frames are only required to be non-empty, so a single space passes. Offsets need only be
    // finite, so 1e300 passes.
    EXPECT_EQ(f.message(), "ok");
  }
}

TEST(CatalogRecords, LargeKitsCountTheirPackagesExactly) {
  // Past a few hundred entries the counts are grouped by hash buckets rather
  // than sorted whole: the same verdicts must come out, including for a
  // package used by many attachments and includes split across lines.
  const auto large_kit = [](KitFixture& f) {
    // 700 attachments spread over 350 tool packages, each used twice, with one include per
    // attachment, so every tool totals 2.
    for (int i = 0; i < 700; ++i) {
      const std::string tool = "acme/tools/t" + std::to_string(i % 350) + "/r1";
      f.kit.attachments.push_back({.package = tool, .alias = "t" + std::to_string(i), .parent_frame = "tool0",
                                   .mount_frame = "base"});
      f.order->includes.push_back({.name = "tool", .catalog = tool});
    }
  };
  struct Case {
    std::string_view name;
    void (*change)(KitFixture&);
    std::string_view message;
  };
  const Case cases[] = {
      {"as ordered", [](KitFixture&) {}, "ok"},
      {"one line moved to another tool",
       [](KitFixture& f) {
         f.order->includes.pop_back();
         // The total number of ordered items stays at 700, so only a per-package comparison can
         // catch the imbalance.
         f.order->includes.back().qty = 2;  // t348 once too often, t349 once short
       },
       "kit assembly must match order.includes catalog quantities"},
      {"one tool ordered once too often", [](KitFixture& f) { f.order->includes.back().qty = 2; },
       "kit assembly must match order.includes catalog quantities"},
      {"an alias repeated far apart", [](KitFixture& f) { f.kit.attachments.back().alias = "t3"; },
       "invalid kit attachment: IDs, unique aliases, frames and finite offsets required"},
  };
  // The last row renames the final alias to t3, which repeats an alias 696 entries earlier, so
  // uniqueness must be checked across the whole list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KitFixture f;
    // The large kit is built before the change, so each change works on the 700-entry lists.
    large_kit(f);
    c.change(f);
    EXPECT_EQ(f.message(), c.message);
  }
}

TEST(CatalogRecords, CompatibilityValidation) {
  // Index 0 is a usable datasheet, 1 is CAD, 2 is a datasheet with a blank url and 3 has a kind
  // with a trailing space. Index 4 is one past the end.
  const std::vector<CatalogSource> sources{{.kind = "manufacturer_datasheet", .url = "https://x/ds.pdf"},
                                           {.kind = "manufacturer_cad", .url = "https://x/a.step"},
                                           {.kind = "manufacturer_datasheet", .url = " "},
                                           {.kind = "manufacturer_datasheet ", .url = "https://x/b.pdf"}};
  const std::string refused = "program listing requires name and documentary evidence";
  struct Case {
    std::string_view name;
    ProgramListing listing;
    bool ok;
  };
  const auto listing = [](std::string name, std::vector<MountEvidence> e,
                          compatibility::ListingStatus s = compatibility::ListingStatus::Listed) {
    return ProgramListing{.name = std::move(name), .status = s, .evidence = std::move(e)};
  };
  const Case cases[] = {
      {"datasheet cited", listing("UR+", {{0, "p. 1"}}), true},
      {"unknown status, datasheet cited", listing("UR+", {{0, "p. 1"}}, compatibility::ListingStatus::Unknown), true},
      {"unknown status, no evidence", listing("UR+", {}, compatibility::ListingStatus::Unknown), false},
      {"blank name", listing(" \t\n", {{0, "p. 1"}}), false},
      {"second entry with a blank section", listing("UR+", {{0, "p. 1"}, {1, " "}}), false},
      {"source equal to the count", listing("UR+", {{4, "p. 1"}}), false},
      {"datasheet with a blank url", listing("UR+", {{2, "p. 1"}}), false},
      {"only CAD", listing("UR+", {{1, "sheet 1"}}), false},
      {"kind with a trailing space", listing("UR+", {{3, "p. 1"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each listing is wrapped alone in a Compatibility, so the verdict belongs to that listing.
    const Compatibility compat{.programs = {c.listing}};
    const auto r = compat.validate(sources);
    // Every refusal gives the same sentence, so the rows differ only in ok. An unknown status
    // still needs documentary evidence.
    EXPECT_EQ(r ? "ok" : r.error().message(), c.ok ? "ok" : refused);
  }
  // An empty record passes even with no sources, because there are no listings to check.
  EXPECT_TRUE(Compatibility{}.validate({}));
}

}  // namespace zorvane_model::catalog_records_test_file

#pragma GCC diagnostic pop
