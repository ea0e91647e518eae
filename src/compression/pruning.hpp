// Shared pieces of the structured-pruning files: the registrations that
// register_pruning calls, and small helpers that keep Python's semantics.
#pragma once

#include <string>
#include <utility>

#include "compression.hpp"

namespace veltranox::compression {

void register_importance(ModuleBuilder& builder);
void register_probe(ModuleBuilder& builder);
void register_sensitivity(ModuleBuilder& builder);

// `a, b = obj`: the interpreter's own errors (raised as Python errors, so an
// `except Exception` around it catches them) for a non-iterable and for too
// few or too many items.
inline std::pair<py::object, py::object> unpack_pair(const py::handle& obj) {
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
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

// `a < b` etc. between two Python objects, as the interpreter compares them.
inline bool py_compare(const py::handle& a, const py::handle& b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool is_conv_or_linear(const py::handle& module) {
    auto nn = G("nn");
    return py::isinstance(module, nn.attr("Conv2d")) || py::isinstance(module, nn.attr("Linear"));
}

// bool(obj)
inline bool truthy(const py::handle& obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A Torch-Pruning dependency handler that removes output channels or features.
inline bool names_output_side(const py::handle& handler) {
    py::object hname = py::getattr(handler, "__name__", py::str(""));
    return truthy(hname.attr("__contains__")("out_channel")) || truthy(hname.attr("__contains__")("out_feature"));
}

// A module whose children() yields nothing.
inline bool is_leaf(const py::handle& module) {
    py::iterator it = py::iter(module.attr("children")());
    return it == py::iterator::sentinel();
}

// sum(p.numel() for p in model.parameters()), as a Python int.
inline py::object count_params(const py::handle& model) {
    py::object total = py::int_(0);
    for (auto p : model.attr("parameters")()) {
        total = total + p.attr("numel")();
    }
    return total;
}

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

}  // namespace veltranox::compression
