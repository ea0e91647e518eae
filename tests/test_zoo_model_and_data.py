"""veltranox.zoo.load_model_and_data with stand-ins for the loaders, the helper module and CUDA."""

import builtins
import re
import sys
import types

import pytest
import torch

import veltranox.helper_functions as helpers
import veltranox.zoo as zoo


class Model(torch.nn.Module):
    """Records the devices it is moved to; moves nothing."""

    def __init__(self):
        super().__init__()
        self.moves = []

    def to(self, device):
        self.moves.append(device)
        return self


@pytest.fixture
def world(monkeypatch):
    """Stand-ins: the registry loaders (counting builds), the two helper operations, CUDA availability."""
    w = types.SimpleNamespace(builds=[], setup_calls=[], ltr_calls=[], cuda_queries=0, cuda=False,
                              loaders=("train", "test"))

    def loader(num_classes):
        w.builds.append(num_classes)
        w.model = Model()
        return w.model

    for meta in zoo.SUPPORTED_MODELS.values():
        monkeypatch.setitem(meta, "loader", loader)

    def setup_data_for_model(**kwargs):
        w.setup_calls.append(kwargs)
        return w.loaders

    def load_or_train_from_registry(**kwargs):
        w.ltr_calls.append(kwargs)
        w.trained = Model()
        return w.trained

    def is_available():
        w.cuda_queries += 1
        return w.cuda

    monkeypatch.setattr(helpers, "setup_data_for_model", setup_data_for_model)
    monkeypatch.setattr(helpers, "load_or_train_from_registry", load_or_train_from_registry)
    monkeypatch.setattr(torch.cuda, "is_available", is_available)
    return w


def test_cuda_fallback_and_console_order(world, capsys):
    model, train, test, meta = zoo.load_model_and_data("resnet18")
    assert capsys.readouterr().out.split("\n") == [
        "  [Registry] CUDA not available — falling back to CPU.",
        "",
        "  [Registry] Model  : resnet18  (CNN (ResNet), 11.2M params)",
        "  [Registry] Dataset: cifar100  (100 classes)  device=cpu",
        "",
        "  [Registry] Loading 'resnet18'  (CNN (ResNet), 11.2M params)",
        "  [Registry] Task: image_classification  Dataset: cifar100  Classes: 100",
        "  [Registry] Note: No depthwise convs. LRF should skip 3×3 kernels to avoid latency regression.",
        "  [Registry] Loading dataset 'cifar100'...",
        "  [Registry] Ready. Call compress(model, train_loader, num_classes=100)",
        "",
    ]
    assert world.cuda_queries == 1 and world.builds == [100]
    assert model is world.model and model.moves == ["cpu"]
    assert (train, test) == world.loaders
    assert meta == zoo.SUPPORTED_MODELS["resnet18"] and meta is not zoo.SUPPORTED_MODELS["resnet18"]
    assert world.setup_calls == [{"model_name": "resnet18", "train_sample": None, "test_sample": 500,
                                  "batch_size": 32, "device": "cpu"}]
    assert list(world.setup_calls[0]) == ["model_name", "train_sample", "test_sample", "batch_size", "device"]
    assert world.ltr_calls == []


@pytest.mark.parametrize("device,cuda,queries,used", [
    ("cuda", True, 1, "cuda"),
    ("cpu", False, 0, "cpu"),
    ("cuda:0", False, 0, "cuda:0"),
])
def test_device_is_tested_only_when_it_is_cuda(world, capsys, device, cuda, queries, used):
    world.cuda = cuda
    model, *_ = zoo.load_model_and_data("resnet18", device)
    out = capsys.readouterr().out
    assert "falling back" not in out and f"device={used}\n" in out
    assert world.cuda_queries == queries
    assert model.moves == [used] and world.setup_calls[0]["device"] == used


@pytest.mark.parametrize("name,classes,line", [
    ("efficientnet_b0", 102, "  [Registry] Model  : efficientnet_b0  (CNN (NAS/MBConv), 5.3M params)"),
    ("bert_base", 2, "  [Registry] Model  : bert_base  (NLP Transformer (BERT), 110.0M params)"),
])
def test_registry_class_count_and_params(world, capsys, name, classes, line):
    zoo.load_model_and_data(name, "cpu", train_sample=64, test_sample=None, batch_size=8)
    lines = capsys.readouterr().out.split("\n")
    assert line in lines
    assert lines[-2] == f"  [Registry] Ready. Call compress(model, train_loader, num_classes={classes})"
    assert world.builds == [classes]
    assert world.setup_calls[0] == {"model_name": name, "train_sample": 64, "test_sample": None, "batch_size": 8,
                                    "device": "cpu"}


