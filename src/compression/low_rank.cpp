// Low-rank factorization by truncated SVD: every eligible Linear and Conv2d is
// replaced by a pair of thinner layers, with one global epsilon or with
// per-layer epsilons chosen from the decay of the singular values.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "../common/thread_memo.hpp"
#include "compression.hpp"

namespace veltranox::compression {

namespace {

py::object builtins_module() { return py::module_::import("builtins"); }

// Python's `key in container` (a TypeError for None, as the interpreter gives).
bool contains(const py::handle& container, const py::handle& key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool has_children(const py::handle& module) {
    py::iterator it = py::iter(module.attr("children")());
    return it != py::iterator::sentinel();
}

// Dotted name of a child: the parent's path, ".", the attribute name.
py::object child_path(const py::object& parent_name, const py::object& name) {
    return truthy(parent_name) ? parent_name + py::str(".") + name : name;
}

// Rank kept for a layer whose smaller dimension is `dim_min`:
// max(1, int(dim_min × epsilon)), the product in double precision and
// truncated. An epsilon above 1 cannot keep more ranks than the layer has.
py::object kept_rank(const py::object& dim_min, const py::object& epsilon) {
    auto b = builtins_module();
    py::object rank = b.attr("int")(dim_min * epsilon);
    return b.attr("max")(1, b.attr("min")(rank, dim_min));
}

// ---------------------------------------------------------------------------
// SVD memo of an epsilon search. Every candidate epsilon factorizes a new deep
// copy of the same base model, and a layer's SVD does not depend on epsilon.
// While a search has installed its memo on this thread, the global walk names
// each layer it hands to the decomposition (the model it was given and the
// layer's dotted name), and the genuine decomposition reuses the SVD computed
// for an earlier copy as long as the source weight is unchanged. A replaced
// decomposition function is simply called; a layer that no walk named, or
// whose weight changed after it was named, is decomposed afresh.

constexpr const char* kNamedLayer = "layer";  // memo member: the layer the walk is decomposing

// What tells that a weight's values may have changed: its storage, its
// in-place version counter, shape, dtype and device.
py::tuple weight_state(const py::object& weight) {
    return py::make_tuple(weight.attr("data_ptr")(), weight.attr("_version"), weight.attr("shape"),
                          weight.attr("dtype"), weight.attr("device"));
}

// Names `child` (the copy's layer at `full_name`) in the memo while the walk
// decomposes it; any failure to name it leaves the layer to a plain SVD.
class SvdMemoSlot {
public:
    SvdMemoSlot(const py::object& memo, const py::object& source, const py::object& full_name,
                const py::object& child)
        : memo_(memo) {
        if (!memo_) return;
        run_catching_exception([&] {
            py::object source_weight = source.attr("get_submodule")(full_name).attr("weight");
            if (!py::isinstance(source_weight, G("torch").attr("Tensor"))) return;
            py::object child_weight = child.attr("weight");
            py::tuple named = py::make_tuple(child, child_weight, weight_state(child_weight),
                                             py::make_tuple(builtins_module().attr("id")(source), full_name),
                                             source, weight_state(source_weight));
            previous_ = memo_.attr("get")(kNamedLayer);
            memo_[py::str(kNamedLayer)] = named;
            set_ = true;
        });
    }
    SvdMemoSlot(const SvdMemoSlot&) = delete;
    SvdMemoSlot& operator=(const SvdMemoSlot&) = delete;
    ~SvdMemoSlot() {
        if (!set_) return;
        py::error_scope pending;
        if (!previous_.is_none()) {
            PyDict_SetItemString(memo_.ptr(), kNamedLayer, previous_.ptr());
        } else {
            PyDict_DelItemString(memo_.ptr(), kNamedLayer);
        }
        PyErr_Clear();
    }

private:
    py::object memo_;
    py::object previous_;
    bool set_ = false;
};

// torch.svd of a layer's 2-D weight `w2d`; `shared` tells that the memo
// holds the factors, so no layer may keep a view of them.
struct LayerSvd {
    py::object u, s, v;
    bool shared = false;
};

LayerSvd layer_svd(const py::object& layer, const py::object& w2d) {
    auto torch = G("torch");
    auto plain = [&] {
        // torch has no half-precision SVD: such weights are decomposed in
        // float32 and the factors go back to the weight's dtype.
        py::object dtype = w2d.attr("dtype");
        const bool half = dtype.is(torch.attr("float16")) || dtype.is(torch.attr("bfloat16"));
        py::tuple usv = torch.attr("svd")(half ? w2d.attr("float")() : w2d);
        return LayerSvd{usv[0], usv[1], usv[2], false};
    };
    py::object memo = thread_memo(kSvdMemoKey);
    if (!memo) return plain();
    py::object named = memo.attr("get")(kNamedLayer);
    if (named.is_none()) return plain();
    auto [child, child_weight, child_state, key, source, source_state] = unpack<6>(named);
    py::object weight = layer.attr("weight");
    if (!child.is(layer) || !weight.is(child_weight) || !py_compare(weight_state(weight), child_state, Py_EQ)) {
        return plain();
    }
    // torch.svd repeats bitwise only at a fixed thread count.
    py::object threads = torch.attr("get_num_threads")();
    py::object entry = memo.attr("get")(key);
    if (!entry.is_none()) {
        auto [entry_source, entry_state, entry_threads, usv] = unpack<4>(entry);
        if (entry_source.is(source) && py_compare(entry_state, source_state, Py_EQ) &&
            py_compare(entry_threads, threads, Py_EQ)) {
            return LayerSvd{usv[py::int_(0)], usv[py::int_(1)], usv[py::int_(2)], true};
        }
    }
    LayerSvd svd = plain();
    memo[key] = py::make_tuple(source, source_state, threads, py::make_tuple(svd.u, svd.s, svd.v));
    svd.shared = true;
    return svd;
}

// Truncated SVD of a layer's 2-D weight: (U_r, V_r) with U_r · V_r the best
// rank-`rank` approximation; the singular values go to the output side.
std::pair<py::object, py::object> truncated_svd(const py::object& layer, const py::object& w2d,
                                                const py::object& rank) {
    auto [u, s, v, shared] = layer_svd(layer, w2d);
    // U[:, :r] @ diag(S[:r]) as a broadcast product: the same values without
    // an out × r × r matrix product.
    py::object dtype = w2d.attr("dtype");
    py::object u_r = (u.attr("narrow")(1, 0, rank) * s.attr("narrow")(0, 0, rank)).attr("to")(dtype);
    // A view of V would keep V's whole storage alive and serialized with the
    // layer, so the pair would save (and measure) larger than it is.
    py::object v_r = v.attr("narrow")(1, 0, rank).attr("t")().attr("contiguous")().attr("to")(dtype);
    if (shared) v_r = v_r.attr("clone")();
    return {u_r, v_r};
}

py::object decompose_linear_layer(py::object layer, py::object epsilon) {
    auto nn = G("nn");
    py::object w = layer.attr("weight").attr("data");
    py::object in_features = layer.attr("in_features");
    py::object out_features = layer.attr("out_features");
    py::object rank = kept_rank(builtins_module().attr("min")(in_features, out_features), epsilon);
    auto [u_r, v_r] = truncated_svd(layer, w, rank);

    py::object bias = layer.attr("bias");
    py::object layer1 = nn.attr("Linear")(in_features, rank, "bias"_a = false);
    py::object layer2 = nn.attr("Linear")(rank, out_features, "bias"_a = !bias.is_none());
    layer1.attr("weight").attr("data") = v_r;
    layer2.attr("weight").attr("data") = u_r;
    if (!bias.is_none()) layer2.attr("bias").attr("data") = bias.attr("data");
    return nn.attr("Sequential")(layer1, layer2);
}

py::object decompose_conv_layer(py::object conv_layer, py::object epsilon) {
    auto nn = G("nn");
    py::object w = conv_layer.attr("weight").attr("data");
    py::tuple shape = py::tuple(w.attr("shape"));
    py::object out_ch = shape[0], in_ch = shape[1], kh = shape[2], kw = shape[3];
    py::object rank = kept_rank(builtins_module().attr("min")(out_ch, in_ch), epsilon);
    // reshape, not view: a channels-last kernel cannot be viewed as 2-D.
    auto [u_r, v_r] = truncated_svd(conv_layer, w.attr("reshape")(out_ch, -1), rank);

    py::object bias = conv_layer.attr("bias");
    py::dict kw1;
    kw1["kernel_size"] = py::make_tuple(kh, kw);
    kw1["stride"] = conv_layer.attr("stride");
    kw1["padding"] = conv_layer.attr("padding");
    kw1["dilation"] = conv_layer.attr("dilation");
    kw1["bias"] = false;
    // The first convolution does all the padding, so it pads as the source
    // did; the 1×1 convolution after it pads nothing.
    py::object padding_mode = py::getattr(conv_layer, "padding_mode", py::str("zeros"));
    if (!padding_mode.equal(py::str("zeros"))) kw1["padding_mode"] = padding_mode;
    py::object conv1 = nn.attr("Conv2d")(in_ch, rank, **kw1);
    py::object conv2 = nn.attr("Conv2d")(rank, out_ch, "kernel_size"_a = 1, "bias"_a = !bias.is_none());
    conv1.attr("weight").attr("data") = v_r.attr("reshape")(rank, in_ch, kh, kw);
    conv2.attr("weight").attr("data") = u_r.attr("reshape")(out_ch, rank, 1, 1);
    if (!bias.is_none()) conv2.attr("bias").attr("data") = bias.attr("data");
    return nn.attr("Sequential")(conv1, conv2);
}

// Whether a Linear child of `parent` must stay a Linear; asked once per parent.
class DirectWeightParent {
public:
    explicit DirectWeightParent(py::object parent) : parent_(std::move(parent)) {}
    bool operator()() {
        if (!known_) {
            value_ = weight_read_by_parent(parent_);
            known_ = true;
        }
        return value_;
    }

private:
    py::object parent_;
    bool known_ = false;
    bool value_ = false;
};

// Calls f(name, child, full_name, direct) for each child of `module`. The
// children are listed before anything is replaced, so a pair installed on the
// way is never visited; a container's subtree is done before its next sibling.
template <typename F>
void for_each_child(const py::object& module, const py::object& parent_name, F&& f) {
    py::list children = builtins_module().attr("list")(module.attr("named_children")());
    DirectWeightParent direct(module);
    for (auto item : children) {
        auto [name, child] = item.cast<std::pair<py::object, py::object>>();
        f(name, child, child_path(parent_name, name), direct);
    }
}

const char* const kDirectWeightSkip =
    "  Skipping  {}: Linear({}, {}) \u2014 weight read directly by its parent, not factorizable";

// ---------------------------------------------------------------------------
// One global epsilon.

struct GlobalWalk {
    py::object epsilon;
    py::object min_layer_size;
    py::object min_rank;
    bool skip_large_kernels;
    py::object source;    // the model the walk was given, before the copy
    py::object svd_memo;  // the SVD memo of a running epsilon search, or null

    // The tests every layer type shares: size, then kept rank. `layer` and
    // `layer_full` describe the layer in the rank-skip and factorizing lines.
    void factorize(const py::object& module, const py::object& name, const py::object& child,
                   const py::object& full_name, const py::object& layer, const py::object& layer_full,
                   const py::object& in, const py::object& out, const char* decompose) const {
        if (!(in > min_layer_size && out > min_layer_size)) return;
        py::object rank = kept_rank(builtins_module().attr("min")(in, out), epsilon);
        if (rank < min_rank) {
            py::print(py::str("  Skipping  {}: {} \u2192 rank {} < min_rank {} (would collapse layer)")
                          .format(full_name, layer, rank, min_rank));
            return;
        }
        py::print(py::str("  Factorizing {}: {} \u2192 rank {}").format(full_name, layer_full, rank));
        SvdMemoSlot named(svd_memo, source, full_name, child);
        py::setattr(module, name, G(decompose)(child, epsilon));
    }

    void linear(const py::object& module, const py::object& name, const py::object& child,
                const py::object& full_name, DirectWeightParent& direct) const {
        py::object in = child.attr("in_features");
        py::object out = child.attr("out_features");
        if (direct()) {
            py::print(py::str(kDirectWeightSkip).format(full_name, in, out));
            return;
        }
        py::object layer = py::str("Linear({}, {})").format(in, out);
        factorize(module, name, child, full_name, layer, layer, in, out, "_decompose_linear_layer");
    }

    void conv(const py::object& module, const py::object& name, const py::object& child,
              const py::object& full_name) const {
        py::object in = child.attr("in_channels");
        py::object out = child.attr("out_channels");
        py::object groups = child.attr("groups");
        if (groups > py::int_(1)) {
            py::print(py::str("  Skipping  {}: Conv2d({}, {}, groups={}) \u2014 depthwise/grouped, not factorizable")
                          .format(full_name, in, out, groups));
            return;
        }
        py::object kernel_size = child.attr("kernel_size");
        const bool is_pointwise = kernel_size.equal(py::make_tuple(1, 1));
        if (skip_large_kernels && !is_pointwise) {
            py::print(py::str("  Skipping  {}: Conv2d({}, {}, {}) \u2014 kernel>1\u00d71, skip_large_kernels=True")
                          .format(full_name, in, out, kernel_size));
            return;
        }
        factorize(module, name, child, full_name, py::str("Conv2d({}, {})").format(in, out),
                  py::str("Conv2d({}, {}, {})").format(in, out, kernel_size), in, out, "_decompose_conv_layer");
    }

    void visit(const py::object& module, const py::object& parent_name) const {
        RecursionGuard depth(" while factorizing layers");
        auto nn = G("nn");
        for_each_child(module, parent_name, [&](const py::object& name, const py::object& child,
                                                const py::object& full_name, DirectWeightParent& direct) {
            if (py::isinstance(child, nn.attr("Sequential"))) {
                visit(child, full_name);
            } else if (py::isinstance(child, nn.attr("Linear"))) {
                linear(module, name, child, full_name, direct);
            } else if (py::isinstance(child, nn.attr("Conv2d"))) {
                conv(module, name, child, full_name);
            } else if (has_children(child)) {
                visit(child, full_name);
            }
        });
    }
};

py::object apply_low_rank_factorization(py::object model, py::object epsilon, py::object min_layer_size,
                                        py::object min_rank, py::object skip_large_kernels) {
    GlobalWalk walk{epsilon, min_layer_size, min_rank, truthy(skip_large_kernels), model, thread_memo(kSvdMemoKey)};
    py::print("\n[Low-Rank Factorization] Starting factorization...");
    py::print("  Note: depthwise/grouped convolutions are skipped (groups>1 not factorizable)");
    py::object model_copy = G("copy").attr("deepcopy")(model);
    walk.visit(model_copy, py::str(""));
    py::print("[Low-Rank Factorization] Done.\n");
    return model_copy;
}

// ---------------------------------------------------------------------------
// Per-layer epsilons from singular-value energy.

// (kh, kw) of a convolution: a tuple unpacked, a single number k as (k, k).
std::pair<py::object, py::object> kernel_hw(const py::object& conv) {
    py::object ks = conv.attr("kernel_size");
    if (py::isinstance<py::tuple>(ks)) {
        auto t = py::reinterpret_borrow<py::tuple>(ks);
        if (t.size() != 2) {
            throw py::value_error(t.size() < 2 ? "not enough values to unpack (expected 2, got " +
                                                     std::to_string(t.size()) + ")"
                                               : "too many values to unpack (expected 2)");
        }
        return {t[0], t[1]};
    }
    return {ks, ks};
}

// Singular values of `mat`; svdvals first, the full SVD as the fallback, and
// an empty handle when both fail.
py::object singular_values(const py::object& mat) {
    auto torch = G("torch");
    py::object s;
    if (run_catching_exception([&] { s = torch.attr("linalg").attr("svdvals")(mat); })) return s;
    if (run_catching_exception([&] { s = torch.attr("svd")(mat)[py::int_(1)]; })) return s;
    return py::object();
}

// Smallest epsilon-like float ≥ r/d that the walks turn back into at least r
// ranks: int(d × (r/d)) falls one short for some d (69 × (11/69) < 11).
double epsilon_for_rank(std::int64_t r_star, std::int64_t dim_min) {
    double eps = static_cast<double>(r_star) / static_cast<double>(dim_min);
    eps = std::min(1.0, std::max(0.01, eps));
    const std::int64_t wanted = std::min(r_star, dim_min);
    while (eps < 1.0 && static_cast<std::int64_t>(static_cast<double>(dim_min) * eps) < wanted) {
        eps = std::nextafter(eps, std::numeric_limits<double>::infinity());
    }
    return eps;
}

struct Bucket {
    const char* label;
    double low;
    double high;
};

constexpr std::array<Bucket, 6> kBuckets{{
    {"<0.1", -std::numeric_limits<double>::infinity(), 0.1},
    {"0.1-0.3", 0.1, 0.3},
    {"0.3-0.5", 0.3, 0.5},
    {"0.5-0.7", 0.5, 0.7},
    {"0.7-0.9", 0.7, 0.9},
    {"\u22650.9", 0.9, 1.01},
}};

py::object compute_adaptive_epsilons(py::object model, py::object energy_threshold, py::object min_layer_size,
                                     py::object skip_large_kernels) {
    auto torch = G("torch");
    auto nn = G("nn");
    auto builtins = builtins_module();
    py::dict result;
    py::list epsilons;
    std::int64_t analysed = 0;
    double min_eps = 1.0;
    double max_eps = 0.0;

    py::print("\n[Adaptive \u03b5] Analysing singular value decay  (threshold=" + pyformat(energy_threshold, ".0%") +
              ")...");

    py::dict by_name;  // every module seen so far, to find a layer's parent
    py::object eligible = py::make_tuple(nn.attr("Conv2d"), nn.attr("Linear"));
    for (auto item : model.attr("named_modules")()) {
        auto [name, module] = item.cast<std::pair<py::object, py::object>>();
        by_name[name] = module;
        if (!py::isinstance(module, eligible) || has_children(module)) continue;

        py::object mat;
        py::object in;
        py::object out;
        if (py::isinstance(module, nn.attr("Conv2d"))) {
            if (py::object(module.attr("groups")) > py::int_(1)) continue;
            auto [kh, kw] = kernel_hw(module);
            if (truthy(skip_large_kernels) && (kh > py::int_(1) || kw > py::int_(1))) continue;
            in = module.attr("in_channels");
            out = module.attr("out_channels");
            if (in <= min_layer_size || out <= min_layer_size) continue;
            // reshape, not view: a channels-last kernel cannot be viewed as 2-D.
            mat = module.attr("weight").attr("data").attr("float")().attr("reshape")(out, -1);
        } else {
            py::object parent_name = py::str(name).attr("rpartition")(".")[py::int_(0)];
            if (truthy(name) && weight_read_by_parent(by_name[parent_name])) continue;
            in = module.attr("in_features");
            out = module.attr("out_features");
            if (in <= min_layer_size || out <= min_layer_size) continue;
            mat = module.attr("weight").attr("data").attr("float")();
        }
        const std::int64_t dim_min = builtins.attr("min")(in, out).cast<std::int64_t>();

        py::object s = singular_values(mat);
        if (!s) continue;
        py::object energy = s.attr("pow")(2);
        const double total_energy = builtins.attr("float")(energy.attr("sum")()).cast<double>();
        if (total_energy < 1e-12) continue;
        py::object cumulative = torch.attr("cumsum")(energy, "dim"_a = 0) / py::float_(total_energy);
        py::object candidates = torch.attr("nonzero")(cumulative.attr("__ge__")(energy_threshold));
        const std::int64_t r_star = py::len(candidates) > 0
                                        ? candidates[py::int_(0)][py::int_(0)].attr("item")().cast<std::int64_t>() + 1
                                        : static_cast<std::int64_t>(py::len(s));

        const double eps = epsilon_for_rank(r_star, dim_min);
        result[name] = py::float_(eps);
        epsilons.append(py::float_(eps));
        analysed += 1;
        min_eps = std::min(min_eps, eps);
        max_eps = std::max(max_eps, eps);
    }

    double mean_eps = 0.0;
    if (analysed > 0) {
        mean_eps = builtins.attr("sum")(epsilons).cast<double>() / static_cast<double>(analysed);
        py::print("  Analysed " + std::to_string(analysed) + " layers");
        py::print("  \u03b5 range: " + pyformat(py::float_(min_eps), ".3f") + " \u2013 " +
                  pyformat(py::float_(max_eps), ".3f") + "  (mean=" + pyformat(py::float_(mean_eps), ".3f") + ")");
        std::array<std::int64_t, kBuckets.size()> counts{};
        for (auto e : epsilons) {
            const double v = e.cast<double>();
            for (std::size_t i = 0; i < kBuckets.size(); ++i) {
                if (v >= kBuckets[i].low && v < kBuckets[i].high) {
                    counts[i] += 1;
                    break;
                }
            }
        }
        std::string line = "  Distribution: ";
        for (std::size_t i = 0; i < kBuckets.size(); ++i) {
            if (counts[i] > 0) line += std::string(kBuckets[i].label) + ":" + std::to_string(counts[i]) + "  ";
        }
        py::print(line);
    } else {
        py::print("  No eligible layers found.");
    }

    py::dict summary;
    summary["layers_analysed"] = py::int_(analysed);
    summary["mean_epsilon"] = py::float_(mean_eps);
    summary["min_epsilon"] = py::float_(min_eps);
    summary["max_epsilon"] = py::float_(max_eps);
    result["_summary"] = summary;
    return result;
}

// ---------------------------------------------------------------------------
// Per-layer epsilons applied.

struct AdaptiveWalk {
    py::object adaptive_epsilons;
    py::object global_epsilon;
    py::object min_layer_size;
    py::object min_rank;
    bool skip_large_kernels;
    std::int64_t factorized = 0;
    std::int64_t skipped = 0;

    // The layer's epsilon and rank, or an empty rank when it is too small.
    std::pair<py::object, py::object> epsilon_and_rank(const py::object& full_name, const py::object& in,
                                                       const py::object& out) const {
        if (in <= min_layer_size || out <= min_layer_size) return {};
        py::object eps = adaptive_epsilons.attr("get")(full_name, global_epsilon);
        py::object rank = kept_rank(builtins_module().attr("min")(out, in), eps);
        if (rank < min_rank) return {};
        return {eps, rank};
    }

    struct Kind {
        const char* label;
        const char* in_attr;
        const char* out_attr;
        const char* decompose;
    };

    void replace(const py::object& module, const py::object& name, const py::object& child,
                 const py::object& full_name, const Kind& kind) {
        py::object in = child.attr(kind.in_attr);
        py::object out = child.attr(kind.out_attr);
        auto [eps, rank] = epsilon_and_rank(full_name, in, out);
        if (!rank) {
            skipped += 1;
            return;
        }
        py::print(py::str("  {} {}: \u03b5={} \u2192 rank {}").format(kind.label, full_name, pyformat(eps, ".3f"),
                                                                      rank));
        py::setattr(module, name, G(kind.decompose)(child, eps));
        factorized += 1;
    }

    void visit(const py::object& module, const py::object& parent_name) {
        RecursionGuard depth(" while factorizing layers");
        auto nn = G("nn");
        for_each_child(module, parent_name, [&](const py::object& name, const py::object& child,
                                                const py::object& full_name, DirectWeightParent& direct) {
            if (py::isinstance(child, nn.attr("Linear"))) {
                if (direct()) {
                    skipped += 1;
                    return;
                }
                replace(module, name, child, full_name,
                        {"Linear", "in_features", "out_features", "_decompose_linear_layer"});
            } else if (py::isinstance(child, nn.attr("Conv2d"))) {
                if (py::object(child.attr("groups")) > py::int_(1)) {
                    skipped += 1;
                    return;
                }
                auto [kh, kw] = kernel_hw(child);
                if (skip_large_kernels && (kh > py::int_(1) || kw > py::int_(1))) {
                    skipped += 1;
                    return;
                }
                replace(module, name, child, full_name,
                        {"Conv2d", "in_channels", "out_channels", "_decompose_conv_layer"});
            } else if (has_children(child)) {
                visit(child, full_name);
            }
        });
    }
};

py::object apply_adaptive_lrf(py::object model, py::object adaptive_epsilons, py::object global_epsilon,
                              py::object min_layer_size, py::object min_rank, py::object skip_large_kernels) {
    py::object model_copy = G("copy").attr("deepcopy")(model);
    py::print("\n[Adaptive LRF] Applying per-layer adaptive factorization...");
    std::int64_t fallback = 0;
    for (auto item : model.attr("named_modules")()) {
        py::object name = py::reinterpret_borrow<py::tuple>(item)[0];
        if (!contains(adaptive_epsilons, name)) fallback += 1;
    }
    py::print("  Global fallback \u03b5=" + pystr(global_epsilon) + "  (used for " + std::to_string(fallback) +
              " layers)");

    AdaptiveWalk walk{adaptive_epsilons, global_epsilon, min_layer_size, min_rank, truthy(skip_large_kernels)};
    walk.visit(model_copy, py::str(""));
    py::print("[Adaptive LRF] Done.  Factorized: " + std::to_string(walk.factorized) +
              "  Skipped: " + std::to_string(walk.skipped) + "\n");
    return model_copy;
}

}  // namespace

void register_low_rank(ModuleBuilder& b) {
    b.add(def("_decompose_linear_layer", decompose_linear_layer,
              {arg("layer", "nn.Linear"), arg("epsilon", "float")}, "nn.Sequential",
              "Replace a Linear by Linear(in, r, bias=False) -> Linear(r, out) from its truncated SVD.\n\n"
              "r = max(1, int(min(in, out) * epsilon)), at most min(in, out). The singular values go to\n"
              "the second layer, which shares the source bias."));
    b.add(def("_decompose_conv_layer", decompose_conv_layer,
              {arg("conv_layer", "nn.Conv2d"), arg("epsilon", "float")}, "nn.Sequential",
              "Replace a groups-1 Conv2d by a Conv2d(in, r, kernel) -> 1x1 Conv2d(r, out) pair.\n\n"
              "The SVD is taken of the kernel viewed as out x (in*kh*kw); the first convolution keeps the\n"
              "source's kernel size, stride, padding and dilation, the second shares the source bias."));
    b.add(def("apply_low_rank_factorization", apply_low_rank_factorization,
              {arg("model", "nn.Module"), arg("epsilon", "float", 0.5), arg("min_layer_size", "int", 10),
               arg("min_rank", "int", 2), arg("skip_large_kernels", "bool", false)},
              "nn.Module",
              "Factorize every eligible Linear and Conv2d of a deep copy with one epsilon.\n\n"
              "A layer is considered when both its dimensions exceed min_layer_size and its kept rank\n"
              "is at least min_rank; grouped convolutions (and, with skip_large_kernels, kernels other\n"
              "than 1x1) are skipped, as are Linear layers whose parent reads their weight directly."));
    b.add(def("compute_adaptive_epsilons", compute_adaptive_epsilons,
              {arg("model", "nn.Module"), arg("energy_threshold", "float", 0.99), arg("min_layer_size", "int", 64),
               arg("skip_large_kernels", "bool", false)},
              "dict",
              "Per-layer epsilons: the share of singular values holding energy_threshold of the energy.\n\n"
              "Returns {layer name: epsilon in [0.01, 1.0], ..., '_summary': {layers_analysed,\n"
              "mean_epsilon, min_epsilon, max_epsilon}}; the model is only read."));
    b.add(def("apply_adaptive_lrf", apply_adaptive_lrf,
              {arg("model", "nn.Module"), arg("adaptive_epsilons", "dict"), arg("global_epsilon", "float", 0.9),
               arg("min_layer_size", "int", 64), arg("min_rank", "int", 2), arg("skip_large_kernels", "bool", false)},
              "nn.Module",
              "Factorize a deep copy with each layer's own epsilon from compute_adaptive_epsilons.\n\n"
              "Layers without an entry use global_epsilon; skipped layers are counted, not listed."));
}

}  // namespace veltranox::compression
