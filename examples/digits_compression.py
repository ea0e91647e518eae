"""Compress a small CNN trained on scikit-learn's bundled digits data.

Trains a batch-normalised CNN on the 8x8 digit images for a fixed number of
epochs (or loads the weights a previous run saved in digits_cnn.pt), lets
the automatic search choose the low-rank epsilon and the pruning ratio on a
small budget, compresses the model with those settings, prints accuracy, size
and latency before and after, and writes the compression dashboard and the
pruning report as PNG files. Needs no download: the data ships with
scikit-learn.

A rerun prints the figures of the first run (latency aside): the search and
the pipeline each start from a freshly seeded training loader and global
random state, so a rerun served from the checkpoint and the search caches
compresses exactly what the first run compressed. A digits_cnn.pt that cannot
be loaded ends the run with one line that names it, and exit status 1.
"""

import os
import sys

import torch
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from veltranox._search import run_auto_search
from veltranox.compression import apply_compression_pipeline
from veltranox.helper_functions import count_parameters, get_model_size_mb, measure_accuracy, measure_latency
from veltranox.visualization import generate_compression_report, plot_pruning_report

INPUT_SHAPE = (1, 1, 8, 8)

# Training runs a fixed number of epochs from a fixed seed on a fixed number
# of threads (another number sums in another order), so every machine trains
# the same network whatever its speed and its number of cores.
SEED = 0
EPOCHS = 20
THREADS = 2

# The trained network, kept beside the search caches: the caches answer only
# for the very weights they were measured on, so a rerun loads these weights
# instead of training new ones and is served from the caches.
CHECKPOINT = "digits_cnn.pt"

# The largest pruning ratio the automatic search tries (its ratio candidates
# are fractions of it). It is not a cap per layer: pruning ranks the channels
# of the whole network together, so one layer may lose most of its filters
# (the search's candidate at 0.2 removes about three quarters of features.0).
# Structured pruning itself uses it only as the ratio of convolutions whose
# name contains "block.3" and as the upper bound of sensitivity-guided
# ratios; this CNN has neither, so the pipeline prunes the same with any value.
PRUNING_MAX_RATIO = 0.2

# Low-rank factorization takes only layers with more input and output
# channels than this. Pruning in the pipeline leaves features.3 well over 32
# input channels, so the pipeline factorizes the layers the search measured
# on the unpruned network (features.3 and classifier.1).
LRF_MIN_LAYER_SIZE = 32


def digits_data():
    """The digits as (train set, test loader): a fixed, stratified three-to-one split."""
    digits = load_digits()
    x = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    y = torch.tensor(digits.target)
    x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.25, random_state=SEED, stratify=y)
    return TensorDataset(x_train, y_train), DataLoader(TensorDataset(x_test, y_test), batch_size=256)


def seeded_train_loader(train_set, batch_size=64):
    """A shuffling loader over the training set, in the same state on every call.

    Also reseeds the global random state, so that whatever draws from it next
    draws the same numbers on every run.
    """
    torch.manual_seed(SEED)
    return DataLoader(train_set, batch_size=batch_size, shuffle=True, generator=torch.Generator().manual_seed(SEED))


class DigitsCNN(nn.Module):
    """Layers wider than 64 channels so every technique has something to work on."""

    def __init__(self, num_classes=10):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(1, 96, 3, padding=1), nn.BatchNorm2d(96), nn.ReLU(),
            nn.Conv2d(96, 128, 3, padding=1), nn.BatchNorm2d(128), nn.ReLU(),
            nn.MaxPool2d(2),
        )
        self.classifier = nn.Sequential(
            nn.Flatten(),
            nn.Linear(128 * 4 * 4, 128), nn.BatchNorm1d(128), nn.ReLU(),
            nn.Linear(128, num_classes),
        )

    def forward(self, x):
        return self.classifier(self.features(x))


def train(model, loader, epochs=EPOCHS, lr=1e-3):
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    loss_fn = nn.CrossEntropyLoss()
    model.train()
    for _ in range(epochs):
        for x, y in loader:
            optimizer.zero_grad()
            loss_fn(model(x), y).backward()
            optimizer.step()
    return model.eval()


def load_checkpoint():
    """The DigitsCNN whose weights CHECKPOINT holds. A file that cannot be
    loaded (empty, cut short, another network's) ends the run with one line
    that names it; the file stays as it is."""
    model = DigitsCNN()
    try:
        state = torch.load(CHECKPOINT, map_location="cpu", weights_only=True)
    except Exception as error:
        empty = os.path.getsize(CHECKPOINT) == 0
        unloadable("the file is empty" if empty else f"it cannot be read as a checkpoint: {type(error).__name__}")
    try:
        model.load_state_dict(state)
    except Exception:
        unloadable("it holds the weights of another network")
    return model.eval()


def unloadable(reason):
    sys.exit(f"Cannot load the trained DigitsCNN from {CHECKPOINT} ({reason}). Delete it to train the network again.")


