"""The single-configuration evaluators, with recording stand-ins in the module's globals."""

import json
import types

import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

import veltranox.optimization as optimization
from veltranox.optimization import _evaluate_epsilon, _evaluate_pruning_config, _load_cache

WARN = "  \u26a0\ufe0f  "
EPS_KEYS = ["epsilon", "accuracy", "size_mb", "latency_ms", "score", "phase", "proxy_score", "real_score"]
PRUNE_KEYS = ["pruning_ratio", "max_pruning_ratio", "fine_tune_epochs", "fine_tune_lr", "iterative_steps", "accuracy",
              "kl_divergence", "size_mb", "latency_ms", "score", "phase", "proxy_score", "real_score"]
MODEL, LOADER, TEST_LOADER = object(), object(), object()


class Compressed:
    """What the compression stand-ins return; carries a pruning report when given one."""

    def __init__(self, report=None):
        if report is not None:
            self._pruning_report = report


class Recorder:
    """Replaces the module globals the evaluators call; records each call in order."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.failing = None
        self.compressed = Compressed({"behavioral_probe": {"metric": "kl_divergence", "value": 0.25}})
        self.latency = {"mean_ms": 4.0}
        real_cqi = optimization.compression_quality_index
        real_save = optimization._save_cache
        for name, result in [
            ("apply_low_rank_factorization", lambda *a, **k: self.compressed),
            ("apply_structured_pruning", lambda *a, **k: self.compressed),
            ("get_model_size_mb", lambda *a: 5.0),
            ("measure_accuracy", lambda *a: 88.0),
            ("measure_latency", lambda *a, **k: self.latency),
            ("compression_quality_index", real_cqi),
            ("_save_cache", real_save),
        ]:
            monkeypatch.setattr(optimization, name, self._stand_in(name, result))

    def _stand_in(self, name, result):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if self.failing == name:
                raise RuntimeError("out of memory")
            return result(*args, **kwargs)

        return call

    def names(self):
        return [c[0] for c in self.calls]

    def keywords(self, name):
        return next(kwargs for called, _, kwargs in self.calls if called == name)


@pytest.fixture
def rec(monkeypatch):
    return Recorder(monkeypatch)


def _eps(cache, epsilon=0.5, baseline_latency=12.5, **kwargs):
    # The epsilon search's call form: eleven positional arguments, the weights by keyword.
    return _evaluate_epsilon(MODEL, TEST_LOADER, "cpu", epsilon, 90.0, 20.0, baseline_latency, 64, cache,
                             (1, 3, 8, 8), 10, **kwargs)


def _prune(cache, path, ratio=0.8, **kwargs):
    # The pruning search's call form: four positional arguments, the rest by keyword.
    args = dict(pruning_ratio=ratio, fine_tune_epochs=1, fine_tune_lr=0.0001, iterative_steps=1,
                baseline_accuracy=90.0, baseline_size=20.0, baseline_latency_ms=8.0, cache=cache,
                cache_path=str(path), latency_iters=0)
    args.update(kwargs)
    return _evaluate_pruning_config(MODEL, LOADER, TEST_LOADER, "cpu", **args)


# ---------------------------------------------------------------- epsilon


def test_epsilon_miss_calls_in_order_and_stores_the_entry(rec, capsys):
    cache = {}
    entry = _eps(cache, epsilon=1 / 3, w_accuracy=2.0, w_size=0.5, w_latency=7.0)
    assert rec.calls == [
        ("apply_low_rank_factorization", (MODEL,), {"epsilon": 1 / 3, "min_layer_size": 64}),
        ("get_model_size_mb", (rec.compressed,), {}),
        ("measure_accuracy", (rec.compressed, TEST_LOADER, "cpu"), {}),
        ("compression_quality_index", (88.0, 5.0, 90.0, 20.0), {"w_accuracy": 2.0, "w_size": 0.5}),
    ]
    assert list(entry) == EPS_KEYS
    assert entry == {"epsilon": 0.3333, "accuracy": 88.0, "size_mb": 5.0, "latency_ms": 12.5,
                     "score": (88 / 90) ** 2.0 * 4.0 ** 0.5, "phase": "uncached", "proxy_score": None,
                     "real_score": None}
    assert list(cache) == ["0.3333"] and cache["0.3333"] is entry
    assert capsys.readouterr().out == ""


def test_epsilon_hit_returns_the_cached_dict_and_does_nothing(rec, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    stored = {"epsilon": 0.5, "score": 1.5, "phase": "anchor"}
    cache = {"0.5": stored}
    assert _eps(cache, epsilon=0.50001) is stored
    assert rec.calls == [] and capsys.readouterr().out == "" and list(tmp_path.iterdir()) == []
    assert cache == {"0.5": stored}


@pytest.mark.parametrize("epsilon,key", [
    (1 / 6, "0.1667"), (0.33333, "0.3333"), (0.33334, "0.3333"), (1, "1"), (1.0, "1.0"), (0.5, "0.5"),
    (0.00005, "0.0001"), (0.00004, "0.0"),
])
def test_epsilon_keys(rec, epsilon, key):
    cache = {}
    entry = _eps(cache, epsilon=epsilon)
    assert list(cache) == [key]
    assert str(entry["epsilon"]) == key and type(entry["epsilon"]) is type(epsilon)


def test_epsilons_sharing_a_key_share_one_evaluation(rec):
    cache = {}
    first = _eps(cache, epsilon=0.33333)
    assert _eps(cache, epsilon=0.33334) is first
    _eps(cache, epsilon=1)
    _eps(cache, epsilon=1.0)
    assert list(cache) == ["0.3333", "1", "1.0"]
    assert rec.names().count("apply_low_rank_factorization") == 3


def test_epsilon_unused_parameters_change_nothing(rec):
    a = _evaluate_epsilon(MODEL, TEST_LOADER, "cpu", 0.5, 90.0, 20.0, None, 64, {})
    b = _evaluate_epsilon(MODEL, TEST_LOADER, "cpu", 0.5, 90.0, 20.0, None, 64, {}, input_shape=None,
                          latency_iters=-5, w_latency=100.0)
    assert a == b and a["latency_ms"] is None


@pytest.mark.parametrize("failing", ["apply_low_rank_factorization", "get_model_size_mb", "measure_accuracy",
                                     "compression_quality_index"])
def test_epsilon_failure_scores_zero_warns_once_and_is_marked(rec, capsys, failing):
    rec.failing = failing
    cache = {}
    entry = _eps(cache, epsilon=0.5)
    assert capsys.readouterr().out == WARN + "Failed to evaluate ε=0.5000: out of memory\n"
    assert rec.names()[-1] == failing
    assert list(entry) == EPS_KEYS + ["failed"]
    assert entry == {"epsilon": 0.5, "accuracy": 0.0, "size_mb": 20.0, "latency_ms": 12.5, "score": 0.0,
                     "phase": "uncached", "proxy_score": None, "real_score": None, "failed": True}
    assert _eps(cache, epsilon=0.5) is entry
    assert capsys.readouterr().out == ""


def test_epsilon_missing_global_is_a_failed_evaluation(rec, capsys, monkeypatch):
    monkeypatch.delattr(optimization, "measure_accuracy")
    entry = _eps({}, epsilon=0.25)
    assert capsys.readouterr().out == WARN + "Failed to evaluate ε=0.2500: name 'measure_accuracy' is not defined\n"
    assert entry["score"] == 0.0 and entry["failed"] is True


def test_epsilon_interrupt_propagates_and_stores_nothing(rec, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(optimization, "measure_accuracy", interrupted)
    cache = {}
    with pytest.raises(KeyboardInterrupt):
        _eps(cache)
    assert cache == {}


def test_epsilon_rounding_error_comes_before_the_cache(rec):
    with pytest.raises(TypeError):
        _eps({"None": {}}, epsilon=None)
    assert rec.calls == []


# ---------------------------------------------------------------- pruning


def test_pruning_miss_calls_in_order_stores_and_saves(rec, capsys, tmp_path):
    path = tmp_path / "prune.json"
    cache = {"older": {"phase": "ratio_anchor"}}
    entry = _prune(cache, path, ratio=0.2, max_pruning_ratio=0.754, round_to=8, isomorphic=True, model_type="cnn",
                   num_classes=4, num_calibration_batches=10, input_shape=(1, 3, 8, 8), latency_iters=5,
                   w_accuracy=1.5, w_size=0.5, w_latency=2.0, w_kl=3.0)
    assert rec.calls == [
        ("apply_structured_pruning", (MODEL,), {
            "dataloader": LOADER, "device": "cpu", "pruning_ratio": 0.2, "model_type": "cnn", "num_classes": 4,
            "fine_tune_epochs": 1, "fine_tune_lr": 0.0001, "num_calibration_batches": 10, "iterative_steps": 1,
            "round_to": 8, "isomorphic": True, "max_pruning_ratio": 0.754}),
        ("get_model_size_mb", (rec.compressed,), {}),
        ("measure_accuracy", (rec.compressed, TEST_LOADER, "cpu"), {}),
        ("measure_latency", (rec.compressed, (1, 3, 8, 8), "cpu"), {"num_iterations": 5, "warmup": 3}),
        ("compression_quality_index", (88.0, 5.0, 90.0, 20.0, 4.0, 8.0),
         {"kl_divergence": 0.25, "w_accuracy": 1.5, "w_size": 0.5, "w_latency": 2.0, "w_kl": 3.0}),
        ("_save_cache", (cache, str(path)), {}),
    ]
    assert list(rec.calls[0][2]) == ["dataloader", "device", "pruning_ratio", "model_type", "num_classes",
                                     "fine_tune_epochs", "fine_tune_lr", "num_calibration_batches",
                                     "iterative_steps", "round_to", "isomorphic", "max_pruning_ratio"]
    assert list(rec.calls[4][2]) == ["kl_divergence", "w_accuracy", "w_size", "w_latency", "w_kl"]
    score = (88 / 90) ** 1.5 * 4.0 ** 0.5 * 2.0 ** 2.0 * (1 / 1.25) ** 3.0
    assert list(entry) == PRUNE_KEYS
    assert entry == {"pruning_ratio": 0.2, "max_pruning_ratio": 0.75, "fine_tune_epochs": 1, "fine_tune_lr": 0.0001,
                     "iterative_steps": 1, "accuracy": 88.0, "kl_divergence": 0.25, "size_mb": 5.0,
                     "latency_ms": 4.0, "score": score, "phase": "uncached", "proxy_score": None,
                     "real_score": score}
    assert list(cache) == ["older", "0.2|0.75|1|0.0001|1"] and cache["0.2|0.75|1|0.0001|1"] is entry
    assert json.loads(path.read_text()) == cache
    assert capsys.readouterr().out == ""


def test_pruning_without_latency_iterations_records_the_baseline(rec, tmp_path):
    entry = _prune({}, tmp_path / "c.json", latency_iters=0, w_latency=5.0)
    assert "measure_latency" not in rec.names()
    assert entry["latency_ms"] == 8.0
    assert entry["score"] == pytest.approx((88 / 90) * 4.0 * 0.8)


def test_pruning_hit_returns_the_cached_dict_and_writes_nothing(rec, capsys, tmp_path):
    stored = {"score": 1.1, "phase": "max_ratio_grid"}
    cache = {"0.8|1.0|1|0.0001|1": stored}
    assert _prune(cache, tmp_path / "c.json", ratio=0.80004) is stored
    assert rec.calls == [] and capsys.readouterr().out == "" and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fields,key", [
    ((0.2, 1.0, 1, 0.0001, 1), "0.2|1.0|1|0.0001|1"),
    ((1 / 3, 0.754, 2, 0.00005, 2), "0.3333|0.75|2|5e-05|2"),
    ((0.2, 1.0, 1.0, 0.0001, 1), "0.2|1.0|1.0|0.0001|1"),
    ((0.2, 1, 1, 1e-3 + 1e-12, 1), "0.2|1|1|0.001|1"),
])
def test_pruning_keys(rec, tmp_path, fields, key):
    ratio, max_ratio, epochs, lr, steps = fields
    cache = {}
    entry = _prune(cache, tmp_path / "c.json", ratio=ratio, max_pruning_ratio=max_ratio, fine_tune_epochs=epochs,
                   fine_tune_lr=lr, iterative_steps=steps)
    assert list(cache) == [key]
    assert entry["fine_tune_lr"] is lr and entry["fine_tune_epochs"] is epochs


@pytest.mark.parametrize("report,kl", [
    ({"behavioral_probe": {"metric": "kl_divergence", "value": 0.25}}, 0.25),
    ({"behavioral_probe": {"metric": "kl_divergence", "value": 0}}, 0.0),
    ({"behavioral_probe": {"metric": "kl_divergence", "value": torch.tensor(0.5)}}, 0.5),
    ({"behavioral_probe": {"metric": "kl_divergence", "value": None}}, None),
    ({"behavioral_probe": {"metric": "cosine_similarity", "value": 0.9}}, None),
    ({"behavioral_probe": {"metric": "none", "value": None}}, None),
    ({"pruning_ratio": 0.3}, None),
    (None, None),
], ids=["kl", "int zero", "tensor", "kl none", "cosine", "none", "no probe", "no report"])
def test_pruning_kl_rules(rec, tmp_path, report, kl):
    rec.compressed = Compressed(report)
    entry = _prune({}, tmp_path / "c.json")
    assert entry["kl_divergence"] == kl and type(entry["kl_divergence"]) is type(kl)
    assert rec.keywords("compression_quality_index")["kl_divergence"] == kl
    assert entry["score"] == pytest.approx((88 / 90) * 4.0 / (1 + (kl or 0.0)))


@pytest.mark.parametrize("failing,message,kl", [
    ("apply_structured_pruning", "out of memory", None),
    ("get_model_size_mb", "out of memory", None),
    ("measure_accuracy", "out of memory", None),
    ("measure_latency", "out of memory", None),
    ("no mean_ms", "'mean_ms'", None),
    ("report without get", "'int' object has no attribute 'get'", None),
    ("value float rejects", "could not convert string to float: 'abc'", None),
    ("compression_quality_index", "out of memory", 0.25),
])
def test_pruning_failure_scores_zero_warns_once_marks_and_saves(rec, capsys, tmp_path, failing, message, kl):
    rec.failing = failing
    if failing == "no mean_ms":
        rec.latency = {"median_ms": 4.0}
    elif failing == "report without get":
        rec.compressed = Compressed(5)
    elif failing == "value float rejects":
        rec.compressed = Compressed({"behavioral_probe": {"metric": "kl_divergence", "value": "abc"}})
    path = tmp_path / "c.json"
    cache = {}
    entry = _prune(cache, path, latency_iters=3)
    assert capsys.readouterr().out == (
        WARN + f"Pruning eval failed (ratio=0.800, max_ratio=1.00, steps=1): {message}\n")
    assert list(entry) == PRUNE_KEYS + ["failed"]
    assert entry == {"pruning_ratio": 0.8, "max_pruning_ratio": 1.0, "fine_tune_epochs": 1, "fine_tune_lr": 0.0001,
                     "iterative_steps": 1, "accuracy": 0.0, "kl_divergence": kl, "size_mb": 20.0,
                     "latency_ms": 8.0, "score": 0.0, "phase": "uncached", "proxy_score": None,
                     "real_score": 0.0, "failed": True}
    assert rec.names()[-1] == "_save_cache"
    assert json.loads(path.read_text()) == {"0.8|1.0|1|0.0001|1": entry}
    saves = len(rec.calls)
    assert _prune(cache, path) is entry
    assert capsys.readouterr().out == "" and len(rec.calls) == saves
    # A later run takes the failure for no measurement and evaluates again.
    assert _load_cache(str(path)) == {}


def test_pruning_without_report_attribute_is_no_failure(rec, tmp_path):
    rec.compressed = types.SimpleNamespace()
    entry = _prune({}, tmp_path / "c.json")
    assert "failed" not in entry and entry["kl_divergence"] is None


def test_successful_entries_survive_a_reload_failures_do_not(rec, tmp_path):
    path = tmp_path / "c.json"
    cache = {}
    good = _prune(cache, path, ratio=0.2)
    rec.failing = "measure_accuracy"
    _prune(cache, path, ratio=0.4)
    assert list(_load_cache(str(path)).items()) == [("0.2|1.0|1|0.0001|1", good)]


# ---------------------------------------------------------------- one real run of each


class TinyNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 16, 3, padding=1)
        self.fc1 = nn.Linear(16 * 4 * 4, 32)
        self.fc2 = nn.Linear(32, 4)

    def forward(self, x):
        return self.fc2(torch.relu(self.fc1(torch.relu(self.conv(x)).flatten(1))))


def test_real_evaluations_leave_the_model_untouched(tmp_path, capsys):
    torch.manual_seed(0)
    model = TinyNet()
    state = {k: v.clone() for k, v in model.state_dict().items()}
    data = TensorDataset(torch.randn(16, 3, 4, 4), torch.randint(0, 4, (16,)))
    loader = DataLoader(data, batch_size=8)

    eps = _evaluate_epsilon(model, loader, "cpu", 0.25, 50.0, 1.0, None, 10, {})
    assert "failed" not in eps and eps["size_mb"] > 0 and 0.0 <= eps["accuracy"] <= 100.0
    prune = _evaluate_pruning_config(model, loader, loader, "cpu", 0.25, 0, 0.0001, 1, 50.0, 1.0, 1.0, {},
                                     str(tmp_path / "c.json"), num_classes=4, num_calibration_batches=1,
                                     input_shape=(1, 3, 4, 4), latency_iters=1)
    assert "failed" not in prune and prune["latency_ms"] > 0
    assert type(prune["kl_divergence"]) is float
    assert "\u26a0" not in capsys.readouterr().out
    assert all(torch.equal(v, state[k]) for k, v in model.state_dict().items())
