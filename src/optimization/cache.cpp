// The JSON evaluation cache: one object mapping a configuration key to its
// result entry. Both directions are best effort and silent, so no file
// problem ever stops a search; neither direction ever loses a readable file.
#include "search_support.hpp"

#include <cmath>

namespace veltranox::optimization {

namespace {

enum class ReadOutcome { ok, unparsable, failed };

// Closes `file`, dropping an Exception it raises; returns whether it closed cleanly.
bool close_quietly(const py::object& file) {
    return run_catching_exception([&] { file.attr("close")(); });
}

// A measurement a search can rank by: an int or a float (not a bool) that
// float() takes (a JSON integer of 400 digits overflows it) and that is
// finite (a NaN accuracy or an infinite score would win or lose every
// comparison).
bool is_measurement(const py::handle& value) {
    if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) return false;
    double number = 0.0;
    if (!run_catching_exception([&] { number = builtin("float")(value).cast<double>(); })) return false;
    return std::isfinite(number);
}

// An entry a search can take as measured: no failure marker; a score, an
// accuracy, a size and a latency, each a finite number; and a KL divergence,
// where it records one, that is None (no probe value) or a finite number.
// Anything else is evaluated again by the next run.
bool is_usable_entry(const py::dict& entry) {
    if (truthy(entry.attr("get")("failed", false))) return false;
    for (const char* key : {"score", "accuracy", "size_mb", "latency_ms"}) {
        if (!entry.contains(key) || !is_measurement(entry[key])) return false;
    }
    if (entry.contains("kl_divergence")) {
        py::object kl = entry["kl_divergence"];
        if (!kl.is_none() && !is_measurement(kl)) return false;
    }
    return true;
}

// The entries a search can take: object members only; the search's
// fingerprint as it is, every other member only when usable.
py::dict usable_entries(const py::dict& data) {
    const py::str fingerprint_key(search::kFingerprintKey);
    py::dict entries;
    for (auto item : data) {
        if (!PyDict_Check(item.second.ptr())) continue;
        auto entry = py::reinterpret_borrow<py::dict>(item.second);
        if (!item.first.equal(fingerprint_key) && !is_usable_entry(entry)) continue;
        entries[item.first] = entry;
    }
    return entries;
}

}  // namespace

namespace search {

py::object set_aside(const py::object& cache_path) {
    py::object os = G("os");
    py::object base = os.attr("fspath")(cache_path) + py::str(".corrupt");
    py::object aside = base;
    for (int n = 1; truthy(os.attr("path").attr("lexists")(aside)); ++n) {
        aside = base + py::str(".{}").format(n);
    }
    os.attr("replace")(cache_path, aside);
    return aside;
}

PathKind path_kind(const py::object& path) {
    py::object st;
    try {
        st = G("os").attr("stat")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A link that loops (to itself, or through others) can name no file,
        // and replacing it would turn the link into one.
        const bool loops = e.matches(PyExc_OSError) &&
                           py::module_::import("errno").attr("ELOOP").equal(e.value().attr("errno"));
        return loops ? PathKind::other : PathKind::missing;
    }
    return truthy(py::module_::import("stat").attr("S_ISREG")(st.attr("st_mode"))) ? PathKind::regular_file
                                                                                   : PathKind::other;
}

}  // namespace search

namespace {

py::object load_cache(py::object cache_path) {
    if (search::path_kind(cache_path) == search::PathKind::other) return py::dict();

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
        run_catching_exception([&] { search::set_aside(cache_path); });
        return py::dict();
    }
    if (outcome == ReadOutcome::failed || !PyDict_Check(data.ptr())) return py::dict();
    return usable_entries(data);
}

