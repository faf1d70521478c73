// The Linux stand-in host: every service of Interfaces/ on real files and processes.
#pragma once

#include <memory>

#include "Interfaces/Host.h"

namespace veyla {

std::shared_ptr<CodeIdentityService> makeLinuxCodeIdentityService();
std::shared_ptr<Workspace> makeLinuxWorkspace();
std::shared_ptr<ContainerStore> makeLinuxContainerStore(std::shared_ptr<CodeIdentityService> codeIdentity);
std::shared_ptr<SandboxLibrary> makeLinuxSandboxLibrary();
std::shared_ptr<FolderRedirectorService> makeLinuxFolderRedirectorService();
std::shared_ptr<IdentityService> makeLinuxIdentityService();
std::shared_ptr<ProcessService> makeLinuxProcessService();

// All of the above, wired together.
Host makeLinuxHost();

}  // namespace veyla
