// What kind of input a model takes, where a function must make one up.
#pragma once

#include <pybind11/pybind11.h>

#include "pyutil.hpp"

namespace veltranox {

// Text models take token ids: a float dummy input fails in their embedding.
// The zoo wraps every text model in NLPClassifierWrapper; a bare Hugging Face
// model shows "bert" in its class name.
inline bool is_text_model(const py::handle& model) {
    py::object name = py::type::handle_of(model).attr("__name__");
    return py_contains(name.attr("lower")(), py::str("bert")) || py::str(name).equal(py::str("NLPClassifierWrapper"));
}

// The keyword arguments that make measure_latency's dummy input fit `model`:
// `input_dtype=torch.long` for a text model, nothing otherwise.
inline py::dict dummy_input_kwargs(const py::handle& model) {
    py::dict kw;
    if (is_text_model(model)) kw["input_dtype"] = py::module_::import("torch").attr("long");
    return kw;
}

}  // namespace veltranox
