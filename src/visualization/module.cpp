// Start-up of veltranox.visualization.
#include "../common/module.hpp"

VELTRANOX_MODULE(visualization, m) {
    m.doc() = "visualization\n\nReports and plots of compression runs.";
}
