// Registry access by name: lookup, loading, description and listing.
#include "zoo.hpp"

namespace veltranox::zoo {

namespace {


py::object get_model_meta(py::object model_name) {
    py::object registry = G("SUPPORTED_MODELS");
    // On a dict this tests the keys. It returns -1 on error, which is raised as the pending Python
    // exception.
    int known = PySequence_Contains(registry.ptr(), model_name.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) {
        // The table of available models is printed before the ValueError is raised.
        G("_list_available")();
        // The error message lists the registry keys in sorted order, not in registry order.
        py::object supported = builtin("sorted")(registry.attr("keys")());
        py::str message = py::str("Unknown model '{}'.  Supported: {}").format(model_name, supported);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
    // dict() makes a shallow copy that keeps key order. Every value except recommended is shared
    // with the registry entry.
    py::dict meta = builtin("dict")(registry[model_name]);
    // The copy has a recommended dict of its own, so a caller's edits to it
    // stay out of the registry.
    if (meta.contains("recommended") && py::isinstance<py::dict>(meta["recommended"])) {
        meta["recommended"] = builtin("dict")(meta["recommended"]);
    }
    return meta;
}

py::object load_model(py::object model_name, py::object num_classes) {
    // The lookup goes through the module global, so any rebinding of get_model_meta is honoured.
    py::object meta = G("get_model_meta")(model_name);
    // Only None falls back to the registry count. Any other value, including 0, is passed to the
    // loader as given.
    py::object nc = num_classes.is_none() ? py::object(meta["num_classes"]) : num_classes;
    print_format("\n  [Registry] Loading '{}'  ({}, {}M params)", model_name, meta["architecture"], meta["params_m"]);
    print_format("  [Registry] Task: {}  Dataset: {}  Classes: {}", meta["task"], meta["dataset"], nc);
    // meta.get returns None for a missing key, so a missing or empty notes value prints nothing.
    if (truthy(meta.attr("get")("notes"))) {
        // Only the first line is printed. For text entries that line is the install instruction:
        // for bert_base it prints "requires: pip install transformers datasets".
        py::object first = meta["notes"].attr("split")("\n")[py::int_(0)];
        print_format("  [Registry] Note: {}", first);
    }
    // The loader's return value is returned directly, with no device move and no mode change.
    return meta["loader"](nc);
}

py::object list_available() {
    print_line(py::str("\n  Available models:"));
    print_format("  {:30s} {:28s} {:12s} {:8s}", py::str("Name"), py::str("Architecture"), py::str("Dataset"),
                                                  py::str("Params"));
    std::string rule = "  ";
    // Builds a rule of 84 "─" characters after a two-space indent.
    for (int i = 0; i < 84; ++i) rule += "─";
    print_line(py::str(rule));
    for (auto item : G("SUPPORTED_MODELS").attr("items")()) {
        auto [name, meta] = unpack_pair(item);
        // Params are right-aligned in five columns with one decimal, so 11.2 prints as " 11.2M".
        // The name and text fields use the "s" format, so they must be str.
        print_format("  {:30s} {:28s} {:12s} {:>5.1f}M", name, meta["architecture"], meta["dataset"], meta["params_m"]);
    }
    // Prints an empty line after the table.
    builtin("print")();
    return py::none();
}

py::object print_model_details(py::object model_name) {
    py::object meta = G("get_model_meta")(model_name);
    print_format("\n  ═══ {} ═══", model_name);
    print_format("  Description : {}", meta["description"]);
    print_format("  Architecture: {}", meta["architecture"]);
    print_format("  Task        : {}", meta["task"]);
    print_format("  Dataset     : {}", meta["dataset"]);
    print_format("  Classes     : {}", meta["num_classes"]);
    print_format("  Input shape : {}", meta["input_shape"]);
    print_format("  Params      : {}M", meta["params_m"]);
    if (truthy(meta.attr("get")("notes"))) {
        print_format("  Notes       : {}", meta["notes"]);
    }
    builtin("print")();
    return py::none();
}

}  // namespace

// Adds the four access functions, each with its argument names, type strings, defaults and
// docstring.
void register_lookup(ModuleBuilder& b) {
    b.add(def("get_model_meta", get_model_meta, {arg("model_name", "str")}, "dict",
              "Return a copy of the registry entry of `model_name`.\n\n"
              "The copy has the entry's keys in order; its `recommended` dict is a copy too,\n"
              "so changing the result leaves the registry as it was. An unregistered name\n"
              "prints the table of available models and raises ValueError."));
    b.add(def("load_model", load_model, {arg("model_name", "str"), arg("num_classes", "Optional[int]", py::none())},
              "nn.Module",
              "Build the registered model `model_name` with a new head of `num_classes` outputs.\n\n"
              "`num_classes` None takes the registry's class count. Prints what it builds and\n"
              "the first line of the entry's notes; the model is returned as its loader built\n"
              "it (device and mode untouched). Raises ValueError for an unregistered name."));
    b.add(def("_list_available", list_available, {}, "None",
              "Print the registry as a table: name, architecture, dataset, parameters."));
    b.add(def("print_model_details", print_model_details, {arg("model_name", "str")}, "None",
              "Print the registry entry of `model_name` as a block of labelled lines."));
}

}  // namespace veltranox::zoo
