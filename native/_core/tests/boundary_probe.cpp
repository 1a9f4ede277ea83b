// A test-only extension module over the boundary machinery: functions with
// representative signatures that echo what the binder bound and what each
// conversion produced, and two small classes. tests/test_boundary.py holds
// them against the interpreter's own behaviour. Never installed.

#include <string>

#include <nanobind/nanobind.h>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/json_py.hpp"
#include "_core/registry.hpp"
#include "_core/repr_text.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/text.hpp"

namespace nb = nanobind;
using namespace _core;
using zorvane_base::cat;

namespace {

// --- binding shapes: each returns {name: value} for the arguments given ----

nb::object echo_bound(Args& a) {
  // Walks the callable's declared signature rather than the call, so keys come in signature order.
  // A parameter for which get yields null is left out.
  nb::dict out;
  for (const Param& p : a.callable().signature)
    if (PyObject* o = a.get(p.name)) out[text_to_py(p.name)] = nb::borrow(o);
  return out;
}

// Each Callable holds a name, a signature text and a doc. All of these shapes share echo_bound, so
// only the binder's handling of the signature differs between them.
constexpr Callable kNothing{"nothing", "()", "No parameters."};
constexpr Callable kOne{"one", "(a)", ""};
constexpr Callable kTwo{"two", "(a, b)", ""};
constexpr Callable kDefaults{"defaults", "(a, b=2, c=3)", ""};
constexpr Callable kAllDefaults{"all_defaults", "(a=1, b=2)", ""};
constexpr Callable kOneDefault{"one_default", "(a=1)", ""};
constexpr Callable kKwOnly{"kwonly", "(*, a, b=2)", ""};
constexpr Callable kMixed{"mixed", "(a, b=2, *, c, d=4)", ""};
constexpr Callable kMany{"many", "(a, b, c, d=4, *, e, f, g=7)", ""};
// A dotted name like those used for class methods, bound here as a plain module function.
constexpr Callable kQualified{"Scene.add_thing", "(robot, base_position=None, base_quaternion=None, *, name=None)", ""};

// --- conversions ---------------------------------------------------------------

nb::object number_fn(Args& a) { return nb::float_(a.number("x")); }
// Each conversion probe returns the converted value as a Python object, so a test can compare it
// with what Python itself produces.
nb::object whole_fn(Args& a) { return nb::int_(a.whole("x")); }
nb::object unsigned_fn(Args& a) { return nb::int_(a.unsigned_whole("x")); }
nb::object unsigned32_fn(Args& a) { return nb::int_(a.unsigned32("x")); }
nb::object flag_fn(Args& a) { return nb::bool_(a.flag("x")); }
nb::object text_fn(Args& a) { return text_to_py(a.text("x")); }
nb::object three_fn(Args& a) { return float_list(a.three("x")); }
nb::object four_fn(Args& a) { return float_list(a.four("x")); }
nb::object tuple3_fn(Args& a) { return float_list(a.tuple3("x")); }
nb::object numbers_fn(Args& a) { return float_list(a.numbers("x")); }
nb::object texts_fn(Args& a) { return text_list(a.texts("x")); }
nb::object path_fn(Args& a) { return text_to_py(a.path("x")); }
// Returns a list of (key, value) tuples in the map's iteration order.
nb::object text_map_fn(Args& a) {
  nb::list out;
  for (const auto& [k, v] : a.text_map("x")) out.append(nb::make_tuple(nb::str(k.c_str()), nb::str(v.c_str())));
  return out;
}

constexpr Callable kNumber{"number", "(x)", ""};
constexpr Callable kWhole{"whole", "(x)", ""};
constexpr Callable kUnsigned{"unsigned", "(x)", ""};
constexpr Callable kUnsigned32{"unsigned32", "(x)", ""};
constexpr Callable kFlag{"flag", "(x)", ""};
constexpr Callable kText{"text", "(x)", ""};
constexpr Callable kThree{"three", "(x)", ""};
constexpr Callable kFour{"four", "(x)", ""};
constexpr Callable kTuple3{"tuple3", "(x)", ""};
constexpr Callable kNumbers{"numbers", "(x)", ""};
constexpr Callable kTexts{"texts", "(x)", ""};
constexpr Callable kTextMap{"text_map", "(x)", ""};
constexpr Callable kPath{"path", "(x)", ""};

// Defaults given by the code and optional parameters.
nb::object with_defaults_fn(Args& a) {
  auto n = a.opt_number("maybe");
  // The fifth element reports whether "maybe" was passed, separately from its converted value.
  return nb::make_tuple(a.number("dt", 0.01), a.flag("on", true), a.unsigned32("count", 4),
                        n ? nb::object(nb::float_(*n)) : nb::none(), a.given("maybe"));
}
constexpr Callable kWithDefaults{"with_defaults", "(dt=0.01, on=True, count=4, maybe=None)", ""};

// Parameters converted in signature order: the first bad one is reported.
nb::object ordered_fn(Args& a) {
  // The three conversions are separate statements run in order, so when both a and b are bad, the
  // error names a.
  const double n = a.number("a");
  const std::string t = a.text("b");
  const bool f = a.flag("c");
  return nb::make_tuple(n, nb::str(t.c_str()), f);
}
constexpr Callable kOrdered{"ordered", "(a, b, c)", ""};

// Both parts are optional, so the probe shows how pose_from fills whatever is omitted.
nb::object pose_fn(Args& a) { return pose_to_py(pose_from(a.opt_three("position"), a.opt_four("quaternion"))); }
constexpr Callable kPose{"pose", "(position=None, quaternion=None)", ""};

// The second argument is the message used when obj is not a declaration.
nb::object spec_fn(Args& a) { return spec_of(a.object("obj"), "expected a declaration object"); }
constexpr Callable kSpec{"spec", "(obj)", ""};

// A minimal error type whose message() gives ok_or_raise the text to report.
struct ProbeError {
  std::string text;
  const std::string& message() const { return text; }
};

// Raises each kind of failure the boundary maps.
nb::object fail_fn(Args& a) {
  const std::string kind = a.text("kind");
  const std::string text = a.text("text", "");
  if (kind == "value") raise_value(text);
  if (kind == "type") raise_type(text);
  if (kind == "overflow") raise_overflow(text);
  if (kind == "io") raise_io(text);
  // Thrown directly rather than through a raise_ helper, so the test sees how the boundary maps a
  // plain C++ exception.
  if (kind == "internal") throw zorvane_base::InternalError(text);
  if (kind == "domain") {
    // The expected always holds an error, so ok_or_raise raises and the return value is never
    // produced.
    std::expected<int, ProbeError> r = std::unexpected(ProbeError{text});
    return nb::int_(ok_or_raise(std::move(r)));
  }
  // Asks for a parameter that is not in the signature, to show how Args reports that.
  if (kind == "unknown_parameter") return nb::float_(a.number("no_such_parameter"));
  // Any unmatched kind returns None.
  return nb::none();
}
constexpr Callable kFail{"fail", "(kind, text='')", ""};

// A parameter with a default the code forgot to give.
nb::object forgot_default_fn(Args& a) { return nb::float_(a.number("x")); }
// number is called without a fallback, although the signature gives x a default of 1.0; calling
// with no x shows how Args treats the mismatch.
constexpr Callable kForgotDefault{"forgot_default", "(x=1.0)", ""};

// --- message text helpers, judged by Python's own float parsing and formats ----

nb::object display_fn(Args& a) { return text_to_py(zorvane_base::fmt_num(a.number("x"))); }
// Narrowed to float first, so the single-precision overload of fmt_num is the one exercised.
nb::object display_f32_fn(Args& a) { return text_to_py(zorvane_base::fmt_num(static_cast<float>(a.number("x")))); }
nb::object display_fixed_fn(Args& a) {
  // The precision is converted as unsigned32 and then cast to int for fmt_fixed.
  return text_to_py(zorvane_base::fmt_fixed(a.number("x"), static_cast<int>(a.unsigned32("precision"))));
}
nb::object debug_quote_fn(Args& a) { return text_to_py(zorvane_base::debug_str(a.text("s"))); }
constexpr Callable kDisplay{"display", "(x)", ""};
constexpr Callable kDisplayF32{"display_f32", "(x)", ""};
constexpr Callable kDisplayFixed{"display_fixed", "(x, precision)", ""};
constexpr Callable kDebugQuote{"debug_quote", "(s)", ""};

// --- classes -------------------------------------------------------------------

struct Probe {
  double size = 0;
  std::string name;
};

// Sealed gets no constructor when registered, so only probe_seal makes one.
struct Sealed {
  int value = 0;
};

constexpr Callable kProbeNew{"Probe", "(size, *, name='probe')", ""};
constexpr Callable kProbeScale{"Probe.scale", "(factor)", "Returns the size times factor."};
constexpr Callable kProbeSeal{"Probe.seal", "()", "Returns a Sealed object."};
constexpr Callable kSizeOf{"size_of", "(probe)", "The size of a Probe."};
constexpr Callable kSizeOrNone{"size_or_none", "(probe=None)", ""};

Probe make_probe(Args& a) {
  Probe p;
  p.size = a.number("size");
  p.name = a.text("name", "probe");
  // Checked after both conversions, so a bad name is reported before a negative size. A size of
  // zero is accepted.
  if (p.size < 0) raise_value(cat("size must be non-negative, got ", zorvane_base::fmt_num(p.size)));
  return p;
}
nb::object probe_scale(const Probe& p, Args& a) { return nb::float_(p.size * a.number("factor")); }
// The cast truncates toward zero: a size of 2.9 seals to 2.
nb::object probe_seal(const Probe& p, Args&) { return nb::cast(Sealed{static_cast<int>(p.size)}); }
nb::object probe_size(const Probe& p) { return nb::float_(p.size); }
nb::object probe_name(const Probe& p) { return nb::str(p.name.c_str()); }
std::string probe_repr(const Probe& p) { return cat("Probe(size=", fmt_float(p.size), ", name='", p.name, "')"); }
nb::object sealed_value(const Sealed& s) { return nb::int_(s.value); }
nb::object size_of_fn(Args& a) { return nb::float_(a.instance<Probe>("probe").size); }
nb::object size_or_none_fn(Args& a) {
  // A null pointer from opt_instance is returned as None.
  const Probe* p = a.opt_instance<Probe>("probe");
  return p ? nb::object(nb::float_(p->size)) : nb::none();
}

constexpr Callable kJsonToPy{"json_to_py", "(text)", "The JSON text parsed and converted to Python values."};
nb::object json_to_py_fn(Args& a) {
  auto value = zorvane_base::json::parse(a.text("text"));
  // A parse failure becomes a ValueError carrying the parser's message.
  if (!value) raise_value(value.error().message());
  return json_to_py(*value);
}

}  // namespace

