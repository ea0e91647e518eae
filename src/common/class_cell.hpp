// Methods that need the class they are defined in, as a zero-argument
// `super()` does in a class body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "function.hpp"
#include "pyutil.hpp"

namespace veltranox {

// The class that a method's `super()` names. It is filled right after the
// class is created; a weak reference, so the class and its methods do not
// keep each other alive from C++, where the collector cannot see them.
using ClassCell = std::shared_ptr<py::object>;

inline ClassCell new_cell() { return std::make_shared<py::object>(); }

inline void fill_cell(const ClassCell& cell, const py::object& cls) { *cell = py::weakref(cls); }

inline py::object cell_class(const ClassCell& cell) {
    py::object cls = *cell ? (*cell)() : py::object(py::none());
    if (cls.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell is empty");
        throw py::error_already_set();
    }
    return cls;
}

// `super().__init__()` as the class body would run it.
inline void init_base(const ClassCell& cell, const py::object& self) {
    builtin("super")(cell_class(cell), self).attr("__init__")();
}

using CellBody = py::object (*)(const ClassCell&, std::vector<py::object>&);

// A method of class `cls_qualname` whose body receives the class cell.
inline FunctionDef method_in_cell(const std::string& cls_qualname, const char* name, std::vector<Param> params,
                                  std::optional<std::string> returns, const char* doc, const ClassCell& cell,
                                  CellBody body) {
    FunctionDef d{name, cls_qualname + "." + name, std::move(params), false, std::move(returns), doc, Body()};
    d.body = [cell, body](std::vector<py::object>& slots) { return body(cell, slots); };
    return d;
}

}  // namespace veltranox
