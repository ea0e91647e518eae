"""Type stubs of veltranox._search (a C++ extension module)."""

from typing import Optional as Optional, Tuple as Tuple

import torch as torch
from torch import nn as nn
from torch.utils.data import DataLoader as DataLoader

def run_auto_search(
    model: nn.Module,
    dataloader: DataLoader,
    device: str,
    use_lrf: bool,
    use_pruning: bool,
    lrf_epsilon: float,
    pruning_ratio: float,
    pruning_max_ratio: float,
    pruning_model_type: str,
    pruning_num_classes: int,
    pruning_cal_batches: int,
    lrf_min_layer_size: int,
    input_shape: tuple,
    num_trials: int,
    baseline_accuracy: Optional[float],
    baseline_size: float,
    accuracy_drop_threshold: float,
    **kwargs,
) -> Tuple[float, float, int]: ...
