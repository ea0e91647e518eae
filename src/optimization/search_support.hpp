// What the epsilon search and the pruning search share: printed lines built
// the way an f-string builds them, the cache a search works on, the relabel
// rule, best-of choices through the built-in max, and their local functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "optimization.hpp"

namespace veltranox::optimization::search {

// f"{value:format_spec}": the built-in format, so numbers keep Python's rounding.
inline std::string fmt(const py::handle& value, const char* format_spec = "") { return pyformat(value, format_spec); }

// One print() of one line.
inline void say(const std::string& text) { print_line(py::str(text)); }

// A phase banner: a rule of 70 "=", the title, a rule; an empty line before
// and after where the phase has one.
void banner(const char* title, bool blank_before, bool blank_after);

// "  [tag] Baseline: 91.25%  44.70 MB  12.34 ms"
void baseline_line(const char* tag, const py::object& accuracy, const py::object& size_mb,
                   const py::object& latency_ms);

// "  [tag] Budget: 15 trials on CPU <tail>"
void budget_line(const char* tag, const py::object& num_trials, const py::object& device, const char* tail);

// The baselines a search is given, each converted with float() (a latency of
// None stays None: the search measures it), so that they print, compare and
// serialise like floats whatever number type they came as (a NumPy scalar, a
// 0-d tensor). One that is not finite raises ValueError.
struct Baselines {
    py::object accuracy, size, latency_ms;
};
Baselines checked_baselines(const py::object& accuracy, const py::object& size, const py::object& latency_ms);

// SHA-256 (hex) of the model's state dict: every entry's name, dtype, shape
// and bytes in the state dict's order. None when the state dict cannot be read.
py::object weights_digest(const py::object& model);

// The fingerprint members every search records: the model's class, size and
// weights, and the baseline it is measured against.
py::dict model_fingerprint(const py::object& model, const py::object& baseline_accuracy,
                           const py::object& baseline_size);

inline constexpr const char* kFingerprintKey = "_fingerprint";

// What stands at a path, symlinks followed: nothing (or nothing that can be
// looked at), a regular file, or anything else (a folder, a device, a FIFO,
// a link that loops).
enum class PathKind { missing, regular_file, other };
PathKind path_kind(const py::object& path);

// Moves the file at `cache_path` to `<cache_path>.corrupt`, or to the first
// free name of `.corrupt.1`, `.2`, ... when earlier ones were set aside
// already, so that no file the searches cannot use is ever lost; returns the
// name it now has.
py::object set_aside(const py::object& cache_path);

// The search's cache: what `_load_cache` gives, carrying this call's
// fingerprint so that every save records it. It starts empty, after one line
// of warning, when the file was written for another model or other settings,
// and when a file stands at the path that is no search cache (no fingerprint
// object: a list, a number, a file of the caller's own): that file is set
// aside first, and when it cannot be, `cache_path` is set to None so that
// nothing overwrites it.
py::dict load_search_cache(py::object& cache_path, const py::dict& fingerprint, const char* tag);

// A result that no phase has labelled yet: its phase is "uncached", None or missing.
bool unlabelled(const py::object& result);

// Labels `result` in place when it is unlabelled.
void relabel(const py::object& result, const char* label);

// a // b
inline py::object floor_divide(const py::handle& a, const py::handle& b) {
    PyObject* r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// isinstance(value, dict), subclasses included.
inline bool is_dict(const py::handle& value) { return PyDict_Check(value.ptr()) != 0; }

// max(items, key=key): the first of equal maxima; ValueError when empty.
template <typename Key>
py::object max_by(const py::handle& items, Key&& key) {
    return builtin("max")(items, "key"_a = py::cpp_function(std::forward<Key>(key)));
}

// "  KL=0.123" for a result that carries a KL divergence, else "".
std::string kl_suffix(const py::object& result, const char* format_spec);

// A function object local to one search call (qualname
// "<search>.<locals>.<name>"), made per call by the package's function type.
py::object local_function(const char* search, const char* name, std::vector<Param> params, const char* returns,
                          Body body);

}  // namespace veltranox::optimization::search
