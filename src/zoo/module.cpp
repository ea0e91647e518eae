// Start-up of veltranox.zoo: imports, the wrapper class, the loaders, the
// registry and the access functions, bound in a fixed order. Nothing is
// built, printed or fetched at import, and no torchvision or Transformers is
// needed: the loaders import them when they run.
#include "../common/module.hpp"
#include "zoo.hpp"

namespace {

// Assigned to the module's docstring at start-up.
constexpr const char* kDoc = R"doc(zoo
===

Registry of 20 models for the veltranox benchmark.

Each entry of SUPPORTED_MODELS defines the model's architecture, task,
dataset, input shape and loader function, and says why the model is
architecturally interesting for compression research: grouped, depthwise and
large-kernel convolutions, dense connections, attention-only networks,
parameter sharing, causal attention. The compression pipeline itself is
model-agnostic: the only model-aware code is this module (loading and head
replacement) and helper_functions (dataset set-up).

Usage:

    from veltranox.zoo import SUPPORTED_MODELS, _list_available, load_model

    _list_available()                                 # print the table
    model = load_model("resnet50", num_classes=100)   # new 100-class head
    meta = SUPPORTED_MODELS["bert_base"]
    meta["input_shape"], meta["input_dtype"]          # (1, 128), torch.int64

Design rules:
  - Text models are wrapped in NLPClassifierWrapper, so the pipeline receives
    (input_ids, labels) batches and calls model(input_ids) for logits, as it
    does with vision models.
  - No model is changed outside its loader function.
  - A missing optional dependency raises ImportError with an install
    instruction instead of failing silently.
)doc";

}  // namespace

VELTRANOX_MODULE_ONCE(zoo, m) {
    using namespace veltranox;
    namespace py = pybind11;
    // A start-up guard over zoo::home for module m. keep() is reached only after every step below
    // has succeeded, so an exception at any step leaves it unkept.
    ModuleHome::StartUp starting(zoo::home, m);

    m.doc() = kDoc;

    // torch, torch.nn and typing.Optional become module globals. The loaders read nn through G,
    // and _LONG reads m.torch, so these lines must run before any registration.
    auto torch = py::module_::import("torch");
    m.attr("torch") = torch;
    m.attr("nn") = py::module_::import("torch.nn");
    m.attr("Optional") = py::module_::import("typing").attr("Optional");

    // Called before the ModuleBuilder is created and before any function is added.
    init_function_type(m);

    ModuleBuilder builder(m);
    zoo::register_wrapper(builder);
    zoo::register_image_loaders(builder);
    zoo::register_text_loaders(builder);
    // The registry is registered after the wrapper and all loaders because build_registry reads
    // every loader from the module by name.
    zoo::register_registry(builder);
    zoo::register_lookup(builder);
    zoo::register_model_and_data(builder);
    // The names are bound in this order. The loaders, _FLOAT and _LONG come before
    // SUPPORTED_MODELS, which reads them from the module while it is built.
    builder.bind_in_order({
        "NLPClassifierWrapper",
        "_load_efficientnet_b0",
        "_load_resnet18",
        "_load_resnet50",
        "_load_resnext50",
        "_load_wide_resnet50",
        "_load_vgg16",
        "_load_densenet121",
        "_load_convnext_tiny",
        "_load_regnet_y_400mf",
        "_load_shufflenet_v2",
        "_load_squeezenet",
        "_load_mobilenet_v3_large",
        "_load_inception_v3",
        "_load_vit_b_16",
        "_load_swin_t",
        "_load_bert_base",
        "_load_distilbert",
        "_load_roberta_base",
        "_load_albert_base",
        "_load_distilgpt2",
        "_FLOAT",
        "_LONG",
        "SUPPORTED_MODELS",
        "get_model_meta",
        "load_model",
        "load_model_and_data",
        "_list_available",
        "print_model_details",
    });
    starting.keep();
}
