"""Every registry image architecture through the compression techniques.

Each of the 15 torchvision image classifiers of the model registry is built
with random weights and 10 classes and run at a small input through batch-norm
fusion, low-rank factorization, adaptive low-rank factorization, structured
pruning, dynamic INT8 and GPTQ. A run passes when the technique returns, the
result runs forward with the number of classes kept, and the caller's model
has not changed; a run that structured pruning refuses up front counts as
refused. One line per run, then "N passed, M refused, K failed".

Run by hand against a build, e.g.:
    PYTHONPATH=build/dev/stage python benchmarks/sweep_architectures.py --threads 2 [--arch resnet18 vgg16]

The models are built from torchvision directly (weights=None), not through
the registry module, and nothing is downloaded.
"""

import argparse
import contextlib
import io
import sys
import time
import warnings

import torch
import torchvision
from torch.utils.data import DataLoader, TensorDataset

import veltranox.compression as C

NUM_CLASSES = 10

# Registry name: (torchvision constructor, extra keywords, input side). Small
# inputs keep the sweep short; ViT-B/16 only takes its fixed 224 x 224 and
# Inception v3 needs at least 75 x 75.
ARCHITECTURES = {
    "efficientnet_b0": ("efficientnet_b0", {}, 64),
    "resnet18": ("resnet18", {}, 64),
    "resnet50": ("resnet50", {}, 64),
    "resnext50_32x4d": ("resnext50_32x4d", {}, 64),
    "wide_resnet50_2": ("wide_resnet50_2", {}, 64),
    "vgg16": ("vgg16", {}, 64),
    "densenet121": ("densenet121", {}, 64),
    "convnext_tiny": ("convnext_tiny", {}, 64),
    "mobilenet_v3_large": ("mobilenet_v3_large", {}, 64),
    "regnet_y_400mf": ("regnet_y_400mf", {}, 64),
    "shufflenet_v2_x1_0": ("shufflenet_v2_x1_0", {}, 64),
    "squeezenet1_1": ("squeezenet1_1", {}, 64),
    "inception_v3": ("inception_v3", {"aux_logits": False, "init_weights": False}, 96),
    "vit_b_16": ("vit_b_16", {}, 224),
    "swin_t": ("swin_t", {}, 64),
}


def build(name):
    constructor, kwargs, _ = ARCHITECTURES[name]
    torch.manual_seed(0)
    return getattr(torchvision.models, constructor)(weights=None, num_classes=NUM_CLASSES, **kwargs).eval()


def loader(side, batches=2, batch_size=2):
    g = torch.Generator().manual_seed(0)
    n = batches * batch_size
    x = torch.randn(n, 3, side, side, generator=g)
    y = torch.randint(0, NUM_CLASSES, (n,), generator=g)
    return DataLoader(TensorDataset(x, y), batch_size=batch_size)


def adaptive_lrf(model, data):
    epsilons = C.compute_adaptive_epsilons(model)
    return C.apply_adaptive_lrf(model, epsilons)


TECHNIQUES = {
    "bn_fusion": lambda model, data: C.apply_bn_fusion(model),
    "low_rank": lambda model, data: C.apply_low_rank_factorization(model, epsilon=0.5),
    "adaptive_low_rank": adaptive_lrf,
    "pruning": lambda model, data: C.apply_structured_pruning(
        model, data, "cpu", pruning_ratio=0.3, fine_tune_epochs=0, num_calibration_batches=2),
    "dynamic_int8": lambda model, data: C.apply_quantization(model, data, mode="dynamic"),
    "gptq": lambda model, data: C.apply_gptq_quantization(model, data, "cpu", num_calibration_batches=2),
}

REFUSAL = "Structured pruning cannot handle "


def snapshot(model):
    return model.training, {k: v.clone() for k, v in model.state_dict().items()}


def unchanged(model, before):
    training, state = before
    now = model.state_dict()
    return (model.training == training and list(now) == list(state)
            and all(torch.equal(now[k], v) for k, v in state.items()))


def run_one(model, technique, side):
    """(status, detail) of one technique on one model."""
    data = loader(side)
    before = snapshot(model)
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            result = TECHNIQUES[technique](model, data)
    except RuntimeError as e:
        if str(e).startswith(REFUSAL):
            return "refused", str(e)
        return "failed", f"{type(e).__name__}: {e}"
    except Exception as e:  # noqa: BLE001 - any failure is a finding
        return "failed", f"{type(e).__name__}: {e}"
    if not unchanged(model, before):
        return "failed", "the caller's model changed"
    try:
        result.eval()
        with torch.no_grad():
            out = result(torch.randn(2, 3, side, side))
    except Exception as e:  # noqa: BLE001
        return "failed", f"forward: {type(e).__name__}: {e}"
    if tuple(out.shape) != (2, NUM_CLASSES):
        return "failed", f"output shape {tuple(out.shape)}"
    detail = ""
    report = getattr(result, "_pruning_report", None)
    if report is not None:
        detail = (f"{len(report['layers_pruned'])} convs pruned, "
                  f"params {report['original_params']:,} -> {report['pruned_params']:,}")
    return "passed", detail


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", nargs="+", choices=list(ARCHITECTURES), default=list(ARCHITECTURES),
                        help="architectures to run (default: all 15)")
    parser.add_argument("--threads", type=int, default=None, help="torch intra-op threads (default: torch's)")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    warnings.filterwarnings("ignore")
    print(f"torch {torch.__version__}, torchvision {torchvision.__version__}, {torch.get_num_threads()} threads")

    counts = {"passed": 0, "refused": 0, "failed": 0}
    for name in args.arch:
        model = build(name)
        side = ARCHITECTURES[name][2]
        for technique in TECHNIQUES:
            start = time.perf_counter()
            status, detail = run_one(model, technique, side)
            seconds = time.perf_counter() - start
            counts[status] += 1
            print(f"{name:<20} {technique:<18} {status:<8} {seconds:7.1f} s  {detail}", flush=True)
    print(f"{counts['passed']} passed, {counts['refused']} refused, {counts['failed']} failed")
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
