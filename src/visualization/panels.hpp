// The technique panels of the compression dashboard: one axes each, drawn by
// _draw_technique_panel after it has styled the axes and read the values below.
#pragma once

#include "visualization.hpp"

namespace veltranox::visualization::panels {

// What every panel may use, read once per call before the panel is chosen.
struct Frame {
    py::object pruning_rep;  // the metrics' pruning report, or a new empty dict
    py::object orig_size;    // MB
    py::object comp_size;    // MB
    py::object orig_params;
    py::object comp_params;
    py::object GREEN;
    py::object BLUE;
    py::object ORANGE;
    py::object PURPLE;
    py::object RED;
    py::object AMBER;  // fixed, not taken from the palette
};

// The common title style of every panel.
void set_title(const py::object& ax, const char* title);

// `needle in haystack`, as the interpreter tests it.
inline bool contains_text(const py::handle& haystack, const char* needle) {
    int r = PySequence_Contains(haystack.ptr(), py::str(needle).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `value` unless it is None, else `fallback`: for optional record fields whose
// None stands for "not measured".
py::object unless_none(py::object value, py::object fallback);

void draw_pruning(const py::object& ax, const Frame& f);
void draw_low_rank(const py::object& ax, const py::object& tech_info, const Frame& f);
void draw_quantization(const py::object& ax, const py::object& tech_info, const py::object& metrics, const Frame& f);
void draw_clustering(const py::object& ax, const py::object& tech_info, const Frame& f);
void draw_distillation(const py::object& ax, const py::object& tech_info, const py::object& metrics, const Frame& f);
void draw_gptq(const py::object& ax, const py::object& tech_info, const py::object& metrics, const Frame& f);

}  // namespace veltranox::visualization::panels
