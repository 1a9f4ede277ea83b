/*
 * Builds Python types and module functions through the raw C API from `Callable` descriptions.
 * Each run_* trampoline binds the interpreter's arguments into `Slots`, wraps them in `Args` and
 * calls the typed body. Any C++ exception becomes a pending Python error together with the
 * sentinel return value that protocol expects (null, -1). `ClassParts` gathers the method, getset
 * and slot tables; `finish_class` fixes its doc and slots before handing them to the type builder.
 * An instance only reaches the bodies after `run_init` has marked it ready.
 */
#include "_core/registry.hpp"

#include <deque>
#include <string>
#include <vector>

#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"

namespace _core {
namespace detail {

using zorvane_base::cat;

namespace {

PyCFunction as_cfunction(FastEntry entry) {
  // METH_FASTCALL | METH_KEYWORDS entries are stored under the generic
  // PyCFunction type; the interpreter calls them with their true signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry));
}

// "name(sig)\n--\n\ntext": the layout from which the interpreter reads
// `__text_signature__` and shows the rest as `__doc__`. `self_marker` puts
// `$self` first for methods, so a bound method drops it.
std::string signed_doc(std::string_view name, const Signature& sig, std::string_view text, bool self_marker) {
  std::string params(sig.text);
  // For example, "(a, b=1)" becomes "($self, a, b=1)" and "()" becomes "($self)"; the text is
  // assumed to start with "(".
  if (self_marker) params = params == "()" ? "($self)" : cat("($self, ", params.substr(1));
  return cat(name, params, "\n--\n\n", text);
}

std::string class_name(PyObject* type) {
  // PyObject_GetAttrString returns a new reference, hence nb::steal; a null result already carries
  // the interpreter's error, which raise_pending rethrows.
  nb::object name = nb::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name.is_valid()) raise_pending();
  return to_text(name.ptr());
}

// Installed as tp_new for classes without a constructor, so calling the class from Python always
// fails with TypeError. Even the failure to build that message ends as a pending error with a null
// return.
PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  try {
    raise_type(cat("No constructor defined for ", class_name(reinterpret_cast<PyObject*>(type))));
  } catch (...) {
    set_python_error();
  }
  return nullptr;
}

// The object behind `self`, or TypeError when it was made by `__new__`
// alone and never initialised (its storage holds no object).
void* self_object(PyObject* self) {
  // inst_ready is false for an object made by cls.__new__(cls) that never ran __init__, and also
  // after an __init__ whose body threw.
  if (!nb::inst_ready(self))
    raise_type(cat("'", class_name(reinterpret_cast<PyObject*>(Py_TYPE(self))), "' object is not initialized"));
  return nb::inst_ptr<void>(self);
}

// A body that built no object and raised nothing is a fault of the code,
// not something to hand the interpreter as a bare null.
PyObject* result(nb::object r) {
  // The InternalError thrown here is turned into a Python error by the catch in the calling
  // trampoline.
  if (!r.is_valid()) throw zorvane_base::InternalError("a binding returned no object");
  return r.release().ptr();
}

}  // namespace

