"""Type stubs of veltranox.visualization (a C++ extension module)."""

from typing import Any as Any, Dict as Dict, List as List, Optional as Optional

import matplotlib as matplotlib
import matplotlib.patches as mpatches
import matplotlib.pyplot as plt
import numpy as np
import torch as torch
from matplotlib.gridspec import GridSpec as GridSpec
from scipy.interpolate import CubicSpline as CubicSpline
from torch import nn as nn
from torch.utils.data import DataLoader as DataLoader

from veltranox.helper_functions import count_parameters as count_parameters
from veltranox.helper_functions import get_model_size_mb as get_model_size_mb
from veltranox.helper_functions import measure_accuracy as measure_accuracy
from veltranox.helper_functions import measure_latency as measure_latency

def _safe_get(d: dict, key: str, default=...): ...
def _fmt(value, fmt: str = ..., suffix: str = ...) -> str: ...
def _bar_pair(ax: plt.Axes, labels: List[str], values: List[Optional[float]], colors: List[str], ylabel: str, title: str, ylim: Optional[tuple] = ...) -> None: ...
def _ensure_model_metrics(original_model: nn.Module, compressed_model: nn.Module, metrics_dict: dict, dataloader=..., device: Optional[str] = ..., input_shape: tuple = ..., latency_iterations: int = ..., latency_warmup: int = ...) -> dict: ...
def plot_epsilon_landscape(results: dict, search_history: list, optimal_epsilon: Optional[float], baseline_accuracy: float, baseline_size: float, save_path: str = ...) -> None: ...
def plot_pruning_report(pruning_report: dict, save_path: str = ...) -> None: ...
def _parse_techniques(techniques: list) -> dict: ...
def _draw_technique_panel(ax: plt.Axes, tech_key: str, tech_info: dict, metrics: dict, colors: dict) -> None: ...
def generate_compression_report(original_model: nn.Module, compressed_model: nn.Module, metrics_dict: Dict[str, Any], save_path: Optional[str] = ..., dataloader=..., device: Optional[str] = ..., input_shape: tuple = ..., latency_iterations: int = ..., latency_warmup: int = ...) -> dict: ...

__test__: dict
