"""Wall time of the default compression pipeline and the share of it spent in k-means.

The default pipeline is batch-norm fusion, global low-rank factorization,
weight clustering (here without its fine-tune) and dynamic INT8, run on
resnet18(weights=None, num_classes=10). k-means is timed through the
module's `KMeans` global, which the clustering step looks up at call time.

A step whose technique is not in the installed build yet is switched off and
reported, so the figures are only those of the default pipeline when every
step ran.

    python benchmarks/bench_pipeline.py [--threads N] [--repeat R] [--verbose]
"""

import argparse
import contextlib
import io
import time

import torch
import torchvision
from torch.utils.data import DataLoader, TensorDataset

import veltranox.compression as vc

STEPS = {
    "use_bn_fusion": "apply_bn_fusion",
    "use_low_rank": "apply_low_rank_factorization",
    "use_clustering": "apply_weight_clustering",
    "use_quantization": "apply_quantization",
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=None, help="torch and k-means threads (default: library's)")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--verbose", action="store_true", help="show the pipeline's own output")
    args = parser.parse_args()

    limits = contextlib.nullcontext()
    if args.threads:
        from threadpoolctl import threadpool_limits

        torch.set_num_threads(args.threads)
        limits = threadpool_limits(limits=args.threads)

    flags = {flag: hasattr(vc, name) for flag, name in STEPS.items()}
    missing = [name for flag, name in STEPS.items() if not flags[flag]]

    kmeans_seconds = [0.0]
    kmeans_fits = [0]
    real_kmeans = vc.KMeans

    class TimedKMeans(real_kmeans):
        def fit(self, *a, **kw):
            start = time.perf_counter()
            try:
                return super().fit(*a, **kw)
            finally:
                kmeans_seconds[0] += time.perf_counter() - start
                kmeans_fits[0] += 1

    vc.KMeans = TimedKMeans
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    loader = DataLoader(TensorDataset(torch.randn(8, 3, 32, 32), torch.randint(0, 10, (8,))), batch_size=4)

    walls = []
    with limits:
        for _ in range(args.repeat):
            kmeans_seconds[0] = 0.0
            kmeans_fits[0] = 0
            out = io.StringIO()
            start = time.perf_counter()
            with contextlib.redirect_stdout(out) if not args.verbose else contextlib.nullcontext():
                vc.apply_compression_pipeline(model, loader, "cpu", cluster_fine_tune_epochs=0, **flags)
            walls.append((time.perf_counter() - start, kmeans_seconds[0], kmeans_fits[0]))
    vc.KMeans = real_kmeans

    print(f"torch {torch.__version__}, threads {torch.get_num_threads()}")
    if missing:
        print(f"NOT the full default pipeline: not in this build, switched off: {', '.join(missing)}")
    print("steps: " + ", ".join(flag[4:] for flag, on in flags.items() if on))
    for wall, km, fits in walls:
        print(f"wall {wall:8.2f} s   k-means {km:8.2f} s ({fits} fits)   share {km / wall:6.1%}")


if __name__ == "__main__":
    main()
