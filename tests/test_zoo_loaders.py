"""veltranox.zoo loaders: the torchvision image models and the Transformers text models with their wrapper."""

import copy
import sys
import types
import urllib.error

import pytest
import torch
import torchvision
from torch import nn

import veltranox.zoo as zoo

WARNING = "  [Registry] Warning: Could not load pretrained weights ({}...). Loading model without weights.\n"

# loader, constructor, weights enumeration, head path, input size of the new head (None: the old head's)
IMAGE_LOADERS = [
    ("_load_efficientnet_b0", "efficientnet_b0", "EfficientNet_B0_Weights", ("classifier", 1), None),
    ("_load_resnet18", "resnet18", "ResNet18_Weights", ("fc",), None),
    ("_load_resnet50", "resnet50", "ResNet50_Weights", ("fc",), None),
    ("_load_resnext50", "resnext50_32x4d", "ResNeXt50_32X4D_Weights", ("fc",), None),
    ("_load_wide_resnet50", "wide_resnet50_2", "Wide_ResNet50_2_Weights", ("fc",), None),
    ("_load_vgg16", "vgg16", "VGG16_Weights", ("classifier", 6), 4096),
    ("_load_densenet121", "densenet121", "DenseNet121_Weights", ("classifier",), None),
    ("_load_convnext_tiny", "convnext_tiny", "ConvNeXt_Tiny_Weights", ("classifier", 2), None),
    ("_load_regnet_y_400mf", "regnet_y_400mf", "RegNet_Y_400MF_Weights", ("fc",), None),
    ("_load_shufflenet_v2", "shufflenet_v2_x1_0", "ShuffleNet_V2_X1_0_Weights", ("fc",), None),
    ("_load_squeezenet", "squeezenet1_1", "SqueezeNet1_1_Weights", ("classifier", 1), 512),
    ("_load_mobilenet_v3_large", "mobilenet_v3_large", "MobileNet_V3_Large_Weights", ("classifier", 3), None),
    ("_load_inception_v3", "inception_v3", "Inception_V3_Weights", ("fc",), None),
    ("_load_vit_b_16", "vit_b_16", "ViT_B_16_Weights", ("heads", "head"), None),
    ("_load_swin_t", "swin_t", "Swin_T_Weights", ("head",), None),
]
OLD_IN = 7  # input size of every stand-in head


def _get(model, path):
    for step in path:
        model = model[step] if isinstance(step, int) else getattr(model, step)
    return model


def _standin_model(path, conv_head):
    """A module whose head sits where the real model's does; the other items of a sequence are Identity."""
    model = nn.Module()
    owner = model
    for i, step in enumerate(path[:-1]):
        nxt = path[i + 1]
        child = nn.Sequential(*[nn.Identity() for _ in range(nxt + 1)]) if isinstance(nxt, int) else nn.Module()
        setattr(owner, step, child)
        owner = child
    old_head = nn.Conv2d(OLD_IN, 1000, 1) if conv_head else nn.Linear(OLD_IN, 1000)
    if isinstance(path[-1], int):
        owner[path[-1]] = old_head
    else:
        setattr(owner, path[-1], old_head)
    return model


class StandIn:
    """A torchvision constructor and its weights enumeration, recording every build."""

    def __init__(self, path, fail_pretrained=None, has_member=True, conv_head=False):
        self.path, self.conv_head, self.calls = path, conv_head, []
        self.fail_pretrained = fail_pretrained
        self.member = object()
        self.enum = types.SimpleNamespace(IMAGENET1K_V1=self.member) if has_member else types.SimpleNamespace()

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        if kwargs["weights"] is not None and self.fail_pretrained is not None:
            raise self.fail_pretrained
        model = _standin_model(self.path, self.conv_head)
        model.AuxLogits = nn.Linear(1, 1)
        model.aux_logits = kwargs.get("aux_logits")
        return model


@pytest.fixture
def plant(monkeypatch):
    def plant(constructor, weights, standin):
        monkeypatch.setattr(torchvision.models, constructor, standin)
        monkeypatch.setattr(torchvision.models, weights, standin.enum)
        return standin
    return plant


def _row(loader):
    return next(r for r in IMAGE_LOADERS if r[0] == loader)


