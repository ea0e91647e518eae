#include "search_support.hpp"

#include <cmath>
#include <cstdint>

namespace veltranox::optimization::search {

namespace {

// float(value), refused when it is not a finite number.
py::object finite_float(const char* name, const py::object& value) {
    py::object converted = builtin("float")(value);
    const double number = PyFloat_AsDouble(converted.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(number)) {
        throw py::value_error(std::string(name) + " must be a finite number, got " + pystr(builtin("repr")(converted)));
    }
    return converted;
}

// Feeds a state dict into one SHA-256: each value announces what it is (a
// tensor its dtype, shape and byte count) before its content, so that no two
// different state dicts feed the same stream.
class WeightsHasher {
public:
    WeightsHasher()
        : torch_(G("torch")),
          tensor_type_(torch_.attr("Tensor")),
          hasher_(py::module_::import("hashlib").attr("sha256")()),
          update_(hasher_.attr("update")) {
        // Values whose repr is what they are.
        py::list plain;
        plain.append(builtin("type")(py::none()));
        for (const char* name : {"bool", "int", "float", "complex", "str", "bytes"}) plain.append(builtin(name));
        for (const char* name : {"dtype", "device", "Size", "layout", "memory_format", "qscheme"}) {
            py::object type = py::getattr(torch_, name, py::none());
            if (PyType_Check(type.ptr())) plain.append(type);
        }
        plain_types_ = py::tuple(plain);
    }

    void entry(const py::handle& name, const py::handle& value) {
        text(py::str("entry {!r}").format(name));
        // A value that cannot be read feeds its type in its place: the digest
        // stays the same from run to run and the search goes on.
        if (!run_catching_exception([&] { feed(value); })) {
            text(py::str("unreadable {}").format(type_name(value)));
        }
    }

    py::object hexdigest() const { return hasher_.attr("hexdigest")(); }

private:
    py::object torch_, tensor_type_, hasher_, update_;
    py::tuple plain_types_;

    void text(const py::handle& line) { update_(py::str(line).attr("encode")("utf-8") + py::bytes("\n", 1)); }

    static py::str type_name(const py::handle& value) {
        py::object cls = builtin("type")(value);
        return py::str("{}.{}").format(cls.attr("__module__"), cls.attr("__qualname__"));
    }

    void feed(const py::handle& value) {
        RecursionGuard guard(" while hashing a state dict");
        if (builtin("isinstance")(value, tensor_type_).cast<bool>()) {
            tensor(py::reinterpret_borrow<py::object>(value));
        } else if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
            text(py::str("sequence {} {}").format(type_name(value), builtin("len")(value)));
            for (py::handle item : value) feed(item);
        } else if (PyDict_Check(value.ptr())) {
            text(py::str("mapping {} {}").format(type_name(value), builtin("len")(value)));
            for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                feed(item.first);
                feed(item.second);
            }
        } else if (builtin("isinstance")(value, plain_types_).cast<bool>()) {
            text(py::str("value {} {!r}").format(type_name(value), value));
        } else {
            // Other objects (extra state of a layer) by their type alone: the
            // repr of an object may carry its address, which changes every run.
            text(py::str("object {}").format(type_name(value)));
        }
    }

    void tensor(py::object t) {
        t = t.attr("detach")();
        text(py::str("tensor {} {}").format(t.attr("dtype"), builtin("tuple")(t.attr("shape"))));
        if (truthy(t.attr("is_quantized"))) {
            // The integer values and what maps them to real numbers.
            py::object scheme = t.attr("qscheme")();
            text(py::str("qscheme {}").format(scheme));
            if (py_compare(scheme, torch_.attr("per_tensor_affine"), Py_EQ) ||
                py_compare(scheme, torch_.attr("per_tensor_symmetric"), Py_EQ)) {
                text(py::str("scale {!r} zero_point {!r}").format(t.attr("q_scale")(), t.attr("q_zero_point")()));
            } else {
                text(py::str("axis {!r}").format(t.attr("q_per_channel_axis")()));
                tensor(t.attr("q_per_channel_scales")());
                tensor(t.attr("q_per_channel_zero_points")());
            }
            t = t.attr("int_repr")();
        }
        if (py_compare(t.attr("layout"), torch_.attr("strided"), Py_NE)) t = t.attr("to_dense")();
        t = t.attr("resolve_conj")().attr("resolve_neg")().attr("cpu")().attr("contiguous")();
        const auto nbytes =
            t.attr("numel")().cast<Py_ssize_t>() * t.attr("element_size")().cast<Py_ssize_t>();
        text(py::str("bytes {}").format(nbytes));
        if (nbytes == 0) return;
        // The tensor's own memory, read in place: every dtype (bfloat16
        // included) is its bytes, and no copy of the weights is made.
        auto* data = reinterpret_cast<char*>(t.attr("data_ptr")().cast<std::uintptr_t>());
        PyObject* view = PyMemoryView_FromMemory(data, nbytes, PyBUF_READ);
        if (view == nullptr) throw py::error_already_set();
        update_(py::reinterpret_steal<py::object>(view));
    }
};

}  // namespace

