"""veltranox.zoo: start-up, the registry table, signatures, lookup, listing and details."""

import inspect

import pytest
import torch

import veltranox.zoo as zoo
from reference_functions import assert_same_type_errors, reference, run_python

IMPORTS = ["torch", "nn", "Optional"]
LOADERS = [
    "_load_efficientnet_b0", "_load_resnet18", "_load_resnet50", "_load_resnext50", "_load_wide_resnet50",
    "_load_vgg16", "_load_densenet121", "_load_convnext_tiny", "_load_regnet_y_400mf", "_load_shufflenet_v2",
    "_load_squeezenet", "_load_mobilenet_v3_large", "_load_inception_v3", "_load_vit_b_16", "_load_swin_t",
    "_load_bert_base", "_load_distilbert", "_load_roberta_base", "_load_albert_base", "_load_distilgpt2",
]
BINDINGS = (["NLPClassifierWrapper"] + LOADERS + ["_FLOAT", "_LONG", "SUPPORTED_MODELS", "get_model_meta",
                                                  "load_model", "load_model_and_data", "_list_available",
                                                  "print_model_details"])

SIGNATURES = [
    ("NLPClassifierWrapper.__init__", "self, hf_model: 'nn.Module', pad_token_id: 'int' = 0", "None"),
    ("NLPClassifierWrapper.forward", "self, input_ids: 'torch.Tensor'", "torch.Tensor"),
    ("NLPClassifierWrapper.extra_repr", "self", "str"),
    *[(name, "num_classes: 'int'", "nn.Module") for name in LOADERS],
    ("get_model_meta", "model_name: 'str'", "dict"),
    ("load_model", "model_name: 'str', num_classes: 'Optional[int]' = None", "nn.Module"),
    ("load_model_and_data",
     "model_name: 'str', device: 'str' = 'cuda', train_sample: 'Optional[int]' = None, "
     "test_sample: 'Optional[int]' = 500, batch_size: 'int' = 32, model_path: 'Optional[str]' = None, "
     "force_retrain: 'bool' = False, pretrain_epochs: 'int' = 10, pretrain_lr: 'float' = 0.001", "tuple"),
    ("_list_available", "", "None"),
    ("print_model_details", "model_name: 'str'", "None"),
]
UNDOCUMENTED = set(LOADERS) | {"NLPClassifierWrapper.__init__", "NLPClassifierWrapper.forward",
                               "NLPClassifierWrapper.extra_repr"}

