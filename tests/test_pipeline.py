"""The compression pipeline: order, arguments, labels and fallback of its steps.

Most tests replace every technique by a recording stand-in through the module
globals, which is how the pipeline reaches them. Two end-to-end runs on a
small digits CNN use the real techniques.
"""

import ast
import copy
import os

import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

import veltranox
import veltranox.compression as vc
from text_fixtures import STATIC_NEEDS_FLOATS, tiny_text_model, token_batches, token_loader

RULE = "=" * 70
LOADER = object()  # the stand-ins never read it


class Plain(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(4, 2)

    def forward(self, x):
        return self.fc(x)


class Stage(nn.Module):
    """The model a stand-in step returns."""

    def __init__(self, step):
        super().__init__()
        self.step = step


# Keyword arguments each step receives with the pipeline's defaults, in order.
DEFAULT_KW = {
    "apply_bn_fusion": {},
    "compute_layer_sensitivity": dict(dataloader=LOADER, device="cpu", num_batches=10),
    "apply_structured_pruning": dict(
        dataloader=LOADER, device="cpu", pruning_ratio=0.3, model_type="unknown", num_classes=10,
        fine_tune_epochs=3, fine_tune_lr=0.0001, num_calibration_batches=50, iterative_steps=1, round_to=None,
        isomorphic=False, max_pruning_ratio=0.5, sensitivity_map=None),
    "compute_adaptive_epsilons": dict(energy_threshold=0.99, min_layer_size=64, skip_large_kernels=False),
    "apply_adaptive_lrf": dict(adaptive_epsilons="ADAPTIVE", global_epsilon=0.5, min_layer_size=64, min_rank=2,
                               skip_large_kernels=False),
    "apply_low_rank_factorization": dict(epsilon=0.5, min_layer_size=64, min_rank=2, skip_large_kernels=False),
    "apply_weight_clustering": dict(
        dataloader=LOADER, num_clusters=16, fine_tune_epochs=5, fine_tune_lr=0.0001, device="cpu",
        num_classes=10, layers_to_cluster=None),
    "fine_tune_with_distillation": dict(
        student="CURRENT", teacher="MODEL", dataloader=LOADER, num_classes=10, epochs=3, lr=0.0001,
        device="cpu", temperature=4.0, alpha=0.7),
    "_fine_tune_after_clustering": dict(dataloader=LOADER, fine_tune_epochs=3, fine_tune_lr=0.0001, device="cpu",
                                        num_classes=10),
    "apply_quantization": dict(dataloader=LOADER, mode="dynamic", num_calibration_batches=100),
    "apply_gptq_quantization": dict(dataloader=LOADER, device="cpu", bits=4, num_calibration_batches=16,
                                    block_size=128),
}
ANALYSES = {"compute_layer_sensitivity", "compute_adaptive_epsilons"}


@pytest.fixture
def calls(monkeypatch):
    """Replaces every technique by a stand-in that records (name, args, kwargs, result)."""
    log = []

    def stand_in(name):
        def fake(*args, **kwargs):
            result = {"_baseline_accuracy": 90.0} if name in ANALYSES else Stage(name)
            log.append((name, args, kwargs, result))
            return result
        return fake

    for name in DEFAULT_KW:
        monkeypatch.setattr(vc, name, stand_in(name), raising=False)
    return log


def run(flags, model=None):
    model = model if model is not None else Plain()
    return model, vc.apply_compression_pipeline(model, LOADER, "cpu", **flags)


def check_calls(log, expected, model, result):
    """Each step gets the model the previous one returned and exactly its keywords, in order."""
    assert [entry[0] for entry in log] == [name for name, _ in expected]
    current = None  # the pipeline's deep copy until a step returns a model
    results = {}
    for (name, args, kwargs, out), (_, overrides) in zip(log, expected):
        want = {**DEFAULT_KW[name], **overrides}
        if name == "fine_tune_with_distillation":
            assert args == ()
        else:
            assert len(args) == 1
            kwargs = {"MODEL_ARG": args[0], **kwargs}
            want = {"MODEL_ARG": "CURRENT", **want}
        assert list(kwargs) == list(want)
        for key, value in want.items():
            if value == "CURRENT":
                if current is None:
                    assert type(kwargs[key]) is type(model) and kwargs[key] is not model
                else:
                    assert kwargs[key] is current
            elif value == "MODEL":
                assert kwargs[key] is model
            elif value in ("SENS", "ADAPTIVE"):
                producer = "compute_layer_sensitivity" if value == "SENS" else "compute_adaptive_epsilons"
                assert kwargs[key] is results[producer]
            else:
                assert kwargs[key] == value and type(kwargs[key]) is type(value), key
        results[name] = out
        if name not in ANALYSES:
            current = out
    assert result is current


TABLE = [
    pytest.param(
        {},
        [("apply_bn_fusion", {}), ("apply_low_rank_factorization", {}), ("apply_weight_clustering", {}),
         ("apply_quantization", {})],
        "BN Fusion -> Low-Rank Factorization (e=0.5) -> Weight Clustering (k=16) -> Quantization (dynamic)",
        ["BN Fusion", "Low-Rank Factorization", "Weight Clustering", "Quantization (dynamic)"],
        id="defaults"),
    pytest.param(
        dict(use_sensitivity=True, use_pruning=True, lrf_adaptive=True, use_kd_finetune=True, use_gptq=True,
             sensitivity_batches=3, pruning_ratio=0.25, pruning_round_to=8, pruning_max_ratio=0.8,
             pruning_model_type="resnet", lrf_epsilon=0.4, lrf_energy_threshold=0.95, lrf_skip_large_kernels=True,
             cluster_num_clusters=8, cluster_layers=["fc"], kd_temperature=2, kd_alpha=0.5, kd_epochs=1,
             quant_mode="fp16", gptq_bits=8, gptq_block_size=64),
        [("apply_bn_fusion", {}),
         ("compute_layer_sensitivity", dict(num_batches=3)),
         ("apply_structured_pruning", dict(pruning_ratio=0.25, model_type="resnet", round_to=8,
                                           max_pruning_ratio=0.8, sensitivity_map="SENS")),
         ("compute_adaptive_epsilons", dict(energy_threshold=0.95, skip_large_kernels=True)),
         ("apply_adaptive_lrf", dict(global_epsilon=0.4, skip_large_kernels=True)),
         ("apply_weight_clustering", dict(num_clusters=8, layers_to_cluster=["fc"])),
         ("fine_tune_with_distillation", dict(epochs=1, temperature=2, alpha=0.5)),
         ("apply_quantization", dict(mode="fp16")),
         ("apply_gptq_quantization", dict(bits=8, block_size=64))],
        "BN Fusion -> Sensitivity Analysis -> Structured Pruning (ratio=0.25) -> Adaptive LRF -> "
        "Weight Clustering (k=8) -> KD Fine-tune (T=2, a=0.5) -> Quantization (fp16) -> GPTQ INT8",
        ["BN Fusion", "Layer Sensitivity Analysis", "Structured Pruning", "Adaptive Low-Rank Factorization",
         "Weight Clustering", "Knowledge Distillation Fine-tune", "Quantization (fp16)", "GPTQ INT8 Quantization"],
        id="everything"),
    pytest.param(
        dict(use_sensitivity=True, use_bn_fusion=False, use_low_rank=False, use_quantization=False),
        [("apply_weight_clustering", {})],
        "Weight Clustering (k=16)", ["Weight Clustering"],
        id="sensitivity-needs-pruning"),
    pytest.param(
        dict(use_pruning=True, use_bn_fusion=False, use_clustering=False, use_quantization=False,
             pruning_num_classes=4, pruning_fine_tune_epochs=0, pruning_fine_tune_lr=0.01, pruning_cal_batches=5,
             pruning_iterative_steps=2, pruning_isomorphic=True, lrf_min_layer_size=32, lrf_min_rank=4),
        [("apply_structured_pruning", dict(num_classes=4, fine_tune_epochs=0, fine_tune_lr=0.01,
                                           num_calibration_batches=5, iterative_steps=2, isomorphic=True)),
         ("apply_low_rank_factorization", dict(min_layer_size=32, min_rank=4))],
        "Structured Pruning (ratio=0.3) -> Low-Rank Factorization (e=0.5)",
        ["Structured Pruning", "Low-Rank Factorization"],
        id="pruning-without-sensitivity"),
    pytest.param(
        dict(use_bn_fusion=0, use_low_rank="", use_clustering=[], use_quantization=False, use_gptq=1,
             gptq_bits=8, gptq_cal_batches=2),
        [("apply_gptq_quantization", dict(bits=8, num_calibration_batches=2))],
        "GPTQ INT8", ["GPTQ INT8 Quantization"],
        id="gptq-alone-truthiness"),
    pytest.param(
        dict(use_low_rank=False, use_clustering=False, use_quantization=False, use_kd_finetune=True,
             kd_lr=0.01, kd_num_classes=4, cluster_fine_tune_epochs=0),
        [("apply_bn_fusion", {}),
         ("fine_tune_with_distillation", dict(lr=0.01, num_classes=4))],
        "BN Fusion -> KD Fine-tune (T=4.0, a=0.7)",
        ["BN Fusion", "Knowledge Distillation Fine-tune"],
        id="distillation-from-the-input-model"),
    pytest.param(
        dict(use_bn_fusion=False, use_low_rank=False, quant_mode="static", quant_num_calibration_batches=7,
             cluster_fine_tune_epochs=0, cluster_fine_tune_lr=0.1, cluster_num_classes=3),
        [("apply_weight_clustering", dict(fine_tune_epochs=0, fine_tune_lr=0.1, num_classes=3)),
         ("apply_quantization", dict(mode="static", num_calibration_batches=7))],
        "Weight Clustering (k=16) -> Quantization (static)",
        ["Weight Clustering", "Quantization (static)"],
        id="static-quantization"),
]


@pytest.mark.parametrize("flags, expected, order, headers", TABLE)
def test_steps_run_in_order_with_their_keywords(calls, capsys, flags, expected, order, headers):
    model, result = run(flags)
    check_calls(calls, expected, model, result)
    lines = capsys.readouterr().out.splitlines()
    assert lines[4] == "  Order : " + order
    shown = [line for line in lines if line.startswith("[Pipeline Step")]
    total = len(headers)
    assert shown == [f"[Pipeline Step {i}/{total}] {name}" for i, name in enumerate(headers, 1)]
    for header in shown:
        assert lines[lines.index(header) - 1] == ""


def test_default_run_prints_banner_headers_and_closing(calls, capsys):
    run({})
    assert capsys.readouterr().out.split("\n") == [
        "", RULE, "COMPRESSION PIPELINE", RULE,
        "  Order : BN Fusion -> Low-Rank Factorization (e=0.5) -> Weight Clustering (k=16) -> Quantization (dynamic)",
        RULE,
        "", "[Pipeline Step 1/4] BN Fusion",
        "", "[Pipeline Step 2/4] Low-Rank Factorization",
        "", "[Pipeline Step 3/4] Weight Clustering",
        "", "[Pipeline Step 4/4] Quantization (dynamic)",
        "", "[Pipeline] All techniques applied successfully.",
        RULE, "", "",
    ]


def test_falsy_teacher_module_is_still_the_teacher(calls):
    teacher = nn.Sequential()  # len 0: falsy, yet not None
    assert not teacher
    model, _ = run(dict(use_kd_finetune=True, kd_teacher=teacher, use_low_rank=False, use_clustering=False,
                        use_quantization=False))
    kd = [entry for entry in calls if entry[0] == "fine_tune_with_distillation"][0]
    assert kd[2]["teacher"] is teacher


@pytest.mark.parametrize("flags", [
    dict(use_bn_fusion=False, use_low_rank=False, use_clustering=False, use_quantization=False),
    dict(use_bn_fusion=False, use_low_rank=False, use_clustering=False, use_quantization=False,
         use_sensitivity=True, use_kd_finetune=True, use_gptq=0),
])
def test_no_technique_is_an_error_before_any_output(calls, capsys, flags):
    with pytest.raises(ValueError) as info:
        run(flags)
    assert str(info.value) == "At least one compression technique must be enabled."
    assert capsys.readouterr().out == "" and calls == []


@pytest.mark.parametrize("flags, exc, message", [
    (dict(quant_mode="int8"), ValueError, None),
    (dict(quant_mode="Dynamic", use_gptq=True, gptq_bits=0), ValueError, None),
    (dict(quant_mode=["dynamic"]), TypeError, None),
    (dict(use_gptq=True, gptq_bits=0), ValueError, "bits must be at least 1, got 0"),
    (dict(use_gptq=True, gptq_block_size=0), ValueError, "block_size must be at least 1, got 0"),
    (dict(use_gptq=True, gptq_bits=-2, gptq_block_size=0), ValueError, "bits must be at least 1, got -2"),
    (dict(use_kd_finetune=True, kd_temperature=0.0), ValueError, "temperature must be positive, got 0.0"),
    (dict(use_kd_finetune=True, kd_temperature=-1, quant_mode="x"), ValueError,
     "temperature must be positive, got -1"),
    (dict(use_pruning=True, pruning_ratio=1.5), ValueError, "pruning_ratio must be at most 1, got 1.5"),
    (dict(use_pruning=True, pruning_ratio=2, kd_temperature=0, use_kd_finetune=True), ValueError,
     "pruning_ratio must be at most 1, got 2"),
])
def test_bad_step_arguments_fail_before_any_work(calls, capsys, flags, exc, message):
    with pytest.raises(exc) as info:
        run(flags)
    assert capsys.readouterr().out == "" and calls == []
    if exc is ValueError and message is None:
        text = str(info.value)
        prefix, _, rejected = text.partition(", got ")
        assert prefix.startswith("mode must be one of ")
        assert ast.literal_eval(prefix[len("mode must be one of "):]) == {"dynamic", "static", "fp16"}
        assert rejected == f"'{flags['quant_mode']}'"
    elif message is not None:
        assert str(info.value) == message


def test_arguments_of_disabled_steps_are_not_checked(calls):
    run(dict(use_quantization=False, quant_mode="int8", gptq_bits=0, gptq_block_size=0, kd_temperature=0,
             pruning_ratio=1.5))
    assert [entry[0] for entry in calls] == ["apply_bn_fusion", "apply_low_rank_factorization",
                                             "apply_weight_clustering"]


@pytest.mark.parametrize("quant_flags, warned", [
    (dict(quant_mode="dynamic"), True),
    (dict(quant_mode="static"), True),
    (dict(quant_mode="fp16"), False),
    (dict(use_quantization=False, quant_mode="dynamic"), False),
])
def test_gptq_after_int8_quantization_is_flagged(calls, capsys, quant_flags, warned):
    run(dict(use_bn_fusion=False, use_low_rank=False, use_clustering=False, use_gptq=True, **quant_flags))
    lines = capsys.readouterr().out.splitlines()
    header = [i for i, line in enumerate(lines) if "] GPTQ INT4 Quantization" in line][0]
    warning = f"  [Pipeline] ⚠️  GPTQ after {quant_flags['quant_mode']} quantization finds no nn.Linear layer to quantize."
    assert (lines[header + 1] == warning) == warned
    assert sum("⚠️" in line for line in lines) == int(warned)
    assert calls[-1][0] == "apply_gptq_quantization"


@pytest.mark.parametrize("flags, make_loader, refused", [
    (dict(quant_mode="static"), token_loader, True),
    (dict(quant_mode="static", use_quantization=False), token_loader, False),
    (dict(quant_mode="dynamic"), token_loader, False),
    (dict(quant_mode="static"), lambda: [(torch.randn(4, 4), torch.zeros(4, dtype=torch.long))], False),
    # a one-shot iterator is left unread for the steps: its first batch would be lost to them
    (dict(quant_mode="static"), lambda: iter(token_loader()), False),
], ids=["static", "quantization-off", "dynamic", "float-inputs", "one-shot"])
def test_static_int8_refuses_token_ids_before_any_step(calls, capsys, flags, make_loader, refused):
    loader = make_loader()
    model = tiny_text_model()
    if refused:
        with pytest.raises(ValueError) as info:
            vc.apply_compression_pipeline(model, loader, "cpu", **flags)
        assert str(info.value) == STATIC_NEEDS_FLOATS.format(torch.int64)
        assert capsys.readouterr().out == "" and calls == []
        return
    vc.apply_compression_pipeline(model, loader, "cpu", **flags)
    assert calls and all(entry[2].get("dataloader", loader) is loader for entry in calls)
    if hasattr(loader, "__next__"):
        assert torch.equal(next(loader)[0], token_batches()[0][:4])


# --- out-of-memory fallback of the distillation step ---------------------------------------------


KD_ONLY = dict(use_bn_fusion=False, use_low_rank=False, use_kd_finetune=True, kd_epochs=2, kd_lr=0.01,
               kd_num_classes=4)


@pytest.fixture
def failing_kd(calls, monkeypatch):
    """Makes the distillation stand-in raise a given exception; counts CUDA cache releases."""
    state = {"error": None, "empty_cache": 0}

    def fake(**kwargs):
        calls.append(("fine_tune_with_distillation", (), kwargs, None))
        raise state["error"]

    def empty_cache():
        state["empty_cache"] += 1

    monkeypatch.setattr(vc, "fine_tune_with_distillation", fake)
    monkeypatch.setattr(torch.cuda, "empty_cache", empty_cache)
    return state


@pytest.mark.parametrize("error", [
    RuntimeError("CUDA out of memory. Tried to allocate 2.00 GiB"),
    RuntimeError("OUT OF MEMORY"),
    torch.cuda.OutOfMemoryError("CUDA Out Of Memory"),
])
def test_out_of_memory_falls_back_to_plain_fine_tune(calls, failing_kd, capsys, error):
    failing_kd["error"] = error
    model, result = run(KD_ONLY)
    names = [entry[0] for entry in calls]
    assert names == ["apply_weight_clustering", "fine_tune_with_distillation", "_fine_tune_after_clustering",
                     "apply_quantization"]
    clustered = calls[0][3]
    _, args, kwargs, tuned = calls[2]
    assert args == (clustered,)  # the model from before the failed step
    assert list(kwargs.items()) == [("dataloader", LOADER), ("fine_tune_epochs", 2), ("fine_tune_lr", 0.01),
                                    ("device", "cpu"), ("num_classes", 4)]
    assert calls[3][1] == (tuned,) and result is calls[3][3]
    assert failing_kd["empty_cache"] == 1
    lines = capsys.readouterr().out.splitlines()
    kd_header = lines.index("[Pipeline Step 2/3] Knowledge Distillation Fine-tune")
    assert lines[kd_header + 1] == ("  [KD] OOM: teacher+student too large for GPU. "
                                    "Falling back to standard cross-entropy fine-tune.")
    assert "[Pipeline Step 3/3] Quantization (dynamic)" in lines


@pytest.mark.parametrize("error", [
    RuntimeError("shape mismatch"),
    ValueError("out of memory"),      # not a RuntimeError
    MemoryError("out of memory"),
])
def test_other_distillation_errors_propagate_unchanged(calls, failing_kd, capsys, error):
    failing_kd["error"] = error
    with pytest.raises(type(error)) as info:
        run(KD_ONLY)
    assert info.value is error
    assert [entry[0] for entry in calls] == ["apply_weight_clustering", "fine_tune_with_distillation"]
    assert failing_kd["empty_cache"] == 0 and "OOM" not in capsys.readouterr().out


def test_fallback_errors_propagate(calls, failing_kd, monkeypatch):
    failing_kd["error"] = RuntimeError("out of memory")
    boom = RuntimeError("out of memory again")

    def fallback(*args, **kwargs):
        raise boom

    monkeypatch.setattr(vc, "_fine_tune_after_clustering", fallback)
    with pytest.raises(RuntimeError) as info:
        run(KD_ONLY)
    assert info.value is boom


class Uncopyable(Plain):
    def __deepcopy__(self, memo):
        raise RuntimeError("cannot copy")


def test_copy_is_made_after_the_banner_and_errors_propagate(calls, capsys):
    with pytest.raises(RuntimeError, match="cannot copy"):
        run({}, model=Uncopyable())
    assert capsys.readouterr().out.splitlines()[1:3] == [RULE, "COMPRESSION PIPELINE"]
    assert calls == []


def test_step_errors_propagate_and_stop_the_run(calls, monkeypatch, capsys):
    def broken(*args, **kwargs):
        raise KeyError("inside low-rank")

    monkeypatch.setattr(vc, "apply_low_rank_factorization", broken)
    with pytest.raises(KeyError):
        run({})
    assert [entry[0] for entry in calls] == ["apply_bn_fusion"]
    assert "All techniques applied" not in capsys.readouterr().out


# --- the module's interface -----------------------------------------------------------------------


PIPELINE_DEFAULTS = dict(
    use_bn_fusion=True, use_sensitivity=False, use_pruning=False, use_low_rank=True, use_clustering=True,
    use_kd_finetune=False, use_quantization=True, use_gptq=False, sensitivity_batches=10, pruning_ratio=0.3,
    pruning_model_type="unknown", pruning_num_classes=10, pruning_fine_tune_epochs=3, pruning_fine_tune_lr=0.0001,
    pruning_cal_batches=50, pruning_iterative_steps=1, pruning_round_to=None, pruning_isomorphic=False,
    pruning_max_ratio=0.5, lrf_epsilon=0.5, lrf_min_layer_size=64, lrf_min_rank=2, lrf_skip_large_kernels=False,
    lrf_adaptive=False, lrf_energy_threshold=0.99, cluster_num_clusters=16, cluster_fine_tune_epochs=5,
    cluster_fine_tune_lr=0.0001, cluster_num_classes=10, cluster_layers=None, kd_teacher=None, kd_epochs=3,
    kd_lr=0.0001, kd_temperature=4.0, kd_alpha=0.7, kd_num_classes=10, quant_mode="dynamic",
    quant_num_calibration_batches=100, gptq_bits=4, gptq_cal_batches=16, gptq_block_size=128,
)


def test_all_positional_reaches_the_same_steps(calls):
    model = Plain()
    result = vc.apply_compression_pipeline(model, LOADER, "cpu", *PIPELINE_DEFAULTS.values())
    check_calls(calls, TABLE[0].values[1], model, result)


def test_module_is_complete():
    from signatures import COMPRESSION_BINDINGS, COMPRESSION_IMPORTS

    missing = [name for name in COMPRESSION_BINDINGS if not hasattr(vc, name)]
    if missing:
        pytest.skip(f"not bound in this build yet: {', '.join(missing)}")
    names = [name for name in vars(vc) if not (name.startswith("__") and name.endswith("__"))]
    assert names == COMPRESSION_IMPORTS + COMPRESSION_BINDINGS
    assert len(COMPRESSION_BINDINGS) == 27  # 25 functions and 2 classes


# --- end-to-end runs on a small digits CNN ---------------------------------------------------------


class DigitsCNN(nn.Module):
    """Two parallel input branches feed a shared trunk: losing one branch costs far less accuracy
    than losing a trunk layer, so sensitivity-guided pruning has layers it may cut."""

    def __init__(self):
        super().__init__()
        self.branch_a = nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU())
        self.branch_b = nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU())
        self.trunk = nn.Sequential(nn.Conv2d(64, 64, 3, padding=1), nn.BatchNorm2d(64), nn.ReLU(),
                                   nn.AdaptiveAvgPool2d(2))
        # wide enough that the hidden layer, even pruned by half, is still factorized
        # into a pair that GPTQ selects (both sides at least 64)
        self.classifier = nn.Sequential(nn.Flatten(), nn.Linear(64 * 2 * 2, 256), nn.ReLU(), nn.Linear(256, 10))

    def forward(self, x):
        return self.classifier(self.trunk(torch.cat([self.branch_a(x), self.branch_b(x)], 1)))


