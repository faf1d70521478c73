// Showing an item, selected, in the desktop's file browser.
#pragma once

#include <string>

namespace veyla::workspace {

// Asks the session's file manager (FileManager1 ShowItems over the session bus, through gdbus) to
// show the item selected; when that fails, opens the item's folder with xdg-open. The programs run
// detached (processes::startDetached: a session of their own, standard streams on /dev/null, no
// descriptor of the caller), without a shell; the call waits for neither and reports nothing. Run as root it acts as SUDO_USER with that user's ids and groups, and does
// nothing when there is no such user, so a file browser is never started as root.
void revealInFileBrowser(const std::string& path);

}  // namespace veyla::workspace
