"""A tiny text classifier wrapped as the zoo wraps its text models: token ids in, logits out."""

import types

import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from veltranox.zoo import NLPClassifierWrapper

VOCAB = 20
STATIC_NEEDS_FLOATS = ("Static INT8 needs floating-point inputs, got {}; use quant_mode 'dynamic' for models "
                       "that take token ids.")


class TinyTextClassifier(nn.Module):
    """Called as a Transformers sequence classifier is: keywords in, an object with `logits` out."""

    def __init__(self, num_classes):
        super().__init__()
        self.embed = nn.Embedding(VOCAB, 8)
        self.head = nn.Linear(8, num_classes)

    def forward(self, input_ids, attention_mask):
        h = self.embed(input_ids) * attention_mask.unsqueeze(-1)
        return types.SimpleNamespace(logits=self.head(h.mean(1)))


def tiny_text_model(num_classes=3):
    torch.manual_seed(0)
    return NLPClassifierWrapper(TinyTextClassifier(num_classes)).eval()


def token_batches(n=8, length=5, num_classes=3):
    """(ids, labels): `n` rows of token ids (int64) and their class labels."""
    g = torch.Generator().manual_seed(1)
    return torch.randint(1, VOCAB, (n, length), generator=g), torch.randint(0, num_classes, (n,), generator=g)


def token_loader(batch_size=4, **kwargs):
    return DataLoader(TensorDataset(*token_batches(**kwargs)), batch_size=batch_size)
