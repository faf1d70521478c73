#include "LocalUsers.h"

#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Foundation/TextFile.h"
#include "Linux/LinuxHost.h"

namespace veyla {
namespace accounts {

namespace {

LocalUser userOf(const passwd& pw) {
    return LocalUser{pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
}

UidRange systemRange() {
    return uidRangeFromLoginDefs(readTextFile("/etc/login.defs").value_or(""));
}

// The entries an enumeration gives (next: getpwent_r or fgetpwent_r on its source) with a user id
// in range, in its order: the one filter of the service and of a passwd file alike.
template <class Next>
Result<std::vector<LocalUser>> localUsersAmong(const Next& next, UidRange range) {
    std::vector<LocalUser> users;
    passwd pw{}, *found = nullptr;
    std::vector<char> buffer(16384);
    for (;;) {
        int error = next(&pw, buffer.data(), buffer.size(), &found);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // ENOENT is the end, or (for a file) a malformed line, which ends it the same way.
        if (error != 0 && error != ENOENT) return failure(Error::posix(error, "cannot read the account database"));
        if (error != 0 || !found) return users;
        if (pw.pw_uid >= range.min && pw.pw_uid <= range.max) users.push_back(userOf(pw));
    }
}

class LinuxIdentityService : public IdentityService {
public:
    Result<std::vector<LocalUser>> localUsers() override {
        const UidRange range = systemRange();
        // The enumeration state of getpwent is process-wide.
        static std::mutex enumeration;
        std::lock_guard guard(enumeration);
        setpwent();
        auto users = localUsersAmong(getpwent_r, range);
        endpwent();
        return users;
    }
};

}  // namespace

UidRange uidRangeFromLoginDefs(std::string_view text) {
    UidRange range;
    for (std::string_view line : textLines(text)) {
        auto words = textWords(line);
        if (words.size() < 2 || words[0].starts_with('#')) continue;
        std::string_view key = words[0];
        std::string value(words[1]);
        char* end = nullptr;
        errno = 0;
        unsigned long number = std::strtoul(value.c_str(), &end, 0);
        // Base 0 above also accepts "0x3E8" and "01750", both 1000. strtoul would wrap "-1" to a
        // huge number instead of failing, hence the test for a minus sign.
        if (errno != 0 || !end || *end != '\0' || value.starts_with('-') || number > static_cast<uid_t>(-1)) continue;
        if (key == "UID_MIN") range.min = static_cast<uid_t>(number);
        else if (key == "UID_MAX") range.max = static_cast<uid_t>(number);
    }
    return range;
}

Result<std::vector<LocalUser>> localUsersInPasswdFile(const std::string& path, UidRange range) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return failure(Error::posix(errno, "cannot read " + path, path));
    auto users = localUsersAmong([file](passwd* pw, char* buffer, std::size_t size, passwd** found) {
        return fgetpwent_r(file, pw, buffer, size, found);
    }, range);
    std::fclose(file);
    return users;
}

}  // namespace accounts

std::shared_ptr<IdentityService> makeLinuxIdentityService() { return std::make_shared<accounts::LinuxIdentityService>(); }

}  // namespace veyla
