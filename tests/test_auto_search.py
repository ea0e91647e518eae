"""Automatic search: veltranox._search.run_auto_search.

The searches are replaced by recording stand-ins (a module object planted as
sys.modules["veltranox.optimization"]) and the measurements by recording
functions on veltranox.helper_functions, so every argument, line and returned
object can be checked exactly.
"""

import importlib
import inspect
import subprocess
import sys
import types

import pytest
import torch
from torch import nn

import veltranox._search as search
import veltranox.helper_functions as helper_functions

EPS_HEAD = "\n[Auto Search] Searching for optimal LRF epsilon...\n"
PRUNE_HEAD = "\n[Auto Search] Searching for optimal pruning ratio...\n"
EPS_NONE = "[Auto Search] LRF search found no improvement — keeping default epsilon."
PRUNE_NONE = "[Auto Search] Pruning search found no viable config — keeping defaults."

PARAMS = ("model: 'nn.Module', dataloader: 'DataLoader', device: 'str', use_lrf: 'bool', use_pruning: 'bool', "
          "lrf_epsilon: 'float', pruning_ratio: 'float', pruning_max_ratio: 'float', pruning_model_type: 'str', "
          "pruning_num_classes: 'int', pruning_cal_batches: 'int', lrf_min_layer_size: 'int', "
          "input_shape: 'tuple', num_trials: 'int', baseline_accuracy: 'Optional[float]', "
          "baseline_size: 'float', accuracy_drop_threshold: 'float', **kwargs")
NAMES = [p.split(":")[0] for p in PARAMS.split(", ")][:-1]


