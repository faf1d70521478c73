// What the tool requires of the host's path alias service.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Error.h"

namespace veyla {

class VeylaFolderRedirector {
public:
    virtual ~VeylaFolderRedirector() = default;
    // The folders in which links are honoured, in the service's order.
    virtual std::vector<std::string> redirectedFolderPaths() const = 0;
    // For each of those folders that is a link, the fully resolved target.
    virtual std::map<std::string, std::string> resolvedRedirectedFolders() const = 0;
};

class FolderRedirectorService {
public:
    virtual ~FolderRedirectorService() = default;
    virtual Result<std::shared_ptr<VeylaFolderRedirector>> folderRedirectorForUID(uid_t uid) = 0;
};

}  // namespace veyla
