// Start-up of veltranox.optimization.
#include "../common/module.hpp"

VELTRANOX_MODULE(optimization, m) {
    m.doc() = "optimization\n\nHyperparameter search for compression settings.";
}
