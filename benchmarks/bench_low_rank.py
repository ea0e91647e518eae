"""Time apply_low_rank_factorization on resnet50 against its bare SVDs.

Run by hand:  python benchmarks/bench_low_rank.py [--threads N] [--repeats R]

Reports the seconds of one factorization of resnet50(weights=None) at
epsilon 0.5 and the seconds of the torch.linalg.svd calls alone on the
weights of the layers it factorizes, so the cost of the walk (deep copy,
layer construction, printing) shows as their ratio.
"""

import argparse
import contextlib
import copy
import io
import statistics
import time

import torch
import torchvision
from torch import nn

import veltranox.compression as vc


def factorized_weights(model, out):
    """2-D weights of the layers that the factorization replaced."""
    replaced = dict(out.named_modules())
    weights = []
    for name, layer in model.named_modules():
        if isinstance(layer, (nn.Linear, nn.Conv2d)) and isinstance(replaced.get(name), nn.Sequential):
            w = layer.weight.data
            weights.append(w.reshape(w.shape[0], -1))
    return weights


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def timed(fns, repeats):
    """Median seconds of each function; the functions take turns, so a change
    in the machine's load falls on all of them alike."""
    times = [[] for _ in fns]
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            times[i].append(seconds(fn))
    return [statistics.median(t) for t in times]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=torch.get_num_threads())
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--epsilon", type=float, default=0.5)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)

    model = torchvision.models.resnet50(weights=None).eval()
    quiet = io.StringIO()

    def factorize():
        quiet.seek(0)
        quiet.truncate()
        with contextlib.redirect_stdout(quiet):
            return vc.apply_low_rank_factorization(model, epsilon=args.epsilon)

    out = factorize()                                   # warm-up, and the list of replaced layers
    weights = factorized_weights(model, out)

    t_lrf, t_svd, t_copy = timed([
        factorize,
        lambda: [torch.linalg.svd(w, full_matrices=False) for w in weights],
        lambda: copy.deepcopy(model),
    ], args.repeats)

    print(f"resnet50, epsilon={args.epsilon}, threads={args.threads}, median of {args.repeats}")
    print(f"  layers factorized               {len(weights)}")
    print(f"  apply_low_rank_factorization    {t_lrf:8.3f} s")
    print(f"  bare torch.linalg.svd calls     {t_svd:8.3f} s")
    print(f"  ratio                           {t_lrf / t_svd:8.3f}")
    print(f"  of which copy.deepcopy(model)   {t_copy:8.3f} s")


if __name__ == "__main__":
    main()
