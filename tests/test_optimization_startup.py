"""Start-up of veltranox.optimization: its namespace, function objects, and the once-per-process import."""

import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import veltranox.optimization as optimization
from reference_functions import assert_same_type_errors, reference

IMPORTED = ["copy", "json", "os", "Callable", "Dict", "List", "Optional", "Tuple", "torch", "nn", "DataLoader",
            "_manual_dynamic_quantize", "apply_low_rank_factorization", "apply_structured_pruning",
            "get_model_size_mb", "measure_accuracy", "measure_latency"]
BOUND = ["_load_cache", "_save_cache", "compression_quality_index", "_efficiency_score", "_build_proxy_model",
         "_validate_proxy_correlation", "_ternary_search", "_evaluate_epsilon", "_evaluate_pruning_config"]
SEARCHES = ["find_optimal_epsilon_smart", "find_optimal_pruning_params"]

SIGNATURES = [
    ("_load_cache", "cache_path: 'str'", "dict"),
    ("_save_cache", "cache: 'dict', cache_path: 'str'", "None"),
    ("compression_quality_index",
     "accuracy: 'float', size_mb: 'float', baseline_accuracy: 'float', baseline_size: 'float', "
     "latency_ms: 'Optional[float]' = None, baseline_latency_ms: 'Optional[float]' = None, "
     "kl_divergence: 'Optional[float]' = None, w_accuracy: 'float' = 1.0, w_size: 'float' = 1.0, "
     "w_latency: 'float' = 1.0, w_kl: 'float' = 1.0", "float"),
    ("_build_proxy_model", "model: 'nn.Module'", "Tuple[nn.Module, str]"),
    ("_validate_proxy_correlation",
     "real_model: 'nn.Module', proxy_model: 'nn.Module', proxy_device: 'str', real_device: 'str', "
     "correlation_eval_fns: 'List[Callable]'", "bool"),
    ("_ternary_search",
     "score_fn: 'Callable[[float], Tuple[float, dict]]', low: 'float', high: 'float', tolerance: 'float', "
     "max_iterations: 'int', phase_label: 'str' = 'ternary'", "Tuple[float, List[dict]]"),
    ("_evaluate_epsilon",
     "model: 'nn.Module', test_loader: 'DataLoader', device: 'str', epsilon: 'float', "
     "baseline_accuracy: 'float', baseline_size: 'float', baseline_latency_ms: 'float', min_layer_size: 'int', "
     "cache: 'dict', input_shape: 'tuple' = (1, 3, 224, 224), latency_iters: 'int' = 10, "
     "w_accuracy: 'float' = 1.0, w_size: 'float' = 1.0, w_latency: 'float' = 1.0", "dict"),
    ("_evaluate_pruning_config",
     "model: 'nn.Module', dataloader: 'DataLoader', test_loader: 'DataLoader', device: 'str', "
     "pruning_ratio: 'float', fine_tune_epochs: 'int', fine_tune_lr: 'float', iterative_steps: 'int', "
     "baseline_accuracy: 'float', baseline_size: 'float', baseline_latency_ms: 'float', cache: 'dict', "
     "cache_path: 'str', model_type: 'str' = 'classifier', num_classes: 'int' = 10, "
     "num_calibration_batches: 'int' = 50, max_pruning_ratio: 'float' = 1.0, round_to: 'Optional[int]' = None, "
     "isomorphic: 'bool' = False, input_shape: 'tuple' = (1, 3, 224, 224), latency_iters: 'int' = 10, "
     "w_accuracy: 'float' = 1.0, w_size: 'float' = 1.0, w_latency: 'float' = 1.0, w_kl: 'float' = 1.0", "dict"),
    ("find_optimal_epsilon_smart",
     "model: 'nn.Module', test_loader: 'DataLoader', device: 'str', baseline_accuracy: 'float', "
     "baseline_size: 'float', baseline_latency_ms: 'Optional[float]' = None, tolerance: 'float' = 0.05, "
     "num_trials: 'int' = 15, cache_path: 'str' = 'epsilon_cache.json', min_layer_size: 'int' = 64, "
     "input_shape: 'tuple' = (1, 3, 224, 224), w_accuracy: 'float' = 1.0, w_size: 'float' = 1.0, "
     "w_latency: 'float' = 1.0, accuracy_drop_threshold: 'float' = 5.0", "Tuple[Optional[float], dict, list]"),
    ("find_optimal_pruning_params",
     "model: 'nn.Module', dataloader: 'DataLoader', test_loader: 'DataLoader', device: 'str', "
     "baseline_accuracy: 'float', baseline_size: 'float', baseline_latency_ms: 'Optional[float]' = None, "
     "num_trials: 'int' = 16, cache_path: 'str' = 'pruning_search_cache.json', model_type: 'str' = 'classifier', "
     "num_classes: 'int' = 10, num_calibration_batches: 'int' = 50, max_pruning_ratio: 'float' = 1.0, "
     "round_to: 'Optional[int]' = None, isomorphic: 'bool' = False, input_shape: 'tuple' = (1, 3, 224, 224), "
     "w_accuracy: 'float' = 1.0, w_size: 'float' = 1.0, w_latency: 'float' = 1.0, w_kl: 'float' = 1.0, "
     "accuracy_drop_threshold: 'float' = 5.0", "Tuple[Optional[dict], dict, list]"),
]
MODULE_DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
# Taken at collection: a test that deletes and restores a global moves it to the end.
NAMES_AT_IMPORT = list(vars(optimization))


