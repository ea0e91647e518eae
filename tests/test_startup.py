"""Start-up of veltranox.compression: its globals, function objects and import behaviour."""

import inspect

import pytest
import torch

import veltranox.compression as compression
from reference_functions import assert_same_type_errors, reference, run_python
from signatures import COMPRESSION_BINDINGS, COMPRESSION_IMPORTS, COMPRESSION_SIGNATURES


def _lookup(qualname):
    owner, _, name = qualname.rpartition(".")
    if not owner:
        if not hasattr(compression, name):
            pytest.skip(f"{name} is not built yet")
        return getattr(compression, name)
    if not hasattr(compression, owner):
        pytest.skip(f"{owner} is not built yet")
    obj = vars(getattr(compression, owner))[name]
    return inspect.unwrap(obj)


def _user_globals(module):
    return [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))]


def test_globals_are_bound_in_order():
    names = _user_globals(compression)
    assert names[: len(COMPRESSION_IMPORTS)] == COMPRESSION_IMPORTS
    built = names[len(COMPRESSION_IMPORTS):]
    assert built == [n for n in COMPRESSION_BINDINGS if n in built]
    assert list(vars(compression))[-1] == "__test__"
    assert compression.__test__ == {}


def test_imported_globals_are_the_packages():
    import copy
    import typing

    import numpy
    import sklearn.cluster
    import torchmetrics
    import tqdm.auto
    from torch.utils.data import DataLoader

    assert compression.copy is copy
    assert compression.List is typing.List and compression.Optional is typing.Optional
    assert compression.np is numpy and compression.torch is torch and compression.nn is torch.nn
    assert compression.torchmetrics is torchmetrics
    assert compression.KMeans is sklearn.cluster.KMeans
    assert compression.DataLoader is DataLoader
    assert compression.tqdm is tqdm.auto.tqdm


def test_module_docstring_names_the_public_api():
    doc = compression.__doc__
    assert doc.startswith("compression")
    for name in ["apply_bn_fusion", "compute_layer_sensitivity", "sensitivity_to_pruning_ratios",
                 "fine_tune_with_distillation", "compute_adaptive_epsilons", "apply_adaptive_lrf",
                 "apply_gptq_quantization", "apply_structured_pruning", "apply_low_rank_factorization",
                 "apply_weight_clustering", "apply_quantization", "apply_compression_pipeline"]:
        assert name in doc


@pytest.mark.parametrize("qualname,params,result", COMPRESSION_SIGNATURES,
                         ids=[s[0] for s in COMPRESSION_SIGNATURES])
def test_signature_matches_table(qualname, params, result):
    fn = _lookup(qualname)
    ref = reference(qualname, params, result)
    assert inspect.signature(fn) == inspect.signature(ref)
    assert str(inspect.signature(fn)) == f"({params}) -> {result!r}"
    assert fn.__name__ == ref.__name__
    assert fn.__qualname__ == qualname
    assert fn.__module__ == "veltranox.compression"
    assert fn.__defaults__ == ref.__defaults__
    assert fn.__kwdefaults__ is None
    assert fn.__annotations__ == ref.__annotations__
    assert list(fn.__annotations__) == list(ref.__annotations__)
    assert all(isinstance(v, str) for v in fn.__annotations__.values())
    assert fn.__doc__


@pytest.mark.parametrize("qualname,params,result", COMPRESSION_SIGNATURES,
                         ids=[s[0] for s in COMPRESSION_SIGNATURES])
def test_bad_calls_raise_the_interpreters_type_errors(qualname, params, result):
    fn = _lookup(qualname)
    ref = reference(qualname, params, result)
    assert_same_type_errors(fn, ref)


def test_missing_argument_wording():
    with pytest.raises(TypeError, match=r"^apply_bn_fusion\(\) missing 1 required positional argument: 'model'$"):
        compression.apply_bn_fusion()
    with pytest.raises(TypeError, match=r"^_fuse_conv_bn_pair\(\) missing 2 required positional arguments: "
                                        r"'conv' and 'bn'$"):
        compression._fuse_conv_bn_pair()


def test_function_binds_as_method_in_a_class_body():
    class Holder:
        fold = compression._fuse_linear_bn_pair

    holder = Holder()
    assert Holder.fold is compression._fuse_linear_bn_pair
    bound = holder.fold
    assert bound.__self__ is holder and bound.__func__ is compression._fuse_linear_bn_pair
    assert list(inspect.signature(bound).parameters) == ["bn"]
    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 3 were given"):
        holder.fold(1, 2)


def test_decorators_accept_function_objects():
    wrapped = torch.no_grad()(compression.apply_bn_fusion)
    assert wrapped.__qualname__ == "apply_bn_fusion"
    assert inspect.signature(wrapped) == inspect.signature(compression.apply_bn_fusion)
    model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.BatchNorm1d(2))
    assert wrapped(model)._bn_fusion_report["pairs_fused"] == 1


def test_keyword_and_positional_defaults_reach_the_body():
    model = torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.BatchNorm1d(4))
    a = compression.apply_bn_fusion(model)
    b = compression.apply_bn_fusion(model=model)
    assert a._bn_fusion_report == b._bn_fusion_report == {"pairs_fused": 1, "bn_params_removed": 16}


def test_replaced_global_is_called_at_run_time(monkeypatch):
    calls = []

    def fake_fold(conv, bn):
        calls.append((conv, bn))
        return torch.nn.Identity()

    monkeypatch.setattr(compression, "_fuse_conv_bn_pair", fake_fold)
    fused = compression.apply_bn_fusion(torch.nn.Sequential(torch.nn.Conv2d(1, 2, 1), torch.nn.BatchNorm2d(2)))
    assert len(calls) == 1
    assert isinstance(fused[0], torch.nn.Identity)


def test_import_prints_nothing_and_needs_no_torch_pruning():
    code = ("import sys; sys.modules['torch_pruning'] = None\n"
            "import veltranox.compression as c\n"
            "assert hasattr(c, 'apply_bn_fusion')\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""


def test_failed_import_raises_the_missing_package_error_and_can_be_retried():
    code = (
        "import sys\n"
        "sys.modules['sklearn.cluster'] = None\n"
        "try:\n"
        "    import veltranox.compression\n"
        "except ModuleNotFoundError as e:\n"
        "    assert 'sklearn.cluster' in str(e), e\n"
        "else:\n"
        "    raise SystemExit('import should have failed')\n"
        "assert 'veltranox.compression' not in sys.modules\n"
        "del sys.modules['sklearn.cluster']\n"
        "import veltranox.compression as c\n"
        "assert c.apply_bn_fusion.__module__ == 'veltranox.compression'\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr + result.stdout
