"""Structured pruning: activation importance, behavioural probe, fine-tune, the driver and its
report, layer sensitivity and its mapping to pruning ratios."""

import copy
import math
import sys
import types

import pytest
import torch
import torchvision
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

import veltranox.compression as compression
from veltranox.compression import (
    _ActivationImportance,
    _fine_tune_after_pruning,
    _run_behavioral_probe,
    apply_structured_pruning,
    compute_layer_sensitivity,
    sensitivity_to_pruning_ratios,
)

REPORT_KEYS = [
    "pruning_ratio", "model_type", "layers_pruned", "layers_skipped", "all_importance_scores",
    "importance_threshold", "behavioral_probe", "fine_tune_epochs", "fine_tune_history", "iterative_steps",
    "round_to", "isomorphic", "original_params", "pruned_params",
]
WARN = "\u26a0\ufe0f"


@pytest.fixture(autouse=True)
def few_threads():
    """Tiny models gain nothing from many threads, and lose a lot on a busy machine."""
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    yield
    torch.set_num_threads(before)


def image_loader(n=48, size=32, batch_size=16, classes=10, seed=0):
    gen = torch.Generator().manual_seed(seed)
    x = torch.randn(n, 3, size, size, generator=gen)
    y = torch.randint(0, classes, (n,), generator=gen)
    return DataLoader(TensorDataset(x, y), batch_size=batch_size)


class SmallNet(nn.Module):
    def __init__(self, classes=10):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(3, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
            nn.Conv2d(16, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
            nn.AdaptiveAvgPool2d(1), nn.Flatten())
        self.fc = nn.Linear(32, classes)

    def forward(self, x):
        return self.fc(self.features(x))


def conv_channels(model):
    return {name: m.out_channels for name, m in model.named_modules() if isinstance(m, nn.Conv2d)}


def hooks_left(model):
    return sum(len(m._forward_hooks) for m in model.modules())


# ---------------------------------------------------------------------------
# Real pruning runs


@pytest.mark.parametrize("make_model,size,epochs", [
    (lambda: torchvision.models.resnet18(weights=None, num_classes=10), 32, 0),
    (SmallNet, 16, 1),
], ids=["resnet18", "small-net"])
def test_real_pruning_removes_about_the_ratio_and_keeps_the_classes(make_model, size, epochs, capsys):
    torch.manual_seed(0)
    model = make_model()
    model.train()
    before = copy.deepcopy(model.state_dict())
    loader = image_loader(size=size)
    limit = sys.getrecursionlimit()

    pruned = apply_structured_pruning(model, loader, "cpu", pruning_ratio=0.4, fine_tune_epochs=epochs,
                                      num_calibration_batches=2)

    # The caller's model and the interpreter are as they were.
    assert model.training
    assert all(torch.equal(before[k], v) for k, v in model.state_dict().items())
    assert sys.getrecursionlimit() == limit
    import torch_pruning.dependency.constants as tp_constants
    assert tp_constants.MAX_RECURSION_DEPTH == 100000

    assert pruned is not model and not pruned.training and hooks_left(pruned) == 0
    assert pruned(torch.randn(2, 3, size, size)).shape == (2, 10)
    old, new = conv_channels(model), conv_channels(pruned)
    kept = sum(new.values()) / sum(old.values())
    assert 0.45 < kept < 0.75

    report = pruned._pruning_report
    assert list(report) == REPORT_KEYS
    assert report["pruning_ratio"] == 0.4 and report["model_type"] == "unknown"
    assert report["iterative_steps"] == 1 and report["round_to"] is None and report["isomorphic"] is False
    entries = report["layers_pruned"]
    names = [e["name"] for e in entries]
    assert sorted(names + report["layers_skipped"]) == sorted(old)
    assert names == [n for n in old if n in names]
    for e in entries:
        assert list(e) == ["name", "original_channels", "remaining_channels", "fraction_removed"]
        assert e["original_channels"] == old[e["name"]] and e["remaining_channels"] == new[e["name"]]
        assert e["fraction_removed"] == (e["original_channels"] - e["remaining_channels"]) / e["original_channels"]
    convs = [m for m in model.modules() if isinstance(m, nn.Conv2d) and m.groups == 1]
    assert len(report["all_importance_scores"]) == sum(m.out_channels for m in convs)
    removed = sum(e["original_channels"] - e["remaining_channels"] for e in entries)
    assert report["importance_threshold"] == sorted(report["all_importance_scores"])[removed - 1]
    assert report["original_params"] == sum(p.numel() for p in model.parameters())
    assert report["pruned_params"] == sum(p.numel() for p in pruned.parameters()) < report["original_params"]
    assert len(report["fine_tune_history"]) == epochs and report["fine_tune_epochs"] == epochs
    assert report["behavioral_probe"]["metric"] == "kl_divergence"

    out = capsys.readouterr().out
    assert ("\n[Structured Pruning] Starting  ratio=0.40  model_type='unknown'  device=cpu  iterative_steps=1"
            "  round_to=None  isomorphic=False  max_pruning_ratio=1.0\n") in out
    assert "  Protected — output head   : Linear(" in out
    assert "  Protected — SE attention  : 0 modules (ratio=0.0)\n" in out
    assert "  Capped    — project convs : 0 block.3 layers (ratio≤1.0)\n" in out
    assert "  Collecting activation statistics (2 batches)...\n" in out
    assert "  Pruning (1 iterative step(s))...\n  [Pruning] Torch-Pruning step(s) complete.\n" in out
    assert f"\n  Pruned: {len(entries)}  Skipped: {len(report['layers_skipped'])}\n" in out
    first = entries[0]
    pct = format((first["original_channels"] - first["remaining_channels"]) / first["original_channels"] * 100, ".0f")
    assert (f"  ✓ {first['name']}: {first['original_channels']} → {first['remaining_channels']} filters "
            f"({pct}% removed)\n") in out
    assert "\n  [Pruning] Running behavioral probe...\n" in out


class ConvHead(nn.Module):
    """A classifier whose head is a convolution, as squeezenet's is."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3, padding=1),
                                  nn.ReLU())
        self.head = nn.Conv2d(16, 10, 1)

    def forward(self, x):
        return self.head(self.body(x)).mean(dim=(2, 3))


def test_a_convolutional_head_is_protected_so_the_classes_stay(capsys):
    torch.manual_seed(0)
    pruned = apply_structured_pruning(ConvHead(), image_loader(size=8), "cpu", pruning_ratio=0.3,
                                      fine_tune_epochs=0, num_calibration_batches=2)
    assert pruned.head.out_channels == 10
    assert pruned(torch.randn(2, 3, 8, 8)).shape == (2, 10)
    assert pruned.body[0].out_channels < 16 or pruned.body[2].out_channels < 16
    assert "  Protected — output head   : Conv2d(16, 10)\n" in capsys.readouterr().out


class Ranked(nn.Module):
    """One prunable group: conv's 8 output channels, with activations 5,1,7,3,8,2,6,4 on inputs of ones."""

    SCORES = [5.0, 1.0, 7.0, 3.0, 8.0, 2.0, 6.0, 4.0]

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 1, bias=False)
        with torch.no_grad():
            self.conv.weight.copy_(torch.tensor(self.SCORES).view(8, 1, 1, 1).expand(8, 3, 1, 1) / 3)
        self.fc = nn.Linear(8, 2)

    def forward(self, x):
        return self.fc(self.conv(x).relu().mean(dim=(2, 3)))