@pytest.mark.parametrize("case,force,builds", [
    ("existing", False, 0),
    ("existing", True, 1),
    ("missing", False, 1),
])
def test_checkpoint_step(world, tmp_path, capsys, case, force, builds):
    path = {"existing": tmp_path / "ckpt.pt", "missing": tmp_path / "none.pt"}[case]
    if case == "existing":
        path.write_bytes(b"state")
    path = str(path)
    model, *_ = zoo.load_model_and_data("resnet18", "cpu", model_path=path, force_retrain=force)
    assert len(world.builds) == builds
    assert ("[Registry] Loading 'resnet18'" in capsys.readouterr().out) == bool(builds)
    assert model is world.trained and model.moves == []
    assert world.ltr_calls == [{"model_name": "resnet18", "train_loader": "train", "test_loader": "test",
                                "model_path": path, "epochs": 10, "lr": 0.001, "device": "cpu",
                                "force_retrain": force}]
    assert list(world.ltr_calls[0])[-1] == "force_retrain"


def test_unknown_model_stops_before_any_helper(world, capsys):
    with pytest.raises(ValueError, match="^Unknown model 'resnet-18'"):
        zoo.load_model_and_data("resnet-18", "cpu")
    assert capsys.readouterr().out.startswith("\n  Available models:\n")
    assert world.builds == [] and world.setup_calls == []


@pytest.mark.parametrize("result,error,message", [
    (("a", "b", "c"), ValueError, "too many values to unpack (expected 2)"),
    (("a",), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_setup_result_must_be_a_pair(world, capsys, result, error, message):
    world.loaders = result
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        zoo.load_model_and_data("resnet18", "cpu")
    assert "Ready" not in capsys.readouterr().out


def test_top_level_helper_module_is_the_fallback(world, monkeypatch, tmp_path):
    planted = types.ModuleType("helper_functions")
    planted.setup_data_for_model = lambda **kw: ("top-train", "top-test")
    planted.load_or_train_from_registry = lambda **kw: "top-model"
    monkeypatch.setitem(sys.modules, "veltranox.helper_functions", None)
    monkeypatch.setitem(sys.modules, "helper_functions", planted)
    model, train, test, _ = zoo.load_model_and_data("resnet18", "cpu", model_path=str(tmp_path / "m.pt"))
    assert (model, train, test) == ("top-model", "top-train", "top-test")
    assert world.setup_calls == [] and world.ltr_calls == []


def test_helper_module_missing_in_both_forms(world, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "veltranox.helper_functions", None)
    monkeypatch.setitem(sys.modules, "helper_functions", None)
    with pytest.raises(ModuleNotFoundError) as info:
        zoo.load_model_and_data("resnet18", "cpu")
    assert info.value.name == "helper_functions"
    assert info.value.__cause__ is None
    assert isinstance(info.value.__context__, ModuleNotFoundError)
    assert info.value.__context__.name == "veltranox.helper_functions"
    assert world.builds == [100]
    assert "Loading dataset" not in capsys.readouterr().out


def _fail_import_of_helper(monkeypatch, error):
    real_import = builtins.__import__

    def fake_import(name, *args, **kwargs):
        if name == "veltranox.helper_functions":
            raise error
        return real_import(name, *args, **kwargs)

    monkeypatch.delitem(sys.modules, "veltranox.helper_functions")
    monkeypatch.setattr(builtins, "__import__", fake_import)


@pytest.mark.parametrize("error", [
    ModuleNotFoundError("No module named 'scipy'", name="scipy"),
    ImportError("cannot import name 'x' from 'y'"),
    RuntimeError("broken helper"),
], ids=["dependency-missing", "name-missing", "other"])
def test_other_helper_import_errors_are_not_hidden_by_the_fallback(world, monkeypatch, error):
    planted = types.ModuleType("helper_functions")
    planted.setup_data_for_model = lambda **kw: ("top-train", "top-test")
    monkeypatch.setitem(sys.modules, "helper_functions", planted)
    _fail_import_of_helper(monkeypatch, error)
    with pytest.raises(type(error)) as info:
        zoo.load_model_and_data("resnet18", "cpu")
    assert info.value is error


def test_helper_without_the_name_raises_import_error(world, monkeypatch):
    monkeypatch.delattr(helpers, "setup_data_for_model")
    planted = types.ModuleType("helper_functions")
    planted.setup_data_for_model = lambda **kw: ("top-train", "top-test")
    monkeypatch.setitem(sys.modules, "helper_functions", planted)
    with pytest.raises(ImportError, match="^cannot import name 'setup_data_for_model' from "
                                          "'veltranox.helper_functions'"):
        zoo.load_model_and_data("resnet18", "cpu")
