"""Functions of the package read the globals of their own module, as a Python function reads its
__globals__, whatever sys.modules holds under the module's name meanwhile."""

import sys
import types

import pytest
from torch import nn

import veltranox.compression as compression
import veltranox.visualization as visualization
import veltranox.zoo as zoo

CALLS = {
    "veltranox.compression": lambda: type(compression.apply_bn_fusion(
        nn.Sequential(nn.Conv2d(1, 2, 3), nn.BatchNorm2d(2)))[0]) is nn.Conv2d,
    "veltranox.zoo": lambda: zoo.get_model_meta("resnet18")["num_classes"] > 0,
    "veltranox.visualization": lambda: visualization._ensure_model_metrics(
        nn.Linear(2, 2), nn.Linear(2, 1), {})["compressed_params"] == 3,
}


@pytest.mark.parametrize("name", sorted(CALLS))
@pytest.mark.parametrize("replacement", [None, "other"])
def test_a_replaced_sys_modules_entry_changes_nothing(monkeypatch, name, replacement):
    monkeypatch.setitem(sys.modules, name, types.ModuleType(name) if replacement else None)
    assert CALLS[name]()

