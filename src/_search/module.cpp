// Start-up of veltranox._search.
#include "../common/module.hpp"

VELTRANOX_MODULE(_search, m) {
    m.doc() = "_search\n\nAutomatic search over the compression settings.";
}