def trained_digits():
    """A trained digits CNN, a small loader for the pipeline's data-driven steps, and a test loader."""
    from sklearn.datasets import load_digits

    data = load_digits()
    x = torch.tensor(data.images, dtype=torch.float32).unsqueeze(1) / 16.0
    y = torch.tensor(data.target, dtype=torch.long)
    g = torch.Generator().manual_seed(0)
    perm = torch.randperm(len(y), generator=g)
    train_idx, test_idx = perm[:1400], perm[1400:]
    train = DataLoader(TensorDataset(x[train_idx], y[train_idx]), batch_size=100, shuffle=False)
    test = DataLoader(TensorDataset(x[test_idx], y[test_idx]), batch_size=200)
    steps = DataLoader(TensorDataset(x[train_idx[:300]], y[train_idx[:300]]), batch_size=100)

    torch.manual_seed(0)
    model = DigitsCNN()
    opt = torch.optim.Adam(model.parameters(), lr=3e-3)
    for _ in range(2):
        for xb, yb in train:
            opt.zero_grad()
            nn.functional.cross_entropy(model(xb), yb).backward()
            opt.step()
    model.eval()
    return model, steps, test


@pytest.fixture(scope="module")
def one_thread():
    """One thread for torch and k-means: on a busy machine thread contention costs far more than it gains."""
    from threadpoolctl import threadpool_limits

    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        with threadpool_limits(limits=1):
            yield
    finally:
        torch.set_num_threads(threads)


