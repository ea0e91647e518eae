// Start-up of veltranox.zoo.
#include "../common/module.hpp"

VELTRANOX_MODULE_ONCE(zoo, m) {
    m.doc() = "zoo\n\nRegistry of benchmark models and their loaders.";
}
