#include "AccountDatabase.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace veyla {

namespace {

// Runs lookup (a getpw*_r or getgr*_r call on the buffer given) with a buffer that grows while the
// entry does not fit: its result, with found set when there was an entry.
template <class Lookup>
int withGrowingBuffer(const Lookup& lookup) {
    std::vector<char> buffer(16384);
    for (;;) {
        int result = lookup(buffer.data(), buffer.size());
        if (result != ERANGE || buffer.size() >= (std::size_t{1} << 24)) return result;
        buffer.resize(buffer.size() * 4);
    }
}

AccountEntry entryOf(const passwd& pw) { return AccountEntry{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir ? pw.pw_dir : ""}; }

// ENOENT, ESRCH and the like say there is no entry, as a null result does.
bool meansNone(int result) { return result == ENOENT || result == ESRCH || result == EBADF || result == EPERM; }

}  // namespace

Result<std::optional<AccountEntry>> accountEntryOfUser(uid_t uid) {
    std::optional<AccountEntry> entry;
    int result = withGrowingBuffer([&](char* buffer, std::size_t size) {
        passwd pw{}, *found = nullptr;
        int r = getpwuid_r(uid, &pw, buffer, size, &found);
        if (r == 0 && found) entry = entryOf(pw);
        return r;
    });
    if (result != 0 && !meansNone(result))
        return failure(Error::posix(result, "cannot look up the account of user id " + std::to_string(uid)));
    return entry;
}

Result<std::optional<AccountEntry>> accountEntryNamed(const std::string& name) {
    std::optional<AccountEntry> entry;
    int result = withGrowingBuffer([&](char* buffer, std::size_t size) {
        passwd pw{}, *found = nullptr;
        int r = getpwnam_r(name.c_str(), &pw, buffer, size, &found);
        if (r == 0 && found) entry = entryOf(pw);
        return r;
    });
    if (result != 0 && !meansNone(result)) return failure(Error::posix(result, "cannot look up the account " + name));
    return entry;
}

std::optional<std::string> groupNameOf(gid_t gid) {
    std::optional<std::string> name;
    (void)withGrowingBuffer([&](char* buffer, std::size_t size) {
        group gr{}, *found = nullptr;
        int r = getgrgid_r(gid, &gr, buffer, size, &found);
        if (r == 0 && found) name = gr.gr_name;
        return r;
    });
    return name;
}

std::optional<AccountEntry> sudoAccountUnlessRoot() {
    const char* name = std::getenv("SUDO_USER");
    if (!name || !*name) return std::nullopt;
    auto entry = accountEntryNamed(name);
    if (!entry || !*entry || (*entry)->uid == 0) return std::nullopt;
    return std::move(*entry);
}

}  // namespace veyla
