// The services of the host, reached by the tool only through these interfaces so that a test can put
// in a fault that cannot be made for real.
#pragma once

#include <memory>

#include "CodeIdentity.h"
#include "ContainerStore.h"
#include "FolderRedirector.h"
#include "Identity.h"
#include "Processes.h"
#include "SandboxLibrary.h"
#include "Workspace.h"

namespace veyla {

struct Host {
    std::shared_ptr<CodeIdentityService> codeIdentity;
    std::shared_ptr<ContainerStore> containers;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<SandboxLibrary> sandbox;
    std::shared_ptr<FolderRedirectorService> folderRedirector;
    std::shared_ptr<IdentityService> identity;
    std::shared_ptr<ProcessService> processes;
};

// The host the tool talks to; installed once by the program's entry point (or by a test).
Host& currentHost();
void setCurrentHost(Host host);

}  // namespace veyla