@pytest.fixture(scope="module")
def digits(one_thread):
    return trained_digits()


def accuracy(model, loader):
    from veltranox.helper_functions import measure_accuracy

    return measure_accuracy(model, loader, "cpu")


def spy(monkeypatch, names):
    """Wraps the real techniques so each call's input and output can be compared afterwards."""
    seen = {}

    def wrap(name, real):
        def wrapper(*args, **kwargs):
            given = args[0] if args else kwargs["student"]
            before = {k: v.clone() for k, v in given.state_dict().items()}
            out = real(*args, **kwargs)
            seen[name] = (given, before, out)
            return out
        return wrapper

    for name in names:
        monkeypatch.setattr(vc, name, wrap(name, getattr(vc, name)))
    return seen


def require(*names):
    missing = [name for name in names if not hasattr(vc, name)]
    if missing:
        pytest.skip(f"techniques not in this build yet: {', '.join(missing)}")


def linear_and_conv(model):
    return [m for m in model.modules() if isinstance(m, (nn.Linear, nn.Conv2d))]


def n_params(model):
    return sum(p.numel() for p in model.parameters())


def weights_changed(before, after):
    return any(k not in after or after[k].shape != v.shape or not torch.equal(after[k], v)
               for k, v in before.items())


def check_common_steps(seen, cluster_fine_tune_epochs):
    fused = seen["apply_bn_fusion"][2]
    assert fused._bn_fusion_report["pairs_fused"] == 3
    assert not any(isinstance(m, nn.BatchNorm2d) for m in fused.modules())

    given, _, pruned = seen["apply_structured_pruning"]
    assert n_params(pruned) < n_params(given)
    widths = lambda model: [m.weight.shape[0] for m in linear_and_conv(model)]
    assert len(widths(pruned)) == len(widths(given))
    assert any(after < before for after, before in zip(widths(pruned), widths(given)))

    given, _, factorized = seen["apply_low_rank_factorization"]
    pairs = [m for m in factorized.modules()
             if isinstance(m, nn.Sequential) and len(m) == 2 and all(isinstance(c, (nn.Linear, nn.Conv2d)) for c in m)]
    assert pairs and n_params(factorized) < n_params(given)

    given, before, clustered = seen["apply_weight_clustering"]
    assert weights_changed(before, clustered.state_dict())
    if cluster_fine_tune_epochs == 0:
        assert all(torch.unique(m.weight).numel() <= 16 for m in linear_and_conv(clustered))

    given, before, distilled = seen["fine_tune_with_distillation"]
    assert distilled is not given and weights_changed(before, distilled.state_dict())


