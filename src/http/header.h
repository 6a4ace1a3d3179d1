// The header set of a request: canonical names in ascending byte order, the order in which the
// set is written, each with its values in the order they were added; names that meet join their
// values.
#pragma once

#include "base/header_set.h"

namespace larkspur::http {

using HeaderSet = SortedHeaders<SameName::JoinValues, false>;

}  // namespace larkspur::http