def ones_loader(n=8, size=4):
    return DataLoader(TensorDataset(torch.ones(n, 3, size, size), torch.zeros(n, dtype=torch.long)), batch_size=4)


@pytest.mark.parametrize("steps", [1, 2, 4])
def test_iterative_steps_rank_the_surviving_channels_by_their_own_scores(steps, capsys):
    pruned = apply_structured_pruning(Ranked(), ones_loader(), "cpu", pruning_ratio=0.5, fine_tune_epochs=0,
                                      num_calibration_batches=2, iterative_steps=steps)
    survivors = sorted(round(v, 4) for v in pruned.conv.weight[:, :, 0, 0].sum(dim=1).tolist())
    assert survivors == [5.0, 6.0, 7.0, 8.0]
    report = pruned._pruning_report
    # The report keeps the statistics gathered before pruning.
    assert report["all_importance_scores"] == pytest.approx(Ranked.SCORES)
    assert report["importance_threshold"] == pytest.approx(4.0)
    out = capsys.readouterr().out
    for k in range(1, steps + 1):
        assert (f"    Step {k}/{steps} done\n" in out) == (steps > 1)


class LinearOnly(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = nn.Linear(48, 32)
        self.fc2 = nn.Linear(32, 10)

    def forward(self, x):
        return self.fc2(self.fc1(x.flatten(1)).relu())


def test_a_model_pruned_only_in_linear_layers_is_fine_tuned():
    torch.manual_seed(0)
    pruned = apply_structured_pruning(LinearOnly(), image_loader(size=4), "cpu", pruning_ratio=0.5,
                                      fine_tune_epochs=2, num_calibration_batches=2)
    report = pruned._pruning_report
    assert pruned.fc1.out_features < 32
    assert report["layers_pruned"] == [] and report["pruned_params"] < report["original_params"]
    assert [e["epoch"] for e in report["fine_tune_history"]] == [1, 2]


def test_no_statistics_returns_the_model_unpruned_and_says_so(capsys):
    model = SmallNet()
    pruned = apply_structured_pruning(model, image_loader(size=8), "cpu", fine_tune_epochs=2,
                                      num_calibration_batches=0)
    out = capsys.readouterr().out
    assert ("  Activation statistics collected for 0 layers.\n"
            f"  [Pruning] {WARN}  No activation statistics were collected; the model is returned unpruned.\n") in out
    assert "Pruning (" not in out
    report = pruned._pruning_report
    assert conv_channels(pruned) == conv_channels(model)
    assert report["layers_pruned"] == [] and report["layers_skipped"] == ["features.0", "features.3"]
    assert report["pruned_params"] == report["original_params"] and report["fine_tune_history"] == []
    assert report["all_importance_scores"] == [] and report["importance_threshold"] == 0.0
    assert report["behavioral_probe"]["metric"] == "none"


class SqueezeExcitation(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.fc1 = nn.Conv2d(c, 4, 1)
        self.fc2 = nn.Conv2d(4, c, 1)

    def forward(self, x):
        return x * self.fc2(self.fc1(x.mean(dim=(2, 3), keepdim=True)).relu()).sigmoid()


class Blocky(nn.Module):
    def __init__(self):
        super().__init__()
        self.block = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), SqueezeExcitation(8),
                                   nn.Conv2d(8, 8, 1), nn.Conv2d(8, 8, 1))
        self.fc = nn.Linear(8, 10)

    def forward(self, x):
        return self.fc(self.block(x).mean(dim=(2, 3)))


