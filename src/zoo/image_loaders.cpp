// The fifteen torchvision image classifiers: pretrained build (or a build
// without weights when that fails with RuntimeError or AttributeError), then
// a new head of `num_classes` outputs.
#include "zoo.hpp"

namespace veltranox::zoo {

namespace {

// Extra marks the steps one model needs beyond the shared ones. SqueezeNet gets a 1×1 Conv2d head
// and has its num_classes attribute rewritten. Inception sets aux_logits explicitly when built,
// and after a pretrained build its auxiliary classifier is removed.
enum class Extra { None, SqueezeNet, Inception };

// One row per loader, read by load_image_model to build the model and replace its head. For
// example, vgg16 has container "classifier", head_attr null and head_index 6, so its head is
// model.classifier[6], and the new head takes a fixed 4096 inputs.
struct ImageModel {
    // The name the loader function is bound under on the module.
    const char* loader;
    // The constructor and weights names are imported from torchvision.models when the loader runs.
    const char* constructor;
    const char* weights;
    // Where the head sits: attribute `head_attr` of `container` (the model
    // itself when null), or item `head_index` of `container` when `head_attr`
    // is null.
    const char* container;
    const char* head_attr;
    int head_index;
    // Only the vgg16 and squeezenet1_1 rows set this (4096 and 512); every other row reads
    // in_features from its current head.
    int fixed_in_features;  // 0: read from the head being replaced
    Extra extra;
};

// In the order of the module's bindings.
constexpr ImageModel kImageModels[] = {
    {"_load_efficientnet_b0", "efficientnet_b0", "EfficientNet_B0_Weights", "classifier", nullptr, 1, 0, Extra::None},
    {"_load_resnet18", "resnet18", "ResNet18_Weights", nullptr, "fc", 0, 0, Extra::None},
    {"_load_resnet50", "resnet50", "ResNet50_Weights", nullptr, "fc", 0, 0, Extra::None},
    {"_load_resnext50", "resnext50_32x4d", "ResNeXt50_32X4D_Weights", nullptr, "fc", 0, 0, Extra::None},
    {"_load_wide_resnet50", "wide_resnet50_2", "Wide_ResNet50_2_Weights", nullptr, "fc", 0, 0, Extra::None},
    {"_load_vgg16", "vgg16", "VGG16_Weights", "classifier", nullptr, 6, 4096, Extra::None},
    {"_load_densenet121", "densenet121", "DenseNet121_Weights", nullptr, "classifier", 0, 0, Extra::None},
    {"_load_convnext_tiny", "convnext_tiny", "ConvNeXt_Tiny_Weights", "classifier", nullptr, 2, 0, Extra::None},
    {"_load_regnet_y_400mf", "regnet_y_400mf", "RegNet_Y_400MF_Weights", nullptr, "fc", 0, 0, Extra::None},
    {"_load_shufflenet_v2", "shufflenet_v2_x1_0", "ShuffleNet_V2_X1_0_Weights", nullptr, "fc", 0, 0, Extra::None},
    {"_load_squeezenet", "squeezenet1_1", "SqueezeNet1_1_Weights", "classifier", nullptr, 1, 512, Extra::SqueezeNet},
    {"_load_mobilenet_v3_large", "mobilenet_v3_large", "MobileNet_V3_Large_Weights", "classifier", nullptr, 3, 0,
     Extra::None},
    {"_load_inception_v3", "inception_v3", "Inception_V3_Weights", nullptr, "fc", 0, 0, Extra::Inception},
    {"_load_vit_b_16", "vit_b_16", "ViT_B_16_Weights", "heads", "head", 0, 0, Extra::None},
    {"_load_swin_t", "swin_t", "Swin_T_Weights", nullptr, "head", 0, 0, Extra::None},
};

// The object holding the head: model.heads for vit_b_16, model.classifier for vgg16, and the model
// itself for resnet18.
py::object head_owner(const ImageModel& row, const py::object& model) {
    return row.container ? py::object(model.attr(row.container)) : model;
}

// Called only when fixed_in_features is 0, to read in_features from the head that is about to be
// replaced.
py::object read_head(const ImageModel& row, const py::object& model) {
    py::object owner = head_owner(row, model);
    return row.head_attr ? py::object(owner.attr(row.head_attr)) : py::object(owner[py::int_(row.head_index)]);
}

void write_head(const ImageModel& row, const py::object& model, const py::object& head) {
    py::object owner = head_owner(row, model);
    // Mirrors read_head: attribute assignment when head_attr is set, otherwise item assignment on
    // the container at head_index.
    if (row.head_attr) {
        py::setattr(owner, row.head_attr, head);
    } else {
        owner[py::int_(row.head_index)] = head;
    }
}

py::object pretrained_build(const ImageModel& row, const py::object& constructor, const py::object& weights) {
    // Every model asks for the IMAGENET1K_V1 member. If the weights enum lacks it, the
    // AttributeError is caught in build, which then builds without weights.
    py::object member = weights.attr("IMAGENET1K_V1");
    if (row.extra != Extra::Inception) return constructor("weights"_a = member);
    // The pretrained weights come with the auxiliary classifier; it is
    // dropped after loading, as torchvision itself does, so the model gives
    // one tensor in training mode too.
    py::object model = constructor("weights"_a = member, "aux_logits"_a = true);
    // Removing AuxLogits and clearing aux_logits after loading keeps the pretrained weights of the
    // main network.
    py::setattr(model, "AuxLogits", py::none());
    py::setattr(model, "aux_logits", py::bool_(false));
    return model;
}

py::object plain_build(const ImageModel& row, const py::object& constructor) {
    // Without weights, aux_logits=false means the auxiliary classifier is never built.
    if (row.extra == Extra::Inception) return constructor("weights"_a = py::none(), "aux_logits"_a = false);
    return constructor("weights"_a = py::none());
}

py::object build(const ImageModel& row, const py::object& constructor, const py::object& weights) {
    try {
        return pretrained_build(row, constructor, weights);
    } catch (py::error_already_set& e) {
        // Only RuntimeError and AttributeError trigger the build without weights. Any other error
        // is rethrown unchanged.
        if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_AttributeError)) throw;
        HandlingScope handling(e);
        // At most the first 60 characters of the error message go into the warning, followed by
        // "...".
        py::object head = py::str(e.value())[py::slice(0, 60, 1)];
        print_line(py::str("  [Registry] Warning: Could not load pretrained weights ({}...). "
                           "Loading model without weights.")
                       .format(head));
        // If the build without weights also fails, its exception propagates from inside this
        // handler.
        return plain_build(row, constructor);
    }
}

