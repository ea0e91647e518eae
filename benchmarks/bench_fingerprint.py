"""Cost of the weights digest in a search's fingerprint: a finished epsilon
search run again (every epsilon served from its cache file, so the call is
start-up, the digest of the state dict and the final selection) against
hashlib's SHA-256 over the same state dict's bytes done in plain Python.

Run by hand:  python benchmarks/bench_fingerprint.py [--threads N] [--repeats R]

resnet50 without weights (25.6 M parameters, about 100 MB of state dict); the
first, uncached search evaluates five epsilons on one batch of 32x32 images.
"""

import argparse
import contextlib
import hashlib
import io
import os
import statistics
import tempfile

import torch
import torchvision
from torch.utils.data import DataLoader, TensorDataset

from bench_zoo_data import seconds
from veltranox.optimization import find_optimal_epsilon_smart


def plain_sha256(model):
    h = hashlib.sha256()
    for name, t in model.state_dict().items():
        h.update(name.encode())
        h.update(t.detach().cpu().contiguous().reshape(-1).view(torch.uint8).numpy())
    return h.hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    model = torchvision.models.resnet50(weights=None, num_classes=10).eval()
    loader = DataLoader(TensorDataset(torch.randn(8, 3, 32, 32), torch.randint(0, 10, (8,))), batch_size=8)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "eps.json")

        def search():
            with contextlib.redirect_stdout(io.StringIO()):
                find_optimal_epsilon_smart(model, loader, "cpu", baseline_accuracy=10.0, baseline_size=97.8,
                                           baseline_latency_ms=1.0, num_trials=5, cache_path=path,
                                           input_shape=(1, 3, 32, 32))

        first = seconds(search)
        rerun = statistics.median(seconds(search) for _ in range(args.repeats))
        digest = statistics.median(seconds(lambda: plain_sha256(model)) for _ in range(args.repeats))
    print(f"threads {args.threads}, median of {args.repeats}")
    print(f"first search (5 evaluations)      {first:8.3f} s")
    print(f"search run again (all cached)     {rerun:8.3f} s")
    print(f"plain hashlib over the state dict {digest:8.3f} s")
    print(f"rerun / plain digest              {rerun / digest:8.2f}")


if __name__ == "__main__":
    main()