def test_end_to_end_every_technique_with_gptq(request, monkeypatch, capsys):
    require("compute_layer_sensitivity", "apply_structured_pruning", "apply_low_rank_factorization",
            "apply_gptq_quantization")
    # the sensitivity analysis imports the helper module by its bare name
    monkeypatch.syspath_prepend(os.path.dirname(veltranox.__file__))
    model, steps, test = request.getfixturevalue("digits")
    state = copy.deepcopy(model.state_dict())
    seen = spy(monkeypatch, ["apply_bn_fusion", "compute_layer_sensitivity", "apply_structured_pruning",
                             "apply_low_rank_factorization", "apply_weight_clustering",
                             "fine_tune_with_distillation", "apply_gptq_quantization"])
    out = vc.apply_compression_pipeline(
        model, steps, "cpu", use_sensitivity=True, use_pruning=True, use_kd_finetune=True,
        use_quantization=False, use_gptq=True, sensitivity_batches=2, pruning_fine_tune_epochs=1,
        pruning_cal_batches=2, cluster_fine_tune_epochs=0, kd_epochs=1, kd_lr=1e-3, gptq_cal_batches=2)

    check_common_steps(seen, cluster_fine_tune_epochs=0)
    sens = seen["compute_layer_sensitivity"][2]
    assert next(iter(sens)) == "_baseline_accuracy" and len(sens) > 1
    given, before, quantized = seen["apply_gptq_quantization"]
    assert quantized is out and out._gptq_report["layers_quantized"] > 0
    assert weights_changed(before, quantized.state_dict())

    assert all(torch.equal(v, state[k]) for k, v in model.state_dict().items())
    assert accuracy(out, test) > 30.0
    assert "[Pipeline Step 7/7] GPTQ INT4 Quantization" in capsys.readouterr().out