@pytest.mark.parametrize("loader,constructor,weights,path,fixed_in", IMAGE_LOADERS, ids=[r[0] for r in IMAGE_LOADERS])
@pytest.mark.parametrize("pretrained", [True, False], ids=["pretrained", "without-weights"])
def test_image_loader_builds_and_replaces_the_head(plant, capsys, loader, constructor, weights, path, fixed_in,
                                                   pretrained):
    failure = None if pretrained else RuntimeError("offline")
    standin = plant(constructor, weights,
                    StandIn(path, fail_pretrained=failure, conv_head=loader == "_load_squeezenet"))
    model = getattr(zoo, loader)(5)

    inception = loader == "_load_inception_v3"
    first = {"weights": standin.member, **({"aux_logits": True} if inception else {})}
    second = {"weights": None, **({"aux_logits": False} if inception else {})}
    assert standin.calls == ([first] if pretrained else [first, second])
    assert capsys.readouterr().out == ("" if pretrained else WARNING.format("offline"))

    head = _get(model, path)
    if loader == "_load_squeezenet":
        assert isinstance(head, nn.Conv2d) and head.kernel_size == (1, 1)
        assert (head.in_channels, head.out_channels) == (512, 5)
        assert model.num_classes == 5
    else:
        assert type(head) is nn.Linear
        assert (head.in_features, head.out_features) == (fixed_in or OLD_IN, 5)
        assert not hasattr(model, "num_classes")
    assert head.bias is not None
    if inception and pretrained:
        assert model.AuxLogits is None and model.aux_logits is False
    else:
        assert isinstance(model.AuxLogits, nn.Linear)


@pytest.mark.parametrize("error,shown", [
    (RuntimeError("x" * 59 + "yz" + "w" * 10), "x" * 59 + "y"),
    (AttributeError("short text"), "short text"),
    (RuntimeError(), ""),
    (NotImplementedError("a RuntimeError subclass"), "a RuntimeError subclass"),
    (RuntimeError("é" * 70), "é" * 60),
], ids=["long", "attribute-error", "empty", "subclass", "characters-not-bytes"])
def test_caught_errors_warn_with_the_first_60_characters(plant, capsys, error, shown):
    standin = plant("resnet18", "ResNet18_Weights", StandIn(("fc",), fail_pretrained=error))
    zoo._load_resnet18(3)
    assert capsys.readouterr().out == WARNING.format(shown)
    assert len(standin.calls) == 2


def test_weights_enumeration_without_the_member_warns_and_builds_without_weights(plant, capsys):
    standin = plant("resnet18", "ResNet18_Weights", StandIn(("fc",), has_member=False))
    model = zoo._load_resnet18(3)
    message = "'types.SimpleNamespace' object has no attribute 'IMAGENET1K_V1'"
    assert capsys.readouterr().out == WARNING.format(message[:60])
    assert standin.calls == [{"weights": None}]
    assert model.fc.out_features == 3


@pytest.mark.parametrize("error", [
    ValueError("bad argument"),
    ImportError("inside the constructor"),
    urllib.error.URLError("no network"),
    KeyboardInterrupt(),
], ids=["ValueError", "ImportError", "offline-URLError", "KeyboardInterrupt"])
def test_other_errors_reach_the_caller_unchanged(plant, capsys, error):
    standin = plant("resnet18", "ResNet18_Weights", StandIn(("fc",), fail_pretrained=error))
    with pytest.raises(type(error)) as info:
        zoo._load_resnet18(3)
    assert info.value is error
    assert len(standin.calls) == 1
    assert capsys.readouterr().out == ""


def test_failing_second_build_keeps_the_first_error_as_context(plant, capsys):
    first = RuntimeError("pretrained")

    def plain_build():
        try:
            raise KeyError("inner")
        except KeyError:
            raise OSError("disk")

    class Failing(StandIn):
        def __call__(self, **kwargs):
            if kwargs["weights"] is None:
                self.calls.append(kwargs)
                plain_build()
            return super().__call__(**kwargs)

    plant("resnet18", "ResNet18_Weights", Failing(("fc",), fail_pretrained=first))
    with pytest.raises(OSError, match="^disk$") as info:
        zoo._load_resnet18(3)
    assert capsys.readouterr().out == WARNING.format("pretrained")
    second = info.value
    assert second.__cause__ is None
    # the chain raised inside the handler stays whole, the caught error at its end
    assert isinstance(second.__context__, KeyError) and second.__context__.__context__ is first
    assert first.__context__ is None


def test_two_calls_build_two_models_and_warn_twice(plant, capsys):
    standin = plant("resnet18", "ResNet18_Weights", StandIn(("fc",), fail_pretrained=AttributeError("gone")))
    a, b = zoo._load_resnet18(2), zoo._load_resnet18(2)
    assert a is not b and len(standin.calls) == 4
    assert capsys.readouterr().out == WARNING.format("gone") * 2