def trained_model(train_set):
    """The trained DigitsCNN: loaded from CHECKPOINT when a run left one, else trained and saved there."""
    if os.path.isfile(CHECKPOINT):
        model = load_checkpoint()
        print(f"Loaded the trained DigitsCNN from {CHECKPOINT}.")
        return model
    loader = seeded_train_loader(train_set)  # reseeds before the initial weights are drawn
    model = train(DigitsCNN(), loader)
    print(f"Trained DigitsCNN for {EPOCHS} epochs on the digits data; saved to {CHECKPOINT}.")
    # Written whole or not at all: an interrupted save leaves no half file to
    # load. The temporary file is created as open() creates any new file, so
    # the checkpoint gets the permissions the umask gives.
    tmp = f".{CHECKPOINT}.{os.getpid()}.tmp"
    try:
        with open(tmp, "xb") as f:
            torch.save(model.state_dict(), f)
        os.replace(tmp, CHECKPOINT)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise
    return model


def describe(label, model, test_loader):
    acc = measure_accuracy(model, test_loader, "cpu")
    size = get_model_size_mb(model)
    latency = measure_latency(model, INPUT_SHAPE, "cpu", num_iterations=50, warmup=5)["mean_ms"]
    print(f"{label:<12} accuracy {acc:6.2f} %   size {size:7.3f} MB   params {count_parameters(model):>9,}   "
          f"latency {latency:6.3f} ms")


def main():
    train_set, test_loader = digits_data()
    model = trained_model(train_set)
    describe("original", model, test_loader)

    # The automatic search picks the low-rank epsilon, the pruning ratio and
    # the pruning steps on a small budget: num_trials=10 gives each search 5.
    # The epsilon search evaluates its five anchors. The pruning search splits
    # its budget into ratios (five fractions of the maximum ratio), a grid of
    # maximum ratios at the best ratio and one against two steps, which takes
    # at least 8 slots whatever the budget; here it evaluates 7, as the grid's
    # first point is the best ratio's configuration, measured already. Its one
    # loader both fine-tunes and scores the pruning candidates, so it gets the
    # training data: the test set stays unseen until the final measurements.
    # On training data the network is nearly perfect, so a candidate may lose
    # at most half a point there: a larger loss on it becomes a larger one on
    # the test set. Its evaluations are cached in veltranox_eps_cache.json and
    # veltranox_prune_cache.json in the working directory, so a second run
    # (with the same weights, from the checkpoint) reuses them.
    lrf_epsilon, pruning_ratio, pruning_steps = run_auto_search(
        model, seeded_train_loader(train_set), "cpu",
        use_lrf=True, use_pruning=True,
        lrf_epsilon=0.5, pruning_ratio=0.3, pruning_max_ratio=PRUNING_MAX_RATIO,
        pruning_model_type="cnn", pruning_num_classes=10, pruning_cal_batches=10,
        lrf_min_layer_size=LRF_MIN_LAYER_SIZE, input_shape=INPUT_SHAPE, num_trials=10,
        baseline_accuracy=None, baseline_size=get_model_size_mb(model), accuracy_drop_threshold=0.5,
    )

    # Batch-norm fusion, structured pruning and low-rank factorization with
    # the searched settings, weight clustering with a short fine-tune, and
    # dynamic INT8 quantization. The searched ratio is not applied as it was
    # measured: the search pruned the trained network, the pipeline prunes it
    # after batch-norm fusion, which rescales the convolutions' outputs and so
    # the activation statistics that rank the channels. The same ratio then
    # removes other channels (here from both convolutions, where the search's
    # candidates lost filters of features.0 only); what the pipeline made is
    # measured on the test set below. The pipeline starts from a fresh seeded
    # loader, so a rerun fine-tunes on the same batches as the first run.
    compressed = apply_compression_pipeline(
        model, seeded_train_loader(train_set), "cpu",
        use_pruning=True, pruning_ratio=pruning_ratio, pruning_iterative_steps=pruning_steps,
        pruning_model_type="cnn", pruning_num_classes=10, pruning_fine_tune_epochs=2,
        pruning_cal_batches=10, pruning_max_ratio=PRUNING_MAX_RATIO,
        lrf_epsilon=lrf_epsilon, lrf_min_layer_size=LRF_MIN_LAYER_SIZE,
        cluster_num_clusters=16, cluster_fine_tune_epochs=5, cluster_num_classes=10,
        quant_mode="dynamic",
    )
    print()
    describe("original", model, test_loader)
    describe("compressed", compressed, test_loader)

    # The dashboard measures what the metrics leave out on the test loader,
    # with the CNN's own input shape; the labels use the report's vocabulary.
    pruning_report = getattr(compressed, "_pruning_report", None)
    generate_compression_report(
        model, compressed,
        {
            "techniques_used": [
                "BN Fusion",
                f"Structured Pruning (ratio={pruning_ratio:.2f})",
                f"Low-Rank Factorization (ε={lrf_epsilon:.4f})",
                "Weight Clustering (k=16)",
                "Quantization (dynamic)",
            ],
            "pruning_report": pruning_report,
        },
        save_path="digits_compression_report.png",
        dataloader=test_loader, device="cpu", input_shape=INPUT_SHAPE,
        latency_iterations=50, latency_warmup=5,
    )
    if pruning_report is not None:
        plot_pruning_report(pruning_report, save_path="digits_pruning_report.png")


if __name__ == "__main__":
    torch.set_num_threads(THREADS)
    main()
