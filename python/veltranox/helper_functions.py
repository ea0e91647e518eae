"""Measurements of whole models: accuracy, latency, size and parameter count.

A model that carries an ``_eval_model`` attribute (a static INT8 result keeps
a dynamically quantized twin there, because its converted graph cannot run
every architecture) is measured through that twin; its size and parameter
count leave the twin's subtree out so nothing is counted twice.
"""

from __future__ import annotations

import io
import statistics
import time
from typing import Optional, Sequence

import torch
from torch import nn

_EVAL_MODEL = "_eval_model"


def _runnable(model: nn.Module) -> nn.Module:
    """The module that actually runs the forward pass of ``model``."""
    return getattr(model, _EVAL_MODEL, None) or model


def _outside_eval_model(name: str) -> bool:
    return _EVAL_MODEL not in name.split(".")


def measure_accuracy(model: nn.Module, dataloader, device: str) -> float:
    """Top-1 accuracy in percent of ``model`` over every batch of ``dataloader``.

    The model is moved to ``device`` and evaluated in eval mode under no-grad;
    its training flag is restored afterwards. An empty loader gives 0.0.
    """
    net = _runnable(model)
    was_training = net.training
    net.to(device)
    net.eval()
    correct = 0
    total = 0
    try:
        with torch.no_grad():
            for inputs, labels in dataloader:
                inputs = inputs.to(device)
                labels = labels.to(device)
                outputs = net(inputs)
                correct += (outputs.argmax(dim=-1) == labels).sum().item()
                total += labels.numel()
    finally:
        net.train(was_training)
    return 100.0 * correct / total if total else 0.0


def _dummy_input(input_shape: Sequence[int], device: str, input_dtype: Optional[torch.dtype]) -> torch.Tensor:
    shape = tuple(int(s) for s in input_shape)
    if input_dtype is not None and not input_dtype.is_floating_point:
        # Token ids: small values exist in every vocabulary.
        return torch.randint(0, 100, shape, dtype=input_dtype, device=device)
    return torch.randn(shape, dtype=input_dtype or torch.float32, device=device)


def measure_latency(
    model: nn.Module,
    input_shape: Sequence[int],
    device: str,
    num_iterations: int = 100,
    warmup: int = 10,
    input_dtype: Optional[torch.dtype] = None,
) -> dict:
    """Latency of one forward pass on a dummy input of ``input_shape``.

    ``warmup`` untimed passes run first, then ``num_iterations`` timed ones.
    Returns ``{"mean_ms", "std_ms", "min_ms", "max_ms", "median_ms"}`` in
    milliseconds. ``input_dtype`` is the dtype of the dummy input (None:
    float32; an integer dtype gives token ids).
    """
    if num_iterations < 1:
        raise ValueError(f"num_iterations must be at least 1, got {num_iterations}")
    net = _runnable(model)
    was_training = net.training
    net.to(device)
    net.eval()
    x = _dummy_input(input_shape, device, input_dtype)
    on_cuda = str(device).startswith("cuda") and torch.cuda.is_available()
    times = []
    try:
        with torch.no_grad():
            for _ in range(max(0, warmup)):
                net(x)
            if on_cuda:
                torch.cuda.synchronize()
            for _ in range(num_iterations):
                start = time.perf_counter()
                net(x)
                if on_cuda:
                    torch.cuda.synchronize()
                times.append((time.perf_counter() - start) * 1000.0)
    finally:
        net.train(was_training)
    return {
        "mean_ms": statistics.fmean(times),
        "std_ms": statistics.pstdev(times),
        "min_ms": min(times),
        "max_ms": max(times),
        "median_ms": statistics.median(times),
    }


def get_model_size_mb(model: nn.Module) -> float:
    """Size of the serialized state dict in MiB (``_eval_model`` left out)."""
    state = {k: v for k, v in model.state_dict().items() if _outside_eval_model(k)}
    buffer = io.BytesIO()
    torch.save(state, buffer)
    return buffer.getbuffer().nbytes / (1024 * 1024)


def count_parameters(model: nn.Module) -> int:
    """Number of parameter values (``_eval_model`` left out)."""
    return sum(p.numel() for name, p in model.named_parameters() if _outside_eval_model(name))
