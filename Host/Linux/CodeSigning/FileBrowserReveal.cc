/*
 * Shows a path in the desktop's file browser by calling the file manager over the session bus, and
 * opens the parent folder with xdg-open if that call fails. When run as root it acts as the user
 * named by SUDO_USER, and does nothing if there is no such user or that user is root. Arguments
 * and environment are built first; a detached worker process then gives up root's rights and runs
 * the programs. The caller waits for neither program and learns of no failure.
 */
#include "Linux/CodeSigning/FileBrowserReveal.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "Foundation/Paths.h"
#include "Linux/CodeSigning/BundleSignature.h"

// Handed on unchanged when the process is not root; otherwise environmentFor builds a new
// environment.
extern char** environ;

namespace veyla::codesigning {

namespace {

// A file URL of an absolute path, every byte but unreserved ones and "/" percent-encoded (so the
// text also needs no quoting inside a GVariant string literal).
std::string fileURL(const std::string& path) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string url = "file://";
    // Goes byte by byte, so a space becomes "%20" and a two-byte UTF-8 "é" becomes "%C3%A9". The
    // bytes must be unsigned: a negative char would make c >> 4 a negative index.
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

// Holds copies, because the strings of a passwd entry point into a buffer that ends with
// lookUpUser.
struct TargetUser {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
};

std::optional<TargetUser> lookUpUser(const char* name) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    TargetUser user{found->pw_uid, found->pw_gid, {}, found->pw_name, found->pw_dir ? found->pw_dir : "/"};
    int count = 64;
    user.groups.resize(static_cast<std::size_t>(count));
    // With too little room this returns a negative value and sets count to the number needed. A
    // user in 100 groups fails with 64, then succeeds with 100.
    if (::getgrouplist(found->pw_name, found->pw_gid, user.groups.data(), &count) < 0) {
        user.groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, user.groups.data(), &count) < 0) return std::nullopt;
    }
    // Trims the list to the groups actually filled in; the unused zero entries would otherwise be
    // passed to setgroups as group 0.
    user.groups.resize(static_cast<std::size_t>(count));
    return user;
}

// The environment for the programs when acting as another user: that user's identity and session
// bus; the display variables and PATH carried over.
std::vector<std::string> environmentFor(const TargetUser& user) {
    std::vector<std::string> env{"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name};
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::string runtime = "/run/user/" + std::to_string(user.uid);
    struct stat st;
    // Both variables are set if the folder exists and belongs to the user; for uid 1000 the bus is
    // /run/user/1000/bus. Otherwise they are left out.
    if (::stat(runtime.c_str(), &st) == 0 && st.st_uid == user.uid) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    return env;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// closing null is the end mark that exec needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

void revealInFileBrowser(const std::string& path) {
    std::optional<TargetUser> user;
    if (::geteuid() == 0) {
        const char* sudoUser = std::getenv("SUDO_USER");
        if (sudoUser == nullptr || *sudoUser == '\0') return;
        user = lookUpUser(sudoUser);
        if (!user || user->uid == 0) return;
    }
    std::string absolute = absoluteStandardPath(path);
    // Everything the children need is made before forking: the process may have other threads.
    std::vector<std::string> showArgs{"gdbus", "call", "--session", "--timeout", "10",
                                      "--dest", "org.freedesktop.FileManager1",
                                      "--object-path", "/org/freedesktop/FileManager1",
                                      "--method", "org.freedesktop.FileManager1.ShowItems",
                                      "['" + fileURL(absolute) + "']", "''"};
    // Names the parent folder, because opening the item itself could start or display it instead
    // of showing where it is.
    std::vector<std::string> openArgs{"xdg-open", deletingLastPathComponent(absolute)};
    std::vector<std::string> envStrings;
    if (user) envStrings = environmentFor(*user);
    std::vector<char*> showArgv = pointers(showArgs);
    std::vector<char*> openArgv = pointers(openArgs);
    std::vector<char*> envp = pointers(envStrings);
    char** childEnvironment = user ? envp.data() : environ;

    pid_t middle = ::fork();
    if (middle < 0) return;
    if (middle == 0) {
        // The middle child starts the worker and leaves at once, so the worker is nobody's child
        // here and the caller waits for neither program.
        pid_t worker = ::fork();
        // Also taken when the second fork failed, in which case nothing is shown.
        if (worker != 0) ::_exit(0);
        ::setsid();
        // The order is essential: groups and gid need root's rights, which setuid gives up. The
        // last test tries to become root again, and the worker exits if that succeeds.
        if (user) {
            if (::setgroups(user->groups.size(), user->groups.data()) != 0 || ::setgid(user->gid) != 0 ||
                ::setuid(user->uid) != 0 || ::setuid(0) == 0)
                ::_exit(1);
        }
        // Cuts the programs off from the caller's terminal and output. The descriptors from 3 up
        // are closed afterwards, so none of the caller's open files reach them.
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0) ::_exit(1);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close_range(3, ~0U, 0);
        // A process of its own, so that the worker can wait for the result and still turn itself
        // into xdg-open afterwards.
        pid_t show = ::fork();
        if (show == 0) {
            ::execvpe(showArgv[0], showArgv.data(), childEnvironment);
            ::_exit(127);
        }
        int status = 0;
        if (show > 0) {
            while (::waitpid(show, &status, 0) < 0 && errno == EINTR) {
            }
            // Exit status 0 means the call succeeded. Any other end, including 127 when gdbus
            // could not be started, goes on to xdg-open, as does a failed fork.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ::_exit(0);
        }
        ::execvpe(openArgv[0], openArgv.data(), childEnvironment);
        ::_exit(127);
    }
    int status = 0;
    // Collects the middle child so that it does not remain as a zombie. The wait is short because
    // that child exits right after its fork; an interrupting signal just repeats it.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace veyla::codesigning