def test_globals_are_bound_in_order():
    names = NAMES_AT_IMPORT
    assert set(n for n in names if n.startswith("__") and n.endswith("__")) <= MODULE_DUNDERS
    user = [n for n in names if n not in MODULE_DUNDERS]
    assert user[: len(IMPORTED) + len(BOUND)] == IMPORTED + BOUND
    assert user[len(IMPORTED) + len(BOUND):] == SEARCHES


def test_imported_globals_are_the_named_objects():
    import copy
    import json
    import typing

    import torch
    from torch.utils.data import DataLoader

    import veltranox.compression as compression
    import veltranox.helper_functions as helpers

    assert optimization.copy is copy and optimization.json is json and optimization.os is os
    for name in ["Callable", "Dict", "List", "Optional", "Tuple"]:
        assert getattr(optimization, name) is getattr(typing, name)
    assert optimization.torch is torch and optimization.nn is torch.nn and optimization.DataLoader is DataLoader
    for name in ["_manual_dynamic_quantize", "apply_low_rank_factorization", "apply_structured_pruning"]:
        assert getattr(optimization, name) is getattr(compression, name)
    for name in ["get_model_size_mb", "measure_accuracy", "measure_latency"]:
        assert getattr(optimization, name) is getattr(helpers, name)


def test_efficiency_score_is_the_cqi_object():
    assert optimization._efficiency_score is optimization.compression_quality_index


def test_every_input_shape_default_is_one_tuple():
    shapes = [optimization._evaluate_epsilon.__defaults__[0], optimization._evaluate_pruning_config.__defaults__[6]]
    for name in SEARCHES:
        shapes.append(inspect.signature(getattr(optimization, name)).parameters["input_shape"].default)
    assert shapes[0] == (1, 3, 224, 224)
    assert all(shape is shapes[0] for shape in shapes)


def test_module_docstring_has_its_sections():
    doc = optimization.__doc__
    for section in ["Public API", "Compression Quality Index (CQI)", "Proxy Model Infrastructure",
                    "num_trials Budget Allocation", "Design rules"]:
        assert section in doc
    for name in ["find_optimal_epsilon_smart", "find_optimal_pruning_params", "compression_quality_index"]:
        assert name in doc