@pytest.fixture
def recorded_pruner(monkeypatch):
    """Torch-Pruning's pruner replaced by one that records its arguments and prunes nothing."""
    import torch_pruning as tp
    calls = []

    class Recorder:
        def __init__(self, **kwargs):
            calls.append(kwargs)
            self.steps = 0

        def step(self, interactive=False):
            self.steps += 1

    monkeypatch.setattr(tp.pruner, "MetaPruner", Recorder)
    return calls


def test_ratio_plan_protects_squeeze_excitation_and_caps_block_3(recorded_pruner, capsys):
    model = Blocky()
    sensitivity = {"_baseline_accuracy": 50.0, "block.0": 10.0, "block.4": 5.0, "block.2.fc1": 4.0, "nowhere": 1.0}
    apply_structured_pruning(model, image_loader(size=8), "cpu", fine_tune_epochs=0, num_calibration_batches=1,
                             max_pruning_ratio=0.6, round_to=8, sensitivity_map=sensitivity)
    (kwargs,) = recorded_pruner
    assert list(kwargs) == ["model", "example_inputs", "importance", "global_pruning", "pruning_ratio",
                            "pruning_ratio_dict", "max_pruning_ratio", "ignored_layers", "iterative_steps",
                            "isomorphic", "round_to"]
    pruned = kwargs["model"]
    assert kwargs["example_inputs"].shape == (1, 3, 8, 8)
    assert kwargs["max_pruning_ratio"] == 1.0 and kwargs["global_pruning"] is True and kwargs["round_to"] == 8
    assert kwargs["ignored_layers"] == [pruned.fc]
    plan = {name: kwargs["pruning_ratio_dict"][m] for name, m in pruned.named_modules()
            if m in kwargs["pruning_ratio_dict"]}
    assert plan == {"block.0": 0.0, "block.2.fc1": 0.0, "block.2.fc2": 0.0, "block.3": 0.6, "block.4": 0.3}
    out = capsys.readouterr().out
    assert "  Protected — SE attention  : 1 modules (ratio=0.0)\n" in out
    assert "  Capped    — project convs : 1 block.3 layers (ratio≤0.6)\n" in out
    assert "  [Sensitivity-guided] Converting 5 layer scores to pruning ratios...\n" in out
    assert "  [Sensitivity-guided] Matched and applied ratios to 2/4 layers.\n" in out


@pytest.mark.parametrize("error", [RuntimeError("cannot trace"), ZeroDivisionError("division by zero")],
                         ids=["runtime-error", "zero-division"])
def test_a_pruner_that_cannot_be_built_is_reported_as_a_tracing_failure(monkeypatch, error):
    import torch_pruning as tp

    def broken(**kwargs):
        assert sys.getrecursionlimit() >= 5000
        raise error

    monkeypatch.setattr(tp.pruner, "MetaPruner", broken)
    limit = sys.getrecursionlimit()
    model = SmallNet()
    before = copy.deepcopy(model.state_dict())
    with pytest.raises(RuntimeError) as info:
        apply_structured_pruning(model, image_loader(size=8), "cpu", num_calibration_batches=1)
    assert str(info.value) == f"Torch-Pruning could not trace SmallNet: {type(error).__name__}: {error}"
    assert info.value.__cause__ is error
    assert sys.getrecursionlimit() == limit
    assert all(torch.equal(before[k], v) for k, v in model.state_dict().items())


