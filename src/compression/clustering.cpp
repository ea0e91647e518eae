// k-means weight clustering and its fine-tune.
//
// Every value of a chosen layer's weight is replaced by the centre of its
// one-dimensional k-means cluster, so the layer holds at most k distinct
// values; the tensor stays dense and keeps its shape, dtype and device.
#include "compression.hpp"
#include "training.hpp"

namespace veltranox::compression {

namespace {

py::object get_nested_layer(py::object model, py::object dotted_name) {
    py::object current = model;
    // str.split keeps empty pieces, so "" and "a..b" fail on getattr as they should.
    for (auto piece : dotted_name.attr("split")(".")) {
        current = py::getattr(current, piece);
    }
    return current;
}

// hasattr(obj, name) as Python has it: only AttributeError means "no".
bool has_attribute(const py::handle& obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value != nullptr) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// float16, float32 and float64: the floating-point dtypes NumPy has.
bool numpy_float(const py::object& dtype) {
    auto torch = G("torch");
    for (const char* name : {"float16", "float32", "float64"}) {
        if (dtype.equal(torch.attr(name))) return true;
    }
    return false;
}

py::object cluster_single_layer(py::object model, py::object layer_name, py::object num_clusters) {
    auto np = G("np");
    auto torch = G("torch");
    // The empty name, under which named_modules() lists a model that is
    // itself a layer, is the model.
    py::object layer = layer_name.equal(py::str("")) ? model : G("_get_nested_layer")(model, layer_name);

    if (py::isinstance(layer, G("nn").attr("Sequential"))) return py::none();
    if (!has_attribute(layer, "weight")) return py::none();
    if (layer.attr("weight").is_none()) return py::none();

    // A `weight` that is a method or another object without tensor data
    // (quantized layers) is passed over, like a layer without weight.
    py::object shape;
    py::object flat;
    try {
        py::object data = layer.attr("weight").attr("data");
        // NumPy has no bfloat16 (nor the float8 types): those weights are
        // clustered as float32, exactly, and rounded back at the write-back.
        if (truthy(data.attr("is_floating_point")()) && !numpy_float(data.attr("dtype"))) {
            data = data.attr("float")();
        }
        py::object weights = data.attr("cpu")().attr("numpy")();
        shape = weights.attr("shape");
        flat = weights.attr("flatten")().attr("reshape")(-1, 1);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError) || e.matches(PyExc_RuntimeError)) return py::none();
        throw;
    }

    py::int_ unique_vals(py::len(np.attr("unique")(flat)));
    py::object k = builtin("min")(num_clusters, unique_vals);

    py::object kmeans = G("KMeans")("n_clusters"_a = k, "random_state"_a = 42, "n_init"_a = 10);
    kmeans.attr("fit")(flat);
    py::object centers = kmeans.attr("cluster_centers_");
    py::object labels = kmeans.attr("labels_");
    py::object new_weights = centers.attr("__getitem__")(labels).attr("reshape")(shape);

    // The centres go back in the weight's own dtype and on its device, so a
    // float16, bfloat16 or float64 model keeps computing in its dtype; the parameter
    // object itself stays, so optimisers built later still train it.
    py::object weight = layer.attr("weight");
    weight.attr("data") = torch.attr("from_numpy")(new_weights)
                              .attr("to")("dtype"_a = weight.attr("dtype"), "device"_a = weight.attr("device"));

    py::object ratio = unique_vals / k;
    py::print("  ✓ " + pystr(layer_name) + ": shape=" + pystr(shape) + "  k=" + pystr(k) +
              "  unique→centroid ratio=" + pyformat(ratio, ".1f") + "x");

    py::dict info;
    info["n_clusters"] = k;
    info["centroids"] = centers.attr("flatten")();
    info["labels"] = labels;
    info["weight_shape"] = shape;
    info["original_unique"] = unique_vals;
    info["compression_ratio"] = ratio;
    return info;
}

py::object fine_tune_after_clustering(py::object model, py::object dataloader, py::object fine_tune_epochs,
                                      py::object fine_tune_lr, py::object device, py::object num_classes) {
    supervised_fine_tune(model, dataloader, fine_tune_epochs, fine_tune_lr, device, num_classes,
                         /*skip_shape_errors=*/false);
    return model;
}

