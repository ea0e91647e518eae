"""k-means weight clustering, its layer lookup and the supervised fine-tune."""

import copy

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

import veltranox.compression as vc


class SmallNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(3, 8, 3), nn.BatchNorm2d(8), nn.ReLU())
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.head = nn.Sequential(nn.Flatten(), nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 4))

    def forward(self, x):
        return self.head(self.pool(self.features(x)))


CLUSTERED = ["features.0", "head.1", "head.3"]


@pytest.fixture
def net():
    torch.manual_seed(0)
    return SmallNet()


def distinct(t):
    return torch.unique(t.detach()).numel()


def test_default_layers_hold_at_most_k_values_and_input_untouched(net, capsys):
    before = copy.deepcopy(net.state_dict())
    out = vc.apply_weight_clustering(net, None, num_clusters=4, fine_tune_epochs=0)

    assert out is not net
    for name, t in net.state_dict().items():
        assert torch.equal(t, before[name]), name
    modules = dict(out.named_modules())
    for name in CLUSTERED:
        assert distinct(modules[name].weight) <= 4
        # biases and every other tensor are left alone
        assert torch.equal(modules[name].bias, before[name + ".bias"])
    assert torch.equal(modules["features.1"].weight, before["features.1.weight"])
    assert not hasattr(out, "_cluster_report") and out.training == net.training

    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "[Weight Clustering] Clustering 3 layers with k=4..."
    assert [l.split(":")[0] for l in lines[2:5]] == [f"  ✓ {n}" for n in CLUSTERED]
    assert lines[2] == "  ✓ features.0: shape=(8, 3, 3, 3)  k=4  unique→centroid ratio=54.0x"
    assert lines[5] == "[Weight Clustering] Done.  Layers clustered: 3, avg weight-value compression: 34.00x"
    assert len(lines) == 6  # no fine-tune with 0 epochs


def test_single_layer_values_are_its_centres(net):
    w_before = net.head[1].weight.detach().clone()
    info = vc._cluster_single_layer(net, "head.1", 5)

    assert list(info) == ["n_clusters", "centroids", "labels", "weight_shape", "original_unique",
                          "compression_ratio"]
    assert info["n_clusters"] == 5 and info["weight_shape"] == (16, 8)
    assert info["original_unique"] == 128 and info["compression_ratio"] == 128 / 5
    centres = torch.from_numpy(info["centroids"]).float()
    w = net.head[1].weight.detach()
    # every element is the centre its label names, and the centre nearest to its old value
    assert torch.equal(w.flatten(), centres[torch.from_numpy(info["labels"]).long()])
    nearest = (w_before.flatten()[:, None] - centres[None, :]).abs().argmin(1)
    assert torch.equal(centres[nearest], w.flatten())
    assert set(torch.unique(w).tolist()) <= set(centres.tolist())


def test_kmeans_settings_and_parameter_identity(net, monkeypatch):
    made = []

    class RecordingKMeans(vc.KMeans):
        def __init__(self, **kwargs):
            made.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(vc, "KMeans", RecordingKMeans)
    param = net.head[3].weight
    vc._cluster_single_layer(net, "head.3", 6)
    assert made == [{"n_clusters": 6, "random_state": 42, "n_init": 10}]
    assert net.head[3].weight is param and param.requires_grad


def test_named_layers_only(net, capsys):
    before = copy.deepcopy(net)
    out = vc.apply_weight_clustering(net, None, num_clusters=3, fine_tune_epochs=0, layers_to_cluster=["head.3"])
    assert distinct(out.head[3].weight) <= 3
    assert torch.equal(out.head[1].weight, before.head[1].weight)
    assert torch.equal(out.features[0].weight, before.features[0].weight)
    assert "Clustering 1 layers with k=3..." in capsys.readouterr().out


def test_fewer_distinct_values_than_k_and_repeated_name(capsys):
    lin = nn.Linear(4, 2)
    with torch.no_grad():
        lin.weight.copy_(torch.tensor([[0.5, 0.5, -1.0, 2.0], [2.0, 0.5, -1.0, -1.0]]))
    model = nn.Sequential(lin)
    out = vc.apply_weight_clustering(model, None, num_clusters=16, fine_tune_epochs=0,
                                     layers_to_cluster=["0", "0"])
    assert torch.equal(out[0].weight, model[0].weight)
    text = capsys.readouterr().out
    assert text.count("  ✓ 0: shape=(2, 4)  k=3  unique→centroid ratio=1.0x") == 2
    assert "Clustering 2 layers with k=16..." in text
    assert "Layers clustered: 1, avg weight-value compression: 1.00x" in text


class WeightMethod(nn.Module):
    def weight(self):
        return None


