"""Type stubs of veltranox.optimization (a C++ extension module)."""

import copy as copy
import json as json
import os as os
from typing import Callable as Callable, Dict as Dict, List as List, Optional as Optional, Tuple as Tuple

import torch as torch
from torch import nn as nn
from torch.utils.data import DataLoader as DataLoader

from veltranox.compression import (
    _manual_dynamic_quantize as _manual_dynamic_quantize,
    apply_low_rank_factorization as apply_low_rank_factorization,
    apply_structured_pruning as apply_structured_pruning,
)
from veltranox.helper_functions import (
    get_model_size_mb as get_model_size_mb,
    measure_accuracy as measure_accuracy,
    measure_latency as measure_latency,
)

def _load_cache(cache_path: str) -> dict: ...
def _save_cache(cache: dict, cache_path: str) -> None: ...
def compression_quality_index(accuracy: float, size_mb: float, baseline_accuracy: float, baseline_size: float, latency_ms: Optional[float] = ..., baseline_latency_ms: Optional[float] = ..., kl_divergence: Optional[float] = ..., w_accuracy: float = ..., w_size: float = ..., w_latency: float = ..., w_kl: float = ...) -> float: ...

_efficiency_score = compression_quality_index

def _build_proxy_model(model: nn.Module) -> Tuple[nn.Module, str]: ...
def _validate_proxy_correlation(real_model: nn.Module, proxy_model: nn.Module, proxy_device: str, real_device: str, correlation_eval_fns: List[Callable]) -> bool: ...
def _ternary_search(score_fn: Callable[[float], Tuple[float, dict]], low: float, high: float, tolerance: float, max_iterations: int, phase_label: str = ...) -> Tuple[float, List[dict]]: ...
def _evaluate_epsilon(model: nn.Module, test_loader: DataLoader, device: str, epsilon: float, baseline_accuracy: float, baseline_size: float, baseline_latency_ms: float, min_layer_size: int, cache: dict, input_shape: tuple = ..., latency_iters: int = ..., w_accuracy: float = ..., w_size: float = ..., w_latency: float = ...) -> dict: ...
def _evaluate_pruning_config(model: nn.Module, dataloader: DataLoader, test_loader: DataLoader, device: str, pruning_ratio: float, fine_tune_epochs: int, fine_tune_lr: float, iterative_steps: int, baseline_accuracy: float, baseline_size: float, baseline_latency_ms: float, cache: dict, cache_path: str, model_type: str = ..., num_classes: int = ..., num_calibration_batches: int = ..., max_pruning_ratio: float = ..., round_to: Optional[int] = ..., isomorphic: bool = ..., input_shape: tuple = ..., latency_iters: int = ..., w_accuracy: float = ..., w_size: float = ..., w_latency: float = ..., w_kl: float = ...) -> dict: ...
def find_optimal_epsilon_smart(model: nn.Module, test_loader: DataLoader, device: str, baseline_accuracy: float, baseline_size: float, baseline_latency_ms: Optional[float] = ..., tolerance: float = ..., num_trials: int = ..., cache_path: str = ..., min_layer_size: int = ..., input_shape: tuple = ..., w_accuracy: float = ..., w_size: float = ..., w_latency: float = ..., accuracy_drop_threshold: float = ...) -> Tuple[Optional[float], dict, list]: ...
def find_optimal_pruning_params(model: nn.Module, dataloader: DataLoader, test_loader: DataLoader, device: str, baseline_accuracy: float, baseline_size: float, baseline_latency_ms: Optional[float] = ..., num_trials: int = ..., cache_path: str = ..., model_type: str = ..., num_classes: int = ..., num_calibration_batches: int = ..., max_pruning_ratio: float = ..., round_to: Optional[int] = ..., isomorphic: bool = ..., input_shape: tuple = ..., w_accuracy: float = ..., w_size: float = ..., w_latency: float = ..., w_kl: float = ..., accuracy_drop_threshold: float = ...) -> Tuple[Optional[dict], dict, list]: ...
