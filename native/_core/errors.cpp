#include "_core/errors.hpp"

#include <new>
#include <typeinfo>

#include <nanobind/nanobind.h>

#include "zorvane_base/error.hpp"
#include "zorvane_base/shown.hpp"

namespace nb = nanobind;

namespace _core {
namespace {

// Messages may hold any bytes a user put into a name; decode leniently so a
// stray byte never turns one error into another. Every value a message
// quotes is held to its first 200 characters, so a 64 MB name never becomes
// a 64 MB exception, whichever refusal quoted it.
PyObject* message_text(std::string_view text) noexcept {
  try {
    const std::string cut = zorvane_base::with_quotes_shown(text);
    return PyUnicode_DecodeUTF8(cut.data(), static_cast<Py_ssize_t>(cut.size()), "replace");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

void set_text(PyObject* type, std::string_view text) noexcept {
  PyObject* msg = message_text(text);
  if (!msg) return;  // the decoding error is left pending
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

PyObject* builtin_type(nb::exception_type t) noexcept {
  switch (t) {
    case nb::exception_type::value_error: return PyExc_ValueError;
    case nb::exception_type::type_error: return PyExc_TypeError;
    case nb::exception_type::index_error: return PyExc_IndexError;
    case nb::exception_type::key_error: return PyExc_KeyError;
    case nb::exception_type::attribute_error: return PyExc_AttributeError;
    case nb::exception_type::stop_iteration: return PyExc_StopIteration;
    case nb::exception_type::import_error: return PyExc_ImportError;
    default: return PyExc_RuntimeError;
  }
}

}  // namespace

void raise_value(std::string text) { throw PyRaise(PyExc_ValueError, std::move(text)); }
void raise_type(std::string text) { throw PyRaise(PyExc_TypeError, std::move(text)); }
void raise_overflow(std::string text) { throw PyRaise(PyExc_OverflowError, std::move(text)); }
void raise_io(std::string text) { throw PyRaise(PyExc_OSError, std::move(text)); }

void raise_pending() { throw nb::python_error(); }

void raise_if_interrupted() {
  // Bakes run with the lock released: take it for the check (re-entrant
  // when the caller still holds it).
  nb::gil_scoped_acquire held;
  if (PyErr_CheckSignals() != 0) raise_pending();
}

void raise_from_pending(PyObject* type, const std::string& text) {
  nb::python_error cause;  // takes the pending error
  PyObject* msg = message_text(text);
  if (!msg) raise_pending();
  PyObject* exc = PyObject_CallFunctionObjArgs(type, msg, nullptr);
  Py_DECREF(msg);
  if (!exc) raise_pending();
  PyObject* cause_value = cause.value().ptr();
  Py_INCREF(cause_value);
  PyException_SetCause(exc, cause_value);  // steals; also suppresses the context display
  Py_INCREF(cause_value);
  PyException_SetContext(exc, cause_value);  // steals
  PyErr_SetObject(type, exc);
  Py_DECREF(exc);
  raise_pending();
}

void set_python_error() noexcept {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const PyRaise& e) {
    set_text(e.type(), e.text());
  } catch (const zorvane_base::InternalError& e) {
    set_text(PyExc_RuntimeError, e.what());
  } catch (const nb::builtin_exception& e) {
    set_text(builtin_type(e.type()), e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_text(PyExc_RuntimeError, e.what());
  } catch (...) {
    set_text(PyExc_RuntimeError, "unknown internal error");
  }
}

}  // namespace _core