IMG, TXT = "image_classification", "text_classification"
S224, S299, S128 = (1, 3, 224, 224), (1, 3, 299, 299), (1, 128)
# key, architecture, task, dataset, num_classes, input_shape, input_dtype, params_m, loader,
# recommended (use_pruning, use_low_rank, use_clustering, use_quantization, lrf_skip_large_kernels,
# pretrain_epochs, pretrain_lr)
REGISTRY = [
    ("efficientnet_b0", "CNN (NAS/MBConv)", IMG, "flowers102", 102, S224, None, 5.3, "_load_efficientnet_b0",
     (True, True, True, True, False, 10, 0.001)),
    ("resnet18", "CNN (ResNet)", IMG, "cifar100", 100, S224, None, 11.2, "_load_resnet18",
     (True, True, True, True, True, 20, 0.01)),
    ("resnet50", "CNN (ResNet)", IMG, "cifar100", 100, S224, None, 25.6, "_load_resnet50",
     (True, True, True, True, True, 15, 2e-05)),
    ("resnext50_32x4d", "CNN (ResNeXt)", IMG, "cifar100", 100, S224, None, 25.0, "_load_resnext50",
     (True, True, True, True, True, 25, 0.01)),
    ("wide_resnet50_2", "CNN (WideResNet)", IMG, "cifar100", 100, S224, None, 68.9, "_load_wide_resnet50",
     (True, True, True, True, True, 25, 0.01)),
    ("vgg16", "CNN (VGG)", IMG, "cifar100", 100, S224, None, 138.4, "_load_vgg16",
     (True, True, True, True, True, 20, 0.001)),
    ("densenet121", "CNN (DenseNet)", IMG, "cifar100", 100, S224, None, 8.0, "_load_densenet121",
     (True, True, True, True, True, 20, 0.001)),
    ("convnext_tiny", "CNN (ConvNeXt)", IMG, "cifar100", 100, S224, None, 28.6, "_load_convnext_tiny",
     (True, True, True, True, True, 20, 0.001)),
    ("mobilenet_v3_large", "CNN (MobileNet)", IMG, "cifar100", 100, S224, None, 5.5, "_load_mobilenet_v3_large",
     (True, True, True, True, False, 20, 0.001)),
    ("regnet_y_400mf", "CNN (RegNet)", IMG, "cifar100", 100, S224, None, 4.3, "_load_regnet_y_400mf",
     (True, True, True, True, True, 20, 0.001)),
    ("shufflenet_v2_x1_0", "CNN (ShuffleNet)", IMG, "cifar100", 100, S224, None, 2.3, "_load_shufflenet_v2",
     (True, False, True, True, True, 20, 0.001)),
    ("squeezenet1_1", "CNN (SqueezeNet)", IMG, "cifar100", 100, S224, None, 1.2, "_load_squeezenet",
     (False, False, True, True, True, 15, 0.001)),
    ("inception_v3", "CNN (Inception)", IMG, "cifar100", 100, S299, None, 27.2, "_load_inception_v3",
     (True, True, True, True, True, 20, 0.001)),
    ("vit_b_16", "Transformer (ViT)", IMG, "cifar100", 100, S224, None, 86.6, "_load_vit_b_16",
     (True, True, True, True, False, 15, 5e-05)),
    ("swin_t", "Transformer (Swin)", IMG, "cifar100", 100, S224, None, 28.3, "_load_swin_t",
     (True, True, True, True, False, 15, 1e-05)),
    ("bert_base", "NLP Transformer (BERT)", TXT, "sst2", 2, S128, torch.long, 110.0, "_load_bert_base",
     (False, False, True, True, False, 5, 2e-05)),
    ("distilbert", "NLP Transformer (DistilBERT)", TXT, "sst2", 2, S128, torch.long, 66.4, "_load_distilbert",
     (False, False, True, True, False, 5, 2e-05)),
    ("roberta_base", "NLP Transformer (RoBERTa)", TXT, "sst2", 2, S128, torch.long, 125.0, "_load_roberta_base",
     (False, False, True, True, False, 5, 2e-05)),
    ("albert_base", "NLP Transformer (ALBERT)", TXT, "sst2", 2, S128, torch.long, 11.7, "_load_albert_base",
     (False, False, True, True, False, 5, 2e-05)),
    ("distilgpt2", "NLP Transformer (GPT-2)", TXT, "sst2", 2, S128, torch.long, 81.9, "_load_distilgpt2",
     (False, False, True, True, False, 5, 2e-05)),
]
REQUIRES = "requires: pip install transformers datasets\n"
TEXTS = {
    "efficientnet_b0": ("EfficientNet-B0 — NAS compound scaling, MBConv + SE. Baseline model.",
                        "Existing baseline. Depthwise convs skipped by LRF."),
    "resnet18": ("ResNet-18 — classic residual network, 11M params. Smallest ResNet.",
                 "No depthwise convs. LRF should skip 3×3 kernels to avoid latency regression."),
    "resnet50": ("ResNet-50 — deeper residual, bottleneck blocks, 25M params.",
                 "Bottleneck has 1×1→3×3→1×1. Skip 3×3 in LRF for latency. Pruning is very effective on the large "
                 "conv channels."),
    "resnext50_32x4d": ("ResNeXt-50 — grouped convolutions (32 groups × 4 channels). Tests grouped conv behaviour.",
                        "Grouped convs (groups=32) skipped by LRF automatically. Skip 3×3 kernels too for latency."),
    "wide_resnet50_2": ("Wide ResNet-50-2 — 2× wider than ResNet-50, 69M params. Tests wide layer compression.",
                        "Wide 3×3 conv channels → 2× more launch overhead from LRF. Skip large kernels. Clustering is "
                        "very effective here (uniform weights)."),
    "vgg16": ("VGG-16 — very deep plain 3×3 conv, 138M params. No skip connections.",
              "All convs are 3×3 — LRF must skip large kernels or latency doubles. LRF on the three FC layers "
              "(4096→4096→num_classes) is extremely effective. Clustering slow on 138M params — reduce "
              "fine_tune_epochs."),
    "densenet121": ("DenseNet-121 — dense connections (every layer connects to all later layers), 8M params.",
                    "Dense skip connections make pruning cascade widely — use low ratio. Mix of 1×1 and 3×3 convs; "
                    "skip 3×3 for latency."),
    "convnext_tiny": ("ConvNeXt-Tiny — modern CNN: large 7×7 kernels, LayerNorm, inverted bottleneck. 28M params.",
                      "Uses 7×7 depthwise conv + 1×1 pointwise (like inverted MobileNet). Skip large kernels — 7×7 "
                      "factorization gives worse latency than 3×3."),
    "mobilenet_v3_large": ("MobileNetV3-Large — depthwise + SE + hard-swish, designed for mobile inference.",
                           "Already highly optimized — pruning and clustering more effective than LRF. Depthwise "
                           "convs auto-skipped by LRF."),
    "regnet_y_400mf": ("RegNet-Y-400MF — regular network design space, 4M params, 400MFlops budget.",
                       "Small model — compression floor test. Skip 3×3 for latency."),
    "shufflenet_v2_x1_0": ("ShuffleNetV2-x1.0 — channel shuffle operation, designed for fast mobile inference.",
                           "Tiny model — compression gains minimal. Good floor test."),
    "squeezenet1_1": ("SqueezeNet-1.1 — fire modules (squeeze+expand), < 1.5M params, no FC layers.",
                      "Smallest model — compression likely hurts. Only clustering/fp16 recommended."),
    "inception_v3": ("Inception-v3 — parallel multi-scale convolutions (1×1, 3×3, 5×5), 27M params.",
                     "Requires 299×299 input. Mix of 1×1, 3×3, 5×5 branches. Skip large kernels — only factorize "
                     "1×1 branches."),
    "vit_b_16": ("ViT-B/16 — pure Vision Transformer, 16×16 patches, no convolutions at all. 86M params.",
                 "No Conv2d — LRF only targets Linear (attention Q/K/V/proj, MLP). skip_large_kernels is irrelevant "
                 "(no conv). Clustering very effective: attention weight distributions are uniform."),
    "swin_t": ("Swin-Tiny — hierarchical ViT with shifted windows. Hybrid CNN-like spatial structure.",
               "Mostly Linear layers in attention + patch merging. LRF very effective."),
    "bert_base": ("BERT-base-uncased — 12-layer bidirectional transformer encoder. 110M params. SST-2 sentiment.",
                  REQUIRES + "Attention Linear layers are primary LRF targets. Structured pruning removes attention "
                  "heads effectively."),
    "distilbert": ("DistilBERT — knowledge-distilled BERT. 40% smaller, 60% faster, retains 97% of BERT performance.",
                   REQUIRES + "Good comparison to BERT: does additional compression help a model that is already "
                   "compressed via distillation?"),
    "roberta_base": ("RoBERTa-base — BERT with improved training (more data, dynamic masking). 125M params.",
                     REQUIRES + "BPE tokenizer differs from BERT WordPiece — weights should be more uniform, "
                     "affecting clustering."),
    "albert_base": ("ALBERT-base-v2 — parameter-sharing transformer. 12M params but 110M effective computation.",
                    REQUIRES + "Cross-layer parameter sharing means LRF on shared weights affects ALL layers "
                    "simultaneously — fascinating compression behaviour."),
    "distilgpt2": ("DistilGPT-2 — distilled autoregressive transformer adapted for classification. 82M params.",
                   REQUIRES + "Causal (unidirectional) attention vs BERT bidirectional. Uses EOS token as PAD. "
                   "Unusual for classification — tests generalization of compression to autoregressive models."),
}
META_KEYS = ["description", "architecture", "task", "dataset", "num_classes", "input_shape", "input_dtype",
             "params_m", "loader", "notes", "recommended"]
