// The text-card panels (weight clustering, GPTQ, the distillation method card)
// and the distillation history chart.
#include <cstddef>
#include <initializer_list>

#include "panels.hpp"

namespace veltranox::visualization::panels {

namespace {

// One line of text per row from the top of an axes switched off by the
// caller: the first `accent_lines` bold in `accent`, the others in grey, empty
// rows lighter still but keeping their place.
void draw_card(const py::object& ax, const py::list& lines, std::size_t accent_lines, const py::object& accent,
               double row_step) {
    // `i` is the row index; row i is placed at 0.92 - i × row_step in axes fraction, so with a
    // step of 0.10 the ninth row (i = 8) sits at 0.12.
    std::size_t i = 0;
    for (auto line : lines) {
        const bool accented = i < accent_lines;
        // An accented row keeps the accent colour even when it is empty; of the other rows, an
        // empty string is falsy and gets the lighter "#aaa".
        py::object color = accented ? accent : py::str(truthy(line) ? "#333" : "#aaa");
        ax.attr("text")(0.08, 0.92 - static_cast<double>(i) * row_step, line, "transform"_a = ax.attr("transAxes"),
                        "fontsize"_a = 8.5, "fontweight"_a = accented ? "bold" : "normal", "color"_a = color,
                        "va"_a = "top");
        ++i;
    }
}

// Returns a Python list rather than the initializer list so that callers can still append or
// insert lines afterwards.
py::list text_lines(std::initializer_list<py::object> items) {
    py::list lines;
    for (const auto& item : items) lines.append(item);
    return lines;
}

// `entry.get(key, 0)`, with a stored None (not measured) counted as 0.
py::object history_value(const py::handle& entry, const char* key) {
    // A missing key yields the default 0, and a stored None is mapped to 0 as well, so every point
    // can be plotted.
    return unless_none(entry.attr("get")(key, 0), py::int_(0));
}

void draw_distillation_history(const py::object& ax, const py::object& history, const Frame& f) {
    py::list epochs, losses, accs;
    const std::size_t n = py::len(history);
    // Epochs are numbered from 1, so a history of three entries is plotted at x = 1, 2, 3.
    for (std::size_t epoch = 1; epoch <= n; ++epoch) epochs.append(py::int_(epoch));
    for (auto entry : history) losses.append(history_value(entry, "loss"));
    // Accuracy is multiplied by 100 for the percent axis: a stored 0.85 is plotted as 85.
    for (auto entry : history) accs.append(history_value(entry, "acc") * py::int_(100));

    // twinx shares the x axis and adds a right-hand y axis; each axes keeps its own legend, so the
    // two legends are placed in opposite upper corners.
    py::object ax2 = ax.attr("twinx")();
    ax.attr("plot")(epochs, losses, "o-", "color"_a = f.RED, "linewidth"_a = 2, "markersize"_a = 5,
                    "label"_a = "KD Loss");
    ax2.attr("plot")(epochs, accs, "s--", "color"_a = f.GREEN, "linewidth"_a = 2, "markersize"_a = 5,
                     "label"_a = "Accuracy (%)");
    ax.attr("set_xlabel")("Epoch", "fontsize"_a = 8);
    ax.attr("set_ylabel")("Loss", "fontsize"_a = 8, "color"_a = f.RED);
    ax2.attr("set_ylabel")("Accuracy (%)", "fontsize"_a = 8, "color"_a = f.GREEN);
    ax.attr("legend")("loc"_a = "upper left", "fontsize"_a = 7);
    ax2.attr("legend")("loc"_a = "upper right", "fontsize"_a = 7);
    ax.attr("grid")("alpha"_a = 0.3);
}

void draw_distillation_card(const py::object& ax, const py::object& temperature, const py::object& alpha,
                            const Frame& f) {
    ax.attr("axis")("off");
    // A None value shows the printed defaults "4.0" and "0.70"; any other value goes through
    // "{:.1f}" or "{:.2f}", so a temperature of 3 reads "3.0".
    py::object t_str = temperature.is_none() ? py::str("4.0") : py::str("{:.1f}").format(temperature);
    py::object alpha_str = alpha.is_none() ? py::str("0.70") : py::str("{:.2f}").format(alpha);
    py::list lines = text_lines({
        py::str("Temperature   T = ") + t_str,
        py::str("Alpha         α = ") + alpha_str,
        py::str(""),
        py::str("Loss = α × CE(student, labels)"),
        py::str("     + (1-α) × T² × KL(teacher ‖ student)"),
        py::str(""),
        py::str("Teacher: frozen original model"),
        py::str("Student: compressed model"),
        py::str("Fine-tunes on calibration data only"),
    });
    // Only the T and α rows are bold purple; nine rows at a step of 0.10 run from 0.92 down to
    // 0.12.
    draw_card(ax, lines, 2, f.PURPLE, 0.10);
}

}  // namespace

void draw_clustering(const py::object& ax, const py::object& tech_info, const Frame& f) {
    set_title(ax, "Weight Clustering");
    py::object k = tech_info.attr("get")("cluster_k");
    // Any falsy cluster_k (missing, None or 0) is shown as 16.
    if (!truthy(k)) k = py::int_(16);
    ax.attr("set_xlim")(0, 1);
    ax.attr("set_ylim")(0, 1);
    ax.attr("axis")("off");

    py::list lines = text_lines({
        py::str("k = {} centroids").format(k),
        py::str("Each weight → nearest of {} values").format(k),
        py::str(""),
        py::str("float32: ~2³² possible values"),
        py::str("After:   exactly {} unique values").format(k),
        py::str(""),
        py::str("Theoretical storage ratio:"),
        py::str("  log₂({}) bits vs 32 bits").format(k),
    });
    // The ratio and the reduction come from the unrounded logarithm.
    auto log2 = [&k]() { return G("np").attr("log2")(k); };
    // For k = 16 the logarithm is 4.0, so this line reads "= 4 / 32 = 0.125×" and the next reads
    // "(88%…)", since 87.5 is rounded half to even by "{:.0f}".
    lines.append(py::str("  = {:.0f} / 32 = {:.3f}×").format(log2(), log2() / py::int_(32)));
    py::object reduction = (py::int_(1) - log2() / py::int_(32)) * py::int_(100);
    lines.append(py::str("  ({:.0f}% bit-level reduction)").format(reduction));
    // Ten rows at a step of 0.092 leave the last row at 0.092, just inside the bottom of the axes.
    draw_card(ax, lines, 1, f.ORANGE, 0.092);
}

void draw_distillation(const py::object& ax, const py::object& tech_info, const py::object& metrics,
                       const Frame& f) {
    set_title(ax, "Knowledge Distillation Fine-tune");
    py::object temperature = tech_info.attr("get")("kd_temperature");
    py::object alpha = tech_info.attr("get")("kd_alpha");
    // A missing key yields an empty list; a stored None is falsy, so both fall through to the
    // method card.
    py::object history = metrics.attr("get")("kd_history", py::list());
    // Only a non-empty list is a history; a tuple or a dict gets the method card.
    if (truthy(history) && py::isinstance<py::list>(history) && py::len(history) > 0) {
        draw_distillation_history(ax, history, f);
    } else {
        draw_distillation_card(ax, temperature, alpha, f);
    }
}

void draw_gptq(const py::object& ax, const py::object& tech_info, const py::object& metrics, const Frame& f) {
    set_title(ax, "GPTQ Quantization");
    py::object bits = tech_info.attr("get")("gptq_bits");
    // Any falsy gptq_bits (missing, None or 0) is shown as INT4.
    if (!truthy(bits)) bits = py::int_(4);
    py::object report = metrics.attr("get")("gptq_report", py::dict());
    // A stored None or empty report becomes a dict, so `.get` below works.
    if (!truthy(report)) report = py::dict();
    ax.attr("axis")("off");

    py::list lines = text_lines({
        py::str("Quantization: INT{}").format(bits),
        py::str("Method: Hessian-corrected (GPTQ)"),
        py::str(""),
        py::str("Precision: {} bits vs 32 bits float").format(bits),
    });
    // True division: for 4 bits this gives "8×" and a reduction of 87.5, printed as "88%"; for 3
    // bits it gives 10.67, printed as "11×".
    lines.append(py::str("Theoretical ratio: {:.0f}×").format(py::int_(32) / bits));
    py::object reduction = (py::int_(1) - bits / py::int_(32)) * py::int_(100);
    lines.append(py::str("({:.0f}% storage reduction)").format(reduction));
    for (const char* line : {"", "Column-by-column Hessian correction", "propagates quantization error forward",
                             "to minimize output distortion."}) {
        lines.append(line);
    }
    // Without a count the line is left out rather than showing "N/A".
    py::object n_layers = report.attr("get")("layers_quantized", "N/A");
    // A report that stores the string "N/A" itself is treated like a missing count and also adds
    // no line.
    if (py_compare(n_layers, py::str("N/A"), Py_NE)) {
        // Inserting at index 2 places the count after the method line and before the blank row;
        // the card then has eleven rows, the last at 0.92 - 10 × 0.092 = 0.0.
        lines.insert(2, py::str("Layers quantized: {}").format(n_layers));
    }
    // Only the INT line is bold amber; the remaining rows are grey.
    draw_card(ax, lines, 1, f.AMBER, 0.092);
}

}  // namespace veltranox::visualization::panels
