"""Compress a small CNN trained on scikit-learn's bundled digits data.

Trains a batch-normalised CNN on the 8x8 digit images for a few seconds,
compresses it with veltranox's default pipeline and prints accuracy, size and
latency before and after. Needs no download: the data ships with scikit-learn.
"""

import time

import torch
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from veltranox.compression import apply_compression_pipeline
from veltranox.helper_functions import count_parameters, get_model_size_mb, measure_accuracy, measure_latency


def digits_loaders(batch_size=64, seed=0):
    digits = load_digits()
    x = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    y = torch.tensor(digits.target)
    x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.25, random_state=seed, stratify=y)
    train = DataLoader(TensorDataset(x_train, y_train), batch_size=batch_size, shuffle=True,
                       generator=torch.Generator().manual_seed(seed))
    test = DataLoader(TensorDataset(x_test, y_test), batch_size=256)
    return train, test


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


def train(model, loader, seconds=8.0, lr=1e-3):
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    loss_fn = nn.CrossEntropyLoss()
    model.train()
    start = time.perf_counter()
    epochs = 0
    while time.perf_counter() - start < seconds:
        for x, y in loader:
            optimizer.zero_grad()
            loss_fn(model(x), y).backward()
            optimizer.step()
        epochs += 1
    model.eval()
    return epochs


def describe(label, model, test_loader):
    acc = measure_accuracy(model, test_loader, "cpu")
    size = get_model_size_mb(model)
    latency = measure_latency(model, (1, 1, 8, 8), "cpu", num_iterations=50, warmup=5)["mean_ms"]
    print(f"{label:<12} accuracy {acc:6.2f} %   size {size:7.3f} MB   params {count_parameters(model):>9,}   "
          f"latency {latency:6.3f} ms")


def main():
    torch.manual_seed(0)
    train_loader, test_loader = digits_loaders()
    model = DigitsCNN()
    epochs = train(model, train_loader)
    print(f"Trained DigitsCNN for {epochs} epochs on the digits data.")
    describe("original", model, test_loader)

    # The default pipeline: batch-norm fusion, low-rank factorization, weight
    # clustering with a short fine-tune, and dynamic INT8 quantization.
    compressed = apply_compression_pipeline(
        model, train_loader, "cpu",
        lrf_epsilon=0.5,
        cluster_num_clusters=16, cluster_fine_tune_epochs=2, cluster_num_classes=10,
        quant_mode="dynamic",
    )
    print()
    describe("original", model, test_loader)
    describe("compressed", compressed, test_loader)


if __name__ == "__main__":
    torch.set_num_threads(min(4, torch.get_num_threads()))
    main()
