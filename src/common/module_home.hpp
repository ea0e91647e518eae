// The namespace a module's functions read their globals from. A Python
// function reads the dict its __globals__ names, whatever sys.modules holds
// meanwhile; the C++ bodies do the same through the module object held here
// from start-up, so replacing or removing the sys.modules entry changes
// nothing for them.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace veltranox {

namespace py = pybind11;

class ModuleHome {
public:
    ModuleHome() = default;
    ModuleHome(const ModuleHome&) = delete;
    ModuleHome& operator=(const ModuleHome&) = delete;

    // Holds the module being started up, from the start (start-up code reads
    // globals too) until the scope ends; unless kept, the module held before
    // it comes back, so a failed start-up leaves the functions of an earlier
    // one reading their own namespace. A module whose file is loaded again (a
    // new module object per load) hands over the newest one. References are
    // held in raw pointers, so nothing is released after the interpreter has
    // finalised.
    class StartUp {
    public:
        StartUp(ModuleHome& home, const py::module_& m) : home_(home), previous_(home.module_) {
            home_.module_ = m.inc_ref().ptr();
        }
        StartUp(const StartUp&) = delete;
        StartUp& operator=(const StartUp&) = delete;
        void keep() { kept_ = true; }
        ~StartUp() {
            PyObject* dropped = kept_ ? previous_ : home_.module_;
            if (!kept_) home_.module_ = previous_;
            Py_XDECREF(dropped);
        }

    private:
        ModuleHome& home_;
        PyObject* previous_;
        bool kept_ = false;
    };

    py::module_ module() const {
        if (module_ == nullptr) throw std::logic_error("module global read before the module's start-up");
        return py::reinterpret_borrow<py::module_>(module_);
    }

    // A global, looked up when the caller runs so that rebinding it from
    // outside (a test's stand-in) takes effect; a missing one raises NameError
    // with the interpreter's wording.
    py::object global(const char* name) const {
        py::str key(name);
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module().ptr()), key.ptr());
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }

private:
    PyObject* module_ = nullptr;
};

}  // namespace veltranox
