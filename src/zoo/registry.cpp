// SUPPORTED_MODELS: the 20 registered models, built once at import.
#include "zoo.hpp"

namespace veltranox::zoo {

namespace {

// Selects one of three shared tuples: (1, 3, 224, 224), (1, 3, 299, 299) or (1, 128). Only
// inception_v3 uses Image299, and only the text entries use Text128.
enum class Shape { Image224, Image299, Text128 };

// Becomes each entry's recommended dict through recommended_dict. get_model_meta copies that dict
// on every call.
struct Recommended {
    bool use_pruning;
    bool use_low_rank;
    bool use_clustering;
    bool use_quantization;
    // True for the entries whose notes advise skipping large kernels in LRF. False for
    // efficientnet_b0, mobilenet_v3_large, vit_b_16, swin_t and all five text entries.
    bool lrf_skip_large_kernels;
    int pretrain_epochs;
    double pretrain_lr;
};

// One registry row. text decides the task string, whether input_dtype is _LONG or _FLOAT, and
// whether the notes begin with kTextRequires.
struct Entry {
    const char* key;
    const char* description;
    const char* architecture;
    bool text;  // task, dataset-independent input and dtype follow from it
    const char* dataset;
    int num_classes;
    Shape input_shape;
    // Millions of parameters. It is printed as given in messages and with one decimal in the
    // table.
    double params_m;
    // Must name a loader already bound on the module, because build_registry reads it with m.attr;
    // a name not on the module raises AttributeError at start-up.
    const char* loader;
    const char* notes;
    Recommended recommended;
};

// Ends in a newline, so the install instruction is the first line of every text entry's notes, and
// load_model prints only that line.
constexpr const char* kTextRequires = "requires: pip install transformers datasets\n";

// clang-format off
const Entry kEntries[] = {
    {"efficientnet_b0",
     "EfficientNet-B0 — NAS compound scaling, MBConv + SE. Baseline model.",
     "CNN (NAS/MBConv)", false, "flowers102", 102, Shape::Image224, 5.3, "_load_efficientnet_b0",
     "Existing baseline. Depthwise convs skipped by LRF.",
     {true, true, true, true, false, 10, 0.001}},
    {"resnet18",
     "ResNet-18 — classic residual network, 11M params. Smallest ResNet.",
     "CNN (ResNet)", false, "cifar100", 100, Shape::Image224, 11.2, "_load_resnet18",
     "No depthwise convs. LRF should skip 3×3 kernels to avoid latency regression.",
     {true, true, true, true, true, 20, 0.01}},
    {"resnet50",
     "ResNet-50 — deeper residual, bottleneck blocks, 25M params.",
     "CNN (ResNet)", false, "cifar100", 100, Shape::Image224, 25.6, "_load_resnet50",
     "Bottleneck has 1×1→3×3→1×1. Skip 3×3 in LRF for latency. Pruning is very effective on the large conv "
     "channels.",
     {true, true, true, true, true, 15, 2e-05}},
    {"resnext50_32x4d",
     "ResNeXt-50 — grouped convolutions (32 groups × 4 channels). Tests grouped conv behaviour.",
     "CNN (ResNeXt)", false, "cifar100", 100, Shape::Image224, 25.0, "_load_resnext50",
     "Grouped convs (groups=32) skipped by LRF automatically. Skip 3×3 kernels too for latency.",
     {true, true, true, true, true, 25, 0.01}},
    {"wide_resnet50_2",
     "Wide ResNet-50-2 — 2× wider than ResNet-50, 69M params. Tests wide layer compression.",
     "CNN (WideResNet)", false, "cifar100", 100, Shape::Image224, 68.9, "_load_wide_resnet50",
     "Wide 3×3 conv channels → 2× more launch overhead from LRF. Skip large kernels. Clustering is very "
     "effective here (uniform weights).",
     {true, true, true, true, true, 25, 0.01}},
    {"vgg16",
     "VGG-16 — very deep plain 3×3 conv, 138M params. No skip connections.",
     "CNN (VGG)", false, "cifar100", 100, Shape::Image224, 138.4, "_load_vgg16",
     "All convs are 3×3 — LRF must skip large kernels or latency doubles. LRF on the three FC layers "
     "(4096→4096→num_classes) is extremely effective. Clustering slow on 138M params — reduce fine_tune_epochs.",
     {true, true, true, true, true, 20, 0.001}},
    {"densenet121",
     "DenseNet-121 — dense connections (every layer connects to all later layers), 8M params.",
     "CNN (DenseNet)", false, "cifar100", 100, Shape::Image224, 8.0, "_load_densenet121",
     "Dense skip connections make pruning cascade widely — use low ratio. Mix of 1×1 and 3×3 convs; skip 3×3 "
     "for latency.",
     {true, true, true, true, true, 20, 0.001}},
    {"convnext_tiny",
     "ConvNeXt-Tiny — modern CNN: large 7×7 kernels, LayerNorm, inverted bottleneck. 28M params.",
     "CNN (ConvNeXt)", false, "cifar100", 100, Shape::Image224, 28.6, "_load_convnext_tiny",
     "Uses 7×7 depthwise conv + 1×1 pointwise (like inverted MobileNet). Skip large kernels — 7×7 factorization "
     "gives worse latency than 3×3.",
     {true, true, true, true, true, 20, 0.001}},
    {"mobilenet_v3_large",
     "MobileNetV3-Large — depthwise + SE + hard-swish, designed for mobile inference.",
     "CNN (MobileNet)", false, "cifar100", 100, Shape::Image224, 5.5, "_load_mobilenet_v3_large",
     "Already highly optimized — pruning and clustering more effective than LRF. Depthwise convs auto-skipped by "
     "LRF.",
     {true, true, true, true, false, 20, 0.001}},
    {"regnet_y_400mf",
     "RegNet-Y-400MF — regular network design space, 4M params, 400MFlops budget.",
     "CNN (RegNet)", false, "cifar100", 100, Shape::Image224, 4.3, "_load_regnet_y_400mf",
     "Small model — compression floor test. Skip 3×3 for latency.",
     {true, true, true, true, true, 20, 0.001}},
    {"shufflenet_v2_x1_0",
     "ShuffleNetV2-x1.0 — channel shuffle operation, designed for fast mobile inference.",
     "CNN (ShuffleNet)", false, "cifar100", 100, Shape::Image224, 2.3, "_load_shufflenet_v2",
     "Tiny model — compression gains minimal. Good floor test.",
     {true, false, true, true, true, 20, 0.001}},
    {"squeezenet1_1",
     "SqueezeNet-1.1 — fire modules (squeeze+expand), < 1.5M params, no FC layers.",
     "CNN (SqueezeNet)", false, "cifar100", 100, Shape::Image224, 1.2, "_load_squeezenet",
     "Smallest model — compression likely hurts. Only clustering/fp16 recommended.",
     {false, false, true, true, true, 15, 0.001}},
    {"inception_v3",
     "Inception-v3 — parallel multi-scale convolutions (1×1, 3×3, 5×5), 27M params.",
     "CNN (Inception)", false, "cifar100", 100, Shape::Image299, 27.2, "_load_inception_v3",
     "Requires 299×299 input. Mix of 1×1, 3×3, 5×5 branches. Skip large kernels — only factorize 1×1 branches.",
     {true, true, true, true, true, 20, 0.001}},
    {"vit_b_16",
     "ViT-B/16 — pure Vision Transformer, 16×16 patches, no convolutions at all. 86M params.",
     "Transformer (ViT)", false, "cifar100", 100, Shape::Image224, 86.6, "_load_vit_b_16",
     "No Conv2d — LRF only targets Linear (attention Q/K/V/proj, MLP). skip_large_kernels is irrelevant (no "
     "conv). Clustering very effective: attention weight distributions are uniform.",
     {true, true, true, true, false, 15, 5e-05}},
    {"swin_t",
     "Swin-Tiny — hierarchical ViT with shifted windows. Hybrid CNN-like spatial structure.",
     "Transformer (Swin)", false, "cifar100", 100, Shape::Image224, 28.3, "_load_swin_t",
     "Mostly Linear layers in attention + patch merging. LRF very effective.",
     {true, true, true, true, false, 15, 1e-05}},
    {"bert_base",
     "BERT-base-uncased — 12-layer bidirectional transformer encoder. 110M params. SST-2 sentiment.",
     "NLP Transformer (BERT)", true, "sst2", 2, Shape::Text128, 110.0, "_load_bert_base",
     "Attention Linear layers are primary LRF targets. Structured pruning removes attention heads effectively.",
     {false, false, true, true, false, 5, 2e-05}},
    {"distilbert",
     "DistilBERT — knowledge-distilled BERT. 40% smaller, 60% faster, retains 97% of BERT performance.",
     "NLP Transformer (DistilBERT)", true, "sst2", 2, Shape::Text128, 66.4, "_load_distilbert",
     "Good comparison to BERT: does additional compression help a model that is already compressed via "
     "distillation?",
     {false, false, true, true, false, 5, 2e-05}},
    {"roberta_base",
     "RoBERTa-base — BERT with improved training (more data, dynamic masking). 125M params.",
     "NLP Transformer (RoBERTa)", true, "sst2", 2, Shape::Text128, 125.0, "_load_roberta_base",
     "BPE tokenizer differs from BERT WordPiece — weights should be more uniform, affecting clustering.",
     {false, false, true, true, false, 5, 2e-05}},
    {"albert_base",
     "ALBERT-base-v2 — parameter-sharing transformer. 12M params but 110M effective computation.",
     "NLP Transformer (ALBERT)", true, "sst2", 2, Shape::Text128, 11.7, "_load_albert_base",
     "Cross-layer parameter sharing means LRF on shared weights affects ALL layers simultaneously — fascinating "
     "compression behaviour.",
     {false, false, true, true, false, 5, 2e-05}},
    {"distilgpt2",
     "DistilGPT-2 — distilled autoregressive transformer adapted for classification. 82M params.",
     "NLP Transformer (GPT-2)", true, "sst2", 2, Shape::Text128, 81.9, "_load_distilgpt2",
     "Causal (unidirectional) attention vs BERT bidirectional. Uses EOS token as PAD. Unusual for classification "
     "— tests generalization of compression to autoregressive models.",
     {false, false, true, true, false, 5, 2e-05}},
};
// clang-format on

py::dict recommended_dict(const Recommended& r) {
    // A new dict for each entry, so no two entries share one recommended dict.
    py::dict d;
    d["use_pruning"] = py::bool_(r.use_pruning);
    d["use_low_rank"] = py::bool_(r.use_low_rank);
    d["use_clustering"] = py::bool_(r.use_clustering);
    d["use_quantization"] = py::bool_(r.use_quantization);
    d["lrf_skip_large_kernels"] = py::bool_(r.lrf_skip_large_kernels);
    d["pretrain_epochs"] = py::int_(r.pretrain_epochs);
    // The C++ double becomes a Python float, so 2e-05 stays 2e-05.
    d["pretrain_lr"] = py::float_(r.pretrain_lr);
    return d;
}

// The dtype constants and the loaders are read from the module namespace as
// the table is built; the entries sharing an input shape share one tuple.
py::object build_registry(const py::module_& m) {
    // Each shape tuple is built once and shared by every entry with that shape.
    py::tuple shape224 = py::make_tuple(1, 3, 224, 224);
    py::tuple shape299 = py::make_tuple(1, 3, 299, 299);
    py::tuple shape128 = py::make_tuple(1, 128);
    py::dict registry;
    // Registry key order follows kEntries, not the loader binding order. For example,
    // mobilenet_v3_large comes before regnet_y_400mf here but after it among the loaders.
    for (const Entry& e : kEntries) {
        py::dict meta;
        meta["description"] = py::str(e.description);
        meta["architecture"] = py::str(e.architecture);
        meta["task"] = py::str(e.text ? "text_classification" : "image_classification");
        meta["dataset"] = py::str(e.dataset);
        meta["num_classes"] = py::int_(e.num_classes);
        meta["input_shape"] = e.input_shape == Shape::Image224   ? shape224
                              : e.input_shape == Shape::Image299 ? shape299
                                                                 : shape128;
        // For text entries this is torch.long. For image entries it is whatever _FLOAT is bound
        // to, which is None.
        meta["input_dtype"] = m.attr(e.text ? "_LONG" : "_FLOAT");
        meta["params_m"] = py::float_(e.params_m);
        // The bound function object itself is stored, so load_model calls meta["loader"](nc)
        // directly.
        meta["loader"] = m.attr(e.loader);
        // Image entries keep their notes as written. Text entries get kTextRequires followed by
        // their notes.
        meta["notes"] = py::str(std::string(e.text ? kTextRequires : "") + e.notes);
        meta["recommended"] = recommended_dict(e.recommended);
        // Assigning under an existing key would overwrite it; all 20 keys in kEntries are
        // distinct.
        registry[py::str(e.key)] = meta;
    }
    return registry;
}

}  // namespace

void register_registry(ModuleBuilder& b) {
    // _FLOAT is bound to None, so every image entry's input_dtype is None.
    b.add_object("_FLOAT", [](const py::module_&) { return py::object(py::none()); });
    // Reads torch from the module namespace, so it depends on torch having been bound at start-up
    // before this object is built.
    b.add_object("_LONG", [](const py::module_& m) { return py::object(m.attr("torch").attr("long")); });
    // build_registry receives the module and reads _FLOAT, _LONG and every loader from it, so all
    // of these must already be on the module.
    b.add_object("SUPPORTED_MODELS", build_registry);
}

}  // namespace veltranox::zoo
