// load_model_and_data: a registered model with its paired data loaders, in
// one call; data and checkpoints are the helper module's work.
#include "zoo.hpp"

namespace veltranox::zoo {

namespace {

constexpr const char* kHelperModule = "veltranox.helper_functions";

constexpr const char* kDoc = R"doc(Load a registered model AND its paired dataset in one call.

Steps:
  1. Look up the registry entry (get_model_meta).
  2. Build the model with its pretrained weights and a new head of the
     entry's num_classes outputs (load_model), moved to `device`.
  3. Build the training and test loaders of the paired dataset
     (helper_functions.setup_data_for_model; data under ./data).
  4. With `model_path`: load the checkpoint there, or fine-tune the model
     and save it there (helper_functions.load_or_train_from_registry).
     When the checkpoint exists and force_retrain is false, step 2 is left
     out: the checkpoint's model is returned.

Args:
    model_name:      registry key, e.g. "resnet18" or "bert_base".
    device:          "cuda" or "cpu"; "cuda" without CUDA falls back to "cpu".
    train_sample:    number of training samples to keep (None: all).
    test_sample:     number of test samples to keep (None: all).
    batch_size:      batch size of both loaders.
    model_path:      checkpoint file (a state dict) to load or to write.
    force_retrain:   fine-tune and overwrite even when the checkpoint exists.
    pretrain_epochs: fine-tuning epochs when the model is trained.
    pretrain_lr:     fine-tuning learning rate.

Returns:
    (model, train_loader, test_loader, meta), meta being the registry entry.

    model, train_loader, test_loader, meta = load_model_and_data("resnet18", device="cpu")
    compressed = compress(model, train_loader, num_classes=meta["num_classes"])

Raises:
    ValueError: `model_name` is not registered (the table of models is printed),
        or `model_path` names no checkpoint file (empty, a folder, a device);
        checked before the model is built or the data loaded.
    OSError: the checkpoint is to be trained and written to a folder where it
        cannot be; checked before the model is built or the data loaded.
)doc";

bool package_helper_missing(const py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    py::object name = py::getattr(e.value(), "name", py::none());
    return py::isinstance<py::str>(name) && name.cast<std::string>() == kHelperModule;
}

// `from veltranox.helper_functions import name`, or from a top-level
// helper_functions when the package has no such module. Any other failure
// (a dependency missing inside the helper module, a missing name) is not
// hidden by the fallback.
py::object helper(const char* name) {
    try {
        return import_from(kHelperModule, {name})[0];
    } catch (py::error_already_set& e) {
        if (!package_helper_missing(e)) throw;
        HandlingScope handling(e);
        return import_from("helper_functions", {name})[0];
    }
}

// The helper module's checks of a checkpoint path, or None where the helpers
// come from a top-level module of the caller's own that has none: that
// module's load_or_train_from_registry checks its paths itself.
py::object checkpoint_path_check() {
    constexpr const char* kCheck = "_check_checkpoint_path";
    try {
        return import_from(kHelperModule, kCheck);
    } catch (py::error_already_set& e) {
        if (!package_helper_missing(e)) throw;
    }
    py::object check = py::none();
    run_catching_exception([&] { check = py::getattr(py::module_::import("helper_functions"), kCheck, py::none()); });
    return check;
}

py::object load_model_and_data(py::object model_name, py::object device, py::object train_sample,
                               py::object test_sample, py::object batch_size, py::object model_path,
                               py::object force_retrain, py::object pretrain_epochs, py::object pretrain_lr) {
    py::object torch = py::module_::import("torch");
    if (py_compare(device, py::str("cuda"), Py_EQ) && !truthy(torch.attr("cuda").attr("is_available")())) {
        print_line(py::str("  [Registry] CUDA not available — falling back to CPU."));
        device = py::str("cpu");
    }

    py::object meta = G("get_model_meta")(model_name);
    print_format("\n  [Registry] Model  : {}  ({}, {}M params)", model_name, meta["architecture"], meta["params_m"]);
    print_format("  [Registry] Dataset: {}  ({} classes)  device={}", meta["dataset"], meta["num_classes"], device);

    // A path that names no checkpoint file, or a checkpoint that cannot be
    // written where it is to be trained, is refused before a model is built
    // (pretrained weights downloaded) or any data loaded.
    if (!model_path.is_none()) {
        py::object check = checkpoint_path_check();
        if (!check.is_none()) check(model_path, "force_retrain"_a = force_retrain);
    }

    // An existing checkpoint replaces the model anyway: building it first
    // would only fetch pretrained weights to throw them away.
    const bool from_checkpoint = !model_path.is_none() &&
                                 truthy(py::module_::import("os").attr("path").attr("isfile")(model_path)) &&
                                 !truthy(force_retrain);
    py::object model = py::none();
    if (!from_checkpoint) {
        model = G("load_model")(model_name, "num_classes"_a = meta["num_classes"]);
        model = model.attr("to")(device);
    }

    py::object setup = helper("setup_data_for_model");
    print_format("  [Registry] Loading dataset '{}'...", meta["dataset"]);
    auto [train_loader, test_loader] =
        unpack_pair(setup("model_name"_a = model_name, "train_sample"_a = train_sample, "test_sample"_a = test_sample,
                          "batch_size"_a = batch_size, "device"_a = device));

    if (!model_path.is_none()) {
        py::object load_or_train = helper("load_or_train_from_registry");
        model = load_or_train("model_name"_a = model_name, "train_loader"_a = train_loader,
                              "test_loader"_a = test_loader, "model_path"_a = model_path, "epochs"_a = pretrain_epochs,
                              "lr"_a = pretrain_lr, "device"_a = device, "force_retrain"_a = force_retrain);
    }

    print_format("  [Registry] Ready. Call compress(model, train_loader, num_classes={})", meta["num_classes"]);
    return py::make_tuple(model, train_loader, test_loader, meta);
}

}  // namespace

void register_model_and_data(ModuleBuilder& b) {
    b.add(def("load_model_and_data", load_model_and_data,
              {arg("model_name", "str"), arg("device", "str", "cuda"), arg("train_sample", "Optional[int]", py::none()),
               arg("test_sample", "Optional[int]", 500), arg("batch_size", "int", 32),
               arg("model_path", "Optional[str]", py::none()), arg("force_retrain", "bool", false),
               arg("pretrain_epochs", "int", 10), arg("pretrain_lr", "float", 0.001)},
              "tuple", kDoc));
}

}  // namespace veltranox::zoo
