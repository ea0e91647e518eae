"""Time one pass over the test loader of setup_data_for_model("resnet18") against
resnet18 forward passes on the same batches.

Run by hand:  python benchmarks/bench_zoo_data.py [--threads N] [--repeats R]

CIFAR-100 files are generated in a temporary folder (random images in the
layout torchvision reads), so nothing is downloaded. The loader resizes each
32x32 image to 224x224 and normalises it; the ratio says how much of an
evaluation pass the data preparation costs next to the model itself.
"""

import argparse
import pickle
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
import torch
import torchvision
import torchvision.datasets.cifar as cifar

from veltranox.helper_functions import setup_data_for_model


def write_cifar100(root, n_train, n_test):
    folder = Path(root) / "cifar-100-python"
    folder.mkdir()
    rng = np.random.default_rng(0)
    for split, n in (("train", n_train), ("test", n_test)):
        with open(folder / split, "wb") as f:
            pickle.dump({"data": rng.integers(0, 256, (n, 3072), dtype=np.uint8),
                         "fine_labels": rng.integers(0, 100, n).tolist(), "coarse_labels": [0] * n}, f)
    with open(folder / "meta", "wb") as f:
        pickle.dump({"fine_label_names": [f"class{i}" for i in range(100)]}, f)


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=torch.get_num_threads())
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--test-sample", type=int, default=500)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    cifar.check_integrity = lambda *a, **k: True       # generated files have no published checksums

    with tempfile.TemporaryDirectory() as root:
        write_cifar100(root, n_train=100, n_test=args.test_sample)
        _, test_loader = setup_data_for_model("resnet18", test_sample=args.test_sample, data_root=root)
        batches = [x for x, _ in test_loader]

        model = torchvision.models.resnet18(weights=None).eval()

        def forward():
            with torch.no_grad():
                for x in batches:
                    model(x)

        forward()                                        # warm-up
        t_data, t_model = [], []
        for _ in range(args.repeats):                    # alternate, so load changes fall on both
            t_data.append(seconds(lambda: [None for _ in test_loader]))
            t_model.append(seconds(forward))
        t_data, t_model = statistics.median(t_data), statistics.median(t_model)

    print(f"resnet18 on generated CIFAR-100, {len(batches)} batches of up to 32 at 224x224, "
          f"threads={args.threads}, median of {args.repeats}")
    print(f"  one pass over the test loader   {t_data:8.3f} s")
    print(f"  resnet18 forward passes         {t_model:8.3f} s")
    print(f"  ratio loader / forward          {t_data / t_model:8.3f}")


if __name__ == "__main__":
    main()