def test_missing_torchvision_or_name_raises_import_error(monkeypatch, capsys):
    monkeypatch.delattr(torchvision.models, "resnet18")
    with pytest.raises(ImportError) as info:
        zoo._load_resnet18(3)
    assert type(info.value) is ImportError
    assert str(info.value).startswith("cannot import name 'resnet18' from 'torchvision.models' (")
    assert info.value.name == "torchvision.models"
    monkeypatch.setitem(sys.modules, "torchvision.models", None)
    with pytest.raises(ModuleNotFoundError):
        zoo._load_vgg16(3)
    assert capsys.readouterr().out == ""


def test_head_constructor_is_the_module_global_nn(plant, monkeypatch):
    plant("resnet18", "ResNet18_Weights", StandIn(("fc",)))
    made = []

    class Linear(nn.Linear):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(zoo, "nn", types.SimpleNamespace(Linear=Linear))
    zoo._load_resnet18(4)
    assert made == [((OLD_IN, 4), {})]


# ---------------------------------------------------------------------------
# Real torchvision builds, weights from a local state dict

@pytest.fixture
def local_weights(monkeypatch):
    from torchvision.models._api import WeightsEnum

    fetched = []

    def use(state):
        def get_state_dict(self, *args, **kwargs):
            fetched.append(self)
            return state
        monkeypatch.setattr(WeightsEnum, "get_state_dict", get_state_dict)
        return fetched
    return use


@pytest.mark.parametrize("loader,constructor", [("_load_resnet18", "resnet18"), ("_load_squeezenet", "squeezenet1_1")])
def test_real_pretrained_build_loads_the_weights(local_weights, capsys, loader, constructor):
    torch.manual_seed(0)
    state = getattr(torchvision.models, constructor)(weights=None).state_dict()
    fetched = local_weights(state)
    model = getattr(zoo, loader)(10)
    assert capsys.readouterr().out == ""
    assert [w.name for w in fetched] == ["IMAGENET1K_V1"]
    own = model.state_dict()
    body = [k for k in state if not k.startswith(("fc.", "classifier.1."))]
    assert body and all(torch.equal(own[k], state[k]) for k in body)
    model.eval()
    assert model(torch.randn(1, 3, 64, 64)).shape == (1, 10)


def test_real_inception_without_auxiliary_head(local_weights):
    state = torchvision.models.inception_v3(weights=None, aux_logits=True, init_weights=False).state_dict()
    local_weights(state)
    model = zoo._load_inception_v3(100)
    assert model.AuxLogits is None and model.aux_logits is False
    assert model.transform_input is True
    assert model.fc.out_features == 100
    assert torch.equal(model.Conv2d_1a_3x3.conv.weight, state["Conv2d_1a_3x3.conv.weight"])
    model.train()
    out = model(torch.randn(2, 3, 96, 96))
    assert isinstance(out, torch.Tensor) and out.shape == (2, 100)


# ---------------------------------------------------------------------------
# NLPClassifierWrapper

