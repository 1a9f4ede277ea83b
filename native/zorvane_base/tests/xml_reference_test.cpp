// Confirms which references the readers refuse in raw XML text: only those
// in character data and attribute values (any quote, '>' inside), never in
// comments, CDATA sections, processing instructions or a DOCTYPE's
// declarations, each named with the offset of its '&'.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "zorvane_base/xml_reference.hpp"

namespace xml_reference_test_file {
namespace {

TEST(XmlReference, FirstBadReferenceSkipsWhatHoldsNoText) {
  struct Case {
    const char* name;
    const char* xml;
    const char* message;  // nullptr: nothing refused
    std::size_t offset;
  };
  const Case cases[] = {
      {"known", R"(<r a="&amp;&lt;&gt;&quot;&apos;&#65;&#x41;">&amp;</r>)", nullptr, 0},
      {"attribute", R"(<r a="&j;"/>)", "unknown entity reference `&j;`", 6},
      {"single quotes around >", R"(<r a='x>"' b='&j;'/>)", "unknown entity reference `&j;`", 14},
      {"text", "<r>\n  &j;</r>", "unknown entity reference `&j;`", 6},
      {"declared", R"(<!DOCTYPE r [<!ENTITY j "a&b">]><r>&j;</r>)", "unknown entity reference `&j;`", 35},
      {"declarations only", R"(<!DOCTYPE r [<!ENTITY j "a&b;">]><r/>)", nullptr, 0},
      {"comment, CDATA, PI", "<?xml version=\"1.0\"?><r><!-- &j; --><![CDATA[&j;]]><?pi &j;?></r>", nullptr, 0},
      {"no semicolon", R"(<r a="R&D"/>)", "unterminated reference", 7},
      {"semicolon past the value", R"(<r a="R&D" b=";"/>)", "unterminated reference", 7},
      {"character zero", "<r>&#0;</r>", "invalid character reference `&#0;`", 3},
      {"surrogate", "<r>&#xD800;</r>", "invalid character reference `&#xD800;`", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bad = zorvane_base::first_bad_reference(c.xml);
    if (!c.message) {
      EXPECT_FALSE(bad) << bad->message;
      continue;
    }
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->message, c.message);
    EXPECT_EQ(bad->offset, c.offset);
  }
}

}  // namespace
}  // namespace xml_reference_test_file
