// Declarations shared by the sources of veltranox._search.
#pragma once

#include "../common/function.hpp"
#include "../common/pyutil.hpp"

namespace veltranox::search {

void register_auto_search(ModuleBuilder& builder);

}  // namespace veltranox::search
