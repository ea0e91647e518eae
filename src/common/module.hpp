// Entry point of an extension module whose start-up failures reach the
// importer unchanged (a missing dependency raises its own ModuleNotFoundError,
// not a wrapped ImportError), and whose failed start-up leaves nothing behind,
// so a later import runs it again from the beginning.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#define VELTRANOX_MODULE(name, variable)                                                       \
    static void veltranox_init_##name(::pybind11::module_& variable);                        \
    static int veltranox_exec_##name(PyObject* pm) {                                          \
        try {                                                                                 \
            ::pybind11::detail::ensure_internals();                                           \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                 \
            veltranox_init_##name(m);                                                         \
            return 0;                                                                         \
        } catch (::pybind11::error_already_set & e) {                                         \
            e.restore();                                                                      \
        } catch (const std::exception& e) {                                                   \
            PyErr_SetString(PyExc_ImportError, e.what());                                     \
        }                                                                                     \
        return -1;                                                                            \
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
