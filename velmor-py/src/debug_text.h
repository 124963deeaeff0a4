#pragma once
// The debug form of texts in the module's printed forms and messages; the
// one table of escapes lives in the core (velmor/core/debug_text.h).

#include "velmor/core/debug_text.h"

namespace velmor::py {

using core::debug_optional;
using core::debug_quoted;

}  // namespace velmor::py
