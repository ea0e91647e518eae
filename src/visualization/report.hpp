// Shared declarations of the compression report's source files.
#pragma once

#include "visualization.hpp"

#include <initializer_list>
#include <string>

namespace veltranox::visualization::report {

// The values the report's steps hand to one another: the working metrics `m`,
// the metrics read from it and those derived from them. A missing value is None.
struct Values {
    py::object m;
    py::object orig_size, comp_size, orig_params, comp_params;
    py::object orig_acc, comp_acc, orig_lat, comp_lat;
    py::object techniques, pruning_rep, cqi_val;
    py::object size_ratio, size_reduction, param_reduction, acc_drop, speedup;
};

// The three counts of a pruning record as the summary and the table show them.
// A count stored as None leaves `pct` None; a missing `layers_pruned` or one
// stored as None counts as no layer.
struct PruningCounts {
    py::object layers;    // number of pruned layers (int)
    py::object original;  // parameters before pruning, or None
    py::object pruned;    // parameters after pruning, or None
    py::object pct;       // percent of parameters removed, or None when a count is None
};
PruningCounts pruning_counts(const py::object& pruning_rep);

// The report's palette and the six colours the drawing steps use by name.
struct Palette {
    py::dict colors;
    py::object green, blue, orange, purple, grey, red;
};

// The parts joined, evaluated left to right (the operands of `+` are not).
inline std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& part : parts) out += part;
    return out;
}

// The text of `_fmt(value[, format_spec])`, called through the module global.
std::string fmt(const py::handle& value);
std::string fmt(const py::handle& value, const char* format_spec);

// a > b, a >= b, a <= b as the interpreter compares them.
inline bool gt(const py::handle& a, const py::handle& b) { return py_compare(a, b, Py_GT); }
inline bool ge(const py::handle& a, const py::handle& b) { return py_compare(a, b, Py_GE); }
inline bool le(const py::handle& a, const py::handle& b) { return py_compare(a, b, Py_LE); }

// The console summary with its verdict.
void print_summary(const Values& v);

// The dashboard: figure, rows 0 and 1, technique panels, saving or showing, closing.
void draw_dashboard(const Values& v, const py::object& save_path);

// Row 0: the four metric charts with their verdict lines.
void draw_metric_charts(const py::object& fig, const py::object& gs, const Values& v, const Palette& pal);
// Row 1: the summary table, the technique badges and the radar.
void draw_summary_table(const py::object& fig, const py::object& gs, const Values& v);
void draw_badges(const py::object& fig, const py::object& gs, const Values& v, const Palette& pal);
void draw_radar(const py::object& fig, const py::object& gs, const Values& v, const Palette& pal);

// Registration of the helpers defined outside report.cpp.
FunctionDef bar_pair_def();
FunctionDef ensure_model_metrics_def();

}  // namespace veltranox::visualization::report
