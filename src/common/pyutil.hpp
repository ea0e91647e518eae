// Small helpers that keep C++ code behaving like the Python it stands for.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace veltranox {

namespace py = pybind11;
using namespace pybind11::literals;

// A global of one of the package's modules, looked up when the caller runs so
// that rebinding it from outside (a test's stand-in) takes effect.
inline py::object module_global(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Python's format(value, spec): keeps Python's rounding and digit grouping.
inline std::string pyformat(const py::handle& value, const char* spec) {
    return builtin("format")(value, spec).cast<std::string>();
}

inline std::string pystr(const py::handle& value) { return py::str(value).cast<std::string>(); }

// Message of a caught Python error, as str(e) gives it.
inline std::string error_message(const py::error_already_set& e) { return pystr(e.value()); }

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

// Removes a hook handle (anything with .remove()) on every path.
class HandleGuard {
public:
    explicit HandleGuard(py::object handle) : handle_(std::move(handle)) {}
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    ~HandleGuard() {
        try {
            handle_.attr("remove")();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(handle_);
        }
    }

private:
    py::object handle_;
};

}  // namespace veltranox