def test_a_ratio_above_one_is_refused_first(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "torch_pruning", None)  # checked even before the import
    with pytest.raises(ValueError) as info:
        apply_structured_pruning(SmallNet(), image_loader(), "cpu", pruning_ratio=1.5)
    assert str(info.value) == "pruning_ratio must be at most 1, got 1.5"
    assert capsys.readouterr().out == ""


class Untouchable:
    """A loader that must not be read."""

    def __iter__(self):
        raise AssertionError("the loader was read")


def _shuffle_block():
    from torchvision.models.shufflenetv2 import InvertedResidual
    return nn.Sequential(InvertedResidual(24, 24, 1))


def _swin_v2_block():
    from torchvision.models.swin_transformer import ShiftedWindowAttentionV2
    return nn.Sequential(ShiftedWindowAttentionV2(16, [4, 4], [2, 2], num_heads=2))


SHUFFLE = "its channel shuffle is a reshape Torch-Pruning cannot map"
SWIN = "its shifted-window attention makes Torch-Pruning's dependency graph grow without bound"


@pytest.mark.parametrize("build, name, reason", [
    (lambda: torchvision.models.shufflenet_v2_x1_0(weights=None, num_classes=10), "ShuffleNetV2", SHUFFLE),
    (lambda: torchvision.models.swin_t(weights=None, num_classes=10), "SwinTransformer", SWIN),
    (_shuffle_block, "Sequential", SHUFFLE),
    (_swin_v2_block, "Sequential", SWIN),
], ids=["shufflenet", "swin", "shuffle-block", "swin-v2-block"])
def test_architectures_the_pruner_cannot_trace_are_refused_up_front(build, name, reason, monkeypatch, capsys):
    model = build().train()
    before = copy.deepcopy(model.state_dict())
    limit = sys.getrecursionlimit()
    monkeypatch.setattr(compression, "copy", None)  # no copy is made either
    with pytest.raises(RuntimeError) as info:
        apply_structured_pruning(model, Untouchable(), "cpu")
    assert str(info.value) == f"Structured pruning cannot handle {name}: {reason}. Leave pruning off for this model."
    assert capsys.readouterr().out == (
        "\n[Structured Pruning] Starting  ratio=0.30  model_type='unknown'  device=cpu  iterative_steps=1"
        "  round_to=None  isomorphic=False  max_pruning_ratio=1.0\n")
    assert sys.getrecursionlimit() == limit
    assert model.training and all(torch.equal(before[k], v) for k, v in model.state_dict().items())


def small_vit():
    torch.manual_seed(0)
    return torchvision.models.VisionTransformer(image_size=32, patch_size=8, num_layers=2, num_heads=2,
                                                hidden_dim=32, mlp_dim=64, num_classes=10)


def test_a_vision_transformer_is_pruned_and_still_runs(capsys):
    model = small_vit()
    pruned = apply_structured_pruning(model, image_loader(n=16, size=32, batch_size=8), "cpu", fine_tune_epochs=0,
                                      num_calibration_batches=2)
    assert pruned(torch.randn(2, 3, 32, 32)).shape == (2, 10)
    assert pruned.hidden_dim == pruned.conv_proj.out_channels
    report = pruned._pruning_report
    assert report["pruned_params"] <= report["original_params"] == sum(p.numel() for p in model.parameters())
    out = capsys.readouterr().out
    assert ("  Activation statistics collected for 2 layers.\n"
            "  Attention heads  : 2 MultiheadAttention modules registered (heads kept whole)\n"
            "  Pruning (1 iterative step(s))...\n") in out
    assert f"\n  Pruned: {len(report['layers_pruned'])}  Skipped: {len(report['layers_skipped'])}\n" in out


@pytest.fixture
def embedding_pruner(monkeypatch):
    """A pruner that removes one embedding channel from each of two heads, through Torch-Pruning's graph."""
    import inspect
    import torch_pruning as tp
    seen = {"shared_default": inspect.signature(tp.pruner.MetaPruner).parameters["out_channel_groups"].default}

    class EmbeddingPruner:
        def __init__(self, **kwargs):
            seen.update(kwargs)
            self.model = kwargs["model"]
            self.graph = tp.DependencyGraph().build_dependency(
                self.model, example_inputs=kwargs["example_inputs"],
                unwrapped_parameters=kwargs["unwrapped_parameters"])

        def step(self, interactive=False):
            self.graph.get_pruning_group(self.model.conv_proj, tp.prune_conv_out_channels, idxs=[0, 16]).prune()

    monkeypatch.setattr(tp.pruner, "MetaPruner", EmbeddingPruner)
    return seen