RECOMMENDED_KEYS = ["use_pruning", "use_low_rank", "use_clustering", "use_quantization", "lrf_skip_large_kernels",
                    "pretrain_epochs", "pretrain_lr"]
SORTED_KEYS = ("['albert_base', 'bert_base', 'convnext_tiny', 'densenet121', 'distilbert', 'distilgpt2', "
               "'efficientnet_b0', 'inception_v3', 'mobilenet_v3_large', 'regnet_y_400mf', 'resnet18', 'resnet50', "
               "'resnext50_32x4d', 'roberta_base', 'shufflenet_v2_x1_0', 'squeezenet1_1', 'swin_t', 'vgg16', "
               "'vit_b_16', 'wide_resnet50_2']")


# ---------------------------------------------------------------------------
# Start-up

def test_globals_are_bound_in_order():
    names = [k for k in vars(zoo) if not (k.startswith("__") and k.endswith("__"))]
    assert names == IMPORTS + BINDINGS
    assert zoo.torch is torch and zoo.nn is torch.nn
    import typing
    assert zoo.Optional is typing.Optional
    assert zoo._FLOAT is None and zoo._LONG is torch.long


def test_module_docstring():
    doc = zoo.__doc__
    assert doc.startswith("zoo\n===\n")
    assert "Registry of 20 models for the veltranox benchmark." in doc
    assert "Usage" in doc and "Design rules" in doc and "NLPClassifierWrapper" in doc