@pytest.mark.parametrize("name,params,result", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signature_matches_table(name, params, result):
    fn = getattr(optimization, name)
    ref = reference(name, params, result)
    assert str(inspect.signature(fn)) == f"({params}) -> {result!r}"
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "veltranox.optimization"
    assert fn.__defaults__ == ref.__defaults__
    assert fn.__kwdefaults__ is None
    assert list(fn.__annotations__.items()) == list(ref.__annotations__.items())
    assert all(isinstance(v, str) for v in fn.__annotations__.values())
    assert fn.__doc__
    assert_same_type_errors(fn, ref)


def test_documented_defaults():
    assert optimization.compression_quality_index.__defaults__ == (None, None, None, 1.0, 1.0, 1.0, 1.0)
    assert optimization._ternary_search.__defaults__ == ("ternary",)
    assert optimization._evaluate_epsilon.__defaults__ == ((1, 3, 224, 224), 10, 1.0, 1.0, 1.0)
    assert optimization._evaluate_pruning_config.__defaults__ == (
        "classifier", 10, 50, 1.0, None, False, (1, 3, 224, 224), 10, 1.0, 1.0, 1.0, 1.0)
    assert optimization._load_cache.__annotations__ == {"cache_path": "str", "return": "dict"}


def test_replaced_global_is_called_at_run_time(monkeypatch):
    monkeypatch.setattr(optimization, "compression_quality_index", lambda *a, **k: 7.5)
    monkeypatch.setattr(optimization, "apply_low_rank_factorization", lambda model, **k: model)
    monkeypatch.setattr(optimization, "get_model_size_mb", lambda m: 1.0)
    monkeypatch.setattr(optimization, "measure_accuracy", lambda m, loader, device: 50.0)
    entry = optimization._evaluate_epsilon(None, None, "cpu", 0.5, 90.0, 2.0, 1.0, 64, {})
    assert entry["score"] == 7.5


PACKAGE_DIR = os.path.dirname(os.path.abspath(optimization.__file__))
# torchmetrics alone takes seconds to import; the start-ups below only bind its name.
LIGHT = "import sys, types; sys.modules['torchmetrics'] = types.ModuleType('torchmetrics')\n"


def _run(code, cwd=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(PACKAGE_DIR), os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300, cwd=cwd, env=env)


def test_start_up_is_silent_and_runs_once_whatever_the_name_or_the_route(tmp_path):
    result = _run(LIGHT + textwrap.dedent(f"""
        import importlib
        import veltranox.optimization as first
        functions = {{k: v for k, v in vars(first).items() if callable(v)}}

        del sys.modules['veltranox.optimization']
        import veltranox.optimization as again
        assert again is first

        assert importlib.reload(first) is first
        assert list(vars(first)) == list(vars(again))
        assert all(getattr(first, k) is v for k, v in functions.items())

        sys.path.insert(0, {PACKAGE_DIR!r})
        import optimization
        assert optimization is first
        assert first.__name__ == 'veltranox.optimization'
        assert sys.modules['optimization'] is sys.modules['veltranox.optimization'] is first
        assert importlib.import_module('optimization') is first
    """), cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""
    assert list(tmp_path.iterdir()) == []


def test_bare_name_first_keeps_that_name():
    result = _run(LIGHT + textwrap.dedent(f"""
        sys.path.insert(0, {PACKAGE_DIR!r})
        import optimization
        import veltranox.optimization as packaged
        assert packaged is optimization
        assert packaged.__name__ == 'optimization'
        assert packaged.compression_quality_index(90, 10, 90, 20) == 2.0
    """))
    assert result.returncode == 0, result.stderr


# Each case, in the order the start-up meets them: code that breaks one
# dependency, the check of the error the import raises, code that mends it.
FAILED_START_UPS = [
    ("sys.modules['torch'] = None",
     "type(e) is ModuleNotFoundError and e.name == 'torch'",
     "del sys.modules['torch']"),
    # The helper module is blocked too: the compression error must come first.
    ("import veltranox.compression as c\n"
     "saved = c.apply_structured_pruning\n"
     "del c.apply_structured_pruning\n"
     "sys.modules['veltranox.helper_functions'] = None",
     "type(e) is ImportError and e.name == 'veltranox.compression' and str(e).startswith("
     "\"cannot import name 'apply_structured_pruning' from 'veltranox.compression' (\")",
     "c.apply_structured_pruning = saved\n"
     "del sys.modules['veltranox.helper_functions']"),
    ("sys.modules['veltranox.helper_functions'] = None",
     "type(e) is ModuleNotFoundError and e.name == 'veltranox.helper_functions'",
     "del sys.modules['veltranox.helper_functions']"),
]


def test_failed_start_up_leaves_nothing_and_the_next_import_runs_it_again():
    # One process for all cases: a start-up that succeeded would not run again.
    code = LIGHT + "import veltranox\n"
    for break_it, check_error, mend_it in FAILED_START_UPS:
        code += break_it + textwrap.dedent(f"""
            try:
                import veltranox.optimization
            except ImportError as exc:
                e = exc
            else:
                raise SystemExit('the import should have failed')
            assert {check_error}, repr(e)
            assert 'veltranox.optimization' not in sys.modules
            assert not hasattr(veltranox, 'optimization')
            """) + mend_it + "\n"
    code += textwrap.dedent("""
        import veltranox.optimization as o
        assert o._efficiency_score is o.compression_quality_index
        assert o.get_model_size_mb.__module__ == 'veltranox.helper_functions'
        del sys.modules['veltranox.optimization']
        import veltranox.optimization as again
        assert again is o
        """)
    result = _run(code)
    assert result.returncode == 0, result.stderr + result.stdout
    assert result.stdout == ""
