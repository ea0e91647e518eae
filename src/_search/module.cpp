// Start-up of veltranox._search: imports, then its one function. No sibling
// module is loaded and nothing is measured or printed at import; the searches
// are reached when the function runs.
#include "../common/module.hpp"
#include "search.hpp"

VELTRANOX_MODULE_ONCE(_search, m) {
    using namespace veltranox;
    namespace py = pybind11;

    m.doc() =
        "\nAuto hyperparameter search.\nCalled by compress() when auto_search=True.\n"
        "Wraps optimization without exposing it.\n";

    // The imported names, in order.
    auto typing = py::module_::import("typing");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Tuple") = typing.attr("Tuple");
    m.attr("torch") = py::module_::import("torch");
    m.attr("nn") = py::module_::import("torch").attr("nn");
    m.attr("DataLoader") = py::module_::import("torch.utils.data").attr("DataLoader");

    init_function_type(m);

    ModuleBuilder builder(m);
    search::register_auto_search(builder);
    builder.bind_in_order({"run_auto_search"});

    m.attr("__test__") = py::dict();
}
