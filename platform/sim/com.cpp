/*
 * Adds COM classes to the simulated class list under its lock and reports how many simulated
 * objects are alive.
 */
#include "base/state.h"
#include "com/com.h"
#include "sim/machine.h"

using namespace zp::platform;

namespace sim {

void register_com_class(const GUID &clsid, ComFactory factory, bool aggregatable) {
  with_lock(com_state(), [&](ComState &s) { s.classes.push_back({clsid, std::move(factory), aggregatable}); });
}

long live_com_object_count() { return g_live_com_objects.load(); }

}  // namespace sim