def test_end_to_end_every_technique_with_dynamic_quantization(request, monkeypatch, capsys):
    require("compute_layer_sensitivity", "apply_structured_pruning", "apply_low_rank_factorization",
            "apply_quantization")
    monkeypatch.syspath_prepend(os.path.dirname(veltranox.__file__))
    model, steps, test = request.getfixturevalue("digits")
    seen = spy(monkeypatch, ["apply_bn_fusion", "compute_layer_sensitivity", "apply_structured_pruning",
                             "apply_low_rank_factorization", "apply_weight_clustering",
                             "fine_tune_with_distillation", "apply_quantization"])
    out = vc.apply_compression_pipeline(
        model, steps, "cpu", use_sensitivity=True, use_pruning=True, use_kd_finetune=True,
        sensitivity_batches=2, pruning_fine_tune_epochs=1, pruning_cal_batches=2, cluster_fine_tune_epochs=1,
        kd_epochs=1, kd_lr=1e-3)

    check_common_steps(seen, cluster_fine_tune_epochs=1)
    given, _, quantized = seen["apply_quantization"]
    assert quantized is out
    assert any(isinstance(m, nn.Linear) for m in given.modules())
    assert not any(isinstance(m, nn.Linear) for m in out.modules())
    assert accuracy(out, test) > 30.0
    assert "[Pipeline Step 7/7] Quantization (dynamic)" in capsys.readouterr().out