Baselines checked_baselines(const py::object& accuracy, const py::object& size, const py::object& latency_ms) {
    Baselines b;
    b.accuracy = finite_float("baseline_accuracy", accuracy);
    b.size = finite_float("baseline_size", size);
    // An infinite latency makes every score NaN: the search could find nothing.
    b.latency_ms = latency_ms.is_none() ? py::object(py::none()) : finite_float("baseline_latency_ms", latency_ms);
    return b;
}

py::object weights_digest(const py::object& model) {
    py::object digest = py::none();
    run_catching_exception([&] {
        WeightsHasher hasher;
        for (auto item : model.attr("state_dict")().attr("items")()) {
            auto [name, value] = unpack_pair(item);
            hasher.entry(name, value);
        }
        digest = hasher.hexdigest();
    });
    return digest;
}

void banner(const char* title, bool blank_before, bool blank_after) {
    const std::string rule(70, '=');
    say(blank_before ? "\n" + rule : rule);
    say(title);
    say(blank_after ? rule + "\n" : rule);
}

void baseline_line(const char* tag, const py::object& accuracy, const py::object& size_mb,
                   const py::object& latency_ms) {
    say(std::string("  [") + tag + "] Baseline: " + fmt(accuracy, ".2f") + "%  " + fmt(size_mb, ".2f") + " MB  " +
        fmt(latency_ms, ".2f") + " ms");
}

void budget_line(const char* tag, const py::object& num_trials, const py::object& device, const char* tail) {
    say(std::string("  [") + tag + "] Budget: " + fmt(num_trials) + " trials on " + fmt(device.attr("upper")()) +
        tail);
}

py::dict model_fingerprint(const py::object& model, const py::object& baseline_accuracy,
                           const py::object& baseline_size) {
    py::object cls = builtin("type")(model);
    py::object num_parameters = py::int_(0);
    for (py::handle p : model.attr("parameters")()) num_parameters = num_parameters + p.attr("numel")();
    py::dict fingerprint;
    fingerprint["model_class"] = py::str("{}.{}").format(cls.attr("__module__"), cls.attr("__qualname__"));
    fingerprint["num_parameters"] = num_parameters;
    // Two models of one architecture with other weights (retrained, fine-tuned) score differently.
    fingerprint["weights_sha256"] = weights_digest(model);
    fingerprint["baseline_accuracy"] = builtin("float")(baseline_accuracy);
    fingerprint["baseline_size"] = builtin("float")(baseline_size);
    return fingerprint;
}

py::dict load_search_cache(py::object& cache_path, const py::dict& fingerprint, const char* tag) {
    py::object loaded = G("_load_cache")(cache_path);
    py::dict cache = is_dict(loaded) ? py::reinterpret_borrow<py::dict>(loaded) : py::dict();
    const py::str key(kFingerprintKey);
    const std::string head = std::string("  [") + tag + "] \u26a0\ufe0f  Cache file " + fmt(cache_path);
    if (!(py_contains(cache, key) && is_dict(cache[key]))) {
        // Every file a search writes carries its fingerprint: a file without
        // one is not ours (a list, a file of the caller's own, one written
        // before fingerprints existed) and is kept, never trusted nor overwritten.
        cache = py::dict();
        if (path_kind(cache_path) == PathKind::regular_file) {
            try {
                py::object aside = set_aside(cache_path);
                say(head + " is not a search cache \u2014 moved to " + fmt(aside) +
                    "; starting with an empty cache.");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                say(head + " is not a search cache and could not be moved aside (" + error_message(e) +
                    ") \u2014 starting with an empty cache and saving nothing.");
                cache_path = py::none();
            }
        }
    } else if (py_compare(cache[key], fingerprint, Py_NE)) {
        say(head + " was written for another model or other settings \u2014 starting with an empty cache.");
        cache = py::dict();
    }
    cache[key] = fingerprint;
    return cache;
}

bool unlabelled(const py::object& result) {
    py::object phase = result.attr("get")("phase");
    return phase.is_none() || py_compare(phase, py::str("uncached"), Py_EQ);
}

void relabel(const py::object& result, const char* label) {
    if (unlabelled(result)) result[py::str("phase")] = py::str(label);
}

std::string kl_suffix(const py::object& result, const char* format_spec) {
    py::object kl = result.attr("get")("kl_divergence");
    return kl.is_none() ? std::string() : "  KL=" + fmt(kl, format_spec);
}

py::object local_function(const char* search, const char* name, std::vector<Param> params, const char* returns,
                          Body body) {
    FunctionDef def{name, std::string(search) + ".<locals>." + name, std::move(params), false, std::string(returns),
                    "", std::move(body)};
    return make_function(def, home.module());
}

}  // namespace veltranox::optimization::search
