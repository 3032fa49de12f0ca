// The filler: applies a schema to a value tree, key by key in declaration order, and stops at the
// first problem. Internal to the loader; callers use Load() in loader.h.
#pragma once

#include "framework/config/schema.h"
#include "framework/config/value.h"
#include "framework/core/error.h"

namespace framework::config::detail {

// Fills `record`, which must be of the type `section` was declared for, from `mapping`.
// On error the record is left partly filled.
Error Fill(const Value& mapping, void* record, const Section& section);

}  // namespace framework::config::detail