@pytest.mark.parametrize("name, module", [
    ("seq", nn.Sequential(nn.Linear(3, 3))),
    ("relu", nn.ReLU()),
    ("noweight", nn.Linear(3, 3)),
    ("method", WeightMethod()),
])
def test_layers_passed_over(name, module, capsys):
    if name == "noweight":
        module.weight = None
    model = nn.Module()
    setattr(model, name, module)
    assert vc._cluster_single_layer(model, name, 4) is None
    assert capsys.readouterr().out == ""
    out = vc.apply_weight_clustering(model, None, fine_tune_epochs=0, layers_to_cluster=[name])
    assert capsys.readouterr().out.splitlines()[-1] == "[Weight Clustering] No eligible layers found."
    assert isinstance(getattr(out, name), type(module))


def test_sequential_after_factorization_is_reached_through_children():
    model = nn.Sequential(nn.Sequential(nn.Linear(6, 2, bias=False), nn.Linear(2, 6)))
    out = vc.apply_weight_clustering(model, None, num_clusters=2, fine_tune_epochs=0)
    assert distinct(out[0][0].weight) <= 2 and distinct(out[0][1].weight) <= 2
    assert vc._cluster_single_layer(out, "0", 2) is None


@pytest.mark.parametrize("model, names, exc", [
    (nn.Sequential(nn.Linear(2, 2)), ["1"], AttributeError),
    (nn.Sequential(nn.Linear(2, 2)), ["0..weight"], AttributeError),
    (nn.Sequential(nn.Linear(2, 2)), (n for n in ["0"]), TypeError),  # unsized
])
def test_clustering_errors(model, names, exc):
    with pytest.raises(exc):
        vc.apply_weight_clustering(model, None, fine_tune_epochs=0, layers_to_cluster=names)


@pytest.mark.parametrize("model, names, clustered", [
    (nn.Linear(6, 5), None, 1),
    (nn.Conv2d(3, 4, 3), None, 1),
    (nn.Conv2d(3, 4, 3), [""], 1),
    (nn.Sequential(nn.Linear(6, 5)), [""], 0),  # the container itself is passed over
], ids=["linear", "conv", "conv-named", "sequential-named"])
def test_the_empty_name_is_the_model_itself(model, names, clustered, capsys):
    torch.manual_seed(0)
    out = vc.apply_weight_clustering(model, None, num_clusters=3, fine_tune_epochs=0, layers_to_cluster=names)
    lines = capsys.readouterr().out.splitlines()
    if clustered:
        assert distinct(out.weight) <= 3 and distinct(model.weight) > 3
        assert lines[2].startswith("  ✓ : shape=")
        assert lines[3].startswith("[Weight Clustering] Done.  Layers clustered: 1,")
    else:
        assert lines[-1] == "[Weight Clustering] No eligible layers found."


def test_get_nested_layer():
    model = nn.Sequential(nn.Sequential(nn.ReLU(), nn.Linear(2, 3)))
    assert vc._get_nested_layer(model, "0.1") is model[0][1]
    assert vc._get_nested_layer(model, "0.1.weight") is model[0][1].weight
    with pytest.raises(AttributeError):
        vc._get_nested_layer(model, "0.2")


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64])
def test_float16_and_float64_models_keep_their_dtype(dtype):
    torch.manual_seed(1)
    model = nn.Sequential(nn.Linear(8, 8), nn.ReLU(), nn.Linear(8, 3)).to(dtype)
    out = vc.apply_weight_clustering(model, None, num_clusters=4, fine_tune_epochs=0)
    for layer in (out[0], out[2]):
        assert layer.weight.dtype == dtype and layer.bias.dtype == dtype
        assert distinct(layer.weight) <= 4
    if dtype != torch.float16:
        assert out(torch.randn(2, 8, dtype=dtype)).dtype == dtype
    if dtype == torch.bfloat16:
        # NumPy has no bfloat16: the weights are clustered as float32 (exactly
        # the same values) and the centres rounded back to bfloat16
        as_float32 = vc.apply_weight_clustering(model.float(), None, num_clusters=4, fine_tune_epochs=0)
        for layer, ref in zip(out, as_float32):
            if isinstance(layer, nn.Linear):
                assert torch.equal(layer.weight, ref.weight.to(dtype))


def test_fine_tune_is_called_with_keywords(net, monkeypatch):
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return "tuned"

    monkeypatch.setattr(vc, "_fine_tune_after_clustering", fake)
    assert vc.apply_weight_clustering(net, "loader", 4, 2, 0.5, "cpu", 7, ["head.3"]) == "tuned"
    (args, kwargs), = calls
    assert len(args) == 1 and isinstance(args[0], SmallNet) and args[0] is not net
    assert list(kwargs.items()) == [("dataloader", "loader"), ("fine_tune_epochs", 2), ("fine_tune_lr", 0.5),
                                    ("device", "cpu"), ("num_classes", 7)]
    calls.clear()
    vc.apply_weight_clustering(net, None, 4, 0, layers_to_cluster=[])
    vc.apply_weight_clustering(net, None, 4, -1, layers_to_cluster=[])
    assert calls == []


