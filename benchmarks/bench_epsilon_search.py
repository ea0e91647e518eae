"""Time one epsilon search on resnet18 against one full set of its layers' SVDs.

Run by hand:  python benchmarks/bench_epsilon_search.py [--threads N] [--trials T]

Runs find_optimal_epsilon_smart on resnet18(weights=None, num_classes=10)
with 128 random 3x32x32 images (random labels, batches of 32), the baseline
latency given, on the CPU, with a fresh cache file and its output silenced.
torch.svd is wrapped to count its calls and the seconds spent in them. Then
the SVDs of the layers a factorization replaces are timed alone, once each:
the search's total over that set shows how many SVD sets' worth of time one
search costs (each fresh candidate used to decompose every layer again).
"""

import argparse
import contextlib
import io
import os
import tempfile
import time

import torch
import torchvision
from torch.utils.data import DataLoader, TensorDataset

import veltranox.optimization as vo
from bench_low_rank import factorized_weights


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--trials", type=int, default=15)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)

    model = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    data = TensorDataset(torch.randn(128, 3, 32, 32), torch.randint(0, 10, (128,)))
    loader = DataLoader(data, batch_size=32)
    baseline_accuracy = vo.measure_accuracy(model, loader, "cpu")
    baseline_size = vo.get_model_size_mb(model)

    real_svd = torch.svd
    svd_seconds = []

    def timed_svd(*a, **k):
        start = time.perf_counter()
        try:
            return real_svd(*a, **k)
        finally:
            svd_seconds.append(time.perf_counter() - start)

    quiet = io.StringIO()
    with tempfile.TemporaryDirectory() as folder:
        cache_path = os.path.join(folder, "eps.json")
        torch.svd = timed_svd
        try:
            start = time.perf_counter()
            with contextlib.redirect_stdout(quiet):
                optimal, all_results, _ = vo.find_optimal_epsilon_smart(
                    model, loader, "cpu", baseline_accuracy, baseline_size, baseline_latency_ms=1.0,
                    num_trials=args.trials, cache_path=cache_path)
            total = time.perf_counter() - start
        finally:
            torch.svd = real_svd

    with contextlib.redirect_stdout(quiet):
        weights = factorized_weights(model, vo.apply_low_rank_factorization(model, epsilon=0.5, min_layer_size=64))
    start = time.perf_counter()
    for w in weights:
        torch.svd(w)
    svd_set = time.perf_counter() - start

    inside = sum(svd_seconds)
    print(f"resnet18 (10 classes), {args.trials} trials, 128 images 3x32x32, threads={args.threads}")
    print(f"  candidates evaluated            {len(all_results)}   (optimum: {optimal})")
    print(f"  search total                    {total:8.3f} s")
    print(f"  inside torch.svd                {inside:8.3f} s   ({inside / total:.0%}, {len(svd_seconds)} calls)")
    print(f"  one SVD set ({len(weights)} layers) alone  {svd_set:8.3f} s")
    print(f"  ratio total / SVD set           {total / svd_set:8.3f}")


if __name__ == "__main__":
    main()
