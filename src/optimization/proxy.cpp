// INT8 proxy of a model: a cheaper stand-in whose Linear layers carry int8
// weights, and a check that proxy and real model pick the same best
// configuration.
#include "optimization.hpp"

namespace veltranox::optimization {

namespace {

py::object build_proxy_model(py::object model) {
    py::object proxy = G("_manual_dynamic_quantize")(G("copy").attr("deepcopy")(model));
    proxy.attr("eval")();
    // A model that cannot move to the CPU stays where the copy was made.
    run_catching_exception([&] { proxy.attr("cpu")(); });
    return py::make_tuple(proxy, "cpu");
}

// Position of the first highest score, as max() picks it.
std::size_t first_best(const py::list& scores) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < scores.size(); ++i) {
        if (py_compare(scores[i], scores[best], Py_GT)) best = i;
    }
    return best;
}

// ['0.912', '1.046']: each score to three decimals, in the list's own text form.
std::string score_list_text(const py::list& scores) {
    py::list texts;
    for (py::handle score : scores) texts.append(builtin("format")(score, ".3f"));
    return pystr(texts);
}

py::object validate_proxy_correlation(py::object real_model, py::object proxy_model, py::object proxy_device,
                                      py::object real_device, py::object correlation_eval_fns) {
    if (py::len(correlation_eval_fns) < 2) return py::bool_(true);

    py::list proxy_scores;
    py::list real_scores;
    try {
        for (py::handle eval_fn : correlation_eval_fns) {
            py::object p = eval_fn(proxy_model, proxy_device);
            py::object r = eval_fn(real_model, real_device);
            proxy_scores.append(p.attr("get")("score", 0.0));
            real_scores.append(r.attr("get")("score", 0.0));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_line(py::str("  [Proxy] Correlation eval failed: {} — assuming no correlation.").format(e.value()));
        return py::bool_(false);
    }

    const bool same_winner = first_best(proxy_scores) == first_best(real_scores);
    print_line(py::str(same_winner
                           ? "  [Proxy] Correlation PASSED — rank orders match."
                           : "  [Proxy] Correlation FAILED — rank orders differ.  Falling back to real model."));
    print_line(py::str("    proxy scores: " + score_list_text(proxy_scores)));
    print_line(py::str("    real  scores: " + score_list_text(real_scores)));
    return py::bool_(same_winner);
}

}  // namespace

void register_proxy(ModuleBuilder& b) {
    b.add(def("_build_proxy_model", build_proxy_model, {arg("model", "nn.Module")}, "Tuple[nn.Module, str]",
              "Build an INT8 proxy of a model: a deep copy whose nn.Linear layers carry int8\n"
              "weights, in eval mode on the CPU. Returns (proxy, 'cpu'); the model is untouched."));
    b.add(def("_validate_proxy_correlation", validate_proxy_correlation,
              {arg("real_model", "nn.Module"), arg("proxy_model", "nn.Module"), arg("proxy_device", "str"),
               arg("real_device", "str"), arg("correlation_eval_fns", "List[Callable]")},
              "bool",
              "Check that a proxy and the real model pick the same best configuration.\n\n"
              "Each eval_fn(model, device) returns a dict whose 'score' is read (missing: 0.0);\n"
              "the proxy is evaluated first. True when the first highest score sits at the same\n"
              "position for both (or when fewer than two functions are given), False when they\n"
              "differ or an evaluation fails."));
}

}  // namespace veltranox::optimization
