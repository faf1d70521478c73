/*
 * Builds the commands that show an item in a file browser, with the identity and environment they
 * run under, and hands them to startDetached. An ordinary user's programs get a copy of the
 * caller's environment. Under root the other identity is settled first, and a failed lookup ends
 * the call before anything is started.
 */
#include "Linux/Workspace/FileBrowserReveal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "Foundation/AccountDatabase.h"
#include "Foundation/Paths.h"
#include "Linux/CodeSigning/BundleSignature.h"
#include "Linux/Processes/DetachedProcess.h"

extern char** environ;

namespace veyla::workspace {

namespace {

// A file URL of an absolute path, every byte but unreserved ones and "/" percent-encoded (so the
// text also needs no quoting inside a GVariant string literal).
std::string fileURL(const std::string& path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The byte must be unsigned: as a negative char, a value from 0x80 up would index kDigits out
    // of range. A space, 0x20, becomes %20, and the two bytes 0xC3 0xA9 become %C3%A9.
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(kDigits[c >> 4]);
            url.push_back(kDigits[c & 0xF]);
        }
    }
    return url;
}

// The environment for the programs when acting as another user: that user's identity and session
// bus; the display variables and PATH carried over.
std::vector<std::string> environmentFor(const processes::Account& user) {
    std::vector<std::string> env{"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name};
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::string runtime = "/run/user/" + std::to_string(user.uid);
    struct stat st;
    // The session bus is named only when the runtime folder exists and belongs to this user;
    // otherwise both variables are left out.
    if (::stat(runtime.c_str(), &st) == 0 && st.st_uid == user.uid) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    return env;
}

}  // namespace

void revealInFileBrowser(const std::string& path) {
    processes::DetachedStart start;
    if (::geteuid() == 0) {
        auto sudoUser = sudoAccountUnlessRoot();
        if (!sudoUser) return;
        auto user = processes::accountNamed(sudoUser->name);
        if (!user || user->uid == 0) return;
        start.environment = environmentFor(*user);
        // Moved only after environmentFor has read the account; in the other order the environment
        // would be built from a moved-from record.
        start.account = std::move(*user);
    } else {
        for (char** entry = environ; *entry; ++entry) start.environment.emplace_back(*entry);
    }
    std::string absolute = codesigning::absoluteStandardPath(path);
    // gdbus parses the last two arguments as GVariant text: an array of one URL and an empty
    // startup id.
    start.commands = {{"gdbus", "call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1",
                       "--object-path", "/org/freedesktop/FileManager1", "--method",
                       "org.freedesktop.FileManager1.ShowItems", "['" + fileURL(absolute) + "']", "''"},
                      {"xdg-open", deletingLastPathComponent(absolute)}};
    start.waited = false;
    (void)processes::startDetached(start);
}

}  // namespace veyla::workspace