@pytest.mark.parametrize("dtype", [torch.float64, torch.float16], ids=["float64", "float16"])
def test_default_pipeline_result_runs_in_the_models_dtype(dtype):
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(96, 96), nn.BatchNorm1d(96), nn.ReLU(), nn.Linear(96, 10)).to(dtype).eval()
    x = torch.randn(8, 96, dtype=dtype)
    out = vc.apply_compression_pipeline(model, None, "cpu", cluster_fine_tune_epochs=0)
    assert any(type(m).__name__ == "_Int8Linear" for m in out.modules())
    with torch.no_grad():
        result = out(x)
    assert result.dtype == dtype and result.shape == (8, 10)


# --- more classes than the default num_classes -------------------------------------------------------


@pytest.mark.parametrize("flags, epoch_lines", [
    ({}, 5),
    (dict(use_pruning=True, use_kd_finetune=True, pruning_fine_tune_epochs=1, cluster_fine_tune_epochs=1,
          kd_epochs=1), 3),
], ids=["defaults", "pruning-and-distillation"])
def test_twenty_classes_work_with_the_default_num_classes(flags, epoch_lines, capsys):
    # The class counts stay at their default of 10: every fine-tune sizes its metric by the logits.
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(16, 64), nn.ReLU(), nn.Linear(64, 20)).eval()
    x, y = torch.randn(80, 16), torch.arange(80) % 20
    out = vc.apply_compression_pipeline(model, DataLoader(TensorDataset(x, y), batch_size=40), "cpu", **flags)
    lines = capsys.readouterr().out.splitlines()
    assert sum(line.startswith("    Epoch ") for line in lines) == epoch_lines
    assert "[Pipeline] All techniques applied successfully." in lines
    with torch.no_grad():
        assert out(x).shape == (80, 20)
