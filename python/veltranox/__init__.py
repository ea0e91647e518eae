"""veltranox: compress trained PyTorch models and search for the compression settings to use.

Modules:
    veltranox.compression       the compression techniques and their pipeline
    veltranox.optimization      searches for low-rank and pruning settings
    veltranox._search           the automatic search over both
    veltranox.zoo               registry of benchmark models
    veltranox.visualization     reports and plots
    veltranox.helper_functions  measurements of whole models
"""

__version__ = "0.1.0"
