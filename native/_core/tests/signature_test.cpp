// Reading text signatures into parameter lists, the layouts Python allows
// and the ones it refuses.

#include "_core/signature.hpp"

#include <gtest/gtest.h>

namespace _core {
namespace {

// A signature that reads is readable at compile time too.
constexpr Callable kCompileTime{"Scene.add_robot", "(robot, base_position=None, *, name=None)", ""};
// The signature is parsed while compiling, so a layout the parser refuses would stop the build
// here rather than fail at run time. Of the three names, `name` follows the bare `*`, which leaves
// two positional.
static_assert(kCompileTime.signature.count == 3);
static_assert(kCompileTime.signature.positional == 2);
// The assertion expects name() to give the text after the dot of the qualified name.
static_assert(kCompileTime.name() == "add_robot");

TEST(Signature, ReadsNamesDefaultsAndKeywordOnlyParameters) {
  // The defaults hide commas, brackets and an escaped quote inside strings and tuples, and none of
  // these may split a parameter. The result is six names, four of them positional (a to d), and
  // three positional defaults (b, c and d).
  const SignatureParse p = parse_signature("(a, b=1, c='x, y', d=(1, [2, 3]), *, e, f=\"q\\\"),\")");
  ASSERT_EQ(p.fault, SignatureFault::None);
  const Signature& s = p.signature;
  ASSERT_EQ(s.count, 6u);
  EXPECT_EQ(s.positional, 4u);
  EXPECT_EQ(s.positional_defaults, 3u);
  const char* names[] = {"a", "b", "c", "d", "e", "f"};
  const bool defaults[] = {false, true, true, true, false, true};
  for (std::size_t i = 0; i < s.count; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(s.params[i].name, names[i]);
    EXPECT_EQ(s.params[i].has_default, defaults[i]);
    EXPECT_EQ(s.params[i].keyword_only, i >= 4);
  }
  EXPECT_EQ(s.index_of("e"), 4u);
  // A name that is not found answers count, which is 6 here, rather than an error.
  EXPECT_EQ(s.index_of("zz"), s.count);
}

TEST(Signature, ReadsEmptyAndEllipsisDefaults) {
  EXPECT_EQ(parse_signature("()").signature.count, 0u);
  // Blank space between the parentheses still reads as zero parameters.
  EXPECT_EQ(parse_signature("( )").signature.count, 0u);
  // An ellipsis default reads like any other default, and so does a quoted string.
  const SignatureParse p = parse_signature("(engine='tarvex', gravity=..., settle=0.0)");
  ASSERT_EQ(p.fault, SignatureFault::None);
  EXPECT_EQ(p.signature.count, 3u);
  EXPECT_EQ(p.signature.params[1].name, "gravity");
}

TEST(Signature, RefusesLayoutsPythonRefuses) {
  struct Case {
    const char* text;
    SignatureFault fault;
  };
  // Each text must fail with exactly its listed fault. An empty slot between commas and a starred
  // name such as `*args` both count as bad names.
  const Case cases[] = {
      {"a, b", SignatureFault::MissingParentheses},
      {"(a, 1b)", SignatureFault::BadName},
      {"(a, , b)", SignatureFault::BadName},
      {"(*args)", SignatureFault::BadName},
      {"(a, a)", SignatureFault::DuplicateName},
      {"(a=1, b)", SignatureFault::RequiredAfterDefault},
      {"(a, *)", SignatureFault::StarWithoutKeywords},
      {"(*, a, *, b)", SignatureFault::SecondStar},
      {"(a=(1, 2)", SignatureFault::UnbalancedDefault},
      {"(a='x)", SignatureFault::UnbalancedDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The trace names the failing text, so one bad case does not hide the cases after it.
    EXPECT_EQ(parse_signature(c.text).fault, c.fault);
  }
}

TEST(Signature, KeywordOnlyParametersMayFollowDefaults) {
  // Python allows a keyword-only parameter without default after defaults.
  const SignatureParse p = parse_signature("(a=1, *, b)");
  ASSERT_EQ(p.fault, SignatureFault::None);
  // Index 1 is `b`. It has no default but is allowed because it comes after the `*`.
  EXPECT_FALSE(p.signature.params[1].has_default);
  EXPECT_TRUE(p.signature.params[1].keyword_only);
}

}  // namespace
}  // namespace _core
