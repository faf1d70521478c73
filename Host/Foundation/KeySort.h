// Sorting a dictionary's entries by key, for readers that gather them in document order.
#pragma once

#include "Value.h"

namespace veyla {

// The entries in ascending order of their keys; of entries with equal keys only the last is kept.
Dictionary::Entries sortEntriesKeepingLast(Dictionary::Entries entries);

}  // namespace veyla