def test_a_pruned_embedding_width_reaches_tokens_and_the_reshape(embedding_pruner):
    model = small_vit()
    pruned = apply_structured_pruning(model, image_loader(n=8, size=32, batch_size=4), "cpu", fine_tune_epochs=1,
                                      num_calibration_batches=1)
    kwargs = embedding_pruner
    attention = [m for m in pruned.modules() if isinstance(m, nn.MultiheadAttention)]
    assert kwargs["num_heads"] == {m: 2 for m in attention}
    # a fresh dict: the library's shared default would keep these modules alive
    assert kwargs["out_channel_groups"] == {}
    assert kwargs["out_channel_groups"] is not kwargs["shared_default"]
    # the class token and position embedding, registered before they were pruned, on their last dim
    assert [(tuple(p.shape), dim) for p, dim in kwargs["unwrapped_parameters"]] == [((1, 1, 32), 2),
                                                                                   ((1, 17, 32), 2)]

    assert pruned.hidden_dim == 30 and pruned.class_token.shape == (1, 1, 30)
    assert pruned.encoder.pos_embedding.shape == (1, 17, 30)
    assert pruned(torch.randn(2, 3, 32, 32)).shape == (2, 10)
    report = pruned._pruning_report
    assert report["layers_pruned"][0]["name"] == "conv_proj" and len(report["fine_tune_history"]) == 1
    assert model.hidden_dim == 32 and model.class_token.shape == (1, 1, 32)


def test_without_torch_pruning_the_install_hint_is_raised(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "torch_pruning", None)
    with pytest.raises(ImportError) as info:
        apply_structured_pruning(SmallNet(), image_loader(), "cpu")
    assert str(info.value) == "torch-pruning is required for structured pruning.\nInstall with: pip install torch-pruning"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("loader,message", [
    ([], ""),
    ([(torch.zeros(2, 3, 8, 8), torch.zeros(2), torch.zeros(2))], "too many values to unpack (expected 2)"),
    ([(torch.zeros(2, 3, 8, 8),)], "not enough values to unpack (expected 2, got 1)"),
], ids=["empty", "triples", "singles"])
def test_a_loader_without_an_example_input_raises(loader, message):
    with pytest.raises(RuntimeError) as info:
        apply_structured_pruning(SmallNet(), loader, "cpu")
    assert str(info.value) == "Could not derive example_input from dataloader: " + message
    assert info.value.__cause__ is not None


# ---------------------------------------------------------------------------
# Activation importance


class Dep:
    def __init__(self, module, handler_name="prune_out_channels"):
        self.target = types.SimpleNamespace(module=module)
        if handler_name is None:
            self.handler = object()
        else:
            self.handler = types.SimpleNamespace(__name__=handler_name)


def calibrated(model, *inputs):
    imp = _ActivationImportance()
    imp.register_hooks(model)
    try:
        with torch.no_grad():
            for x in inputs:
                model(x)
    finally:
        imp.remove_hooks()
    return imp


def identity_linear(n):
    layer = nn.Linear(n, n, bias=False)
    with torch.no_grad():
        layer.weight.copy_(torch.eye(n))
    return layer


def test_a_channel_whose_activation_is_k_scores_k():
    conv = nn.Conv2d(3, 3, 1, bias=False)
    with torch.no_grad():
        conv.weight.copy_(torch.eye(3).view(3, 3, 1, 1))
    x = torch.tensor([2.0, -5.0, 0.5]).view(1, 3, 1, 1).expand(4, 3, 6, 6)
    imp = calibrated(conv, x, x * 3)  # per-call means 2,5,.5 then 6,15,1.5
    assert imp._scores(conv).tolist() == pytest.approx([4.0, 10.0, 1.0])
    assert list(imp.get_all_scores()) == [id(conv)]
    assert imp._hooks == [] and imp._mod_refs == [] and hooks_left(conv) == 0
    conv(x)  # after remove_hooks nothing is recorded
    assert imp._counts[id(conv)] == 2


