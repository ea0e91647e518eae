"""The public and internal signatures of veltranox.compression, written out by hand.

Each entry: qualified name, parameter list as it would be written in a
``def`` (annotations are texts), return annotation text.
"""

COMPRESSION_SIGNATURES = [
    ("_ActivationImportance.__init__", "self", "None"),
    ("_ActivationImportance.register_hooks", "self, model: 'nn.Module'", "None"),
    ("_ActivationImportance.remove_hooks", "self", "None"),
    ("_ActivationImportance._scores", "self, module: 'nn.Module'", "Optional[torch.Tensor]"),
    ("_ActivationImportance.get_all_scores", "self", "dict"),
    ("_ActivationImportance.__call__", "self, group, **kwargs", "Optional[torch.Tensor]"),
    ("_run_behavioral_probe",
     "original_model: 'nn.Module', pruned_model: 'nn.Module', dataloader: 'DataLoader', device: 'str', "
     "num_batches: 'int' = 10", "dict"),
    ("_fine_tune_after_pruning",
     "model: 'nn.Module', dataloader: 'DataLoader', fine_tune_epochs: 'int', fine_tune_lr: 'float', "
     "device: 'str', num_classes: 'int'", "tuple"),
    ("apply_structured_pruning",
     "model: 'nn.Module', dataloader: 'DataLoader', device: 'str', pruning_ratio: 'float' = 0.3, "
     "model_type: 'str' = 'unknown', num_classes: 'int' = 10, fine_tune_epochs: 'int' = 3, "
     "fine_tune_lr: 'float' = 0.0001, num_calibration_batches: 'int' = 50, iterative_steps: 'int' = 1, "
     "round_to: 'Optional[int]' = None, isomorphic: 'bool' = False, max_pruning_ratio: 'float' = 1.0, "
     "sensitivity_map: 'Optional[dict]' = None", "nn.Module"),
    ("_decompose_linear_layer", "layer: 'nn.Linear', epsilon: 'float'", "nn.Sequential"),
    ("_decompose_conv_layer", "conv_layer: 'nn.Conv2d', epsilon: 'float'", "nn.Sequential"),
    ("apply_low_rank_factorization",
     "model: 'nn.Module', epsilon: 'float' = 0.5, min_layer_size: 'int' = 10, min_rank: 'int' = 2, "
     "skip_large_kernels: 'bool' = False", "nn.Module"),
    ("_get_nested_layer", "model: 'nn.Module', dotted_name: 'str'", "nn.Module"),
    ("_cluster_single_layer", "model: 'nn.Module', layer_name: 'str', num_clusters: 'int'", "Optional[dict]"),
    ("_fine_tune_after_clustering",
     "model: 'nn.Module', dataloader: 'DataLoader', fine_tune_epochs: 'int', fine_tune_lr: 'float', "
     "device: 'str', num_classes: 'int'", "nn.Module"),
    ("apply_weight_clustering",
     "model: 'nn.Module', dataloader: 'DataLoader', num_clusters: 'int' = 16, fine_tune_epochs: 'int' = 5, "
     "fine_tune_lr: 'float' = 0.0001, device: 'str' = 'cpu', num_classes: 'int' = 10, "
     "layers_to_cluster: 'Optional[List[str]]' = None", "nn.Module"),
    ("_manual_dynamic_quantize", "model: 'nn.Module'", "nn.Module"),
    ("_QuantWrapper.__init__", "self, model: 'nn.Module'", "None"),
    ("_QuantWrapper.forward", "self, x: 'torch.Tensor'", "torch.Tensor"),
    ("_apply_static_quantization",
     "model: 'nn.Module', calibration_loader: 'DataLoader', num_calibration_batches: 'int'", "nn.Module"),
    ("apply_quantization",
     "model: 'nn.Module', dataloader: 'DataLoader', mode: 'str' = 'dynamic', "
     "num_calibration_batches: 'int' = 100", "nn.Module"),
    ("apply_compression_pipeline",
     "model: 'nn.Module', dataloader: 'DataLoader', device: 'str', use_bn_fusion: 'bool' = True, "
     "use_sensitivity: 'bool' = False, use_pruning: 'bool' = False, use_low_rank: 'bool' = True, "
     "use_clustering: 'bool' = True, use_kd_finetune: 'bool' = False, use_quantization: 'bool' = True, "
     "use_gptq: 'bool' = False, sensitivity_batches: 'int' = 10, pruning_ratio: 'float' = 0.3, "
     "pruning_model_type: 'str' = 'unknown', pruning_num_classes: 'int' = 10, "
     "pruning_fine_tune_epochs: 'int' = 3, pruning_fine_tune_lr: 'float' = 0.0001, "
     "pruning_cal_batches: 'int' = 50, pruning_iterative_steps: 'int' = 1, "
     "pruning_round_to: 'Optional[int]' = None, pruning_isomorphic: 'bool' = False, "
     "pruning_max_ratio: 'float' = 0.5, lrf_epsilon: 'float' = 0.5, lrf_min_layer_size: 'int' = 64, "
     "lrf_min_rank: 'int' = 2, lrf_skip_large_kernels: 'bool' = False, lrf_adaptive: 'bool' = False, "
     "lrf_energy_threshold: 'float' = 0.99, cluster_num_clusters: 'int' = 16, "
     "cluster_fine_tune_epochs: 'int' = 5, cluster_fine_tune_lr: 'float' = 0.0001, "
     "cluster_num_classes: 'int' = 10, cluster_layers: 'Optional[List[str]]' = None, "
     "kd_teacher: 'Optional[nn.Module]' = None, kd_epochs: 'int' = 3, kd_lr: 'float' = 0.0001, "
     "kd_temperature: 'float' = 4.0, kd_alpha: 'float' = 0.7, kd_num_classes: 'int' = 10, "
     "quant_mode: 'str' = 'dynamic', quant_num_calibration_batches: 'int' = 100, gptq_bits: 'int' = 4, "
     "gptq_cal_batches: 'int' = 16, gptq_block_size: 'int' = 128", "nn.Module"),
    ("_fuse_conv_bn_pair", "conv: 'nn.Conv2d', bn: 'nn.BatchNorm2d'", "nn.Conv2d"),
    ("_fuse_linear_bn_pair", "linear: 'nn.Linear', bn: 'nn.BatchNorm1d'", "nn.Linear"),
    ("apply_bn_fusion", "model: 'nn.Module'", "nn.Module"),
    ("compute_layer_sensitivity",
     "model: 'nn.Module', dataloader: 'DataLoader', device: 'str', num_batches: 'int' = 10, "
     "target_layers: 'Optional[List[str]]' = None", "dict"),
    ("sensitivity_to_pruning_ratios",
     "sensitivities: 'dict', max_pruning_ratio: 'float' = 1.0, min_pruning_ratio: 'float' = 0.0", "dict"),
    ("fine_tune_with_distillation",
     "student: 'nn.Module', teacher: 'nn.Module', dataloader: 'DataLoader', num_classes: 'int', "
     "epochs: 'int', lr: 'float', device: 'str', temperature: 'float' = 4.0, alpha: 'float' = 0.7",
     "nn.Module"),
    ("compute_adaptive_epsilons",
     "model: 'nn.Module', energy_threshold: 'float' = 0.99, min_layer_size: 'int' = 64, "
     "skip_large_kernels: 'bool' = False", "dict"),
    ("apply_adaptive_lrf",
     "model: 'nn.Module', adaptive_epsilons: 'dict', global_epsilon: 'float' = 0.9, "
     "min_layer_size: 'int' = 64, min_rank: 'int' = 2, skip_large_kernels: 'bool' = False", "nn.Module"),
    ("_collect_input_activations",
     "model: 'nn.Module', target_layer_name: 'str', dataloader: 'DataLoader', device: 'str', "
     "num_batches: 'int' = 16", "Optional[torch.Tensor]"),
    ("_gptq_quantize_linear",
     "weight: 'torch.Tensor', activations: 'torch.Tensor', bits: 'int' = 4, block_size: 'int' = 128, "
     "percdamp: 'float' = 0.01", "torch.Tensor"),
    ("apply_gptq_quantization",
     "model: 'nn.Module', dataloader: 'DataLoader', device: 'str', bits: 'int' = 4, "
     "num_calibration_batches: 'int' = 16, block_size: 'int' = 128, min_layer_size: 'int' = 64, "
     "target_layers: 'Optional[List[str]]' = None", "nn.Module"),
]

# Module globals of veltranox.compression in binding order.
COMPRESSION_IMPORTS = ["copy", "List", "Optional", "np", "torch", "torchmetrics", "KMeans", "nn", "DataLoader",
                       "tqdm"]
COMPRESSION_BINDINGS = [
    "_ActivationImportance", "_run_behavioral_probe", "_fine_tune_after_pruning", "apply_structured_pruning",
    "_decompose_linear_layer", "_decompose_conv_layer", "apply_low_rank_factorization", "_get_nested_layer",
    "_cluster_single_layer", "_fine_tune_after_clustering", "apply_weight_clustering", "_manual_dynamic_quantize",
    "_QuantWrapper", "_apply_static_quantization", "apply_quantization", "apply_compression_pipeline",
    "_fuse_conv_bn_pair", "_fuse_linear_bn_pair", "apply_bn_fusion", "compute_layer_sensitivity",
    "sensitivity_to_pruning_ratios", "fine_tune_with_distillation", "compute_adaptive_epsilons",
    "apply_adaptive_lrf", "_collect_input_activations", "_gptq_quantize_linear", "apply_gptq_quantization",
]
