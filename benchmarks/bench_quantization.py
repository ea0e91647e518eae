"""Speed of GPTQ and of the hand-made dynamic INT8 layers (CPU).

Run by hand against a build, e.g.:
    PYTHONPATH=build/dev/stage python benchmarks/bench_quantization.py [--threads N]

(a) `_gptq_quantize_linear` on a 768x3072 weight (both orientations) with
    2,048 activation rows: seconds per layer.
(b) latency of a BERT-base-sized MLP block (768 -> 3072 -> 768) at batch 1
    and 32: float32, after `_manual_dynamic_quantize`, and after torch's own
    `quantize_dynamic`, as ratios to float32.
"""

import argparse
import copy
import statistics
import time
import warnings

import torch
from torch import nn

import veltranox.compression as C

warnings.filterwarnings("ignore")


def _median_seconds(fn, repeats, warmup=1):
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def bench_gptq(repeats):
    g = torch.Generator().manual_seed(0)
    print("(a) _gptq_quantize_linear, 2048 activation rows, bits=4, block_size=128")
    for out_features, in_features in ((768, 3072), (3072, 768)):
        weight = torch.randn(out_features, in_features, generator=g) * 0.02
        x = torch.randn(2048, in_features, generator=g)
        seconds = _median_seconds(lambda: C._gptq_quantize_linear(weight, x), repeats, warmup=0)
        print(f"    weight [{out_features}, {in_features}]: {seconds:.2f} s per layer")


def _mlp():
    return nn.Sequential(nn.Linear(768, 3072), nn.GELU(), nn.Linear(3072, 768)).eval()


def bench_mlp(iterations):
    torch.manual_seed(0)
    torch.backends.quantized.engine = "fbgemm"
    base = _mlp()
    variants = {
        "float32": base,
        "_manual_dynamic_quantize": C._manual_dynamic_quantize(copy.deepcopy(base)),
        "torch quantize_dynamic": torch.ao.quantization.quantize_dynamic(
            copy.deepcopy(base), {nn.Linear}, dtype=torch.qint8
        ),
    }
    print(f"(b) MLP block 768->3072->768, median of {iterations} calls")
    for batch in (1, 32):
        x = torch.randn(batch, 768)
        with torch.no_grad():
            results = {}
            for name, model in variants.items():

                def run(model=model):
                    for _ in range(iterations):
                        model(x)

                results[name] = _median_seconds(run, repeats=5) / iterations * 1e3
        ref = results["float32"]
        for name, ms in results.items():
            print(f"    batch {batch:>2}  {name:<26} {ms:8.3f} ms  ratio {ms / ref:5.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=None, help="torch intra-op threads (default: torch's)")
    parser.add_argument("--gptq-repeats", type=int, default=3)
    parser.add_argument("--mlp-iterations", type=int, default=50)
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads")
    bench_gptq(args.gptq_repeats)
    bench_mlp(args.mlp_iterations)


if __name__ == "__main__":
    main()
