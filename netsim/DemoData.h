// The demo centre and cards a new database is seeded with. The README and
// `kestrin-netsim --demo-info` list the same values.
#pragma once

#include "Store.h"

#include <vector>

namespace netsim {

Centre DemoCentre();
// A second centre, so that approvals of one centre cannot be cancelled by another.
Centre DemoOtherCentre();
std::vector<Card> DemoCards();

} // namespace netsim
