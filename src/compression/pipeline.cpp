// The compression pipeline: every technique in its fixed order.
//
// The pipeline only sequences and parameterises: each technique is reached
// through the module's globals when its step runs, and every model-producing
// step hands its result to the next.
#include <string>
#include <vector>

#include "compression.hpp"
#include "training.hpp"

namespace veltranox::compression {

namespace {

// Seventy '=' characters. They are printed as the banner's top, middle and bottom rules, and again
// after the final success line.
const std::string kRule(70, '=');

// The pipeline's parameters, in order, with their annotations and defaults.
std::vector<Param> pipeline_params() {
    // Order matters here. Args finds a value by name but reads it from the slot at the same index,
    // so slot i holds the value of the i-th entry in this list. The first three entries get no
    // default here. The use_ flag defaults enable BN fusion, low-rank factorization, clustering
    // and quantization.
    return {
        arg("model", "nn.Module"),
        arg("dataloader", "DataLoader"),
        arg("device", "str"),
        arg("use_bn_fusion", "bool", true),
        arg("use_sensitivity", "bool", false),
        arg("use_pruning", "bool", false),
        arg("use_low_rank", "bool", true),
        arg("use_clustering", "bool", true),
        arg("use_kd_finetune", "bool", false),
        arg("use_quantization", "bool", true),
        arg("use_gptq", "bool", false),
        arg("sensitivity_batches", "int", 10),
        arg("pruning_ratio", "float", 0.3),
        arg("pruning_model_type", "str", "unknown"),
        arg("pruning_num_classes", "int", 10),
        arg("pruning_fine_tune_epochs", "int", 3),
        arg("pruning_fine_tune_lr", "float", 0.0001),
        arg("pruning_cal_batches", "int", 50),
        arg("pruning_iterative_steps", "int", 1),
        arg("pruning_round_to", "Optional[int]", py::none()),
        arg("pruning_isomorphic", "bool", false),
        arg("pruning_max_ratio", "float", 0.5),
        arg("lrf_epsilon", "float", 0.5),
        arg("lrf_min_layer_size", "int", 64),
        arg("lrf_min_rank", "int", 2),
        arg("lrf_skip_large_kernels", "bool", false),
        arg("lrf_adaptive", "bool", false),
        arg("lrf_energy_threshold", "float", 0.99),
        arg("cluster_num_clusters", "int", 16),
        arg("cluster_fine_tune_epochs", "int", 5),
        arg("cluster_fine_tune_lr", "float", 0.0001),
        arg("cluster_num_classes", "int", 10),
        arg("cluster_layers", "Optional[List[str]]", py::none()),
        arg("kd_teacher", "Optional[nn.Module]", py::none()),
        arg("kd_epochs", "int", 3),
        arg("kd_lr", "float", 0.0001),
        arg("kd_temperature", "float", 4.0),
        arg("kd_alpha", "float", 0.7),
        arg("kd_num_classes", "int", 10),
        arg("quant_mode", "str", "dynamic"),
        arg("quant_num_calibration_batches", "int", 100),
        arg("gptq_bits", "int", 4),
        arg("gptq_cal_batches", "int", 16),
        arg("gptq_block_size", "int", 128),
    };
}

// The bound arguments of one call, read by parameter name.
class Args {
public:
    // Args holds references, not copies, so the parameter list and the slot vector must outlive
    // it. The body lambda makes sure of this: it builds a temporary Args over its own captured
    // list and the call's slots, and the Args is gone when the call returns.
    Args(const std::vector<Param>& params, std::vector<py::object>& slots) : params_(params), slots_(slots) {}
    // Each lookup scans the parameter list and returns the slot at the index of the Param with
    // that name. A name that pipeline_params does not contain is a programming error, so it raises
    // std::logic_error rather than a Python exception type.
    const py::object& operator[](const char* name) const {
        for (std::size_t i = 0; i < params_.size(); ++i) {
            if (params_[i].name == name) return slots_[i];
        }
        throw std::logic_error(std::string("pipeline has no parameter ") + name);
    }
    // A flag is whatever truthy makes of the bound object. No check is made that the caller passed
    // a bool.
    bool flag(const char* name) const { return truthy((*this)[name]); }

private:
    const std::vector<Param>& params_;
    std::vector<py::object>& slots_;
};

// The match is by message text. The exception value is turned into a string, lowercased and
// searched for "out of memory". For example, "CUDA out of memory. Tried to allocate ..." and "CUDA
// Out Of Memory" both match, while other RuntimeError messages do not.
bool out_of_memory(const py::error_already_set& e) {
    std::string text = pystr(py::str(e.value()).attr("lower")());
    return text.find("out of memory") != std::string::npos;
}

// The checks the enabled steps would make only when reached, made before any
// work so that a bad value does not cost the earlier steps' time. Each raises
// the error of the technique it stands for.
void check_step_arguments(const Args& a) {
    // This is the same check that apply_structured_pruning makes on entry. It runs here so that a
    // bad ratio fails before BN fusion or any other earlier step has spent time.
    if (a.flag("use_pruning")) check_pruning_ratio(a["pruning_ratio"]);
    if (a.flag("use_kd_finetune")) {
        const py::object& temperature = a["kd_temperature"];
        // The test is written as not (t > 0), not as t <= 0. A value that compares false both ways
        // is therefore also rejected: for NaN, t > 0 is False, so the negation raises.
        if (!(temperature > py::int_(0))) {
            throw py::value_error("temperature must be positive, got " + pystr(temperature));
        }
    }
    if (a.flag("use_quantization")) {
        // The modes form a Python set of str, so contains uses Python hashing and equality. Case
        // is not folded: "Dynamic" or "FP16" is rejected.
        py::set valid_modes;
        for (const char* mode : {"dynamic", "static", "fp16"}) valid_modes.add(py::str(mode));
        const py::object& mode = a["quant_mode"];
        if (!valid_modes.contains(mode)) {
            throw py::value_error("mode must be one of " + pystr(valid_modes) + ", got '" + pystr(mode) + "'");
        }
        // A one-shot iterator is left unread: the batch would be lost to
        // the steps before quantization.
        if (mode.equal(py::str("static"))) check_static_int8_inputs(a["dataloader"], /*read_one_shot=*/false);
    }
    if (a.flag("use_gptq")) {
        const py::object& bits = a["gptq_bits"];
        // The comparison is Python's < on the bound object, with only a lower bound. For example,
        // 0 and 0.5 are rejected for bits, while 4 or 8 pass.
        if (bits < py::int_(1)) throw py::value_error("bits must be at least 1, got " + pystr(bits));
        const py::object& block_size = a["gptq_block_size"];
        if (block_size < py::int_(1)) {
            throw py::value_error("block_size must be at least 1, got " + pystr(block_size));
        }
    }
}

// The function works in three phases. First it validates: at least one main technique, then the
// per-step argument checks. Next it prints the planned order. Last it runs each enabled step on a
// deep copy, in the documented order, and each step's returned model replaces compressed.
// Sensitivity analysis and KD fine-tune do not satisfy the "at least one" check. With only those
// two flags set, the call still raises.
py::object apply_compression_pipeline(const Args& a) {
    const bool use_bn_fusion = a.flag("use_bn_fusion");
    const bool use_pruning = a.flag("use_pruning");
    const bool use_low_rank = a.flag("use_low_rank");
    const bool use_clustering = a.flag("use_clustering");
    const bool use_quantization = a.flag("use_quantization");
    const bool use_gptq = a.flag("use_gptq");
    if (!(use_bn_fusion || use_pruning || use_low_rank || use_clustering || use_quantization || use_gptq)) {
        throw py::value_error("At least one compression technique must be enabled.");
    }
    check_step_arguments(a);

    // Sensitivity analysis only feeds pruning's sensitivity_map. When pruning is off it is dropped
    // without notice: use_sensitivity=True with use_pruning=False neither runs nor appears in the
    // printed order.
    const bool use_sensitivity = a.flag("use_sensitivity") && use_pruning;
    const bool use_kd_finetune = a.flag("use_kd_finetune");
    const bool lrf_adaptive = a.flag("lrf_adaptive");
    const py::object& quant_mode = a["quant_mode"];
    const py::object& gptq_bits = a["gptq_bits"];

    // The list is built from the same flags that the steps below test, so its length is the step
    // count. With the defaults (BN fusion, low rank, clustering and quantization), total is 4 and
    // the headers read 1/4 through 4/4.
    std::vector<std::string> techniques_applied;
    if (use_bn_fusion) techniques_applied.push_back("BN Fusion");
    if (use_sensitivity) techniques_applied.push_back("Sensitivity Analysis");
    if (use_pruning) techniques_applied.push_back("Structured Pruning (ratio=" + pystr(a["pruning_ratio"]) + ")");
    if (use_low_rank) {
        techniques_applied.push_back(lrf_adaptive ? std::string("Adaptive LRF")
                                                  : "Low-Rank Factorization (e=" + pystr(a["lrf_epsilon"]) + ")");
    }
    if (use_clustering) {
        techniques_applied.push_back("Weight Clustering (k=" + pystr(a["cluster_num_clusters"]) + ")");
    }
    if (use_kd_finetune) {
        techniques_applied.push_back("KD Fine-tune (T=" + pystr(a["kd_temperature"]) + ", a=" + pystr(a["kd_alpha"]) +
                                     ")");
    }
    if (use_quantization) techniques_applied.push_back("Quantization (" + pystr(quant_mode) + ")");
    if (use_gptq) techniques_applied.push_back("GPTQ INT" + pystr(gptq_bits));
    const std::string total = std::to_string(techniques_applied.size());

    // The names are joined with " -> ". For the defaults this reads "BN Fusion -> Low-Rank
    // Factorization (e=0.5) -> Weight Clustering (k=16) -> Quantization (dynamic)".
    std::string order;
    for (std::size_t i = 0; i < techniques_applied.size(); ++i) {
        if (i > 0) order += " -> ";
        order += techniques_applied[i];
    }
    py::print("\n" + kRule);
    py::print("COMPRESSION PIPELINE");
    py::print(kRule);
    py::print("  Order : " + order);
    py::print(kRule);

    const py::object& model = a["model"];
    const py::object& dataloader = a["dataloader"];
    const py::object& device = a["device"];
    // Every step works on this deep copy. The caller's model is used again only as the default
    // distillation teacher when kd_teacher is None.
    py::object compressed = G("copy").attr("deepcopy")(model);
    int step_num = 1;
    // The lambda captures step_num by reference, so each header shows the current number. step_num
    // is only increased after a step returns, so a step that raises leaves the count at the step
    // that failed.
    auto header = [&](const std::string& name) {
        py::print("\n[Pipeline Step " + std::to_string(step_num) + "/" + total + "] " + name);
    };

    if (use_bn_fusion) {
        header("BN Fusion");
        compressed = G("apply_bn_fusion")(compressed);
        ++step_num;
    }

    // This stays None unless sensitivity analysis runs. Pruning receives it either way, and
    // build_ratio_plan skips the sensitivity-guided ratios when the map is falsy.
    py::object sensitivity_map = py::none();
    if (use_sensitivity) {
        header("Layer Sensitivity Analysis");
        sensitivity_map = G("compute_layer_sensitivity")(compressed, "dataloader"_a = dataloader, "device"_a = device,
                                                         "num_batches"_a = a["sensitivity_batches"]);
        ++step_num;
    }

    if (use_pruning) {
        header("Structured Pruning");
        compressed = G("apply_structured_pruning")(
            compressed, "dataloader"_a = dataloader, "device"_a = device, "pruning_ratio"_a = a["pruning_ratio"],
            "model_type"_a = a["pruning_model_type"], "num_classes"_a = a["pruning_num_classes"],
            "fine_tune_epochs"_a = a["pruning_fine_tune_epochs"], "fine_tune_lr"_a = a["pruning_fine_tune_lr"],
            "num_calibration_batches"_a = a["pruning_cal_batches"], "iterative_steps"_a = a["pruning_iterative_steps"],
            "round_to"_a = a["pruning_round_to"], "isomorphic"_a = a["pruning_isomorphic"],
            "max_pruning_ratio"_a = a["pruning_max_ratio"], "sensitivity_map"_a = sensitivity_map);
        ++step_num;
    }

    if (use_low_rank) {
        // Adaptive mode first computes per-layer epsilons from lrf_energy_threshold. It then
        // passes lrf_epsilon as global_epsilon alongside them. The plain branch uses lrf_epsilon
        // directly and never reads lrf_energy_threshold or lrf_adaptive's epsilons.
        if (lrf_adaptive) {
            header("Adaptive Low-Rank Factorization");
            py::object adaptive_eps = G("compute_adaptive_epsilons")(
                compressed, "energy_threshold"_a = a["lrf_energy_threshold"],
                "min_layer_size"_a = a["lrf_min_layer_size"], "skip_large_kernels"_a = a["lrf_skip_large_kernels"]);
            compressed = G("apply_adaptive_lrf")(compressed, "adaptive_epsilons"_a = adaptive_eps,
                                                 "global_epsilon"_a = a["lrf_epsilon"],
                                                 "min_layer_size"_a = a["lrf_min_layer_size"],
                                                 "min_rank"_a = a["lrf_min_rank"],
                                                 "skip_large_kernels"_a = a["lrf_skip_large_kernels"]);
        } else {
            header("Low-Rank Factorization");
            compressed = G("apply_low_rank_factorization")(
                compressed, "epsilon"_a = a["lrf_epsilon"], "min_layer_size"_a = a["lrf_min_layer_size"],
                "min_rank"_a = a["lrf_min_rank"], "skip_large_kernels"_a = a["lrf_skip_large_kernels"]);
        }
        ++step_num;
    }

    if (use_clustering) {
        header("Weight Clustering");
        compressed = G("apply_weight_clustering")(
            compressed, "dataloader"_a = dataloader, "num_clusters"_a = a["cluster_num_clusters"],
            "fine_tune_epochs"_a = a["cluster_fine_tune_epochs"], "fine_tune_lr"_a = a["cluster_fine_tune_lr"],
            "device"_a = device, "num_classes"_a = a["cluster_num_classes"],
            "layers_to_cluster"_a = a["cluster_layers"]);
        ++step_num;
    }

    if (use_kd_finetune) {
        header("Knowledge Distillation Fine-tune");
        // Only None falls back to the caller's model: a falsy module is still a teacher.
        py::object teacher = a["kd_teacher"].is_none() ? model : a["kd_teacher"];
        // The flag is set inside the handler and acted on after it, so the fallback's own Python
        // calls happen once the caught exception is finished with.
        bool fall_back = false;
        try {
            compressed = G("fine_tune_with_distillation")(
                "student"_a = compressed, "teacher"_a = teacher, "dataloader"_a = dataloader,
                "num_classes"_a = a["kd_num_classes"], "epochs"_a = a["kd_epochs"], "lr"_a = a["kd_lr"],
                "device"_a = device, "temperature"_a = a["kd_temperature"], "alpha"_a = a["kd_alpha"]);
        } catch (py::error_already_set& e) {
            // e.matches also accepts subclasses of RuntimeError. Only such an error whose message
            // mentions running out of memory is absorbed. Any other error, including other
            // RuntimeError messages, is rethrown and ends the pipeline.
            if (!e.matches(PyExc_RuntimeError) || !out_of_memory(e)) throw;
            fall_back = true;
        }
        if (fall_back) {
            // Teacher and student together did not fit: plain fine-tuning of
            // the pre-distillation model needs only the student.
            py::print("  [KD] OOM: teacher+student too large for GPU. Falling back to standard cross-entropy "
                      "fine-tune.");
            // compressed still holds the model from before distillation, because the assignment
            // from the failed call never happened. Cached GPU memory left by the attempt is
            // released before fine-tuning starts.
            G("torch").attr("cuda").attr("empty_cache")();
            // The fallback reuses the KD epochs, learning rate and class count. kd_temperature,
            // kd_alpha and the teacher play no part in it.
            compressed = G("_fine_tune_after_clustering")(
                compressed, "dataloader"_a = dataloader, "fine_tune_epochs"_a = a["kd_epochs"],
                "fine_tune_lr"_a = a["kd_lr"], "device"_a = device, "num_classes"_a = a["kd_num_classes"]);
        }
        ++step_num;
    }

    if (use_quantization) {
        header("Quantization (" + pystr(quant_mode) + ")");
        compressed = G("apply_quantization")(compressed, "dataloader"_a = dataloader, "mode"_a = quant_mode,
                                             "num_calibration_batches"_a = a["quant_num_calibration_batches"]);
        ++step_num;
    }

    if (use_gptq) {
        header("GPTQ INT" + pystr(gptq_bits) + " Quantization");
        // Dynamic and static INT8 have replaced every nn.Linear by then, so
        // GPTQ finds nothing to work on; it still runs, but say why it does nothing.
        if (use_quantization && (quant_mode.equal(py::str("dynamic")) || quant_mode.equal(py::str("static")))) {
            py::print("  [Pipeline] ⚠️  GPTQ after " + pystr(quant_mode) +
                      " quantization finds no nn.Linear layer to quantize.");
        }
        compressed = G("apply_gptq_quantization")(compressed, "dataloader"_a = dataloader, "device"_a = device,
                                                  "bits"_a = gptq_bits,
                                                  "num_calibration_batches"_a = a["gptq_cal_batches"],
                                                  "block_size"_a = a["gptq_block_size"]);
        ++step_num;
    }

    py::print("\n[Pipeline] All techniques applied successfully.");
    py::print(kRule + "\n");
    // The result is the last enabled step's model, and it is a different object from the caller's
    // model.
    return compressed;
}

}  // namespace

// Registers apply_compression_pipeline with the parameter list, return annotation and docstring
// set here. Calls go through the body lambda.
void register_pipeline(ModuleBuilder& b) {
    FunctionDef d;
    d.name = "apply_compression_pipeline";
    d.qualname = d.name;
    d.params = pipeline_params();
    d.returns = "nn.Module";
    d.doc =
        "Apply any combination of the compression techniques to a deep copy of model, in the fixed order:\n"
        "BN fusion -> sensitivity analysis (with pruning only) -> structured pruning -> low-rank\n"
        "factorization (adaptive or global) -> weight clustering -> distillation fine-tune ->\n"
        "quantization -> GPTQ.\n\n"
        "Each technique's parameters carry its prefix (pruning_, lrf_, cluster_, kd_, quant_, gptq_).\n"
        "Raises ValueError when none of BN fusion, pruning, low-rank, clustering, quantization and GPTQ\n"
        "is enabled, and before any work when an enabled step's arguments are invalid or static INT8\n"
        "meets inputs that are not floating point (token ids). When distillation runs out of GPU\n"
        "memory, the model is fine-tuned with plain cross-entropy instead.";
    // The list is copied before d is moved into the builder. The lambda owns this copy, and each
    // call's Args refers into it, so names always resolve against the same list that was
    // registered as d.params.
    const std::vector<Param> params = d.params;
    // The body receives the bound slots in parameter order and wraps them in a temporary Args for
    // this one call.
    d.body = [params](std::vector<py::object>& slots) {
        return apply_compression_pipeline(Args(params, slots));
    };
    b.add(std::move(d));
}

}  // namespace veltranox::compression
