// Small helpers that keep C++ code behaving like the Python it stands for.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace veltranox {

namespace py = pybind11;
using namespace pybind11::literals;

// A global of one of the package's modules, looked up when the caller runs so
// that rebinding it from outside (a test's stand-in) takes effect.
inline py::object module_global(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Python's format(value, format_spec): keeps Python's rounding and digit grouping.
inline std::string pyformat(const py::handle& value, const char* format_spec) {
    return builtin("format")(value, format_spec).cast<std::string>();
}

inline std::string pystr(const py::handle& value) { return py::str(value).cast<std::string>(); }

// print(line): one call of the built-in print, so the line interleaves with
// Python's own output and follows any redirection of it.
inline void print_line(const py::handle& line) { builtin("print")(line); }
inline void print_line(const std::string& line) { print_line(py::str(line)); }

// Message of a caught Python error, as str(e) gives it.
inline std::string error_message(const py::error_already_set& e) { return pystr(e.value()); }

// `a, b, ... = obj` into N names: the interpreter's own errors (raised as
// Python errors, so an `except Exception` around it catches them) for a
// non-iterable and for too few or too many items.
template <std::size_t N>
std::array<py::object, N> unpack(const py::handle& obj) {
    PyObject* raw_it = PyObject_GetIter(obj.ptr());
    if (raw_it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj.ptr())->tp_iter == nullptr &&
            !PySequence_Check(obj.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
            throw py::error_already_set();
        }
        throw py::error_already_set();
    }
    auto it = py::reinterpret_steal<py::object>(raw_it);
    std::array<py::object, N> items;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

// `a, b = obj`
inline std::pair<py::object, py::object> unpack_pair(const py::handle& obj) {
    auto [a, b] = unpack<2>(obj);
    return {std::move(a), std::move(b)};
}

// `a < b` etc. between two Python objects, as the interpreter compares them.
inline bool py_compare(const py::handle& a, const py::handle& b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `item in container`
inline bool py_contains(const py::handle& container, const py::handle& item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// bool(obj)
inline bool truthy(const py::handle& obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `except Exception:`: runs f; returns false when it raised an Exception
// (the error is dropped), rethrows anything else (KeyboardInterrupt, SystemExit).
template <typename F>
bool run_catching_exception(F&& f) {
    try {
        std::forward<F>(f)();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// `raise new_error` inside an `except` block: the caught error becomes the
// new one's __context__ (not its __cause__, as `raise ... from` would set).
// The error is restored directly, so the interpreter chains nothing else to it.
[[noreturn]] inline void raise_with_context(const py::object& new_error, const py::error_already_set& caught) {
    PyException_SetContext(new_error.ptr(), caught.value().inc_ref().ptr());
    PyErr_Restore(py::type::handle_of(new_error).inc_ref().ptr(), new_error.inc_ref().ptr(), nullptr);
    throw py::error_already_set();
}

// The body of an `except` block: while the scope lives, `caught` is the
// exception being handled, so whatever is raised meanwhile (by Python code or
// through the C API) gets it as __context__, its own context chain kept, as
// in Python; sys.exc_info() shows it too.
class HandlingScope {
public:
    explicit HandlingScope(const py::error_already_set& caught) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(caught.value().ptr());
    }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;
    ~HandlingScope() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }

private:
    PyObject* previous_;
};

// `from module import a, b, ...` (absolute): the import goes through
// builtins.__import__ with the names as from-list, then each name is taken in
// turn, an attribute or else a submodule in sys.modules. A missing name
// raises the interpreter's ImportError ("cannot import name ..."), never
// AttributeError.
inline std::vector<py::object> import_from(const char* module, std::initializer_list<const char*> names) {
    py::tuple fromlist(names.size());
    std::size_t i = 0;
    for (const char* name : names) fromlist[i++] = py::str(name);
    py::object mod = builtin("__import__")(module, py::none(), py::none(), fromlist, 0);
    std::vector<py::object> found;
    for (const char* name : names) {
        if (PyObject* attr = PyObject_GetAttrString(mod.ptr(), name)) {
            found.push_back(py::reinterpret_steal<py::object>(attr));
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        py::object pkgname = py::getattr(mod, "__name__", py::none());
        if (PyUnicode_Check(pkgname.ptr())) {
            py::object sub = py::module_::import("sys").attr("modules").attr("get")(
                py::str("{}.{}").format(pkgname, name));
            if (!sub.is_none()) {
                found.push_back(sub);
                continue;
            }
        }
        py::object pkgpath = py::getattr(mod, "__file__", py::none());
        py::object shown = PyUnicode_Check(pkgname.ptr()) ? pkgname : py::str("<unknown module name>");
        py::str message = PyUnicode_Check(pkgpath.ptr())
                              ? py::str("cannot import name {!r} from {!r} ({})").format(name, shown, pkgpath)
                              : py::str("cannot import name {!r} from {!r} (unknown location)").format(name, shown);
        PyErr_SetImportError(message.ptr(), PyUnicode_Check(pkgname.ptr()) ? pkgname.ptr() : nullptr,
                             PyUnicode_Check(pkgpath.ptr()) ? pkgpath.ptr() : nullptr);
        throw py::error_already_set();
    }
    return found;
}

// `from module import name`
inline py::object import_from(const char* module, const char* name) { return import_from(module, {name})[0]; }

// Guards one level of a recursive C++ walk over Python objects with the
// interpreter's recursion limit: too deep a walk raises RecursionError
// instead of overflowing the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// `try: body() except Exception as e: handler(str(e))`; anything that is not
// an Exception (KeyboardInterrupt, SystemExit) passes.
template <typename Body, typename Handler>
void try_except(Body&& body, Handler&& handler) {
    try {
        std::forward<Body>(body)();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::forward<Handler>(handler)(error_message(e));
    }
}

// `with cm:` for a context manager: __enter__ now, __exit__ on every path.
class ContextGuard {
public:
    explicit ContextGuard(py::object cm) : cm_(std::move(cm)) { entered_ = cm_.attr("__enter__")(); }
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;
    ~ContextGuard() {
        try {
            py::none none;
            cm_.attr("__exit__")(none, none, none);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(cm_);
        }
    }
    const py::object& value() const { return entered_; }

private:
    py::object cm_;
    py::object entered_;
};

// Calls `fn` on every path out of a scope, as a `finally:` would.
class Finally {
public:
    explicit Finally(py::object fn) : fn_(std::move(fn)) {}
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;
    ~Finally() {
        py::error_scope pending;  // an error on its way out stays set
        try {
            fn_();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(fn_);
        }
    }

private:
    py::object fn_;
};

// Removes a hook handle (anything with .remove()) on every path.
class HandleGuard : public Finally {
public:
    explicit HandleGuard(const py::object& handle) : Finally(handle.attr("remove")) {}
};

}  // namespace veltranox
