// A memo dict that one call installs in the calling thread's state for as
// long as it runs: code further down the same call, in any of the package's
// modules, finds it by key; other threads never see it; nothing of it
// outlives the call, whichever way the call ends.
#pragma once

#include <pybind11/pybind11.h>

namespace veltranox {

namespace py = pybind11;

// The SVD memo of one epsilon search, read by the low-rank walk.
inline constexpr const char* kSvdMemoKey = "veltranox.svd_memo";

inline py::dict thread_state_dict() {
    PyObject* state = PyThreadState_GetDict();
    if (state == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no per-thread state dict available");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::dict>(state);
}

// The memo installed under `key` on this thread, or a null handle when none is.
inline py::object thread_memo(const char* key) {
    PyObject* memo = PyDict_GetItemString(thread_state_dict().ptr(), key);
    return memo != nullptr ? py::reinterpret_borrow<py::object>(memo) : py::object();
}

// Installs a new empty memo under `key` for the life of the scope. On the way
// out the memo is emptied (so a reference someone kept holds nothing) and the
// memo of an enclosing scope, if any, is put back.
class ThreadMemoScope {
public:
    explicit ThreadMemoScope(const char* key) : key_(key), previous_(thread_memo(key)) {
        if (PyDict_SetItemString(thread_state_dict().ptr(), key_, memo_.ptr()) != 0) throw py::error_already_set();
    }
    ThreadMemoScope(const ThreadMemoScope&) = delete;
    ThreadMemoScope& operator=(const ThreadMemoScope&) = delete;
    ~ThreadMemoScope() {
        py::error_scope pending;  // an error on its way out stays set
        PyDict_Clear(memo_.ptr());
        if (PyObject* state = PyThreadState_GetDict()) {
            if (previous_) {
                PyDict_SetItemString(state, key_, previous_.ptr());
            } else if (PyDict_GetItemString(state, key_) != nullptr) {
                PyDict_DelItemString(state, key_);
            }
        }
        PyErr_Clear();
    }
    const py::dict& memo() const { return memo_; }

private:
    const char* key_;
    py::object previous_;
    py::dict memo_;
};

}  // namespace veltranox
