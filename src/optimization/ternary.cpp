// Ternary search over one scalar: maximises a unimodal score function,
// dropping one third of the interval per iteration and recording every probe.
#include "optimization.hpp"

namespace veltranox::optimization {

namespace {

// One history entry: phase, iteration and score first, then every key of the
// result (the result's values win on a clash). A new dict, so later changes
// to the result do not reach the history.
py::dict history_entry(const py::object& phase_label, const py::object& iteration, const py::object& score,
                       const py::object& result) {
    py::dict entry;
    entry["phase"] = phase_label;
    entry["iteration"] = iteration;
    entry["score"] = score;
    entry.attr("update")(result);
    return entry;
}

// "    iter 1  epsilon=0.2778  acc=71.3%  score=1.237"
py::object progress_line(const py::object& iteration, const py::object& probe, const py::object& score,
                         const py::object& result) {
    const py::str epsilon_key("epsilon");
    py::str key_name = py_contains(result, epsilon_key) ? epsilon_key : py::str("pruning_ratio");
    py::object value = result.attr("get")(key_name, probe);
    py::object accuracy = result.attr("get")("accuracy", 0);
    auto format = builtin("format");
    return py::str("    iter {}  {}={}  acc={}%  score={}")
        .format(iteration + py::int_(1), key_name, format(value, ".4f"), format(accuracy, ".1f"),
                format(score, ".3f"));
}

py::object ternary_search(py::object score_fn, py::object low, py::object high, py::object tolerance,
                          py::object max_iterations, py::object phase_label) {
    py::list history;
    const py::int_ three(3);
    for (py::handle item : builtin("range")(max_iterations)) {
        py::object iteration = py::reinterpret_borrow<py::object>(item);
        if (py_compare(high - low, tolerance, Py_LT)) break;
        py::object m1 = low + (high - low) / three;
        py::object m2 = high - (high - low) / three;

        // Both probes are scored before anything of the pass is recorded, so
        // lines the score function prints come before the progress lines.
        auto [s1, r1] = unpack_pair(score_fn(m1));
        auto [s2, r2] = unpack_pair(score_fn(m2));
        auto record = [&](const py::object& probe, const py::object& score, const py::object& result) {
            history.append(history_entry(phase_label, iteration, score, result));
            print_line(progress_line(iteration, probe, score, result));
        };
        record(m1, s1, r1);
        record(m2, s2, r2);

        // Equal scores, or scores that do not compare (NaN), keep the lower part.
        if (py_compare(s1, s2, Py_LT)) {
            low = m1;
        } else {
            high = m2;
        }
    }
    return py::make_tuple((low + high) / py::int_(2), history);
}

}  // namespace

void register_ternary(ModuleBuilder& b) {
    b.add(def("_ternary_search", ternary_search,
              {arg("score_fn", "Callable[[float], Tuple[float, dict]]"), arg("low", "float"), arg("high", "float"),
               arg("tolerance", "float"), arg("max_iterations", "int"), arg("phase_label", "str", "ternary")},
              "Tuple[float, List[dict]]",
              "Maximise a unimodal score function of one number over [low, high].\n\n"
              "score_fn(x) returns (score, result_dict). Each iteration probes the two inner\n"
              "thirds, records one history entry per probe ({phase, iteration, score} updated\n"
              "from the result), prints one progress line per probe and drops the third on the\n"
              "worse side (ties keep the lower part). Stops after max_iterations or before an\n"
              "iteration whose interval is narrower than tolerance. Returns (midpoint, history)."));
}

}  // namespace veltranox::optimization