// The mode a plain open(path, "w") gives a new file: 0o666 less the umask.
// The umask is read from /proc where it can be, since setting it to read it
// back would race with files other threads create meanwhile.
int new_file_mode(const py::object& os) {
    int umask = -1;
    run_catching_exception([&] {
        py::object status = builtin("open")("/proc/self/status", "r");
        try {
            for (auto line : status) {
                py::object fields = line.attr("split")();
                if (py::len(fields) == 2 && py::str("Umask:").equal(fields[py::int_(0)])) {
                    umask = builtin("int")(fields[py::int_(1)], 8).cast<int>();
                    break;
                }
            }
        } catch (py::error_already_set&) {
            close_quietly(status);
            throw;
        }
        status.attr("close")();
    });
    if (umask < 0) {
        umask = os.attr("umask")(022).cast<int>();
        os.attr("umask")(umask);
    }
    return 0666 & ~umask;
}

// Writes `text` to a new temporary file beside the cache and renames it
// over the cache, so the previous file stays whole until the new one is
// complete. Each writer gets its own temporary (two threads saving one path
// never share one), created without following a link planted in its place.
// What the path is stays as it was: a symlink keeps pointing to the file,
// which gets the new content, and a file replaced keeps its permission bits.
void write_replacing(const py::object& cache_path, const py::object& text) {
    py::object os = G("os");
    // A device, a FIFO, a socket or a looping link is never replaced:
    // "/dev/null" as a cache path must stay the null device.
    if (search::path_kind(cache_path) == search::PathKind::other) return;

    // The folders made are the target's: through a dangling link, those of
    // the file it points to.
    const py::object target = os.attr("path").attr("realpath")(cache_path);
    os.attr("makedirs")(os.attr("path").attr("dirname")(target), "exist_ok"_a = true);
    const bool replaces_a_file = search::path_kind(target) == search::PathKind::regular_file;
    const int mode = replaces_a_file ? os.attr("stat")(target).attr("st_mode").cast<int>() & 0777 : new_file_mode(os);
    py::object made = py::module_::import("tempfile")
                          .attr("mkstemp")("dir"_a = os.attr("path").attr("dirname")(target), "prefix"_a = ".",
                                           "suffix"_a = ".tmp");
    auto [fd, tmp_path] = unpack_pair(made);
    try {
        py::object file;
        try {
            os.attr("fchmod")(fd, mode);
            file = builtin("open")(fd, "w");
        } catch (py::error_already_set&) {
            run_catching_exception([&] { os.attr("close")(fd); });
            throw;
        }
        try {
            file.attr("write")(text);
        } catch (py::error_already_set&) {
            close_quietly(file);
            throw;
        }
        file.attr("close")();
        os.attr("replace")(tmp_path, target);
    } catch (py::error_already_set&) {
        run_catching_exception([&] {
            if (truthy(os.attr("path").attr("lexists")(tmp_path))) os.attr("remove")(tmp_path);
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
              "evaluations, and entries without a finite score, accuracy, size and latency (or\n"
              "with a KL divergence that is neither None nor finite), are left out so that they\n"
              "are evaluated again. A missing or unreadable file, one that is not a JSON\n"
              "object, or a path that is not a regular file (a device, a FIFO, a symlink loop)\n"
              "gives an empty dict; a file that cannot be parsed is renamed to <cache_path>.corrupt\n"
              "(or .corrupt.1, .2, ... when that name is taken). Never raises for a file\n"
              "problem and prints nothing."));
    b.add(def("_save_cache", save_cache, {arg("cache", "dict"), arg("cache_path", "str")}, "None",
              "Write the whole evaluation cache to its JSON file (indent 2).\n\n"
              "Does nothing when cache_path is empty or None, or names something other than a\n"
              "regular file (a device, a FIFO, a symlink loop). Missing folders are created (through\n"
              "a link, those of the file it points to). A symlink stays a link: the file it points\n"
              "to is written. A file replaced keeps its permission bits.\n"
              "The file is replaced only once the new content is complete, so a failed save\n"
              "(a value JSON cannot hold, a full disk) leaves the previous file as it was.\n"
              "Never raises for a file problem, prints nothing and never changes cache."));
}

}  // namespace veltranox::optimization
