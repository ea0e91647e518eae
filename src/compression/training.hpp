// Pieces the supervised and distillation fine-tune loops share: Python's
// tuple unpacking of a batch, truth tests, and the per-epoch line.
#pragma once

#include <string>
#include <utility>

#include "compression.hpp"

namespace veltranox::compression {

// bool(obj), with the error of a failing __bool__ / __len__ propagated.
inline bool truthy(const py::handle& obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a, b = batch`, with the interpreter's own errors for a batch that is not
// iterable or does not hold exactly two values.
inline std::pair<py::object, py::object> unpack_pair(const py::handle& batch) {
    PyObject* it = PyObject_GetIter(batch.ptr());
    if (it == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error("cannot unpack non-iterable " +
                             std::string(Py_TYPE(batch.ptr())->tp_name) + " object");
    }
    auto iter = py::reinterpret_steal<py::object>(it);
    py::object values[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        values[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        throw py::value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(values[0]), std::move(values[1])};
}

// "    Epoch {epoch + 1}/{epochs}  loss={avg_loss:.4f}  acc={avg_acc:.2f}%" for
// the sums of one epoch; means over batches, 0.0 when no batch ran.
inline void print_epoch_line(const py::object& epoch, const py::object& epochs, double total_loss,
                             double total_acc, long n_batches) {
    double avg_loss = n_batches > 0 ? total_loss / static_cast<double>(n_batches) : 0.0;
    double avg_acc = n_batches > 0 ? total_acc / static_cast<double>(n_batches) * 100 : 0.0;
    py::print("    Epoch " + pystr(epoch + py::int_(1)) + "/" + pystr(epochs) +
              "  loss=" + pyformat(py::float_(avg_loss), ".4f") + "  acc=" + pyformat(py::float_(avg_acc), ".2f") +
              "%");
}

}  // namespace veltranox::compression