// The module name given here must match the name the tests import. Classes are registered before
// the functions.
NB_MODULE(_boundary_probe, m) {
  ClassDef<Probe>(m, "Probe", "A probe object.")
      .constructor<kProbeNew, make_probe>()
      .method<kProbeScale, probe_scale>()
      .method<kProbeSeal, probe_seal>()
      .property<probe_size>("size", "The size.")
      .property<probe_name>("name")
      .repr<probe_repr>()
      .finish();
  ClassDef<Sealed>(m, "Sealed", "Made only by Probe.seal.").property<sealed_value>("value").finish();

  // Every signature shape is bound to the same echo_bound.
  def_function<kNothing, echo_bound>(m);
  def_function<kOne, echo_bound>(m);
  def_function<kTwo, echo_bound>(m);
  def_function<kDefaults, echo_bound>(m);
  def_function<kAllDefaults, echo_bound>(m);
  def_function<kOneDefault, echo_bound>(m);
  def_function<kKwOnly, echo_bound>(m);
  def_function<kMixed, echo_bound>(m);
  def_function<kMany, echo_bound>(m);
  def_function<kQualified, echo_bound>(m);

  // The conversion probes, each bound to its own signature.
  def_function<kNumber, number_fn>(m);
  def_function<kWhole, whole_fn>(m);
  def_function<kUnsigned, unsigned_fn>(m);
  def_function<kUnsigned32, unsigned32_fn>(m);
  def_function<kFlag, flag_fn>(m);
  def_function<kText, text_fn>(m);
  def_function<kThree, three_fn>(m);
  def_function<kFour, four_fn>(m);
  def_function<kTuple3, tuple3_fn>(m);
  def_function<kNumbers, numbers_fn>(m);
  def_function<kTexts, texts_fn>(m);
  def_function<kTextMap, text_map_fn>(m);
  def_function<kPath, path_fn>(m);
  def_function<kWithDefaults, with_defaults_fn>(m);
  def_function<kOrdered, ordered_fn>(m);
  def_function<kPose, pose_fn>(m);
  def_function<kSpec, spec_fn>(m);
  def_function<kFail, fail_fn>(m);
  def_function<kForgotDefault, forgot_default_fn>(m);
  def_function<kDisplay, display_fn>(m);
  def_function<kDisplayF32, display_f32_fn>(m);
  def_function<kDisplayFixed, display_fixed_fn>(m);
  def_function<kDebugQuote, debug_quote_fn>(m);
  def_function<kSizeOf, size_of_fn>(m);
  def_function<kSizeOrNone, size_or_none_fn>(m);
  def_function<kJsonToPy, json_to_py_fn>(m);
}
