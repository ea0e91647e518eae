// Compression Quality Index: a weighted product of the accuracy, size,
// latency and KL ratios of a compressed model against its baseline. All
// arithmetic goes through the interpreter's number protocol, so ints give
// floats, None raises TypeError and nothing is clamped.
#include "optimization.hpp"

namespace veltranox::optimization {

namespace {

// base ** exponent, as the interpreter computes it (a negative base to a
// non-integer exponent gives a complex number; 0.0 ** -1 raises).
py::object power(const py::object& base, const py::object& exponent) {
    PyObject* r = PyNumber_Power(base.ptr(), exponent.ptr(), Py_None);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object compression_quality_index(py::object accuracy, py::object size_mb, py::object baseline_accuracy,
                                      py::object baseline_size, py::object latency_ms,
                                      py::object baseline_latency_ms, py::object kl_divergence,
                                      py::object w_accuracy, py::object w_size, py::object w_latency,
                                      py::object w_kl) {
    const py::float_ zero(0.0);
    if (py_compare(baseline_accuracy, zero, Py_LE)) return py::float_(0.0);
    if (py_compare(size_mb, zero, Py_LE)) return py::float_(0.0);

    py::object accuracy_ratio = accuracy / baseline_accuracy;
    py::object size_ratio = baseline_size / size_mb;
    py::object accuracy_factor = power(accuracy_ratio, w_accuracy);
    py::object size_factor = power(size_ratio, w_size);
    py::object score = accuracy_factor * size_factor;

    // Each test is made only when the ones before it hold; NaN fails "> 0.0".
    if (!latency_ms.is_none() && !baseline_latency_ms.is_none() && py_compare(latency_ms, zero, Py_GT) &&
        py_compare(baseline_latency_ms, zero, Py_GT)) {
        score = score * power(baseline_latency_ms / latency_ms, w_latency);
    }
    // A KL of exactly 0 applies (factor 1.0); a negative or NaN KL is skipped.
    if (!kl_divergence.is_none() && py_compare(kl_divergence, zero, Py_GE)) {
        const py::float_ one(1.0);
        py::object kl_factor = one / (one + kl_divergence);
        score = score * power(kl_factor, w_kl);
    }
    return score;
}

}  // namespace

void register_cqi(ModuleBuilder& b) {
    b.add(def("compression_quality_index", compression_quality_index,
              {arg("accuracy", "float"), arg("size_mb", "float"), arg("baseline_accuracy", "float"),
               arg("baseline_size", "float"), arg("latency_ms", "Optional[float]", py::none()),
               arg("baseline_latency_ms", "Optional[float]", py::none()),
               arg("kl_divergence", "Optional[float]", py::none()), arg("w_accuracy", "float", 1.0),
               arg("w_size", "float", 1.0), arg("w_latency", "float", 1.0), arg("w_kl", "float", 1.0)},
              "float",
              "Compression Quality Index of a compressed model against its uncompressed baseline.\n\n"
              "CQI = (accuracy / baseline_accuracy) ** w_accuracy\n"
              "    * (baseline_size / size_mb) ** w_size\n"
              "    * [(baseline_latency_ms / latency_ms) ** w_latency]   when both latencies are > 0\n"
              "    * [(1 / (1 + kl_divergence)) ** w_kl]                 when kl_divergence >= 0\n\n"
              "1.0 means as good as the baseline; above 1.0 better, below worse. A baseline\n"
              "accuracy or compressed size of 0 or below gives 0.0. Weights are exponents:\n"
              "0 makes a factor 1.0, larger values amplify it."));
}

}  // namespace veltranox::optimization
