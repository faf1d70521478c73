/*
 * Assembles the Host from one factory call per service; the code identity service must be made
 * before the container store, which receives it.
 */
#include "LinuxHost.h"

namespace veyla {

Host makeLinuxHost() {
    Host host;
    host.codeIdentity = makeLinuxCodeIdentityService();
    host.workspace = makeLinuxWorkspace();
    host.containers = makeLinuxContainerStore(host.codeIdentity);
    host.sandbox = makeLinuxSandboxLibrary();
    host.folderRedirector = makeLinuxFolderRedirectorService();
    host.identity = makeLinuxIdentityService();
    host.processes = makeLinuxProcessService();
    return host;
}

}  // namespace veyla
