"""Time of apply_structured_pruning on resnet50 against plain forward passes.

One pruning run (no fine-tune, 10 calibration batches of FakeData at 224x224)
is timed beside the same number of plain forward passes of the unpruned model
over the same batches; the ratio of the two is the overhead of pruning in
units of forward passes. The pruning run includes its own extra work: two deep
copies, tracing the dependency graph, the pruning step and the behavioural
probe (up to 10 batches through both models).

    python benchmarks/bench_pruning.py [--batch-size 8] [--batches 10] [--repeats 3]
"""

import argparse
import contextlib
import io
import statistics
import time

import torch
import torchvision
from torch.utils.data import DataLoader, TensorDataset

from veltranox.compression import apply_structured_pruning


def fake_batches(n_samples):
    data = torchvision.datasets.FakeData(size=n_samples, image_size=(3, 224, 224), num_classes=1000,
                                         transform=torchvision.transforms.ToTensor())
    xs, ys = zip(*(data[i] for i in range(n_samples)))
    return TensorDataset(torch.stack(xs), torch.tensor(ys))


def time_forward(model, loader, batches):
    model.eval()
    start = time.perf_counter()
    with torch.no_grad():
        for i, (x, _) in enumerate(loader):
            if i >= batches:
                break
            model(x)
    return time.perf_counter() - start


def time_pruning(model, loader, batches):
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        pruned = apply_structured_pruning(model, loader, "cpu", pruning_ratio=0.3, fine_tune_epochs=0,
                                          num_calibration_batches=batches)
    return time.perf_counter() - start, pruned


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch-size", type=int, default=8)
    parser.add_argument("--batches", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    torch.manual_seed(0)
    model = torchvision.models.resnet50(weights=None)
    loader = DataLoader(fake_batches(args.batch_size * args.batches), batch_size=args.batch_size)
    time_forward(model, loader, 1)  # warm-up

    forward, prune = [], []
    for _ in range(args.repeats):
        forward.append(time_forward(model, loader, args.batches))
        seconds, pruned = time_pruning(model, loader, args.batches)
        prune.append(seconds)
    report = pruned._pruning_report

    f, p = statistics.median(forward), statistics.median(prune)
    print(f"resnet50, {args.batches} batches of {args.batch_size} at 224x224, {torch.get_num_threads()} threads, "
          f"median of {args.repeats}")
    print(f"  plain forward passes       : {f:8.2f} s")
    print(f"  apply_structured_pruning   : {p:8.2f} s")
    print(f"  ratio pruning / forward    : {p / f:8.2f}")
    print(f"  parameters                 : {report['original_params']:,} -> {report['pruned_params']:,}")


if __name__ == "__main__":
    main()
