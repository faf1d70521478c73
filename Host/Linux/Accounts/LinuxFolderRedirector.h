// The path alias service: the folders of a user's home in which the sandbox honours links.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "Interfaces/FolderRedirector.h"

namespace veyla::accounts {

// The redirector for the user whose home is home: "HOME/Desktop", "HOME/Downloads", "HOME/Movies",
// "HOME/Music", "HOME/Pictures", then the strings of "HOME/Library/Veyla/RedirectedFolders.plist"
// when that file exists ("~/" at their front, or no "/", meaning relative to home). A file that cannot be read or is no
// array of strings is an error naming it.
Result<std::shared_ptr<VeylaFolderRedirector>> folderRedirectorForHome(const std::string& home);

// The fully resolved target of the link at path, or "" when path is no link. A link whose target
// does not exist resolves as far as the existing part goes, the rest in standard form; one caught in
// a loop of links does not resolve ("").
std::string resolvedLinkTarget(const std::string& path);

}  // namespace veyla::accounts
