// Entry points of the extension modules. Start-up failures reach the importer
// unchanged (a missing dependency raises its own ModuleNotFoundError, not a
// wrapped ImportError), and a failed start-up leaves nothing behind, so a
// later import runs it again from the beginning.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

// Runs a module's start-up on `pm`, turning C++ failures into the pending
// Python error; returns 0 on success, -1 with the error set.
#define VELTRANOX_DETAIL_RUN_INIT(init_fn, pm)                                                \
    [&]() -> int {                                                                            \
        try {                                                                                 \
            ::pybind11::detail::ensure_internals();                                           \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                 \
            init_fn(m);                                                                       \
            return 0;                                                                         \
        } catch (::pybind11::error_already_set & e) {                                         \
            e.restore();                                                                      \
        } catch (const std::exception& e) {                                                   \
            PyErr_SetString(PyExc_ImportError, e.what());                                     \
        }                                                                                     \
        return -1;                                                                            \
    }()

// Multi-phase entry: every load of the file gets a new module object.
#define VELTRANOX_MODULE(name, variable)                                                       \
    static void veltranox_init_##name(::pybind11::module_& variable);                        \
    static int veltranox_exec_##name(PyObject* pm) {                                          \
        return VELTRANOX_DETAIL_RUN_INIT(veltranox_init_##name, pm);                          \
    }                                                                                         \
    static PyModuleDef_Slot veltranox_slots_##name[] = {                                      \
        {Py_mod_exec, reinterpret_cast<void*>(&veltranox_exec_##name)}, {0, nullptr}};       \
    static PyModuleDef veltranox_def_##name = {                                               \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, veltranox_slots_##name,            \
        nullptr, nullptr, nullptr};                                                           \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                    \
        return PyModuleDef_Init(&veltranox_def_##name);                                       \
    }                                                                                         \
    static void veltranox_init_##name(::pybind11::module_& variable)

// Single-phase entry whose start-up runs once per process: every later load
// of the file (after removal from sys.modules, a reload, or an import under
// another name such as the bare module name from the package folder) returns
// the object of the first successful start-up, which keeps its first
// __name__. m_size 0 (not -1) makes the interpreter call this entry again on
// a re-import instead of copying a dict into a new module. The object is kept
// in a raw pointer, not a py::object, so nothing is released after the
// interpreter has finalised; it is set only after success, so a failed
// start-up leaves nothing behind and the next import runs it again.
#define VELTRANOX_MODULE_ONCE(name, variable)                                                  \
    static void veltranox_init_##name(::pybind11::module_& variable);                        \
    static PyModuleDef veltranox_def_##name = {                                               \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, nullptr, nullptr, nullptr,         \
        nullptr};                                                                             \
    static PyObject* veltranox_module_##name = nullptr;                                       \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                    \
        if (veltranox_module_##name != nullptr) {                                             \
            Py_INCREF(veltranox_module_##name);                                               \
            return veltranox_module_##name;                                                   \
        }                                                                                     \
        PyObject* pm = PyModule_Create(&veltranox_def_##name);                                \
        if (pm == nullptr) return nullptr;                                                    \
        if (VELTRANOX_DETAIL_RUN_INIT(veltranox_init_##name, pm) != 0) {                      \
            Py_DECREF(pm);                                                                    \
            return nullptr;                                                                   \
        }                                                                                     \
        Py_INCREF(pm);                                                                        \
        veltranox_module_##name = pm;                                                         \
        return pm;                                                                            \
    }                                                                                         \
    static void veltranox_init_##name(::pybind11::module_& variable)
