#include "core/log.h"
#include "system/system.h"

namespace kvr::system {

// A server starts only when asked (a configuration, a start or restart
// request, a restore) or when the supervisor restarts it; never at boot.
void InitAutoStart() { Log("[autostart] disabled (ok)"); }

}  // namespace kvr::system
