// The IO map's records and word sets as JSON: both read paths with their
// exact refusals, the writers' key order and omissions, and the text forms
// the Python methods accept.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/iomap/io_map.hpp"
#include "zorvane_scene/records/iomap/io_map_json.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"
#include "zorvane_scene/tests/wire_test_support.hpp"

namespace io_map_records_test_file {
namespace {

namespace io = zorvane_scene::iomap;
namespace json = zorvane_base::json;
using wire_test::rewrite;
using wire_test::run_cases;

// The word list that every unknown-ChannelKind refusal spells out, in declaration order. The kind
// cases build their expected messages from it.
constexpr const char* kKindWords = "one of `di`, `do`, `ai`, `ao`, `safe_di`, `safe_do`, `word`";

// Wraps raw JSON as the kind of a minimal channel with id `c`, so each kind case varies only the
// kind.
std::string channel(const std::string& kind) { return R"({"id":"c","kind":)" + kind + "}"; }

// Each case is a name, a document, the expected result of the JSON-text reader and, when not null,
// the different result of the parsed-value reader; `ok` means a value was read. Here unknown keys
// are skipped, duplicate keys are refused even when both values are null, and null does not count
// as an empty list. The two read paths disagree only on the four-element list.
TEST(IoMapJson, MapAndNodeReadersRefuseAsTheRecordsSay) {
  // A map is read from project files only; its list form still counts.
  run_cases<io::IoMap>({
      {"no keys", "{}", "ok", nullptr},
      {"unknown keys skipped", R"({"x":{"y":[1]},"decls":[]})", "ok", nullptr},
      {"null node list", R"({"nodes":null})", "invalid type: null, expected a sequence", nullptr},
      {"repeated list", R"({"decls":[],"decls":[]})", "duplicate field `decls`", nullptr},
      {"a number", "3", "invalid type: integer `3`, expected struct IoMap", nullptr},
      {"list form", "[[],[]]", "ok", nullptr},
      {"a fourth value", "[[],[],[],[]]", "trailing characters", "invalid length 4, expected 3 elements in sequence"},
  });
  // A node needs both name and kind, and `name`, the earlier field, is the one reported missing.
  // The kind must be the tagged object, because a bare word is refused.
  run_cases<io::IoNode>({
      {"neither name nor kind", "{}", "missing field `name`", nullptr},
      {"no kind", R"({"name":"a"})", "missing field `kind`", nullptr},
      {"kind as a bare word", R"({"name":"a","kind":"plc"})",
       "invalid type: string \"plc\", expected internally tagged enum IoNodeKind", nullptr},
      {"null uplink", R"({"name":"a","kind":{"kind":"plc"},"uplink":null})", "ok", nullptr},
      {"null uplink twice", R"({"name":"a","kind":{"kind":"plc"},"uplink":null,"uplink":null})",
       "duplicate field `uplink`", nullptr},
      {"null programs", R"({"name":"a","kind":{"kind":"plc"},"programs":null})",
       "invalid type: null, expected a sequence", nullptr},
      {"a numeric name", R"({"name":1,"kind":{"kind":"plc"}})", "invalid type: integer `1`, expected a string",
       nullptr},
      {"short list", R"(["a"])", "invalid length 1, expected struct IoNode with 7 elements", nullptr},
      {"a number", "7", "invalid type: integer `7`, expected struct IoNode", nullptr},
  });
  // Uplink has no string shorthand, so a bare parent name is refused. The length error counts both
  // fields.
  run_cases<io::Uplink>({
      {"no parent", R"({"bus":"x"})", "missing field `parent`", nullptr},
      {"null bus", R"({"parent":"p","bus":null})", "ok", nullptr},
      {"empty list", "[]", "invalid length 0, expected struct Uplink with 2 elements", nullptr},
      {"a name", R"("p")", "invalid type: string \"p\", expected struct Uplink", nullptr},
  });
}

// The tag may stand anywhere in the object, unit arms skip foreign keys, and data arms need their
// key. The list form is the tag followed by the arm's values, and their count is checked against
// the arm: `["other","a","b"]` gives 2 where 1 is expected.
TEST(IoMapJson, NodeKindIsTaggedWhereverItsTagStands) {
  // Arm numbers are a studio message's privilege: the text path refuses them.
  run_cases<io::IoNodeKind>({
      {"tag last", R"({"robots":["r"],"kind":"robot_controller"})", "ok", nullptr},
      {"extra keys of a unit arm", R"({"kind":"plc","robots":["x"],"label":"y"})", "ok", nullptr},
      {"no robots", R"({"kind":"robot_controller"})", "missing field `robots`", nullptr},
      {"no label", R"({"kind":"other"})", "missing field `label`", nullptr},
      {"label twice", R"({"kind":"other","label":"a","label":"b"})", "duplicate field `label`", nullptr},
      {"robots as text", R"({"kind":"robot_controller","robots":"x"})",
       "invalid type: string \"x\", expected a sequence", nullptr},
      {"unknown word", R"({"kind":"PLC"})",
       "unknown variant `PLC`, expected one of `plc`, `safety_plc`, `remote_io`, `robot_controller`, `other`", nullptr},
      {"no tag", "{}", "missing field `kind`", nullptr},
      {"tag twice", R"({"kind":"plc","kind":"plc"})", "duplicate field `kind`", nullptr},
      {"arm number", R"({"kind":4,"label":"x"})", "invalid type: integer `4`, expected variant identifier", "ok"},
      {"arm number too large", R"({"kind":5})", "invalid type: integer `5`, expected variant identifier",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"empty list", "[]", "missing field `kind`", nullptr},
      {"unit arm with a value", R"(["plc",1])", "invalid length 1, expected 0 elements in sequence", nullptr},
      {"controller without robots", R"(["robot_controller"])",
       "invalid length 0, expected struct variant IoNodeKind::RobotController with 1 element", nullptr},
      {"other without label", R"(["other"])",
       "invalid length 0, expected struct variant IoNodeKind::Other with 1 element", nullptr},
      {"other with two values", R"(["other","a","b"])", "invalid length 2, expected 1 element in sequence", nullptr},
      {"bare word", R"("plc")", "invalid type: string \"plc\", expected internally tagged enum IoNodeKind", nullptr},
  });
}

TEST(IoMapJson, ChannelsAndWordsReadAsTheSetsAllow) {
  // Ports are bounded at u32: 4294967295 reads, and one more is refused. A kind reads as the exact
  // word or as a one-key object whose value is null. The value path also takes an empty object
  // there, and it words the two-key, null and numeric refusals differently from the text path.
  run_cases<io::IoChannel>({
      {"id and kind", R"({"id":"DI2","kind":"di"})", "ok", nullptr},
      {"kind first", R"({"kind":"di","id":"DI2"})", "ok", nullptr},
      {"no kind", R"({"id":"DI2"})", "missing field `kind`", nullptr},
      {"nothing", "{}", "missing field `id`", nullptr},
      {"id twice", R"({"id":"a","id":"a","kind":"di"})", "duplicate field `id`", nullptr},
      {"null port", R"({"id":"c","kind":"di","port":null})", "ok", nullptr},
      {"largest port", R"({"id":"c","kind":"di","port":4294967295})", "ok", nullptr},
      {"negative port", R"({"id":"c","kind":"di","port":-1})", "invalid value: integer `-1`, expected u32", nullptr},
      {"port too large", R"({"id":"c","kind":"di","port":4294967296})",
       "invalid value: integer `4294967296`, expected u32", nullptr},
      {"port with a point", R"({"id":"c","kind":"di","port":3.0})",
       "invalid type: floating point `3.0`, expected u32", nullptr},
      {"empty electrical", R"({"id":"c","kind":"di","electrical":{}})", "ok", nullptr},
      {"integer voltage", R"({"id":"c","kind":"di","electrical":{"voltage":24}})", "ok", nullptr},
      {"electrical as text", R"({"id":"c","kind":"di","electrical":"24V"})",
       "invalid type: string \"24V\", expected struct Electrical", nullptr},
      {"list form", R"(["DI2","di"])", "ok", nullptr},
      {"short list", R"(["DI2"])", "invalid length 1, expected struct IoChannel with 5 elements", nullptr},
      {"a number", "1", "invalid type: integer `1`, expected struct IoChannel", nullptr},
      // Words: no folding, no aliases, no display forms.
      {"display word", channel(R"("DI")"), (std::string("unknown variant `DI`, expected ") + kKindWords).c_str(),
       nullptr},
      {"mixed case", channel(R"("Di")"), (std::string("unknown variant `Di`, expected ") + kKindWords).c_str(),
       nullptr},
      {"alias", channel(R"("safedi")"), (std::string("unknown variant `safedi`, expected ") + kKindWords).c_str(),
       nullptr},
      {"one-key object", channel(R"({"safe_do":null})"), "ok", nullptr},
      {"one-key object, empty value", channel(R"({"safe_do":{}})"), "invalid type: map, expected unit", "ok"},
      {"one-key object, a number", channel(R"({"safe_do":1})"), "invalid type: integer `1`, expected unit",
       nullptr},
      {"one-key object, unknown key", channel(R"({"SAFE_DO":null})"),
       (std::string("unknown variant `SAFE_DO`, expected ") + kKindWords).c_str(), nullptr},
      {"two keys", channel(R"({"di":null,"do":null})"), "expected value",
       "invalid value: map, expected map with a single key"},
      {"null kind", channel("null"), "expected value", "invalid type: null, expected string or map"},
      {"numeric kind", channel("0"), "expected value", "invalid type: integer `0`, expected string or map"},
      {"logic", R"({"id":"c","kind":"di","electrical":{"logic":"PNP"}})",
       "unknown variant `PNP`, expected `pnp` or `npn`", nullptr},
  });
}

TEST(IoMapJson, BindingsPointsAndDeclarations) {
  // A minimal valid point, reused inside the binding cases.
  const std::string point = R"({"name":"a","direction":"input"})";
  // A point reads only as an object or a list. Its `name.aspect` label text is refused, and aspect
  // words must match exactly.
  run_cases<io::IoPointId>({
      {"null aspect", R"({"name":"a","aspect":null,"direction":"output"})", "ok", nullptr},
      {"neither name nor direction", R"({"aspect":"done"})", "missing field `name`", nullptr},
      {"no direction", R"({"name":"a"})", "missing field `direction`", nullptr},
      {"null direction", R"({"name":"a","direction":null})", "expected value",
       "invalid type: null, expected string or map"},
      {"a label", R"("a.done")", "invalid type: string \"a.done\", expected struct IoPointId", nullptr},
      {"list without aspect", R"(["a",null,"input"])", "ok", nullptr},
      // A list must give the aspect too: the first element it lacks is named.
      {"short list", R"(["a"])", "invalid length 1, expected struct IoPointId with 3 elements", nullptr},
      {"list without direction", R"(["a",null])", "invalid length 2, expected struct IoPointId with 3 elements",
       nullptr},
      {"unknown aspect", R"({"name":"a","aspect":"Done","direction":"input"})",
       "unknown variant `Done`, expected one of `index`, `dispatch`, `station`, `position`, `speed`, `start`, `done`, "
       "`program`",
       nullptr},
  });
  // Keys may come in any order. The boolean flags refuse null, while tag and the other optionals
  // accept it. The short-list message counts all 11 fields.
  run_cases<io::IoBinding>({
      {"three keys", R"({"point":)" + point + R"(,"node":"n","channel":"c"})", "ok", nullptr},
      {"neither node nor channel", R"({"point":)" + point + "}", "missing field `node`", nullptr},
      {"nothing", "{}", "missing field `point`", nullptr},
      {"null invert", R"({"point":)" + point + R"(,"node":"n","channel":"c","invert":null})",
       "invalid type: null, expected a boolean", nullptr},
      {"null tag", R"({"point":)" + point + R"(,"node":"n","channel":"c","tag":null})", "ok", nullptr},
      {"point as a label", R"({"point":"a.done","node":"n","channel":"c"})",
       "invalid type: string \"a.done\", expected struct IoPointId", nullptr},
      {"short list", "[" + point + R"(,"n"])", "invalid length 2, expected struct IoBinding with 11 elements",
       nullptr},
      {"unknown contact", R"({"point":)" + point + R"(,"node":"n","channel":"c","contact":"NC"})",
       "unknown variant `NC`, expected `no` or `nc`", nullptr},
  });
  // A declaration needs only a name, so a one-element list reads. Role words are exact, and
  // `output`, also a direction word, is a valid role.
  run_cases<io::IoDecl>({
      {"a name only", R"({"name":"a"})", "ok", nullptr},
      {"null role", R"({"name":"a","role":null})", "ok", nullptr},
      {"null safety", R"({"name":"a","safety":null})", "invalid type: null, expected a boolean", nullptr},
      {"text safety", R"({"name":"a","safety":"yes"})", "invalid type: string \"yes\", expected a boolean", nullptr},
      {"null name", R"({"name":null})", "invalid type: null, expected a string", nullptr},
      {"no name", R"({"role":"input"})", "missing field `name`", nullptr},
      {"empty list", "[]", "invalid length 0, expected struct IoDecl with 6 elements", nullptr},
      {"a name in a list", R"(["a"])", "ok", nullptr},
      {"a number", "3", "invalid type: integer `3`, expected struct IoDecl", nullptr},
      {"upper-case role", R"({"name":"a","role":"INPUT"})",
       "unknown variant `INPUT`, expected one of `input`, `output`, `internal`, `exclude`", nullptr},
      {"direction word as role", R"({"name":"a","role":"output"})", "ok", nullptr},
  });
}

TEST(IoMapJson, WritersKeepTheTablesOrderAndLeaveOutWhatTheySay) {
  // Read back and written compact: absent values, false flags and empty
  // lists go; an empty electrical record and an empty robot list stay.
  struct Case {
    const char* name;
    std::string doc;
    std::string written;
  };
  // Each document gives its keys in reverse field order and carries values the writer drops, so
  // each written text shows both the record order and the omissions. Only the first case is a
  // whole map; the rest are nodes.
  const Case cases[] = {
      {"empty map", R"({"nodes":[],"bindings":[],"decls":[]})", "{}"},
      {"node keys in order, extra kind keys dropped",
       R"({"model":"m","place":"p","channels":[{"electrical":{},"kind":"di","id":"c"}],"uplink":{"bus":null,"parent":"u"},)"
       R"("programs":["s"],"kind":{"label":"x","kind":"plc"},"name":"n"})",
       R"({"name":"n","kind":{"kind":"plc"},"programs":["s"],"uplink":{"parent":"u"},)"
       R"("channels":[{"id":"c","kind":"di","electrical":{}}],"place":"p","model":"m"})"},
      {"controller without robots", R"({"name":"n","kind":{"kind":"robot_controller","robots":[]},"uplink":null})",
       R"({"name":"n","kind":{"kind":"robot_controller","robots":[]}})"},
      {"integer voltage", R"({"name":"n","kind":{"kind":"other","label":""},"channels":[["c",{"word":null},7,null,[24]]]})",
       R"({"name":"n","kind":{"kind":"other","label":""},"channels":[{"id":"c","kind":"word","port":7,"electrical":{"voltage":24.0}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name picks the reader, IoMap for the empty map and IoNode for every other case, so
    // a new map case needs its own branch here.
    if (std::string(c.name) == "empty map")
      EXPECT_EQ(rewrite<io::IoMap>(c.doc), c.written);
    else
      EXPECT_EQ(rewrite<io::IoNode>(c.doc), c.written);
  }
  // The aspect is null and the keys come in reverse order; both writes below drop the null aspect.
  const std::string point = R"({"direction":"output","aspect":null,"name":"a"})";
  // All three flags are false, so none is written and only the three required keys remain.
  EXPECT_EQ(rewrite<io::IoBinding>(R"({"auto":false,"safety":false,"invert":false,"channel":"c","node":"n","point":)" +
                                   point + "}"),
            R"({"point":{"name":"a","direction":"output"},"node":"n","channel":"c"})");
  // Every field is set. The output follows the IoBinding field order, with auto last.
  EXPECT_EQ(rewrite<io::IoBinding>(R"({"auto":true,"note":"x","device":{"logic":"npn"},"safety":true,"contact":"nc",)"
                                   R"("invert":true,"field":"-B1","tag":"T","channel":"c","node":"n","point":)" +
                                   point + "}"),
            R"({"point":{"name":"a","direction":"output"},"node":"n","channel":"c","tag":"T","field":"-B1",)"
            R"("invert":true,"contact":"nc","safety":true,"device":{"logic":"npn"},"note":"x","auto":true})");
  // The unknown key `label` is skipped and the false safety flag is dropped, leaving only the
  // name.
  EXPECT_EQ(rewrite<io::IoDecl>(R"({"label":"x","safety":false,"name":"a"})"), R"({"name":"a"})");
  // Every field is set, so all six come out in field order.
  EXPECT_EQ(rewrite<io::IoDecl>(R"({"note":"n","pair":"b","safety":true,"kind":"safe_di","role":"input","name":"a"})"),
            R"({"name":"a","role":"input","kind":"safe_di","safety":true,"pair":"b","note":"n"})");

  // A voltage that is not finite is written as null and so reads back as none.
  io::IoChannel nan{"c", io::ChannelKind::Ai, std::nullopt, std::nullopt, io::Electrical{0.0 / 0.0, std::nullopt}};
  // 0.0 / 0.0 gives a NaN voltage, which is written as null. Reading that text back gives an empty
  // optional rather than a NaN.
  EXPECT_EQ(json::to_compact(nan), R"({"id":"c","kind":"ai","electrical":{"voltage":null}})");
  EXPECT_FALSE(json::from_text<io::IoChannel>(json::to_compact(nan))->electrical->voltage);

  // The indented form of the project file, two spaces per level.
  io::IoMap map;
  // One plc node with one channel, plus one exclude declaration. The empty program list, the
  // absent uplink, place and model, and the empty bindings list are all missing from the expected
  // text.
  map.nodes.push_back({"PLC1", io::IoNodeKind::Plc{}, {}, std::nullopt, {{"DI0", io::ChannelKind::Di, {}, "%IX0.0", {}}},
                       {}, {}});
  map.decls.push_back({"e", io::DeclRole::Exclude, {}, false, {}, {}});
  // The expected text ends without a trailing newline. Keys follow field order, and decls come
  // straight after nodes because the empty bindings list is left out.
  EXPECT_EQ(json::to_pretty(map),
            "{\n  \"nodes\": [\n    {\n      \"name\": \"PLC1\",\n      \"kind\": {\n        \"kind\": \"plc\"\n      },\n"
            "      \"channels\": [\n        {\n          \"id\": \"DI0\",\n          \"kind\": \"di\",\n"
            "          \"address\": \"%IX0.0\"\n        }\n      ]\n    }\n  ],\n  \"decls\": [\n    {\n"
            "      \"name\": \"e\",\n      \"role\": \"exclude\"\n    }\n  ]\n}");
  // The same map also goes through the support's check on every writer.
  wire_test::survives_writers(map);
}

TEST(IoMapWords, TextFormsFoldWhereTheyMayAndNowhereElse) {
  // parse_channel_kind folds case, so the display word `DI` reads as Di.
  EXPECT_EQ(io::parse_channel_kind("DI"), io::ChannelKind::Di);
  EXPECT_EQ(io::parse_channel_kind("SafeDI"), io::ChannelKind::SafeDi);
  EXPECT_EQ(io::parse_channel_kind("SAFE_DO"), io::ChannelKind::SafeDo);
  EXPECT_EQ(io::parse_channel_kind("Word"), io::ChannelKind::Word);
  // Nothing is trimmed or normalised, so a leading space, an inner space, a hyphen for the
  // underscore, an extra letter and the empty text are all refused.
  for (const char* refused : {"safe-di", " di", "", "d i", "safe_dix"})
    EXPECT_EQ(io::parse_channel_kind(refused), std::nullopt) << refused;
  EXPECT_EQ(io::parse_aspect("done"), io::Aspect::Done);
  // The aspect parser does not fold, unlike every other parser here.
  EXPECT_EQ(io::parse_aspect("Done"), std::nullopt);
  // `I/O` folds to `i/o`, which is the alias, while `IO` folds to `io`, which is the word itself.
  EXPECT_EQ(io::parse_topo_layer("I/O"), io::TopoLayer::Io);
  EXPECT_EQ(io::parse_topo_layer("IO"), io::TopoLayer::Io);
  EXPECT_EQ(io::parse_topo_layer("Wiring"), io::TopoLayer::Wiring);
  EXPECT_EQ(io::parse_topo_layer("bus"), std::nullopt);
  EXPECT_EQ(io::parse_logic("NPN"), io::Logic::Npn);
  EXPECT_EQ(io::parse_contact("NC"), io::Contact::Nc);
  EXPECT_EQ(io::parse_decl_role("INPUT"), io::DeclRole::Input);
  // Words must match whole, so the prefix `in` gives no value.
  EXPECT_EQ(io::parse_decl_role("in"), std::nullopt);
  // The JSON word of a kind parses back to that kind; the three kinds cover the first position, a
  // safety kind and the last position.
  for (io::ChannelKind k : {io::ChannelKind::Di, io::ChannelKind::SafeDo, io::ChannelKind::Word})
    EXPECT_EQ(io::parse_channel_kind(io::word(k)), k);
  EXPECT_EQ(io::display_word(io::ChannelKind::SafeDi), "SafeDI");
}

TEST(IoMapWords, PointTextsSplitAtTheLastDotOnAnAspectWord) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<io::Aspect> aspect;
    const char* label;
  };
  // Each case gives the text, the expected name and aspect, and the label. In every case the label
  // rebuilds the original text: `.done` keeps an empty name, `far.Done` keeps its dot because the
  // aspect match is exact, and `trailing.` has no word after its dot.
  const Case cases[] = {
      {"far.done", "far", io::Aspect::Done, "far.done"},
      {"a.b.start", "a.b", io::Aspect::Start, "a.b.start"},
      {"x.y", "x.y", std::nullopt, "x.y"},
      {"far.Done", "far.Done", std::nullopt, "far.Done"},
      {".done", "", io::Aspect::Done, ".done"},
      {"trailing.", "trailing.", std::nullopt, "trailing."},
      {"beam_pick", "beam_pick", std::nullopt, "beam_pick"},
      {"line.index", "line", io::Aspect::Index, "line.index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The direction passed in is kept whatever the text holds, and the loop checks it for every
    // case.
    const io::IoPointId p = io::IoPointId::parse(c.text, io::IoDirection::Output);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.aspect, c.aspect);
    EXPECT_EQ(p.direction, io::IoDirection::Output);
    EXPECT_EQ(p.label(), c.label);
  }
}

TEST(IoMapJson, RandomInputNeverCrashesTheReaders) {
  // Bytes and structured JSON from a fixed seed: every read ends in a value
  // or a message.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  // An xorshift step with shifts 13, 7 and 17. The sequence depends only on the seed, so any
  // failure reproduces.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char* pieces[] = {"{", "}", "[", "]", ",", ":", "\"name\"", "\"kind\"", "\"plc\"", "\"robots\"", "\"point\"",
                          "\"direction\"", "\"input\"", "\"done\"", "null", "1", "-1", "3.0", "true", "\"\\u0000\"",
                          "\"channels\"", "\"id\"", "\"di\"", "{\"safe_do\":null}", "\xff", "\"aspect\""};
  // 3000 documents, each made of 0 to 23 pieces drawn from the list, which includes a raw 0xFF
  // byte and an escaped NUL. Most results are invalid JSON; the results are discarded, so the test
  // passes when every read returns.
  for (int i = 0; i < 3000; ++i) {
    std::string doc;
    const int n = static_cast<int>(next() % 24);
    // Draws the piece count first and then one draw per piece, so the draw order alone fixes each
    // document.
    for (int k = 0; k < n; ++k) doc += pieces[next() % std::size(pieces)];
    (void)wire_test::read_both<io::IoNode>(doc);
    (void)wire_test::read_both<io::IoBinding>(doc);
    (void)wire_test::read_both<io::IoPointId>(doc);
    (void)wire_test::read_both<io::IoDecl>(doc);
    (void)json::from_text<io::IoMap>(doc);
  }
}

}  // namespace
}  // namespace io_map_records_test_file