py::object apply_weight_clustering(py::object model, py::object dataloader, py::object num_clusters,
                                   py::object fine_tune_epochs, py::object fine_tune_lr, py::object device,
                                   py::object num_classes, py::object layers_to_cluster) {
    auto nn = G("nn");
    py::object clustered = G("copy").attr("deepcopy")(model);

    py::object layers = layers_to_cluster;
    if (layers.is_none()) {
        py::list names;
        py::tuple kinds = py::make_tuple(nn.attr("Conv2d"), nn.attr("Linear"));
        for (auto item : clustered.attr("named_modules")()) {
            auto [name, module] = unpack_pair(item);
            if (py::isinstance(module, kinds)) names.append(name);
        }
        layers = names;
    }

    // len() first: a sized list is required, and a generator fails here
    // before any layer is touched.
    py::int_ n_layers(py::len(layers));
    py::print("\n[Weight Clustering] Clustering " + pystr(n_layers) + " layers with k=" + pystr(num_clusters) +
              "...");

    py::dict layer_details;
    for (auto name : layers) {
        py::object info = G("_cluster_single_layer")(clustered, name, num_clusters);
        if (!info.is_none()) layer_details[name] = info;
    }

    if (py::len(layer_details) > 0) {
        py::list ratios;
        for (auto item : layer_details) ratios.append(item.second["compression_ratio"]);
        py::float_ avg_ratio(G("np").attr("mean")(ratios));
        py::print("[Weight Clustering] Done.  Layers clustered: " + std::to_string(py::len(layer_details)) +
                  ", avg weight-value compression: " + pyformat(avg_ratio, ".2f") + "x");
    } else {
        py::print("[Weight Clustering] No eligible layers found.");
    }

    if (fine_tune_epochs > py::int_(0)) {
        clustered = G("_fine_tune_after_clustering")(clustered, "dataloader"_a = dataloader,
                                                     "fine_tune_epochs"_a = fine_tune_epochs,
                                                     "fine_tune_lr"_a = fine_tune_lr, "device"_a = device,
                                                     "num_classes"_a = num_classes);
    }
    return clustered;
}

}  // namespace

void register_clustering(ModuleBuilder& b) {
    b.add(def("_get_nested_layer", get_nested_layer, {arg("model", "nn.Module"), arg("dotted_name", "str")},
              "nn.Module", "Return the submodule reached from model along the dotted attribute path."));
    b.add(def("_cluster_single_layer", cluster_single_layer,
              {arg("model", "nn.Module"), arg("layer_name", "str"), arg("num_clusters", "int")}, "Optional[dict]",
              "Cluster one layer's weight in place with 1-D k-means.\n\n"
              "Every weight value becomes the centre of its cluster (k = min(num_clusters, distinct values)),\n"
              "kept in the weight's dtype and on its device. Returns the cluster info dict, or None for an\n"
              "nn.Sequential or a layer without a readable weight tensor."));
    b.add(def("_fine_tune_after_clustering", fine_tune_after_clustering,
              {arg("model", "nn.Module"), arg("dataloader", "DataLoader"), arg("fine_tune_epochs", "int"),
               arg("fine_tune_lr", "float"), arg("device", "str"), arg("num_classes", "int")},
              "nn.Module",
              "Supervised fine-tune (Adam, cross-entropy) of model in place; returns the same model.\n\n"
              "A float16 or bfloat16 model trains through float32 and keeps its dtype; the accuracy\n"
              "metric counts max(num_classes, width of the logits) classes."));
    b.add(def("apply_weight_clustering", apply_weight_clustering,
              {arg("model", "nn.Module"), arg("dataloader", "DataLoader"), arg("num_clusters", "int", 16),
               arg("fine_tune_epochs", "int", 5), arg("fine_tune_lr", "float", 0.0001),
               arg("device", "str", "cpu"), arg("num_classes", "int", 10),
               arg("layers_to_cluster", "Optional[List[str]]", py::none())},
              "nn.Module",
              "k-means weight clustering of a deep copy of model.\n\n"
              "Clusters the named layers (default: every nn.Conv2d and nn.Linear) so each holds at most\n"
              "num_clusters distinct weight values, then fine-tunes when fine_tune_epochs > 0.\n"
              "The input model is not modified."));
}

}  // namespace veltranox::compression
