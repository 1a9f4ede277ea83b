#pragma once
// Registration of the module's classes and functions.
//
// Every class is final, reports "zorvane._core" as its module, and carries
// its text signature in its docstring ("Name(sig)\n--\n\ntext"), which is
// where `inspect.signature` finds it. A class without a constructor refuses
// to be called with TypeError "No constructor defined for {}". Methods,
// properties and module functions are plain CPython callables (method
// descriptors, getset descriptors, builtin functions) whose docstrings carry
// their text signatures too; their arguments go through the binder of
// args.hpp and every failure through the one mapping of errors.hpp.
//
// A class, in its own .cpp:
//
//   constexpr Callable kWidgetNew{"Widget", "(size, *, name=None)", ""};
//   constexpr Callable kWidgetScale{"Widget.scale", "(factor)", "Scales the widget."};
//   Widget make_widget(Args& a) { ... a.number("size") ... a.opt_text("name") ... }
//   nb::object widget_scale(Widget& self, Args& a) { ...; return nb::none(); }
//   nb::object widget_size(const Widget& self) { return nb::float_(self.size); }
//   std::string widget_repr(const Widget& self);
//
//   void register_widget(nb::module_& m) {
//     ClassDef<Widget>(m, "Widget", "A widget.")
//         .constructor<kWidgetNew, make_widget>()
//         .method<kWidgetScale, widget_scale>()
//         .static_method<kWidgetLoad, widget_load>()   // nb::object widget_load(Args&)
//         .property<widget_size>("size", "Its size in metres.")
//         .repr<widget_repr>()
//         .finish();
//   }
//
// The templates below only fix the C entry points; the work is done by the
// ordinary functions of registry.cpp.

#include <string_view>

#include <nanobind/nanobind.h>

#include "_core/args.hpp"
#include "_core/signature.hpp"

namespace _core {

namespace nb = nanobind;

namespace detail {

using MethodBody = nb::object (*)(void* self, Args& args);
using FunctionBody = nb::object (*)(Args& args);
using ConstructBody = void (*)(void* storage, Args& args);
using GetterBody = nb::object (*)(const void* self);
using ReprBody = std::string (*)(const void* self);
using CompareBody = nb::object (*)(const void* self, PyObject* other, int op);

PyObject* run_method(const Callable& c, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, MethodBody body) noexcept;
PyObject* run_function(const Callable& c, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       FunctionBody body) noexcept;
int run_init(const Callable& c, PyObject* self, PyObject* args, PyObject* kwargs, ConstructBody body) noexcept;
PyObject* run_getter(PyObject* self, GetterBody body) noexcept;
PyObject* run_repr(PyObject* self, ReprBody body) noexcept;
PyObject* run_compare(PyObject* self, PyObject* other, int op, CompareBody body) noexcept;
using LenBody = std::size_t (*)(const void* self);
Py_ssize_t run_len(PyObject* self, LenBody body) noexcept;
// `obj[key]` and `key in obj`: the key bound to the one parameter of `c`,
// so a key of the wrong kind is refused as that argument.
PyObject* run_subscript(const Callable& c, PyObject* self, PyObject* key, MethodBody body) noexcept;
int run_contains(const Callable& c, PyObject* self, PyObject* key, MethodBody body) noexcept;

template <class T, auto Fn>
nb::object call_method(void* self, Args& a) {
  return Fn(*static_cast<T*>(self), a);
}
template <class T, const Callable& C, auto Fn>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return run_method(C, self, args, nargs, kwnames, &call_method<T, Fn>);
}

template <auto Fn>
nb::object call_function(Args& a) {
  return Fn(a);
}
template <const Callable& C, auto Fn>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return run_function(C, args, nargs, kwnames, &call_function<Fn>);
}

template <class T, auto Make>
void construct(void* storage, Args& a) {
  new (storage) T(Make(a));
}
template <class T, const Callable& C, auto Make>
int init_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return run_init(C, self, args, kwargs, &construct<T, Make>);
}

template <class T, auto Get>
nb::object call_getter(const void* self) {
  return Get(*static_cast<const T*>(self));
}
template <class T, auto Get>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return run_getter(self, &call_getter<T, Get>);
}

template <class T, auto Repr>
std::string call_repr(const void* self) {
  return Repr(*static_cast<const T*>(self));
}
template <class T, auto Repr>
PyObject* repr_entry(PyObject* self) noexcept {
  return run_repr(self, &call_repr<T, Repr>);
}

template <class T, auto Compare>
nb::object call_compare(const void* self, PyObject* other, int op) {
  return Compare(*static_cast<const T*>(self), other, op);
}
template <class T, auto Compare>
PyObject* compare_entry(PyObject* self, PyObject* other, int op) noexcept {
  return run_compare(self, other, op, &call_compare<T, Compare>);
}

template <class T, const Callable& C, auto Fn>
PyObject* subscript_entry(PyObject* self, PyObject* key) noexcept {
  return run_subscript(C, self, key, &call_method<T, Fn>);
}
template <class T, const Callable& C, auto Fn>
int contains_entry(PyObject* self, PyObject* key) noexcept {
  return run_contains(C, self, key, &call_method<T, Fn>);
}