def test_import_needs_neither_torchvision_nor_transformers_and_prints_nothing():
    code = ("import sys\n"
            "sys.modules['torchvision'] = None\n"
            "sys.modules['transformers'] = None\n"
            "import veltranox.zoo as z\n"
            "assert len(z.SUPPORTED_MODELS) == 20\n"
            "assert 'veltranox.helper_functions' not in sys.modules\n"
            "z.get_model_meta('bert_base')\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""


def test_start_up_runs_once_per_process():
    code = (
        "import importlib, os, sys\n"
        "import veltranox.zoo as first\n"
        "first.SUPPORTED_MODELS['resnet18']['notes'] = 'marker'\n"
        "del sys.modules['veltranox.zoo']\n"
        "import veltranox.zoo as again\n"
        "assert again is first\n"
        "assert importlib.reload(again) is first\n"
        "sys.path.insert(0, os.path.dirname(first.__file__))\n"
        "import zoo as bare\n"
        "assert bare is first and bare.__name__ == 'veltranox.zoo'\n"
        "assert sys.modules['zoo'] is first\n"
        "assert first.SUPPORTED_MODELS['resnet18']['notes'] == 'marker'\n"
        "assert first.load_model.__module__ == 'veltranox.zoo'\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr + result.stdout


def test_failed_start_up_leaves_nothing_and_runs_again():
    code = (
        "import sys\n"
        "sys.modules['torch'] = None\n"
        "try:\n"
        "    import veltranox.zoo\n"
        "except ModuleNotFoundError as e:\n"
        "    assert e.name == 'torch', e\n"
        "else:\n"
        "    raise SystemExit('import should have failed')\n"
        "assert 'veltranox.zoo' not in sys.modules\n"
        "del sys.modules['torch']\n"
        "import veltranox.zoo as z\n"
        "assert len(z.SUPPORTED_MODELS) == 20 and z.SUPPORTED_MODELS['resnet18']['loader'] is z._load_resnet18\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr + result.stdout


def _lookup(qualname):
    owner, _, name = qualname.rpartition(".")
    return vars(getattr(zoo, owner))[name] if owner else getattr(zoo, name)


@pytest.mark.parametrize("qualname,params,result", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signature_matches_table(qualname, params, result):
    fn = _lookup(qualname)
    ref = reference(qualname, params, result)
    assert str(inspect.signature(fn)) == f"({params}) -> {result!r}"
    assert fn.__qualname__ == qualname and fn.__name__ == ref.__name__
    assert fn.__module__ == "veltranox.zoo"
    assert fn.__defaults__ == ref.__defaults__ and fn.__kwdefaults__ is None
    assert fn.__annotations__ == ref.__annotations__
    assert list(fn.__annotations__) == list(ref.__annotations__)
    assert (fn.__doc__ is None) == (qualname in UNDOCUMENTED)
    if params:
        assert_same_type_errors(fn, ref)


def test_defaults_and_a_call_without_parameters():
    assert zoo.load_model.__defaults__ == (None,)
    assert zoo.load_model_and_data.__defaults__ == ("cuda", None, 500, 32, None, False, 10, 0.001)
    assert zoo.NLPClassifierWrapper.__init__.__defaults__ == (0,)
    with pytest.raises(TypeError, match=r"^_list_available\(\) takes 0 positional arguments but 1 was given$"):
        zoo._list_available(1)
    assert zoo.load_model_and_data.__doc__.startswith("Load a registered model AND its paired dataset in one call.")


# ---------------------------------------------------------------------------
# Registry

def test_registry_keys_in_order():
    assert list(zoo.SUPPORTED_MODELS) == [row[0] for row in REGISTRY]


@pytest.mark.parametrize("row", REGISTRY, ids=[row[0] for row in REGISTRY])
def test_registry_entry(row):
    key, arch, task, dataset, num_classes, shape, dtype, params_m, loader, recommended = row
    meta = zoo.SUPPORTED_MODELS[key]
    assert list(meta) == META_KEYS
    description, notes = TEXTS[key]
    assert meta["description"] == description and meta["notes"] == notes
    assert (meta["architecture"], meta["task"], meta["dataset"]) == (arch, task, dataset)
    assert type(meta["num_classes"]) is int and meta["num_classes"] == num_classes
    assert type(meta["input_shape"]) is tuple and meta["input_shape"] == shape
    assert meta["input_dtype"] is dtype
    assert type(meta["params_m"]) is float and meta["params_m"] == params_m
    assert meta["loader"] is getattr(zoo, loader)
    assert list(meta["recommended"]) == RECOMMENDED_KEYS
    values = tuple(meta["recommended"].values())
    assert values == recommended
    assert [type(v) for v in values] == [bool] * 5 + [int, float]
    assert ("\n" in notes) == (task == TXT)


def test_entries_share_shape_tuples_but_no_dicts():
    entries = list(zoo.SUPPORTED_MODELS.values())
    assert len({id(m["input_shape"]) for m in entries if m["input_shape"] == S224}) == 1
    assert len({id(m["input_shape"]) for m in entries if m["input_shape"] == S128}) == 1
    assert len({id(m) for m in entries}) == 20
    assert len({id(m["recommended"]) for m in entries}) == 20


def test_changing_one_recommended_dict_leaves_the_others(monkeypatch):
    monkeypatch.setitem(zoo.SUPPORTED_MODELS["resnet18"]["recommended"], "use_pruning", False)
    assert all(m["recommended"]["use_pruning"] for k, m in zoo.SUPPORTED_MODELS.items()
               if k not in ("resnet18", "squeezenet1_1") and m["task"] == IMG)


def test_rebinding_a_loader_name_does_not_reach_the_registry(monkeypatch):
    original = zoo._load_resnet18
    monkeypatch.setattr(zoo, "_load_resnet18", lambda num_classes: None)
    assert zoo.SUPPORTED_MODELS["resnet18"]["loader"] is original


# ---------------------------------------------------------------------------
# Lookup

def test_get_model_meta_returns_independent_copies():
    a, b = zoo.get_model_meta("resnet18"), zoo.get_model_meta("resnet18")
    entry = zoo.SUPPORTED_MODELS["resnet18"]
    assert a is not b and a is not entry and a == b == entry
    assert list(a) == META_KEYS
    a["num_classes"] = 7
    a["recommended"]["use_pruning"] = False
    assert b["num_classes"] == 100 and entry["num_classes"] == 100
    assert entry["recommended"]["use_pruning"] is True and b["recommended"]["use_pruning"] is True
    assert a["recommended"] is not entry["recommended"]
    assert a["loader"] is entry["loader"] and a["input_shape"] is entry["input_shape"]


def _table(capsys):
    zoo._list_available()
    return capsys.readouterr().out


@pytest.mark.parametrize("name,shown", [("ResNet18", "ResNet18"), ("resnet-18", "resnet-18"), (None, "None"),
                                        (5, "5")])
def test_unknown_name_prints_the_table_then_raises(capsys, name, shown):
    table = _table(capsys)
    with pytest.raises(ValueError) as info:
        zoo.get_model_meta(name)
    assert str(info.value) == f"Unknown model '{shown}'.  Supported: {SORTED_KEYS}"
    assert capsys.readouterr().out == table


@pytest.mark.parametrize("fn", [zoo.load_model, zoo.print_model_details])
def test_unknown_name_through_load_model_and_details(capsys, fn):
    table = _table(capsys)
    with pytest.raises(ValueError, match="^Unknown model 'resnet'"):
        fn("resnet")
    assert capsys.readouterr().out == table


def test_list_available_layout(capsys):
    lines = _table(capsys).split("\n")
    assert lines[0] == "" and lines[1] == "  Available models:"
    assert lines[2] == "  Name" + " " * 27 + "Architecture" + " " * 17 + "Dataset" + " " * 6 + "Params  "
    assert len(lines[2]) == 83
    assert lines[3] == "  " + "─" * 84
    rows = lines[4:24]
    assert [r.split()[0] for r in rows] == [row[0] for row in REGISTRY]
    assert all(len(r) == 81 for r in rows)
    assert rows[0] == "  efficientnet_b0                CNN (NAS/MBConv)             flowers102     5.3M"
    assert rows[5].endswith(" 138.4M") and rows[15].endswith(" 110.0M")
    assert rows[16] == "  distilbert                     NLP Transformer (DistilBERT) sst2          66.4M"
    assert lines[24:] == ["", ""]


def test_caller_added_entry_is_listed_looked_up_and_loaded(monkeypatch, capsys):
    built = []
    entry = dict(zoo.SUPPORTED_MODELS["resnet18"], architecture="A" * 31,
                 loader=lambda nc: built.append(nc) or torch.nn.Identity())
    monkeypatch.setitem(zoo.SUPPORTED_MODELS, "my_net", entry)
    rows = _table(capsys).split("\n")
    assert rows[24].startswith("  my_net" + " " * 25 + "A" * 31 + " cifar100")
    assert isinstance(zoo.load_model("my_net", 3), torch.nn.Identity) and built == [3]
    capsys.readouterr()
    monkeypatch.setitem(entry, "params_m", "big")
    with pytest.raises(ValueError, match="Unknown format code 'f'"):
        zoo._list_available()
    out = capsys.readouterr().out
    assert out.count("\n") == 4 + 20 and out.endswith(" 81.9M\n")


@pytest.fixture
def recording_loader(monkeypatch):
    """Replaces the loaders of resnet18, bert_base and roberta_base by one that records the class count."""
    calls = []

    def loader(num_classes):
        calls.append(num_classes)
        return torch.nn.Linear(1, 1)

    for key in ("resnet18", "bert_base", "roberta_base"):
        monkeypatch.setitem(zoo.SUPPORTED_MODELS[key], "loader", loader)
    return calls


@pytest.mark.parametrize("name,num_classes,lines,received", [
    ("resnet18", None,
     ["", "  [Registry] Loading 'resnet18'  (CNN (ResNet), 11.2M params)",
      "  [Registry] Task: image_classification  Dataset: cifar100  Classes: 100",
      "  [Registry] Note: No depthwise convs. LRF should skip 3×3 kernels to avoid latency regression."], 100),
    ("resnet18", 10, None, 10),
    ("resnet18", 0, None, 0),
    ("bert_base", None,
     ["", "  [Registry] Loading 'bert_base'  (NLP Transformer (BERT), 110.0M params)",
      "  [Registry] Task: text_classification  Dataset: sst2  Classes: 2",
      "  [Registry] Note: requires: pip install transformers datasets"], 2),
    ("roberta_base", None,
     ["", "  [Registry] Loading 'roberta_base'  (NLP Transformer (RoBERTa), 125.0M params)",
      "  [Registry] Task: text_classification  Dataset: sst2  Classes: 2",
      "  [Registry] Note: requires: pip install transformers datasets"], 2),
])
def test_load_model_prints_and_passes_the_class_count(capsys, recording_loader, name, num_classes, lines, received):
    model = zoo.load_model(name) if num_classes is None else zoo.load_model(name, num_classes=num_classes)
    assert isinstance(model, torch.nn.Linear)
    assert recording_loader == [received]
    out = capsys.readouterr().out.split("\n")[:-1]
    if lines is not None:
        assert out == lines
    assert out[2].endswith(f"Classes: {received}")


@pytest.mark.parametrize("notes,line,details_tail", [
    ("", None, ["  Params      : 11.2M", ""]),
    (None, None, ["  Params      : 11.2M", ""]),
    ("\nsecond", "  [Registry] Note: ", ["  Params      : 11.2M", "  Notes       : ", "second", ""]),
])
def test_note_line_follows_the_notes(monkeypatch, capsys, notes, line, details_tail):
    entry = dict(zoo.SUPPORTED_MODELS["resnet18"], notes=notes, loader=lambda nc: None)
    if notes is None:
        del entry["notes"]
    monkeypatch.setitem(zoo.SUPPORTED_MODELS, "plain", entry)
    zoo.load_model("plain")
    out = capsys.readouterr().out.split("\n")[:-1]
    assert out[3:] == ([] if line is None else [line])
    zoo.print_model_details("plain")
    out = capsys.readouterr().out.split("\n")[:-1]
    assert out[8:] == details_tail


def test_load_model_passes_loader_errors_after_its_lines(monkeypatch, capsys):
    def failing(num_classes):
        raise ImportError("no transformers here")

    monkeypatch.setitem(zoo.SUPPORTED_MODELS["bert_base"], "loader", failing)
    with pytest.raises(ImportError, match="^no transformers here$"):
        zoo.load_model("bert_base")
    assert capsys.readouterr().out.count("[Registry]") == 3


def test_print_model_details_of_a_text_model(capsys):
    assert zoo.print_model_details("bert_base") is None
    assert capsys.readouterr().out.split("\n") == [
        "",
        "  ═══ bert_base ═══",
        "  Description : BERT-base-uncased — 12-layer bidirectional transformer encoder. 110M params. SST-2 sentiment.",
        "  Architecture: NLP Transformer (BERT)",
        "  Task        : text_classification",
        "  Dataset     : sst2",
        "  Classes     : 2",
        "  Input shape : (1, 128)",
        "  Params      : 110.0M",
        "  Notes       : requires: pip install transformers datasets",
        "Attention Linear layers are primary LRF targets. Structured pruning removes attention heads effectively.",
        "",
        "",
    ]


def test_print_model_details_of_an_image_model(capsys):
    zoo.print_model_details("inception_v3")
    lines = capsys.readouterr().out.split("\n")
    assert lines[7] == "  Input shape : (1, 3, 299, 299)"
    assert lines[8] == "  Params      : 27.2M"
    assert lines[9] == "  Notes       : " + TEXTS["inception_v3"][1]
    assert lines[10:] == ["", ""]


def test_type_stub_matches_the_module():
    import ast
    import pathlib

    stub = ast.parse(pathlib.Path(zoo.__file__).with_name("zoo.pyi").read_text())
    functions = {}
    for node in stub.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef) and node.name == "NLPClassifierWrapper":
            functions.update({f"{node.name}.{f.name}": f for f in node.body if isinstance(f, ast.FunctionDef)})
    assert sorted(functions) == sorted(s[0] for s in SIGNATURES)
    for qualname, node in functions.items():
        params = list(inspect.signature(_lookup(qualname)).parameters)
        assert [a.arg for a in node.args.args] == params, qualname
        assert len(node.args.defaults) == len(_lookup(qualname).__defaults__ or ()), qualname