@pytest.mark.parametrize("shape,expected", [
    ((6, 4), [1.0, 2.0, 3.0, 4.0]),          # N, F
    ((2, 3, 5, 4), [1.0, 2.0, 3.0, 4.0]),    # N, H, W, C: features are last
    ((2, 5, 4), None),                        # token sequences stay unscored
], ids=["2d", "4d-channels-last", "3d"])
def test_linear_scores_follow_the_feature_dimension(shape, expected):
    layer = identity_linear(4)
    x = torch.tensor([1.0, -2.0, 3.0, -4.0]).expand(*shape)
    imp = calibrated(layer, x)
    scores = imp._scores(layer)
    assert (scores is None) if expected is None else scores.tolist() == pytest.approx(expected)


def test_group_importance_averages_the_output_side_layers():
    a, b, bn = identity_linear(5), identity_linear(3), nn.BatchNorm1d(5)
    model = nn.Sequential(a, b)
    imp = _ActivationImportance()
    imp.register_hooks(model)
    with torch.no_grad():
        a(torch.tensor([[1.0, 2.0, 3.0, 4.0, 5.0]]))
        b(torch.tensor([[10.0, 20.0, 30.0]]))
    imp.remove_hooks()
    group = [
        (Dep(a), [4, 0, 1, 2, 9]),                 # 9 is past the vector and dropped
        (Dep(a, "prune_in_channels"), [0, 1, 2]),   # input side: skipped
        (Dep(bn), [0, 1]),                          # never hooked: skipped
        (Dep(b, None), [0]),                        # handler without a name: skipped
        (Dep(b, "prune_out_features"), [2, 1, 0]),
    ]
    assert imp(group).tolist() == pytest.approx([(5 + 30) / 2, (1 + 20) / 2, (2 + 10) / 2])
    assert imp([(Dep(bn), [0])]) is None and imp([]) is None
    assert imp(group, ch_groups=1).dtype == torch.float32  # extra keywords are accepted


def test_the_importance_runs_without_gradients_and_restores_the_mode():
    imp = _ActivationImportance()
    seen = []
    imp._scores = lambda module: seen.append(torch.is_grad_enabled())
    assert torch.is_grad_enabled()
    assert imp([(Dep(nn.Linear(2, 2)), [0])]) is None
    assert seen == [False] and torch.is_grad_enabled()


def test_importance_serves_a_real_torch_pruning_group():
    import torch_pruning as tp
    model = Ranked()
    imp = calibrated(model, torch.ones(2, 3, 4, 4))
    graph = tp.DependencyGraph().build_dependency(model, example_inputs=torch.ones(1, 3, 4, 4))
    group = graph.get_pruning_group(model.conv, tp.prune_conv_out_channels, list(range(8)))
    assert imp(group).tolist() == pytest.approx(Ranked.SCORES)


# ---------------------------------------------------------------------------
# Behavioural probe


class Fixed(nn.Module):
    """Returns the same output row for every sample."""

    def __init__(self, row):
        super().__init__()
        self.register_buffer("row", torch.as_tensor(row, dtype=torch.float32))

    def forward(self, x):
        return self.row.expand(x.shape[0], *self.row.shape).clone()


def kl_for(d):
    p = torch.softmax(torch.tensor([0.0, 0.0]), 0)
    q = torch.softmax(torch.tensor([0.0, d]), 0)
    return float((p * (p / q).log()).sum())


def logits_with_kl(target):
    lo, hi = 0.0, 20.0
    for _ in range(60):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if kl_for(mid) < target else (lo, mid)
    return [0.0, lo]


def rotated(cos):
    return [[cos], [math.sqrt(1 - cos * cos)]]


@pytest.mark.parametrize("original,pruned,metric,severity,icon,recommendation", [
    ([0.0, 0.0], logits_with_kl(0.005), "kl_divergence", "negligible", "✅",
     "Pruning had negligible impact. Safe to deploy as-is."),
    ([0.0, 0.0], logits_with_kl(0.03), "kl_divergence", "acceptable", "✅",
     "Small behaviour change. Run evaluation to confirm accuracy."),
    ([0.0, 0.0], logits_with_kl(0.1), "kl_divergence", "moderate", WARN,
     "Noticeable behaviour shift. Consider reducing pruning_ratio or adding fine-tuning."),
    ([0.0, 0.0], logits_with_kl(0.5), "kl_divergence", "high", "❌",
     "Significant behaviour change. Reduce pruning_ratio or increase fine-tuning epochs."),
    ([0.0, float("nan")], [0.0, 0.0], "kl_divergence", "high", "❌",
     "Significant behaviour change. Reduce pruning_ratio or increase fine-tuning epochs."),
    (rotated(1.0), rotated(0.995), "cosine_similarity", "negligible", "✅",
     "Outputs nearly identical. Safe to deploy."),
    (rotated(1.0), rotated(0.97), "cosine_similarity", "acceptable", "✅",
     "Minor output drift. Evaluate on downstream task."),
    (rotated(1.0), rotated(0.9), "cosine_similarity", "moderate", WARN,
     "Moderate output drift. Consider reducing pruning_ratio."),
    (rotated(1.0), rotated(0.5), "cosine_similarity", "high", "❌",
     "Significant output drift. Reduce pruning_ratio or increase fine-tuning."),
])
def test_probe_grades_the_drift(original, pruned, metric, severity, icon, recommendation, capsys):
    a, b = Fixed(original).train(), Fixed(pruned).train()
    record = _run_behavioral_probe(a, b, image_loader(n=12, size=2, batch_size=4), "cpu")
    assert list(record) == ["metric", "value", "severity", "recommendation"]
    assert (record["metric"], record["severity"], record["recommendation"]) == (metric, severity, recommendation)
    assert not a.training and not b.training
    value = format(record["value"], ".4f")
    assert capsys.readouterr().out == (f"\n  [Probe] Metric: {metric}  Value: {value}  Severity: {severity.upper()}\n"
                                       f"  {icon} {recommendation}\n")


