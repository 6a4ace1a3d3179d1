// The event's headers as the replay uses them: names as received, in ascending byte order (the
// order of every printed form); a name may stand without a list (null in JSON), and of equal
// names the last one read wins.
#pragma once

#include "base/header_set.h"

namespace larkspur::event {

using EventHeaders = SortedHeaders<SameName::LastWins, true>;

}  // namespace larkspur::event
