#include "support/PrivateAccounts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace testsupport {

namespace {

// The files bound over the machine's, kept open: the accounts are set again through them, never
// through /etc, so a namespace that was not made can never lead a write to the machine's files.
int gPasswd = -1, gGroup = -1;
// root's and nobody's lines, which every set of accounts keeps.
std::string gBasePasswd, gBaseGroup;

std::string passwdLine(const char* name, const char* fallback) {
    if (const passwd* pw = ::getpwnam(name))
        return std::string(pw->pw_name) + ":x:" + std::to_string(pw->pw_uid) + ":" + std::to_string(pw->pw_gid) + "::" +
               pw->pw_dir + ":" + pw->pw_shell + "\n";
    return fallback;
}

std::string groupLine(gid_t gid, const char* fallback) {
    if (const group* gr = ::getgrgid(gid)) return std::string(gr->gr_name) + ":x:" + std::to_string(gr->gr_gid) + ":\n";
    return fallback;
}

bool rewrite(int fd, const std::string& text) {
    if (::ftruncate(fd, 0) != 0) return false;
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

std::string fail(const std::string& what) { return what + ": " + std::strerror(errno); }

// Makes the namespace and binds the two files; the reason when it cannot.
std::string enter() {
    if (::geteuid() != 0) return "a mount namespace of its own needs root";
    // Read before the database is replaced.
    gBasePasswd = passwdLine("root", "root:x:0:0::/root:/bin/sh\n") +
                  passwdLine("nobody", "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n");
    gBaseGroup = groupLine(0, "root:x:0:\n") + groupLine(65534, "nogroup:x:65534:\n");
    if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making the mounts private");
    // The files live on a tmpfs of the namespace's own, mounted on a fresh folder only for as long
    // as it takes to bind them; the folder goes at once.
    char folder[] = "/tmp/nolt-accounts-XXXXXX";
    if (!::mkdtemp(folder)) return fail("mkdtemp");
    std::string failure;
    if (::mount("nolt-accounts", folder, "tmpfs", 0, "size=1m,mode=0755") != 0) failure = fail("mounting a tmpfs");
    const std::string passwdPath = std::string(folder) + "/passwd", groupPath = std::string(folder) + "/group";
    if (failure.empty()) {
        gPasswd = ::open(passwdPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        gGroup = ::open(groupPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (gPasswd < 0 || gGroup < 0 || !rewrite(gPasswd, gBasePasswd) || !rewrite(gGroup, gBaseGroup))
            failure = fail("writing the accounts");
    }
    if (failure.empty() && ::mount(passwdPath.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        failure = fail("binding /etc/passwd");
    if (failure.empty() && ::mount(groupPath.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
        failure = fail("binding /etc/group");
    ::umount2(folder, MNT_DETACH);
    ::rmdir(folder);
    if (!failure.empty()) {
        ::close(gPasswd), ::close(gGroup);
        gPasswd = gGroup = -1;
        return failure;
    }
    // The system folders the harvest reads, empty; a name service cache would answer from the
    // machine's database, so its socket is hidden too.
    for (const char* system : {"/var/log", "/Library/Logs/DiagnosticReports", "/System/Library/Caches", "/run/nscd"})
        if (std::filesystem::is_directory(system) && ::mount("nolt-empty", system, "tmpfs", 0, "size=1m,mode=0755") != 0)
            return fail(std::string("emptying ") + system);
    return {};
}

}  // namespace

bool usePrivateAccounts(const std::vector<TestAccount>& accounts, std::string* why) {
    static const std::string failure = enter();
    if (!failure.empty()) {
        if (why) *why = failure;
        return false;
    }
    std::string passwdText = gBasePasswd, groupText = gBaseGroup;
    for (const auto& account : accounts) {
        const std::string id = std::to_string(account.uid);
        passwdText += account.name + ":x:" + id + ":" + id + "::" + account.home + ":/bin/sh\n";
        groupText += account.name + ":x:" + id + ":\n";
    }
    if (!rewrite(gPasswd, passwdText) || !rewrite(gGroup, groupText)) {
        if (why) *why = fail("setting the accounts");
        return false;
    }
    return true;
}

}  // namespace testsupport