class TupleOut(nn.Module):
    def forward(self, x):
        return x.flatten(1), x


@pytest.mark.parametrize("num_batches,pruned", [(0, Fixed([0.0, 1.0])), (3, TupleOut())],
                         ids=["no-batches", "pruned-returns-a-tuple"])
def test_probe_without_a_completed_batch_returns_the_none_record(num_batches, pruned, capsys):
    record = _run_behavioral_probe(Fixed([0.0, 0.0]), pruned, image_loader(n=12, size=2, batch_size=4), "cpu",
                                   num_batches=num_batches)
    assert record == {"metric": "none", "value": None, "severity": "unknown",
                      "recommendation": "Probe could not run — no valid batches completed."}
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Fine-tune after pruning


class ShapeTrouble(nn.Module):
    """Fails like a mis-pruned layer on the batches listed in `bad`."""

    def __init__(self, bad, message="mat1 and mat2 SHAPES cannot be multiplied"):
        super().__init__()
        self.fc = nn.Linear(12, 10)
        self.bad, self.message, self.calls = bad, message, 0

    def forward(self, x):
        self.calls += 1
        if (self.calls - 1) % 3 in self.bad:
            raise RuntimeError(self.message)
        return self.fc(x.flatten(1))


def test_fine_tune_trains_in_place_and_reports_each_epoch(capsys):
    model = ShapeTrouble(bad={1}).eval()
    same, history = _fine_tune_after_pruning(model, image_loader(n=12, size=2, batch_size=4), 2, 1e-3, "cpu", 10)
    assert same is model and model.training
    assert [list(e) for e in history] == [["epoch", "loss", "acc"]] * 2 and [e["epoch"] for e in history] == [1, 2]
    out = capsys.readouterr().out
    assert out.startswith("\n  [Fine-tune] 2 epoch(s) at lr=0.001\n")
    e = history[1]
    assert f"    Epoch 2/2  loss={e['loss']:.4f}  acc={e['acc']:.2f}%\n" in out
    assert out.endswith("  [Fine-tune] Done.\n")


def test_an_epoch_with_every_batch_skipped_is_reported(capsys):
    model = ShapeTrouble(bad={0, 1, 2})
    _, history = _fine_tune_after_pruning(model, image_loader(n=12, size=2, batch_size=4), 2, 1e-3, "cpu", 10)
    assert history == [{"epoch": 1, "loss": 0.0, "acc": 0.0}, {"epoch": 2, "loss": 0.0, "acc": 0.0}]
    out = capsys.readouterr().out
    assert f"  [Fine-tune] {WARN}  Epoch 1: all 3 batches were skipped.\n" in out
    assert f"  [Fine-tune] {WARN}  Epoch 2: all 3 batches were skipped.\n" in out
    assert "loss=" not in out


def test_fine_tune_lets_other_runtime_errors_through():
    model = ShapeTrouble(bad={0}, message="out of memory")
    with pytest.raises(RuntimeError, match="out of memory"):
        _fine_tune_after_pruning(model, image_loader(n=12, size=2, batch_size=4), 1, 1e-3, "cpu", 10)


# ---------------------------------------------------------------------------
# Layer sensitivity


class TwoPaths(nn.Module):
    """Predicts the largest input feature through fc1 and fc2; `aux` contributes nothing."""

    def __init__(self):
        super().__init__()
        self.fc1 = identity_linear(4)
        self.fc2 = identity_linear(4)
        self.aux = nn.Linear(4, 4)
        self.seq = nn.Sequential(nn.Identity())
        self.act = nn.ReLU()

    def forward(self, x):
        return self.fc2(self.fc1(x)) + 0.0 * self.aux(x)