class Recorder(nn.Module):
    def __init__(self, num_classes=3):
        super().__init__()
        self.proj = nn.Linear(1, num_classes)
        self.calls = []

    def forward(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        n = kwargs["input_ids"].shape[0]
        return types.SimpleNamespace(logits=self.proj(torch.ones(n, 1)))


def test_wrapper_class():
    cls = zoo.NLPClassifierWrapper
    assert cls.__module__ == "veltranox.zoo" and cls.__qualname__ == "NLPClassifierWrapper"
    assert cls.__bases__ == (nn.Module,) and type(cls) is type

    class NLPClassifierWrapper(nn.Module):
        """doc"""

        def __init__(self, hf_model, pad_token_id=0): ...

        def forward(self, input_ids): ...

        def extra_repr(self): ...

    assert list(vars(cls)) == list(vars(NLPClassifierWrapper))
    assert cls.__doc__ == (
        "\n    Thin wrapper making HuggingFace sequence classification models look like\n"
        "    standard torchvision classifiers to the compression pipeline.\n\n"
        "    Forward signature: (input_ids: LongTensor [B, L]) → logits [B, num_classes]\n"
        "    The attention mask is derived internally from input_ids (1 where != pad_id).\n    ")


@pytest.mark.parametrize("pad,rows,mask", [
    (0, [[5, 0, 7], [0, 0, 3]], [[1, 0, 1], [0, 0, 1]]),
    (7, [[7, 2, 7], [1, 7, 7]], [[0, 1, 0], [1, 0, 0]]),
])
def test_wrapper_masks_every_padding_position(pad, rows, mask):
    hf = Recorder()
    wrapper = zoo.NLPClassifierWrapper(hf, pad_token_id=pad)
    ids = torch.tensor(rows)
    logits = wrapper(ids)
    assert logits.shape == (2, 3)
    (args, kwargs), = hf.calls
    assert args == () and list(kwargs) == ["input_ids", "attention_mask"]
    assert kwargs["input_ids"] is ids
    assert kwargs["attention_mask"].dtype == torch.int64
    assert kwargs["attention_mask"].tolist() == mask


def test_wrapper_forward_is_strict():
    wrapper = zoo.NLPClassifierWrapper(Recorder())
    ids = torch.tensor([[1, 2]])
    with pytest.raises(TypeError, match=r"forward\(\) takes 2 positional arguments but 3 were given"):
        wrapper(ids, torch.ones_like(ids))
    with pytest.raises(TypeError, match="unexpected keyword argument 'attention_mask'"):
        wrapper(ids, attention_mask=torch.ones_like(ids))
    assert wrapper(input_ids=ids).shape == (1, 3)
    assert wrapper.forward(ids).shape == (1, 3)


def test_wrapper_fields_children_and_copies():
    hf = Recorder()
    wrapper = zoo.NLPClassifierWrapper(hf)
    assert wrapper.pad_token_id == 0 and wrapper.model is hf
    assert wrapper.extra_repr() == "pad_token_id=0"
    assert repr(wrapper).startswith("NLPClassifierWrapper(\n  pad_token_id=0\n  (model): Recorder(")
    assert [name for name, _ in wrapper.named_children()] == ["model"]
    assert all(name.startswith("model.") for name in wrapper.state_dict())
    clone = copy.deepcopy(wrapper)
    assert type(clone) is zoo.NLPClassifierWrapper and clone.model is not hf and clone.pad_token_id == 0
    assert zoo.NLPClassifierWrapper(hf, 50256).extra_repr() == "pad_token_id=50256"


# ---------------------------------------------------------------------------
# Text loaders on tiny local models

TEXT_LOADERS = [
    ("_load_bert_base", "bert-base-uncased", "AutoModelForSequenceClassification", "bert"),
    ("_load_distilbert", "distilbert-base-uncased", "AutoModelForSequenceClassification", "distilbert"),
    ("_load_roberta_base", "roberta-base", "AutoModelForSequenceClassification", "roberta"),
    ("_load_albert_base", "albert-base-v2", "AutoModelForSequenceClassification", "albert"),
    ("_load_distilgpt2", "distilgpt2", "GPT2ForSequenceClassification", "gpt2"),
]
PIP_LINE = "pip install transformers datasets --break-system-packages"
BERT_TEXT = "NLP models require the transformers library.\nInstall with: " + PIP_LINE
WORDS = ["good", "bad", "film", "plot"]
PAD_ID, EOS_ID = 3, 6


def _tiny_config(kind):
    import transformers as tf

    small = dict(vocab_size=32, max_position_embeddings=40)
    if kind == "bert":
        return tf.BertConfig(hidden_size=8, num_hidden_layers=1, num_attention_heads=2, intermediate_size=16, **small)
    if kind == "distilbert":
        return tf.DistilBertConfig(dim=8, n_layers=1, n_heads=2, hidden_dim=16, **small)
    if kind == "roberta":
        return tf.RobertaConfig(hidden_size=8, num_hidden_layers=1, num_attention_heads=2, intermediate_size=16,
                                pad_token_id=1, **small)
    if kind == "albert":
        return tf.AlbertConfig(embedding_size=8, hidden_size=8, num_hidden_layers=1, num_attention_heads=2,
                               intermediate_size=16, **small)
    return tf.GPT2Config(vocab_size=32, n_positions=40, n_embd=8, n_layer=1, n_head=2)


@pytest.fixture(scope="session")
def tiny_hub(tmp_path_factory):
    """A folder per pretrained identifier with a tiny model and tokenizer saved by save_pretrained."""
    import json

    import transformers as tf

    root = tmp_path_factory.mktemp("hub")
    bert_vocab = {w: i for i, w in enumerate(["[UNK]", "[CLS]", "[SEP]", "[PAD]", "[MASK]"] + WORDS)}
    for _, identifier, _, kind in TEXT_LOADERS:
        folder = root / identifier
        torch.manual_seed(0)
        config = _tiny_config(kind)
        # the base model, as a pretrained checkpoint has it: the loader adds the classification head
        tf.AutoModel.from_config(config).save_pretrained(folder)
        if kind == "gpt2":
            vocab = {w: i for i, w in enumerate(["a", "b", "c", "d", "e", "f", "<|endoftext|>"])}
            (folder / "vocab.json").write_text(json.dumps(vocab))
            (folder / "merges.txt").write_text("#version: 0.2\n")
            tok = tf.GPT2Tokenizer(str(folder / "vocab.json"), str(folder / "merges.txt"))
        else:
            tok = tf.BertTokenizer(vocab=bert_vocab)
        tok.save_pretrained(folder)
    return root


@pytest.fixture
def local_hub(monkeypatch, tiny_hub):
    """from_pretrained of the three classes reads from tiny_hub; every call and result is recorded."""
    import transformers as tf

    calls = []
    for cls in (tf.AutoTokenizer, tf.AutoModelForSequenceClassification, tf.GPT2ForSequenceClassification):
        def from_pretrained(identifier, *args, _cls=cls, _original=cls.from_pretrained, **kwargs):
            result = _original(str(tiny_hub / identifier), *args, **kwargs)
            calls.append((_cls.__name__, identifier, args, kwargs, result))
            return result
        monkeypatch.setattr(cls, "from_pretrained", from_pretrained)
    return calls


@pytest.mark.parametrize("loader,identifier,model_class,kind", TEXT_LOADERS, ids=[r[0] for r in TEXT_LOADERS])
def test_text_loader_wraps_the_pretrained_model(local_hub, capsys, loader, identifier, model_class, kind):
    wrapper = getattr(zoo, loader)(4)
    assert capsys.readouterr().out == ""
    assert type(wrapper) is zoo.NLPClassifierWrapper
    by_class = {c[0]: c for c in local_hub}
    model_call = by_class[model_class]
    tok_call = by_class["AutoTokenizer"]
    assert [c[0] for c in local_hub] == (["AutoTokenizer", model_class] if kind == "gpt2"
                                         else [model_class, "AutoTokenizer"])
    assert model_call[1] == tok_call[1] == identifier and model_call[2] == tok_call[2] == ()
    assert tok_call[3] == {}
    pad = EOS_ID if kind == "gpt2" else PAD_ID
    assert model_call[3] == ({"num_labels": 4, "pad_token_id": EOS_ID} if kind == "gpt2" else {"num_labels": 4})
    assert wrapper.model is model_call[4]
    assert wrapper.pad_token_id == pad
    if kind == "gpt2":
        assert wrapper.model.config.pad_token_id == EOS_ID and tok_call[4].pad_token == "<|endoftext|>"
    assert all(name.startswith("model.") for name, _ in wrapper.named_parameters())
    assert all(p.requires_grad for p in wrapper.parameters())
    logits = wrapper(torch.tensor([[5, pad, 6, pad], [1, 2, pad, pad]]))
    assert logits.shape == (2, 4)


@pytest.mark.parametrize("loader", [r[0] for r in TEXT_LOADERS])
@pytest.mark.parametrize("missing", ["package", "name"])
def test_text_loader_without_transformers_raises_its_import_error(monkeypatch, loader, missing):
    if missing == "package":
        monkeypatch.setitem(sys.modules, "transformers", None)
    else:
        standin = types.ModuleType("transformers")
        standin.AutoModelForSequenceClassification = standin.GPT2ForSequenceClassification = object
        monkeypatch.setitem(sys.modules, "transformers", standin)
    with pytest.raises(ImportError) as info:
        getattr(zoo, loader)(2)
    error = info.value
    assert type(error) is ImportError
    assert str(error) == (BERT_TEXT if loader == "_load_bert_base" else PIP_LINE)
    assert error.__cause__ is None and not error.__suppress_context__
    assert isinstance(error.__context__, ImportError)
    if missing == "name":
        assert str(error.__context__) == "cannot import name 'AutoTokenizer' from 'transformers' (unknown location)"


def test_other_errors_of_the_transformers_import_are_not_converted(monkeypatch):
    standin = types.ModuleType("transformers")

    def __getattr__(name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise RuntimeError(f"broken {name}")

    standin.__getattr__ = __getattr__
    monkeypatch.setitem(sys.modules, "transformers", standin)
    with pytest.raises(RuntimeError, match="^broken AutoModelForSequenceClassification$"):
        zoo._load_roberta_base(2)
