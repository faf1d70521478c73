/*
 * Runs a callback in a forked child, under other ids when asked, so the calling process keeps its
 * own. runInChild reports through the exit status and can collect standard error; runUnprivileged
 * builds on it and brings a string back over its own pipe. Both read a pipe until end of file,
 * which comes once every write end is closed.
 */
#include "support/Unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

namespace {

std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

}  // namespace

bool becomeUser(UserIds ids) {
    // The user id goes last: once root is given up, the group calls would be refused.
    if (setgroups(0, nullptr) != 0 || setgid(ids.gid) != 0 || setuid(ids.uid) != 0) return false;
    // Regaining root must fail, unless root itself was the requested user.
    return getuid() == ids.uid && geteuid() == ids.uid && (ids.uid == 0 || setuid(0) != 0);
}

std::optional<UserIds> nobodyIds() {
    const passwd* pw = getpwnam("nobody");
    if (!pw) return std::nullopt;
    return UserIds{pw->pw_uid, pw->pw_gid};
}

int runInChild(std::optional<UserIds> ids, const std::function<int()>& body, std::string* standardError) {
    int errors[2] = {-1, -1};
    if (standardError && pipe2(errors, O_CLOEXEC) != 0) return -1;
    // Otherwise the child would inherit unflushed stdio output, which could then appear twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (standardError) dup2(errors[1], STDERR_FILENO);
        if (ids && !becomeUser(*ids)) _exit(kCouldNotBecomeUser);
        // Skips the exit handlers copied from the parent. Only the low eight bits survive, so 256
        // arrives as 0.
        _exit(body());
    }
    if (standardError) {
        close(errors[1]);
        *standardError = readToEnd(errors[0]);
        close(errors[0]);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string runUnprivileged(const std::function<std::string()>& body) {
    std::optional<UserIds> ids;
    if (geteuid() == 0) {
        ids = nobodyIds();
        if (!ids) return "no account \"nobody\"";
    }
    int message[2];
    if (pipe2(message, O_CLOEXEC) != 0) return "pipe failed";
    int status = runInChild(ids, [&]() -> int {
        close(message[0]);
        const std::string text = body();
        // write may accept only part of the text, so each pass resumes at done.
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = write(message[1], text.data() + done, text.size() - done);
            if (n <= 0) return 1;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    });
    close(message[1]);
    std::string text = readToEnd(message[0]);
    close(message[0]);
    if (status == kCouldNotBecomeUser) return "could not become nobody";
    if (status != 0) return "the unprivileged child failed (status " + std::to_string(status) + ")" + (text.empty() ? "" : ": " + text);
    return text;
}

}  // namespace testsupport