def argmax_loader(n=40, seed=1):
    x = torch.randn(n, 4, generator=torch.Generator().manual_seed(seed))
    x[:, 0] -= 5  # a zeroed model predicts class 0, which is never right
    return DataLoader(TensorDataset(x, x.argmax(1)), batch_size=10)


def test_sensitivity_finds_the_layers_that_matter(capsys):
    model = TwoPaths()
    before = copy.deepcopy(model.state_dict())
    result = compute_layer_sensitivity(model, argmax_loader(), "cpu", num_batches=3)
    assert result == {"_baseline_accuracy": 100.0, "fc1": 100.0, "fc2": 100.0, "aux": 0.0}
    assert all(torch.equal(before[k], v) for k, v in model.state_dict().items())
    out = capsys.readouterr().out
    assert out == ("\n[Sensitivity] Baseline accuracy on 3 batches: 100.0%\n"
                   "[Sensitivity] Testing 3 layers (3 batches each)...\n"
                   "  [3/3] aux: sensitivity=0.00%  (zeroed acc=100.0%)\n"
                   "\n[Sensitivity] Range: 0.0% – 100.0%\n"
                   "  Most critical  : fc1 (sensitivity=100.0%)\n"
                   "  Most redundant : aux (sensitivity=0.0%)\n")
    assert sensitivity_to_pruning_ratios(result, max_pruning_ratio=0.5) == {"fc1": 0.0, "fc2": 0.0, "aux": 0.5}


@pytest.mark.parametrize("targets,expected", [
    (["seq", "act", "fc1"], {"seq": 0.0, "act": 0.0, "fc1": 100.0}),
    ([], {}),
])
def test_sensitivity_of_named_targets(targets, expected):
    result = compute_layer_sensitivity(TwoPaths(), argmax_loader(), "cpu", num_batches=2, target_layers=targets)
    assert result == {"_baseline_accuracy": 100.0, **expected}


def test_a_model_that_is_one_layer_is_its_own_empty_named_target():
    result = compute_layer_sensitivity(identity_linear(4), argmax_loader(), "cpu", num_batches=2)
    assert result == {"_baseline_accuracy": 100.0, "": 100.0}


def test_sensitivity_falls_back_to_a_top_level_helper_module_only_when_the_package_one_is_missing(monkeypatch):
    monkeypatch.setitem(sys.modules, "helper_functions", None)
    compute_layer_sensitivity(identity_linear(4), argmax_loader(), "cpu", num_batches=1)  # the package module

    monkeypatch.setitem(sys.modules, "veltranox.helper_functions", None)
    with pytest.raises(ImportError):
        compute_layer_sensitivity(identity_linear(4), argmax_loader(), "cpu", num_batches=1)
    monkeypatch.setitem(sys.modules, "helper_functions", types.SimpleNamespace(measure_accuracy=print))
    assert compute_layer_sensitivity(identity_linear(4), argmax_loader(), "cpu", num_batches=1)


# ---------------------------------------------------------------------------
# Sensitivity to pruning ratios

ABC = {"_baseline_accuracy": 90.0, "a": 10.0, "b": 5.0, "c": 0.0}


@pytest.mark.parametrize("sens,kwargs,expected", [
    ({}, {}, {}),
    ({"_baseline_accuracy": 90.0}, {}, {}),
    (ABC, {}, {"a": 0.0, "b": 0.5, "c": 1.0}),
    (ABC, {"max_pruning_ratio": 0.8, "min_pruning_ratio": 0.1}, {"a": 0.1, "b": 0.4, "c": 0.8}),
    ({"a": 0.0, "b": 0.0}, {}, {"a": 0.5, "b": 0.5}),
    ({"a": 0.0, "b": 0.0}, {"max_pruning_ratio": 0.6, "min_pruning_ratio": 0.4}, {"a": 0.3, "b": 0.3}),
    (ABC, {"max_pruning_ratio": 0.2, "min_pruning_ratio": 0.7}, {"a": 0.7, "b": 0.7, "c": 0.7}),
    ({"a": 4.0, "b": -4.0}, {}, {"a": 0.0, "b": 1.0}),
])
def test_sensitivity_to_pruning_ratios(sens, kwargs, expected):
    before = dict(sens)
    result = sensitivity_to_pruning_ratios(sens, **kwargs)
    assert result == pytest.approx(expected) and list(result) == list(expected)
    assert sens == before and result is not sensitivity_to_pruning_ratios(sens, **kwargs)


def test_ratios_are_floats_even_for_integer_bounds():
    result = sensitivity_to_pruning_ratios({"a": 3, "b": 1}, 1, 0)
    assert type(result["a"]) is float and result["a"] == 0.0
