"""Time one compression report against saving a blank figure of the same size.

Run by hand:  python benchmarks/bench_report.py [--repeats R] [--threads T]

The report gets all eight measurements and a CQI, so nothing is measured or
scored: what is timed is the console summary, the drawing of the dashboard
with its six technique panels and the save (200 dpi, tight crop). Beside it,
the seconds of saving an empty 18 x 17.4 inch figure with the same face
colour, dpi and crop show what the PNG encoding alone costs. Agg draws on one
thread.
"""

import argparse
import contextlib
import io
import statistics
import tempfile
import time
from pathlib import Path

import matplotlib.pyplot as plt
import torch
from torch import nn

import veltranox.visualization as viz

LABELS = ["Structured Pruning (ratio=0.30)", "Low-Rank Factorization (ε=0.50)", "Weight Clustering (k=16)",
          "KD Fine-tune (T=4.0, α=0.7)", "Quantization (dynamic)", "GPTQ (INT4)"]


def metrics():
    layers = [{"name": f"layer{i}.conv", "original_channels": 64, "remaining_channels": 45,
               "fraction_removed": 0.3} for i in range(12)]
    pruning = {"pruning_ratio": 0.3, "model_type": "cnn", "layers_pruned": layers, "layers_skipped": [],
               "all_importance_scores": {}, "importance_threshold": 0.1,
               "behavioral_probe": {"metric": "kl_divergence", "value": 0.02, "severity": "negligible",
                                    "recommendation": "ok"},
               "fine_tune_epochs": 2, "fine_tune_history": [{"epoch": 1, "loss": 0.5, "acc": 90.0},
                                                            {"epoch": 2, "loss": 0.4, "acc": 91.0}],
               "iterative_steps": 1, "round_to": None, "isomorphic": False,
               "original_params": 11_000_000, "pruned_params": 7_700_000}
    return {"original_size_mb": 44.7, "compressed_size_mb": 11.2, "original_params": 11_000_000,
            "compressed_params": 2_800_000, "original_accuracy": 93.21, "compressed_accuracy": 92.8,
            "original_latency_ms": 12.5, "compressed_latency_ms": 6.25, "cqi": 7.9, "techniques_used": LABELS,
            "pruning_report": pruning, "kd_history": [{"loss": 0.9, "acc": 0.88}, {"loss": 0.7, "acc": 0.91}],
            "gptq_report": {"layers_quantized": 20, "bits": 4}, "size_before_quantization_mb": 30.1}


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    models = nn.Linear(8, 8), nn.Linear(8, 4)
    record = metrics()
    folder = Path(tempfile.mkdtemp())

    def report():
        with contextlib.redirect_stdout(io.StringIO()):
            viz.generate_compression_report(*models, record, save_path=str(folder / "report.png"))

    def blank():
        fig = plt.figure(figsize=(18, 17.4))
        fig.patch.set_facecolor("#f8f9fa")
        fig.savefig(folder / "blank.png", dpi=200, bbox_inches="tight", facecolor=fig.get_facecolor())
        plt.close(fig)

    report()  # warm-up: fonts, caches
    blank()
    times = {"report": [], "blank": []}
    for _ in range(args.repeats):
        times["report"].append(seconds(report))
        times["blank"].append(seconds(blank))
    t_report, t_blank = (statistics.median(times[k]) for k in ("report", "blank"))

    print(f"compression report, six labels, all eight measurements given, median of {args.repeats}, "
          f"{args.threads} torch thread(s)")
    print(f"  generate_compression_report     {t_report:8.3f} s")
    print(f"  save of a blank 18x17.4 figure  {t_blank:8.3f} s")
    print(f"  ratio                           {t_report / t_blank:8.3f}")


if __name__ == "__main__":
    main()