# --- the supervised fine-tune loop ---------------------------------------------------------------


def constant_classifier():
    """Predicts class 0 for every input, whatever Adam does at lr=0."""
    lin = nn.Linear(2, 2)
    with torch.no_grad():
        lin.weight.zero_()
        lin.bias.copy_(torch.tensor([1.0, 0.0]))
    return lin


def test_fine_tune_accuracy_is_a_mean_over_batches(capsys):
    x = torch.zeros(101, 2)
    y = torch.zeros(101, dtype=torch.long)
    y[100] = 1
    loader = DataLoader(TensorDataset(x, y), batch_size=100)  # batches of 100 (all right) and 1 (wrong)
    model = constant_classifier().eval()
    out = vc._fine_tune_after_clustering(model, loader, 1, 0.0, "cpu", 2)
    assert out is model and model.training
    lines = capsys.readouterr().out.splitlines()
    assert lines[:2] == ["", "  [Fine-tune] 1 epoch(s) at lr=0.0"]
    assert lines[2].startswith("    Epoch 1/1  loss=") and lines[2].endswith("  acc=50.00%")
    assert lines[3] == "  [Fine-tune] Done."


def test_fine_tune_zero_epochs_and_empty_loader(capsys):
    model = constant_classifier()
    w = model.weight.clone()
    vc._fine_tune_after_clustering(model, [], 0, 1e-05, "cpu", 2)
    vc._fine_tune_after_clustering(model, [], 2, 1e-05, "cpu", 2)
    assert torch.equal(model.weight, w)
    assert capsys.readouterr().out.splitlines() == [
        "", "  [Fine-tune] 0 epoch(s) at lr=1e-05", "  [Fine-tune] Done.",
        "", "  [Fine-tune] 2 epoch(s) at lr=1e-05",
        "    Epoch 1/2  loss=0.0000  acc=0.00%", "    Epoch 2/2  loss=0.0000  acc=0.00%",
        "  [Fine-tune] Done.",
    ]


def test_fine_tune_learns_and_unpacks_lists():
    torch.manual_seed(0)
    x = torch.randn(64, 2)
    y = (x[:, 0] > 0).long()
    batches = [[x[:32], y[:32]], [x[32:], y[32:]]]
    model = nn.Linear(2, 2)
    loss_fn = nn.CrossEntropyLoss()
    before = loss_fn(model(x), y).item()
    vc._fine_tune_after_clustering(model, batches, 8, 0.1, "cpu", 2)
    assert loss_fn(model(x), y).item() < 0.5 * before


@pytest.mark.parametrize("batch, exc, msg", [
    ((torch.zeros(1, 2), torch.zeros(1, dtype=torch.long), None), ValueError,
     "too many values to unpack (expected 2)"),
    ((torch.zeros(1, 2),), ValueError, "not enough values to unpack (expected 2, got 1)"),
])
def test_fine_tune_batch_must_hold_two_values(batch, exc, msg):
    with pytest.raises(exc) as info:
        vc._fine_tune_after_clustering(nn.Linear(2, 2), [batch], 1, 0.1, "cpu", 2)
    assert str(info.value) == msg


def test_clustering_then_fine_tune_runs_on_real_data(net):
    torch.manual_seed(0)
    loader = DataLoader(TensorDataset(torch.randn(8, 3, 6, 6), torch.randint(0, 4, (8,))), batch_size=4)
    out = vc.apply_weight_clustering(net, loader, num_clusters=4, fine_tune_epochs=1, fine_tune_lr=1e-3,
                                     num_classes=4)
    assert out.training
    # a fine-tune trains freely: the values leave their centres
    assert distinct(out.head[1].weight) > 4
    assert np.isfinite(out(torch.randn(2, 3, 6, 6)).detach().numpy()).all()


@pytest.mark.parametrize("loop", ["clustering", "pruning", "distillation"])
def test_accuracy_counts_every_class_of_the_logits(loop, capsys):
    # 20-way logits and labels up to 19 against the default num_classes of 10:
    # the metric is sized by the wider of the two.
    torch.manual_seed(0)
    model = nn.Linear(4, 20)
    x, y = torch.randn(40, 4), torch.arange(40) % 20
    with torch.no_grad():
        expected = 100 * (model(x).argmax(1) == y).float().mean().item()
    data = [(x, y)]
    if loop == "clustering":
        vc._fine_tune_after_clustering(model, data, 1, 0.0, "cpu", 10)
    elif loop == "pruning":
        vc._fine_tune_after_pruning(model, data, 1, 0.0, "cpu", 10)
    else:
        vc.fine_tune_with_distillation(model, copy.deepcopy(model), data, 10, 1, 0.0, "cpu")
    epoch_line, = [line for line in capsys.readouterr().out.splitlines() if line.startswith("    Epoch 1/1")]
    assert epoch_line.endswith(f"acc={expected:.2f}%")