// Arguments are bound before self is checked, so a bad argument is reported ahead of an "object is
// not initialized" error.
PyObject* run_method(const Callable& c, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, MethodBody body) noexcept {
  try {
    Slots slots;
    nb::object extra;  // the keywords a `**name` parameter takes
    bind_arguments(c, args, nargs, kwnames, slots, &extra);
    Args a(c, slots);
    return result(body(self_object(self), a));
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

PyObject* run_function(const Callable& c, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       FunctionBody body) noexcept {
  try {
    Slots slots;
    nb::object extra;  // the keywords a `**name` parameter takes
    bind_arguments(c, args, nargs, kwnames, slots, &extra);
    Args a(c, slots);
    return result(body(a));
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

// The instance is marked ready only after the body returns. A body that throws leaves it unready,
// so every later getter or method on it raises "not initialized", and a retried __init__ is still
// allowed.
int run_init(const Callable& c, PyObject* self, PyObject* args, PyObject* kwargs, ConstructBody body) noexcept {
  try {
    Slots slots;
    bind_arguments(c, args, kwargs, slots);
    // Instances are immutable: a second `__init__` on a built object would
    // construct over a live one.
    if (nb::inst_ready(self)) raise_type(cat("'", c.qualname, "' object is already initialized"));
    Args a(c, slots);
    body(nb::inst_ptr<void>(self), a);
    nb::inst_mark_ready(self);
    return 0;
  } catch (...) {
    set_python_error();
    return -1;
  }
}

PyObject* run_getter(PyObject* self, GetterBody body) noexcept {
  try {
    return result(body(self_object(self)));
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

PyObject* run_repr(PyObject* self, ReprBody body) noexcept {
  try {
    const std::string text = body(self_object(self));
    // The text is handed over as UTF-8 with an explicit length. Invalid UTF-8 makes this call
    // return null with the error already set, which is the null the repr protocol expects.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

Py_ssize_t run_len(PyObject* self, LenBody body) noexcept {
  try {
    // -1 together with a set error is how the length protocol signals failure, so a body that
    // throws never yields a bogus length.
    return static_cast<Py_ssize_t>(body(self_object(self)));
  } catch (...) {
    set_python_error();
    return -1;
  }
}

// The key is bound as the single positional argument of `c`, so it is converted and checked
// exactly like a method argument.
PyObject* run_subscript(const Callable& c, PyObject* self, PyObject* key, MethodBody body) noexcept {
  try {
    Slots slots;
    bind_arguments(c, &key, 1, nullptr, slots);
    Args a(c, slots);
    return result(body(self_object(self), a));
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

int run_contains(const Callable& c, PyObject* self, PyObject* key, MethodBody body) noexcept {
  try {
    Slots slots;
    bind_arguments(c, &key, 1, nullptr, slots);
    Args a(c, slots);
    const nb::object answer = body(self_object(self), a);
    // PyObject_IsTrue itself returns -1 with an error set when truth testing fails, which matches
    // the contains protocol.
    return PyObject_IsTrue(answer.ptr());
  } catch (...) {
    set_python_error();
    return -1;
  }
}

PyObject* run_compare(PyObject* self, PyObject* other, int op, CompareBody body) noexcept {
  try {
    return result(body(self_object(self), other, op));
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

// `texts` is a deque because emplace_back on a deque never moves the strings already stored, so
// the c_str() pointers held by `methods` and `getset` stay valid while more entries are added.
struct ClassParts::Storage {
  std::string name;
  std::string doc_text;
  const Callable* constructor = nullptr;
  initproc init = nullptr;
  reprfunc repr = nullptr;
  reprfunc str = nullptr;
  lenfunc len = nullptr;
  inquiry truth = nullptr;
  richcmpfunc compare = nullptr;
  binaryfunc subscript = nullptr;
  objobjproc contains = nullptr;
  std::deque<std::string> texts;  // names and docs the tables point into
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<PyType_Slot> slots;
  std::string doc;
  bool built = false;
};

ClassParts::ClassParts(const char* name, std::string_view doc) : s_(new Storage) {
  s_->name = name;
  s_->doc_text = doc;
}

const char* ClassParts::name() const { return s_->name.c_str(); }

void ClassParts::set_constructor(const Callable& c, initproc init) {
  s_->constructor = &c;
  s_->init = init;
}

// The method's name and doc are copied into `texts`, so the Callable's own strings only need to
// live until this call returns.
void ClassParts::add_method(const Callable& c, FastEntry entry) {
  const std::string& name = s_->texts.emplace_back(c.name());
  const std::string& doc = s_->texts.emplace_back(signed_doc(c.name(), c.signature, c.doc, true));
  s_->methods.push_back(PyMethodDef{name.c_str(), as_cfunction(entry), METH_FASTCALL | METH_KEYWORDS, doc.c_str()});
}

void ClassParts::add_static_method(const Callable& c, FastEntry entry) {
  const std::string& name = s_->texts.emplace_back(c.name());
  const std::string& doc = s_->texts.emplace_back(signed_doc(c.name(), c.signature, c.doc, false));
  s_->methods.push_back(
      PyMethodDef{name.c_str(), as_cfunction(entry), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc.c_str()});
}

void ClassParts::add_property(const char* name, const char* doc, getter get) {
  const std::string& n = s_->texts.emplace_back(name);
  // A null doc stays null in the getset entry rather than becoming an empty string.
  const char* d = doc ? s_->texts.emplace_back(doc).c_str() : nullptr;
  s_->getset.push_back(PyGetSetDef{n.c_str(), get, nullptr, d, nullptr});
}

void ClassParts::set_repr(reprfunc repr) { s_->repr = repr; }
void ClassParts::set_str(reprfunc str) { s_->str = str; }
void ClassParts::set_len(lenfunc len) { s_->len = len; }
void ClassParts::set_truth(inquiry truth) { s_->truth = truth; }
void ClassParts::set_compare(richcmpfunc compare) { s_->compare = compare; }
void ClassParts::set_subscript(binaryfunc subscript) { s_->subscript = subscript; }
void ClassParts::set_contains(objobjproc contains) { s_->contains = contains; }

// Computed once and cached. With a constructor, the class doc gets the constructor's signature in
// front, so help() on the class shows how to call it.
const char* ClassParts::doc() {
  if (s_->doc.empty()) {
    s_->doc = s_->constructor ? signed_doc(s_->name, s_->constructor->signature, s_->doc_text, false)
                              : s_->doc_text;
  }
  return s_->doc.c_str();
}

// Built only on the first call. The sentinel entries are appended just before the data() pointers
// are taken, so every method and property has to be added before this point.
const PyType_Slot* ClassParts::slots() {
  if (!s_->built) {
    s_->built = true;
    if (!s_->methods.empty()) {
      s_->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
      s_->slots.push_back({Py_tp_methods, s_->methods.data()});
    }
    if (!s_->getset.empty()) {
      s_->getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
      s_->slots.push_back({Py_tp_getset, s_->getset.data()});
    }
    // A class with an __init__ keeps the default tp_new; without one, no_constructor_new takes the
    // tp_new slot so that instances cannot be made.
    if (s_->init)
      s_->slots.push_back({Py_tp_init, reinterpret_cast<void*>(s_->init)});
    else
      s_->slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)});
    if (s_->repr) s_->slots.push_back({Py_tp_repr, reinterpret_cast<void*>(s_->repr)});
    if (s_->str) s_->slots.push_back({Py_tp_str, reinterpret_cast<void*>(s_->str)});
    if (s_->len) s_->slots.push_back({Py_sq_length, reinterpret_cast<void*>(s_->len)});
    if (s_->truth) s_->slots.push_back({Py_nb_bool, reinterpret_cast<void*>(s_->truth)});
    if (s_->compare) s_->slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(s_->compare)});
    if (s_->subscript) s_->slots.push_back({Py_mp_subscript, reinterpret_cast<void*>(s_->subscript)});
    if (s_->contains) s_->slots.push_back({Py_sq_contains, reinterpret_cast<void*>(s_->contains)});
    // The {0, nullptr} entry ends the slot array for the type builder.
    s_->slots.push_back({0, nullptr});
  }
  return s_->slots.data();
}

// doc() and slots() are fixed before build runs. Any failure is rethrown as a RuntimeError that
// names the class and is chained from the pending error.
nb::handle finish_class(ClassParts& parts, nb::handle (*build)(nb::handle, ClassParts&), nb::handle scope) {
  try {
    parts.doc();
    parts.slots();
    return build(scope, parts);
  } catch (...) {
    set_python_error();
    raise_from_pending(PyExc_RuntimeError, cat("An error occurred while initializing class ", parts.name()));
  }
}

// The PyMethodDef and its strings are never freed because the function object keeps pointing into
// them for as long as it exists.
void add_function(nb::module_& m, const Callable& c, FastEntry entry) {
  // Kept for the process: the function object points into the definition.
  auto* texts = new std::deque<std::string>();
  const std::string& name = texts->emplace_back(c.name());
  const std::string& doc = texts->emplace_back(signed_doc(c.name(), c.signature, c.doc, false));
  auto* def = new PyMethodDef{name.c_str(), as_cfunction(entry), METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  nb::object module_name = m.attr("__name__");
  // The module is passed as the function's self and the module's name as its __module__; a null
  // result carries the interpreter's error, which raise_pending rethrows.
  nb::object fn = nb::steal(PyCFunction_NewEx(def, m.ptr(), module_name.ptr()));
  if (!fn.is_valid()) raise_pending();
  m.attr(name.c_str()) = fn;
}

}  // namespace detail
}  // namespace _core
