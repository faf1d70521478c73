/*
 * Holds the process's one Host, its services null until installed.
 */
#include "Host.h"

namespace veyla {

namespace {
Host& storage() {
    static Host host;
    return host;
}
}  // namespace

Host& currentHost() { return storage(); }
// References already handed out see the new services.
void setCurrentHost(Host host) { storage() = std::move(host); }

}  // namespace veyla
