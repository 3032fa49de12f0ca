// The requests the load client sends: entries of the size callers send, numbered so that every
// add of every run has an id of its own, and the update and the lookup that refer to an earlier
// add by its number.
//
// Entry n's id is the process id, the process's start time and n; four consecutive entries share
// an address, so a lookup by address finds at most four rows however long a run lasts.
// Thread-safety: the functions are safe from any thread.
#pragma once

#include <cstdint>

#include "api/proto/action.pb.h"

namespace bench {

action::AddActionLogRequest NumberedEntry(std::uint64_t n);

// Changes entry n's action and data.
action::UpdateActionLogRequest UpdateOfEntry(std::uint64_t n);

// Looks up the rows at entry n's address.
action::GetActionLogByIpRequest LookupOfEntry(std::uint64_t n);

}  // namespace bench
