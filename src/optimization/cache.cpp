// The JSON evaluation cache: one object mapping a configuration key to its
// result entry. Both directions are best effort and silent, so no file
// problem ever stops a search; neither direction ever loses a readable file.
#include "optimization.hpp"

namespace veltranox::optimization {

namespace {

enum class ReadOutcome { ok, unparsable, failed };

// Closes `file`, dropping an Exception it raises; returns whether it closed cleanly.
bool close_quietly(const py::object& file) {
    return run_catching_exception([&] { file.attr("close")(); });
}

// Entries a search can take as measurements: object members only, and none
// that records a failed evaluation (a later run evaluates those again).
py::dict usable_entries(const py::dict& data) {
    py::dict entries;
    for (auto item : data) {
        if (!PyDict_Check(item.second.ptr())) continue;
        py::object failed = item.second.attr("get")("failed", false);
        if (truthy(failed)) continue;
        entries[item.first] = item.second;
    }
    return entries;
}

py::object load_cache(py::object cache_path) {
    py::object file;
    if (!run_catching_exception([&] { file = builtin("open")(cache_path, "r"); })) {
        return py::dict();
    }

    py::object data;
    ReadOutcome outcome = ReadOutcome::ok;
    try {
        data = G("json").attr("load")(file);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            close_quietly(file);
            throw;
        }
        outcome = e.matches(PyExc_ValueError) ? ReadOutcome::unparsable : ReadOutcome::failed;
    }
    if (!close_quietly(file) && outcome == ReadOutcome::ok) outcome = ReadOutcome::failed;

    if (outcome == ReadOutcome::unparsable) {
        // Set the unreadable file aside so that the next save cannot overwrite
        // what may still be recovered by hand.
        run_catching_exception([&] {
            py::object os = G("os");
            py::object aside = os.attr("fspath")(cache_path) + py::str(".corrupt");
            os.attr("replace")(cache_path, aside);
        });
        return py::dict();
    }
    if (outcome == ReadOutcome::failed || !PyDict_Check(data.ptr())) return py::dict();
    return usable_entries(data);
}

// Writes `text` to a temporary file beside `cache_path` and renames it over
// the cache, so the previous file stays whole until the new one is complete.
void write_replacing(const py::object& cache_path, const py::object& text) {
    py::object os = G("os");
    py::object tmp_path = py::str("{}.{}.tmp").format(cache_path, os.attr("getpid")());
    try {
        py::object directory = os.attr("path").attr("dirname")(cache_path);
        if (truthy(directory)) os.attr("makedirs")(directory, "exist_ok"_a = true);
        py::object file = builtin("open")(tmp_path, "w");
        try {
            file.attr("write")(text);
        } catch (py::error_already_set&) {
            close_quietly(file);
            throw;
        }
        file.attr("close")();
        os.attr("replace")(tmp_path, cache_path);
    } catch (py::error_already_set&) {
        run_catching_exception([&] {
            if (truthy(os.attr("path").attr("exists")(tmp_path))) os.attr("remove")(tmp_path);
        });
        throw;
    }
}

py::object save_cache(py::object cache, py::object cache_path) {
    run_catching_exception([&] {
        if (!truthy(cache_path)) return;
        py::object text;
        // A cache that cannot be serialised leaves the file untouched.
        if (!run_catching_exception([&] { text = G("json").attr("dumps")(cache, "indent"_a = 2); })) return;
        write_replacing(cache_path, text);
    });
    return py::none();
}

}  // namespace

void register_cache(ModuleBuilder& b) {
    b.add(def("_load_cache", load_cache, {arg("cache_path", "str")}, "dict",
              "Load the evaluation cache from its JSON file.\n\n"
              "Returns a new dict of the file's entries in file order; entries of failed\n"
              "evaluations are left out so that they are evaluated again. A missing or\n"
              "unreadable file, or one that is not a JSON object, gives an empty dict; a file\n"
              "that cannot be parsed is renamed to <cache_path>.corrupt. Never raises for a\n"
              "file problem and prints nothing."));
    b.add(def("_save_cache", save_cache, {arg("cache", "dict"), arg("cache_path", "str")}, "None",
              "Write the whole evaluation cache to its JSON file (indent 2).\n\n"
              "Does nothing when cache_path is empty or None. Missing folders are created.\n"
              "The file is replaced only once the new content is complete, so a failed save\n"
              "(a value JSON cannot hold, a full disk) leaves the previous file as it was.\n"
              "Never raises for a file problem, prints nothing and never changes cache."));
}

}  // namespace veltranox::optimization
