// The five Hugging Face text classifiers: pretrained model with a head of
// `num_classes` outputs, its padding id read from its tokenizer, wrapped in
// NLPClassifierWrapper.
#include "zoo.hpp"

namespace veltranox::zoo {

namespace {

constexpr const char* kPipLine = "pip install transformers datasets --break-system-packages";

// Each row becomes one loader: the registration loop binds a row to a function named by its loader
// field, and load_text_model reads the rest.
struct TextModel {
    const char* loader;
    const char* identifier;  // of the model and of its tokenizer
    const char* model_class;
    const char* import_error;
    bool eos_as_pad;  // the tokenizer has no padding token: its end-of-sequence token pads
};

// Only the first row carries a full import message with a lead sentence; the others show only the
// install line. Only distilgpt2 uses a GPT-2 specific class and pads with its end-of-sequence
// token.
constexpr TextModel kTextModels[] = {
    {"_load_bert_base", "bert-base-uncased", "AutoModelForSequenceClassification",
     "NLP models require the transformers library.\nInstall with: pip install transformers datasets "
     "--break-system-packages",
     false},
    {"_load_distilbert", "distilbert-base-uncased", "AutoModelForSequenceClassification", kPipLine, false},
    {"_load_roberta_base", "roberta-base", "AutoModelForSequenceClassification", kPipLine, false},
    {"_load_albert_base", "albert-base-v2", "AutoModelForSequenceClassification", kPipLine, false},
    {"_load_distilgpt2", "distilgpt2", "GPT2ForSequenceClassification", kPipLine, true},
};

// Both classes are imported together, so a missing transformers raises before any download, as an
// ImportError with the row's message chained to the original.
py::object load_text_model(const TextModel& row, py::object num_classes) {
    std::vector<py::object> names;
    try {
        names = import_from("transformers", {row.model_class, "AutoTokenizer"});
    } catch (py::error_already_set& e) {
        // Errors other than ImportError propagate unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        raise_with_context(builtin("ImportError")(row.import_error), e);
    }
    const py::object& model_cls = names[0];
    const py::object& tokenizer_cls = names[1];

    // Here the tokenizer loads first, because its eos_token_id is the padding id given both to the
    // model and to the wrapper; its pad_token is also set to the end-of-sequence token.
    if (row.eos_as_pad) {
        py::object tok = tokenizer_cls.attr("from_pretrained")(row.identifier);
        py::setattr(tok, "pad_token", tok.attr("eos_token"));
        py::object hf = model_cls.attr("from_pretrained")(row.identifier, "num_labels"_a = num_classes,
                                                           "pad_token_id"_a = tok.attr("eos_token_id"));
        return G("NLPClassifierWrapper")(hf, "pad_token_id"_a = tok.attr("eos_token_id"));
    }
    // Otherwise the model loads first, and the tokenizer's own pad_token_id is handed to the
    // wrapper.
    py::object hf = model_cls.attr("from_pretrained")(row.identifier, "num_labels"_a = num_classes);
    py::object tok = tokenizer_cls.attr("from_pretrained")(row.identifier);
    return G("NLPClassifierWrapper")(hf, "pad_token_id"_a = tok.attr("pad_token_id"));
}

}  // namespace

void register_text_loaders(ModuleBuilder& b) {
    for (const TextModel& row : kTextModels) {
        // The lambda captures row by reference, which points into the static kTextModels array and
        // so outlives every loader.
        b.add(loader_def(row.loader, [&row](py::object num_classes) { return load_text_model(row, num_classes); }));
    }
}

}  // namespace veltranox::zoo
