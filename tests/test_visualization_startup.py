"""Start-up of veltranox.visualization: imports, backend, globals and function objects."""

import inspect

import pytest

import veltranox.visualization as visualization
from reference_functions import assert_same_type_errors, reference, run_python

# Module globals in binding order: the imported names, then the functions.
IMPORTS = ["Any", "Dict", "List", "Optional", "CubicSpline", "GridSpec", "matplotlib", "plt", "mpatches", "np",
           "torch", "nn", "DataLoader", "count_parameters", "get_model_size_mb", "measure_accuracy",
           "measure_latency"]
FUNCTIONS = ["_safe_get", "_fmt", "_bar_pair", "_ensure_model_metrics", "plot_epsilon_landscape",
             "plot_pruning_report", "_parse_techniques", "_draw_technique_panel", "generate_compression_report"]

# name, parameters as written in a ``def`` (annotations are texts), return annotation text.
SIGNATURES = [
    ("_parse_techniques", "techniques: 'list'", "dict"),
    ("_draw_technique_panel",
     "ax: \"'plt.Axes'\", tech_key: 'str', tech_info: 'dict', metrics: 'dict', colors: 'dict'", "None"),
]

DOC = """
visualization
================
All visualization and reporting logic for the veltranox.

Public API
----------
  generate_compression_report(original_model, compressed_model,
                               metrics_dict, save_path)    -> dict
  plot_epsilon_landscape(results, search_history,
                         optimal_epsilon, ...)             -> None
  plot_pruning_report(pruning_report, save_path)           -> None

Design rules:
  - Imports helper_functions for get_model_size_mb, count_parameters,
    measure_latency, measure_accuracy (no re-implementation).
  - Never runs models or search algorithms \u2014 only renders data it receives.
  - All matplotlib figures are closed after saving to prevent resource leaks.
  - Every metric panel gracefully shows 'N/A' when the metric is absent from
    metrics_dict (e.g. latency/accuracy were not computed by the caller).
  - No global state, no hidden side-effects.
"""


def _function(name):
    if not hasattr(visualization, name):
        pytest.skip(f"{name} is not built yet")
    return getattr(visualization, name)


def test_docstring():
    assert visualization.__doc__ == DOC
    assert len(DOC.split("\n")) == 22


def test_globals_are_bound_in_order():
    names = [k for k in vars(visualization) if not (k.startswith("__") and k.endswith("__"))]
    assert names[: len(IMPORTS)] == IMPORTS
    built = names[len(IMPORTS):]
    assert built == [n for n in FUNCTIONS if n in built]
    assert {"_parse_techniques", "_draw_technique_panel"} <= set(built)
    keys = list(vars(visualization))
    assert all(keys.index("__test__") > keys.index(n) for n in built)
    assert visualization.__test__ == {}
    assert not hasattr(visualization, "__all__")


def test_imported_globals_are_the_packages():
    import typing

    import matplotlib
    import matplotlib.gridspec
    import matplotlib.patches
    import matplotlib.pyplot
    import numpy
    import scipy.interpolate
    import torch
    from torch.utils.data import DataLoader

    import veltranox.helper_functions as helpers

    v = visualization
    assert (v.Any, v.Dict, v.List, v.Optional) == (typing.Any, typing.Dict, typing.List, typing.Optional)
    assert v.CubicSpline is scipy.interpolate.CubicSpline
    assert v.GridSpec is matplotlib.gridspec.GridSpec
    assert v.matplotlib is matplotlib and v.plt is matplotlib.pyplot and v.mpatches is matplotlib.patches
    assert v.np is numpy and v.torch is torch and v.nn is torch.nn and v.DataLoader is DataLoader
    for name in ["count_parameters", "get_model_size_mb", "measure_accuracy", "measure_latency"]:
        assert getattr(v, name) is getattr(helpers, name)


@pytest.mark.parametrize("name,params,result", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signature_matches_table(name, params, result):
    fn = _function(name)
    ref = reference(name, params, result)
    assert inspect.signature(fn) == inspect.signature(ref)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "veltranox.visualization"
    assert fn.__defaults__ == ref.__defaults__
    assert fn.__kwdefaults__ is None
    assert list(fn.__annotations__.items()) == list(ref.__annotations__.items())
    assert all(isinstance(v, str) for v in fn.__annotations__.values())
    # Wrong calls fail before the body runs, with the interpreter's wording.
    assert_same_type_errors(fn, ref)


def test_panel_annotation_keeps_its_quotes():
    assert visualization._draw_technique_panel.__annotations__["ax"] == "'plt.Axes'"
    assert visualization._draw_technique_panel.__annotations__["return"] == "None"


def test_import_switches_an_other_backend_to_agg_quietly(tmp_path):
    code = """
        import os
        import matplotlib
        matplotlib.use("svg")
        import matplotlib.pyplot as plt
        fig = plt.figure()
        calls = []
        real_use = matplotlib.use
        def recording_use(*args, **kwargs):
            calls.append((args, kwargs))
            return real_use(*args, **kwargs)
        matplotlib.use = recording_use
        before = sorted(os.listdir("."))

        import veltranox.visualization
        import veltranox.visualization

        assert calls == [(("Agg",), {})], calls
        assert matplotlib.get_backend().lower() == "agg"
        assert plt.get_fignums() == [fig.number]
        assert type(plt.figure().canvas).__name__ == "FigureCanvasAgg"
        assert sorted(os.listdir(".")) == before
    """
    result = run_python(code, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""
    assert list(tmp_path.iterdir()) == []


def test_import_fails_without_a_required_module_and_can_be_retried(tmp_path):
    code = """
        import sys
        for blocked in ["scipy.interpolate", "veltranox.helper_functions"]:
            saved = sys.modules.get(blocked)
            sys.modules[blocked] = None
            try:
                import veltranox.visualization
            except ModuleNotFoundError as e:
                assert blocked in str(e), e
            else:
                raise SystemExit(f"import without {blocked} should have failed")
            assert "veltranox.visualization" not in sys.modules
            if saved is None:
                del sys.modules[blocked]
            else:
                sys.modules[blocked] = saved
        import veltranox.visualization as v
        assert v._parse_techniques([])["pruning"] is False
    """
    result = run_python(code, tmp_path)
    assert result.returncode == 0, result.stderr + result.stdout