class Tag:
    """A distinct argument object, so the test can check it is passed on as itself."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<{self.name}>"


class TinyNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(4, 2)

    def forward(self, x):
        return self.fc(x)


class TinyBertModel(TinyNet):
    pass


class NLPClassifierWrapper(TinyNet):
    pass


class RobertaForSequenceClassification(TinyNet):
    pass


class Harness:
    """Stand-ins for both searches and both measurements, recording every call.

    An outcome that is an exception instance is raised; anything else is returned.
    """

    def __init__(self, monkeypatch):
        self.calls = []
        self.eps_outcome = (0.3, {}, [])
        self.prune_outcome = ({"pruning_ratio": 0.25, "pruning_max_ratio": 0.5, "iterative_steps": 2}, {}, [])
        self.accuracy = Tag("measured_accuracy")
        self.latency = {"mean_ms": 2.5}
        self.module = types.ModuleType("veltranox.optimization")
        self.module.find_optimal_epsilon_smart = self._stand_in("eps", lambda: self.eps_outcome)
        self.module.find_optimal_pruning_params = self._stand_in("prune", lambda: self.prune_outcome)
        monkeypatch.setitem(sys.modules, "veltranox.optimization", self.module)
        monkeypatch.setattr(helper_functions, "measure_accuracy", self._stand_in("accuracy", lambda: self.accuracy))
        monkeypatch.setattr(helper_functions, "measure_latency", self._stand_in("latency", lambda: self.latency))
        self.args = {
            "model": TinyNet(),
            "dataloader": Tag("dataloader"),
            "device": Tag("device"),
            "use_lrf": True,
            "use_pruning": True,
            "lrf_epsilon": 0.5,
            "pruning_ratio": 0.3,
            "pruning_max_ratio": Tag("pruning_max_ratio"),
            "pruning_model_type": Tag("pruning_model_type"),
            "pruning_num_classes": Tag("pruning_num_classes"),
            "pruning_cal_batches": Tag("pruning_cal_batches"),
            "lrf_min_layer_size": Tag("lrf_min_layer_size"),
            "input_shape": Tag("input_shape"),
            "num_trials": 10,
            "baseline_accuracy": Tag("baseline_accuracy"),
            "baseline_size": Tag("baseline_size"),
            "accuracy_drop_threshold": Tag("accuracy_drop_threshold"),
        }

    def _stand_in(self, name, outcome):
        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            result = outcome()
            if isinstance(result, BaseException):
                raise result
            return result

        return record

    def run(self, **overrides):
        return search.run_auto_search(**{**self.args, **overrides})

    def called(self, name):
        return [(args, kwargs) for n, args, kwargs in self.calls if n == name]

    def only_call(self, name):
        (call,) = self.called(name)
        return call


@pytest.fixture
def harness(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    return Harness(monkeypatch)


def assert_passed_on(got, expected):
    """Keyword by keyword, in order: the very objects, or equal plain values."""
    assert list(got) == [k for k, _ in expected]
    for key, value in expected:
        if isinstance(value, (int, float, str)):
            assert got[key] == value and type(got[key]) is type(value), key
        else:
            assert got[key] is value, key


def unpack3(value):
    a, b, c = value


def python_error(action):
    """The message Python itself gives for the failing operation."""
    try:
        action()
    except Exception as exc:
        return str(exc)
    raise AssertionError("the action did not fail")


# ---------------------------------------------------------------------------
# Start-up and signature


def test_module_binds_its_names_in_order():
    import typing

    from torch.utils.data import DataLoader

    assert search.__doc__ == ("\nAuto hyperparameter search.\nCalled by compress() when auto_search=True.\n"
                              "Wraps optimization without exposing it.\n")
    names = [k for k in vars(search) if not (k.startswith("__") and k.endswith("__"))]
    assert names == ["Optional", "Tuple", "torch", "nn", "DataLoader", "run_auto_search"]
    assert list(vars(search)).index("__test__") > list(vars(search)).index("run_auto_search")
    assert search.__test__ == {}
    assert search.Optional is typing.Optional and search.Tuple is typing.Tuple
    assert search.torch is torch and search.nn is torch.nn and search.DataLoader is DataLoader


def test_import_loads_no_sibling_and_prints_nothing():
    code = ("import sys\n"
            "import veltranox._search as s\n"
            "assert callable(s.run_auto_search)\n"
            "loaded = [m for m in ('veltranox.optimization', 'veltranox.compression', "
            "'veltranox.helper_functions', 'optimization', 'helper_functions') if m in sys.modules]\n"
            "assert not loaded, loaded\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""


def _reference():
    namespace = {}
    exec(f"def run_auto_search({PARAMS}) -> 'Tuple[float, float, int]': pass", namespace)
    return namespace["run_auto_search"]


def test_signature_matches_a_plain_python_def():
    fn, ref = search.run_auto_search, _reference()
    assert inspect.signature(fn) == inspect.signature(ref)
    assert str(inspect.signature(fn)) == f"({PARAMS}) -> 'Tuple[float, float, int]'"
    assert fn.__name__ == fn.__qualname__ == "run_auto_search"
    assert fn.__module__ == "veltranox._search"
    assert fn.__defaults__ is None and fn.__kwdefaults__ is None
    assert fn.__annotations__ == ref.__annotations__
    assert list(fn.__annotations__) == list(ref.__annotations__)
    assert fn.__doc__ == ("\n    Run hyperparameter search and return (lrf_epsilon, pruning_ratio, pruning_steps).\n"
                          "    ")


BAD_CALLS = [
    ((), {}),
    (tuple(range(16)), {}),
    (tuple(range(18)), {}),
    (tuple(range(18)), {"auto_search": True}),
    (tuple(range(17)), {"model": 0}),
    ((0, 1), {"dataloader": 1, "extra": 2}),
    ((), {"model": 0, "num_trials": 1, "auto_search": True}),
]


@pytest.mark.parametrize("args,kwargs", BAD_CALLS)
def test_binding_errors_use_the_interpreters_wording_before_any_work(harness, args, kwargs):
    with pytest.raises(TypeError) as expected:
        _reference()(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        search.run_auto_search(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    assert harness.calls == []


def test_positional_call_and_extra_keywords_change_nothing(harness, capsys):
    by_keyword = harness.run()
    out_keyword = capsys.readouterr().out
    calls_keyword = harness.calls[:]
    harness.calls.clear()
    positional = [harness.args[name] for name in NAMES]
    by_position = search.run_auto_search(*positional, auto_search=True, num_classes=3, verbose=object())
    assert by_position == by_keyword == (0.3, 0.25, 2)
    assert capsys.readouterr().out == out_keyword
    assert harness.calls == calls_keyword


# ---------------------------------------------------------------------------
# What reaches the measurements and the searches


@pytest.mark.parametrize("num_trials,half", [(0, 5), (9, 5), (10, 5), (11, 5), (12, 6), (15, 7), (16, 8), (40, 20)])
def test_searches_get_their_keywords_budget_and_cache_files(harness, num_trials, half):
    harness.run(num_trials=num_trials)
    a = harness.args
    assert [name for name, _, _ in harness.calls] == ["latency", "eps", "prune"]
    latency = harness.latency["mean_ms"]

    eps_args, eps_kwargs = harness.only_call("eps")
    assert eps_args == ()
    assert_passed_on(eps_kwargs, [
        ("model", a["model"]), ("test_loader", a["dataloader"]), ("device", a["device"]),
        ("baseline_accuracy", a["baseline_accuracy"]), ("baseline_size", a["baseline_size"]),
        ("baseline_latency_ms", latency), ("num_trials", half), ("cache_path", "veltranox_eps_cache.json"),
        ("min_layer_size", a["lrf_min_layer_size"]), ("accuracy_drop_threshold", a["accuracy_drop_threshold"]),
    ])

    prune_args, prune_kwargs = harness.only_call("prune")
    assert prune_args == ()
    assert_passed_on(prune_kwargs, [
        ("model", a["model"]), ("dataloader", a["dataloader"]), ("test_loader", a["dataloader"]),
        ("device", a["device"]), ("baseline_accuracy", a["baseline_accuracy"]),
        ("baseline_size", a["baseline_size"]), ("baseline_latency_ms", latency), ("num_trials", half),
        ("cache_path", "veltranox_prune_cache.json"), ("model_type", a["pruning_model_type"]),
        ("num_classes", a["pruning_num_classes"]), ("num_calibration_batches", a["pruning_cal_batches"]),
        ("max_pruning_ratio", a["pruning_max_ratio"]),
        ("accuracy_drop_threshold", a["accuracy_drop_threshold"]),
    ])


def test_budget_goes_through_python_arithmetic(harness):
    harness.run(num_trials=23.0)
    assert harness.only_call("eps")[1]["num_trials"] == 11.0
    assert isinstance(harness.only_call("prune")[1]["num_trials"], float)
    harness.calls.clear()
    with pytest.raises(TypeError):
        harness.run(num_trials="twelve")
    assert [name for name, _, _ in harness.calls] == ["latency"]


@pytest.mark.parametrize("given", [None, 0.0])
def test_baseline_accuracy_is_measured_only_when_none(harness, given):
    harness.run(baseline_accuracy=given)
    a = harness.args
    if given is None:
        args, kwargs = harness.only_call("accuracy")
        assert args == (a["model"], a["dataloader"], a["device"]) and kwargs == {}
        expected = harness.accuracy
    else:
        assert harness.called("accuracy") == []
        expected = given
    assert harness.only_call("eps")[1]["baseline_accuracy"] is expected
    assert harness.only_call("prune")[1]["baseline_accuracy"] is expected


@pytest.mark.parametrize("use_lrf,use_pruning", [(False, False), (True, 0), ([], "yes")])
def test_a_switched_off_search_keeps_the_callers_objects_and_prints_nothing(harness, capsys, use_lrf,
                                                                             use_pruning):
    eps, ratio = Tag("caller_eps"), Tag("caller_ratio")
    result = harness.run(use_lrf=use_lrf, use_pruning=use_pruning, lrf_epsilon=eps, pruning_ratio=ratio,
                         baseline_accuracy=None)
    out = capsys.readouterr().out
    assert [name for name, _, _ in harness.calls][:2] == ["accuracy", "latency"]
    assert bool(harness.called("eps")) == bool(use_lrf)
    assert bool(harness.called("prune")) == bool(use_pruning)
    if use_lrf:
        assert result[0] == 0.3 and out.startswith(EPS_HEAD)
    else:
        assert result[0] is eps and "LRF" not in out
    if use_pruning:
        assert result[1:] == (0.25, 2) and PRUNE_HEAD in out
    else:
        assert result[1] is ratio and result[2] == 1 and type(result[2]) is int and "pruning" not in out
    if not use_lrf and not use_pruning:
        assert out == ""


# ---------------------------------------------------------------------------
# Search outcomes


class NoStepsDict(dict):
    def get(self, key, default=None):
        if key == "iterative_steps":
            raise LookupError("steps unavailable")
        return super().get(key, default)


EPS_CASES = [
    ("value", (0.123456, {}, []), 0.123456, "[Auto Search] Best LRF epsilon: 0.1235"),
    ("zero", (0.0, {}, []), 0.0, "[Auto Search] Best LRF epsilon: 0.0000"),
    ("tensor", (torch.tensor(0.25), {}, []), "same", "[Auto Search] Best LRF epsilon: 0.2500"),
    ("none", (None, {"0.5": {}}, [1]), "caller", EPS_NONE),
    ("raises", RuntimeError("cache unreadable"), "caller", "cache unreadable"),
    ("raises empty", ValueError(), "caller", ""),
    ("two items", (0.2, {}), "caller", lambda: unpack3((0.2, {}))),
    ("four items", (0.2, {}, [], 0), "caller", lambda: unpack3((0.2, {}, [], 0))),
    ("not iterable", None, "caller", lambda: unpack3(None)),
    ("does not format", ("0.2", {}, []), "caller", lambda: format("0.2", ".4f")),
]


@pytest.mark.parametrize("outcome,expected,line", [c[1:] for c in EPS_CASES], ids=[c[0] for c in EPS_CASES])
def test_epsilon_search_outcomes(harness, capsys, outcome, expected, line):
    harness.eps_outcome = outcome
    eps, ratio, steps = harness.run(use_pruning=False)
    if callable(line):
        line = python_error(line)
    if expected == "caller":
        assert eps is harness.args["lrf_epsilon"]
    elif expected == "same":
        assert eps is outcome[0]
    else:
        assert eps == expected and type(eps) is type(expected)
    if not line.startswith("[Auto Search]"):
        line = f"[Auto Search] LRF search failed ({line}) — keeping default epsilon."
    assert capsys.readouterr().out == EPS_HEAD + line + "\n"
    assert ratio is harness.args["pruning_ratio"] and steps == 1


PRUNE_CASES = [
    ("full", ({"pruning_ratio": 0.25, "pruning_max_ratio": 0.5, "iterative_steps": 2}, {}, []), (0.25, 2),
     "[Auto Search] Best pruning ratio: 0.2500, steps: 2, max ratio: 0.50"),
    ("no max ratio", ({"pruning_ratio": 0.4}, {}, []), (0.4, 1), "[Auto Search] Best pruning ratio: 0.4000, steps: 1"),
    ("empty dict", ({}, {}, []), ("caller", 1), "[Auto Search] Best pruning ratio: 0.3000, steps: 1"),
    ("max ratio none", ({"pruning_ratio": 0.1, "pruning_max_ratio": None, "iterative_steps": 3}, {}, []),
     (0.1, 3), "[Auto Search] Best pruning ratio: 0.1000, steps: 3"),
    ("none", (None, {}, []), ("caller", 1), PRUNE_NONE),
    ("raises", RuntimeError("pruner crashed"), ("caller", 1), "pruner crashed"),
    ("raises empty", RuntimeError(""), ("caller", 1), ""),
    ("two items", ({"pruning_ratio": 0.2}, {}), ("caller", 1),
     lambda: unpack3(({}, {}))),
    ("no get", ([0.2, 2], {}, []), ("caller", 1), lambda: [].get),
    ("ratio does not format", ({"pruning_ratio": "0.2", "iterative_steps": 2}, {}, []), ("caller", 1),
     lambda: format("0.2", ".4f")),
    ("max ratio does not format", ({"pruning_ratio": 0.2, "pruning_max_ratio": "half"}, {}, []), ("caller", 1),
     lambda: format("half", ".2f")),
    ("get raises for steps", (NoStepsDict(pruning_ratio=0.2, iterative_steps=2), {}, []), ("caller", 1),
     "steps unavailable"),
]


@pytest.mark.parametrize("outcome,expected,line", [c[1:] for c in PRUNE_CASES], ids=[c[0] for c in PRUNE_CASES])
def test_pruning_search_outcomes(harness, capsys, outcome, expected, line):
    harness.prune_outcome = outcome
    eps, ratio, steps = harness.run(use_lrf=False)
    if callable(line):
        line = python_error(line)
    if expected[0] == "caller":
        assert ratio is harness.args["pruning_ratio"]
    else:
        assert ratio == expected[0]
    assert steps == expected[1]
    if not line.startswith("[Auto Search]"):
        line = f"[Auto Search] Pruning search failed ({line}) — keeping defaults."
    assert capsys.readouterr().out == PRUNE_HEAD + line + "\n"
    assert eps is harness.args["lrf_epsilon"]


def test_failed_epsilon_search_does_not_stop_the_pruning_search(harness, capsys):
    harness.eps_outcome = RuntimeError("svd did not converge")
    result = harness.run()
    assert result == (harness.args["lrf_epsilon"], 0.25, 2)
    assert result[0] is harness.args["lrf_epsilon"]
    assert capsys.readouterr().out == (
        EPS_HEAD + "[Auto Search] LRF search failed (svd did not converge) — keeping default epsilon.\n"
        + PRUNE_HEAD + "[Auto Search] Best pruning ratio: 0.2500, steps: 2, max ratio: 0.50\n")
    # The pruning search works on the caller's model, whatever the epsilon search did.
    assert harness.only_call("prune")[1]["model"] is harness.args["model"]


@pytest.mark.parametrize("which", ["eps", "prune"])
def test_interrupts_are_not_caught(harness, capsys, which):
    setattr(harness, f"{which}_outcome", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        harness.run()
    assert "failed" not in capsys.readouterr().out


def test_missing_search_is_a_failed_search(harness, capsys):
    del harness.module.find_optimal_epsilon_smart
    eps, ratio, steps = harness.run()
    assert eps is harness.args["lrf_epsilon"] and (ratio, steps) == (0.25, 2)
    assert "[Auto Search] LRF search failed (module 'veltranox.optimization' has no attribute " \
           "'find_optimal_epsilon_smart') — keeping default epsilon." in capsys.readouterr().out


# ---------------------------------------------------------------------------
# Loading the modules


def test_package_modules_are_used_not_same_named_files(harness, tmp_path, monkeypatch, capsys):
    for bare in ("optimization", "helper_functions"):
        (tmp_path / f"{bare}.py").write_text("raise ImportError('the bare-named file was imported')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.invalidate_caches()
    assert harness.run(baseline_accuracy=None) == (0.3, 0.25, 2)
    assert [name for name, _, _ in harness.calls] == ["accuracy", "latency", "eps", "prune"]
    assert "optimization" not in sys.modules and "helper_functions" not in sys.modules


def test_no_bare_named_module_is_needed(harness):
    assert importlib.util.find_spec("optimization") is None
    assert importlib.util.find_spec("helper_functions") is None
    assert harness.run() == (0.3, 0.25, 2)
    assert "optimization" not in sys.modules and "helper_functions" not in sys.modules


@pytest.mark.parametrize("missing", ["veltranox.optimization", "veltranox.helper_functions"])
def test_import_errors_reach_the_caller_before_anything_runs(harness, monkeypatch, capsys, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    with pytest.raises(ModuleNotFoundError):
        harness.run(baseline_accuracy=None)
    assert harness.calls == []
    assert capsys.readouterr().out == ""


def test_failed_accuracy_measurement_reaches_the_caller(harness, capsys):
    harness.accuracy = RuntimeError("loader exhausted")
    with pytest.raises(RuntimeError, match="^loader exhausted$"):
        harness.run(baseline_accuracy=None)
    assert [name for name, _, _ in harness.calls] == ["accuracy"]
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Baseline latency


@pytest.mark.parametrize("latency,message", [
    (RuntimeError("expected scalar type Long"), "expected scalar type Long"),
    ({"median_ms": 3.0}, "'mean_ms'"),
    (None, "'NoneType' object is not subscriptable"),
    (RuntimeError(""), ""),
])
def test_failed_latency_measurement_gives_one_millisecond(harness, capsys, latency, message):
    harness.latency = latency
    assert harness.run() == (0.3, 0.25, 2)
    for name in ("eps", "prune"):
        value = harness.only_call(name)[1]["baseline_latency_ms"]
        assert value == 1.0 and type(value) is float
    out = capsys.readouterr().out
    assert out.startswith(f"[Auto Search] Latency measurement failed ({message}) — using 1.0 ms.\n" + EPS_HEAD)


@pytest.mark.parametrize("model_class,text", [
    (TinyNet, False),
    (TinyBertModel, True),
    (NLPClassifierWrapper, True),
    (RobertaForSequenceClassification, True),
    (type("ALBERTEncoder", (TinyNet,), {}), True),
    (type("NLPClassifierWrapperV2", (TinyNet,), {}), False),
])
def test_latency_call_matches_the_model_kind(harness, capsys, model_class, text):
    model = model_class()
    harness.run(model=model)
    args, kwargs = harness.only_call("latency")
    assert args[0] is model and args[1] is harness.args["input_shape"] and args[2] is harness.args["device"]
    assert len(args) == 3
    expected = {"num_iterations": 10, "warmup": 3}
    if text:
        expected["input_dtype"] = torch.long
    assert list(kwargs.items()) == list(expected.items())
    assert "Latency" not in capsys.readouterr().out


# ---------------------------------------------------------------------------
# One real run


def _digits_mlp():
    from sklearn.datasets import load_digits
    from torch.utils.data import DataLoader, TensorDataset

    torch.manual_seed(0)
    x, y = load_digits(return_X_y=True)
    data = TensorDataset(torch.tensor(x / 16.0, dtype=torch.float32), torch.tensor(y))
    loader = DataLoader(data, batch_size=128)
    model = nn.Sequential(nn.Linear(64, 128), nn.ReLU(), nn.Linear(128, 128), nn.ReLU(), nn.Linear(128, 10))
    opt = torch.optim.Adam(model.parameters(), lr=1e-2)
    for _ in range(5):
        for xb, yb in DataLoader(data, batch_size=64, shuffle=True):
            opt.zero_grad()
            nn.functional.cross_entropy(model(xb), yb).backward()
            opt.step()
    return model.eval(), loader


def test_real_low_rank_search_on_a_toy_mlp(tmp_path, monkeypatch):
    optimization = importlib.import_module("veltranox.optimization")
    if not hasattr(optimization, "find_optimal_epsilon_smart"):
        pytest.skip("the epsilon search is not built yet")
    monkeypatch.chdir(tmp_path)
    model, loader = _digits_mlp()
    real = optimization.find_optimal_epsilon_smart
    results = []

    def recording(**kwargs):
        results.append(real(**kwargs))
        return results[-1]

    monkeypatch.setattr(optimization, "find_optimal_epsilon_smart", recording)
    caller_eps = 0.75
    eps, ratio, steps = search.run_auto_search(
        model, loader, "cpu", True, False, caller_eps, 0.3, 0.5, "classifier", 10, 2, 64, (1, 64), 10, None,
        helper_functions.get_model_size_mb(model), 5.0)
    assert (tmp_path / "veltranox_eps_cache.json").is_file()
    assert not (tmp_path / "veltranox_prune_cache.json").exists()
    (found, _, _), = results
    assert eps is (caller_eps if found is None else found)
    assert (ratio, steps) == (0.3, 1)