template <class T, auto Len>
std::size_t call_len(const void* self) {
  return Len(*static_cast<const T*>(self));
}
template <class T, auto Len>
Py_ssize_t len_entry(PyObject* self) noexcept {
  return run_len(self, &call_len<T, Len>);
}
// Truth shares the length's runner: 1 or 0, -1 with the error set.
template <class T, auto Truth>
std::size_t call_truth(const void* self) {
  return Truth(*static_cast<const T*>(self)) ? 1 : 0;
}
template <class T, auto Truth>
int truth_entry(PyObject* self) noexcept {
  return static_cast<int>(run_len(self, &call_truth<T, Truth>));
}

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// What a class is made of until its type object is built. Lives for the
// process: the type keeps pointers into it.
class ClassParts {
 public:
  explicit ClassParts(const char* name, std::string_view doc);
  void set_constructor(const Callable& c, initproc init);
  void add_method(const Callable& c, FastEntry entry);
  // Called on the class; its signature line carries no `$self`.
  void add_static_method(const Callable& c, FastEntry entry);
  void add_property(const char* name, const char* doc, getter get);
  void set_repr(reprfunc repr);
  void set_str(reprfunc str);
  void set_len(lenfunc len);
  void set_truth(inquiry truth);
  void set_compare(richcmpfunc compare);
  void set_subscript(binaryfunc subscript);
  void set_contains(objobjproc contains);
  // The docstring and the type slots, assembled once.
  const char* doc();
  const PyType_Slot* slots();
  const char* name() const;

 private:
  struct Storage;
  Storage* s_;
};

// Builds the type object through `build`, turning a failure into
// RuntimeError "An error occurred while initializing class {}".
nb::handle finish_class(ClassParts& parts, nb::handle (*build)(nb::handle scope, ClassParts& parts),
                        nb::handle scope);

void add_function(nb::module_& m, const Callable& c, FastEntry entry);

}  // namespace detail

template <class T>
class ClassDef {
 public:
  ClassDef(nb::handle scope, const char* name, std::string_view doc)
      : scope_(scope), parts_(*new detail::ClassParts(name, doc)) {}

  // The class can be called; `Make(Args&)` returns the new T.
  template <const Callable& C, auto Make>
  ClassDef& constructor() {
    parts_.set_constructor(C, &detail::init_entry<T, C, Make>);
    return *this;
  }
  // `Fn(T&, Args&)` (or `const T&`) returns the result object.
  template <const Callable& C, auto Fn>
  ClassDef& method() {
    parts_.add_method(C, &detail::method_entry<T, C, Fn>);
    return *this;
  }
  // A static method: `Fn(Args&)` returns the result object.
  template <const Callable& C, auto Fn>
  ClassDef& static_method() {
    parts_.add_static_method(C, &detail::function_entry<C, Fn>);
    return *this;
  }
  // A read-only attribute; `Get(const T&)` returns a new Python value.
  template <auto Get>
  ClassDef& property(const char* name, const char* doc = nullptr) {
    parts_.add_property(name, doc, &detail::getter_entry<T, Get>);
    return *this;
  }
  // `Repr(const T&)` returns the text of `repr()`.
  template <auto Repr>
  ClassDef& repr() {
    parts_.set_repr(&detail::repr_entry<T, Repr>);
    return *this;
  }
  // `Str(const T&)` returns the text of `str()`.
  template <auto Str>
  ClassDef& str() {
    parts_.set_str(&detail::repr_entry<T, Str>);
    return *this;
  }
  // `Len(const T&)` returns the size `len()` gives.
  template <auto Len>
  ClassDef& len() {
    parts_.set_len(&detail::len_entry<T, Len>);
    return *this;
  }
  // `Truth(const T&)` returns what `bool()` gives.
  template <auto Truth>
  ClassDef& truth() {
    parts_.set_truth(&detail::truth_entry<T, Truth>);
    return *this;
  }
  // `obj[key]`: `Fn(const T&, Args&)` returns the item; the key is bound
  // to the single parameter of C.
  template <const Callable& C, auto Fn>
  ClassDef& subscript() {
    parts_.set_subscript(&detail::subscript_entry<T, C, Fn>);
    return *this;
  }
  // `key in obj`: `Fn(const T&, Args&)` returns a Python bool.
  template <const Callable& C, auto Fn>
  ClassDef& contains() {
    parts_.set_contains(&detail::contains_entry<T, C, Fn>);
    return *this;
  }
  // Rich comparisons: `Compare(const T&, PyObject* other, int op)` returns
  // the result object (op is Py_LT ... Py_GE). The class is then unhashable,
  // as a Python class defining __eq__ without __hash__ is.
  template <auto Compare>
  ClassDef& compare() {
    parts_.set_compare(&detail::compare_entry<T, Compare>);
    return *this;
  }
  // Builds the class object and stores it in the module.
  nb::handle finish() { return detail::finish_class(parts_, &build, scope_); }

 private:
  static nb::handle build(nb::handle scope, detail::ClassParts& parts) {
    // An empty text gives the class no documentation at all (`__doc__` None).
    if (*parts.doc() == '\0') return nb::class_<T>(scope, parts.name(), nb::is_final(), nb::type_slots(parts.slots()));
    nb::class_<T> cls(scope, parts.name(), nb::is_final(), nb::type_slots(parts.slots()), parts.doc());
    return cls;
  }

  nb::handle scope_;
  detail::ClassParts& parts_;
};

// A module-level function: `Fn(Args&)` returns the result object.
template <const Callable& C, auto Fn>
void def_function(nb::module_& m) {
  detail::add_function(m, C, &detail::function_entry<C, Fn>);
}

}  // namespace _core