py::object load_image_model(const ImageModel& row, py::object num_classes) {
    // torchvision is imported here, at load time, never when the module is imported.
    auto names = import_from("torchvision.models", {row.constructor, row.weights});
    py::object model = build(row, names[0], names[1]);

    py::object nn = G("nn");
    const bool conv = row.extra == Extra::SqueezeNet;
    py::object layer_cls = nn.attr(conv ? "Conv2d" : "Linear");
    // Both branches give a Python int. For squeezenet1_1 the row's fixed 512 is used, and the
    // current head is not read.
    py::object in_features = row.fixed_in_features ? py::object(py::int_(row.fixed_in_features))
                                                   : py::object(read_head(row, model).attr("in_features"));
    // SqueezeNet gets Conv2d(in_features, num_classes, kernel_size=1); every other model gets
    // Linear(in_features, num_classes).
    py::object head = conv ? layer_cls(in_features, num_classes, "kernel_size"_a = 1) : layer_cls(in_features, num_classes);
    write_head(row, model, head);
    // Only the SqueezeNet model has its num_classes attribute set to the new class count.
    if (conv) py::setattr(model, "num_classes", num_classes);
    return model;
}

}  // namespace

void register_image_loaders(ModuleBuilder& b) {
    for (const ImageModel& row : kImageModels) {
        // The lambda keeps a reference to its row in kImageModels, a namespace-scope array, so
        // each of the fifteen bound loaders reads its own row.
        b.add(loader_def(row.loader, [&row](py::object num_classes) { return load_image_model(row, num_classes); }));
    }
}

}  // namespace veltranox::zoo
