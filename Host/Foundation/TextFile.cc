/*
 * Reads a file through plain system calls into one string, and cuts text into words or lines. The
 * pieces are views into the caller's text, so that text must outlive them and stay unchanged.
 */
#include "TextFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "FileDescriptor.h"

namespace veyla {

std::optional<std::string> readTextFile(const std::string& path, std::size_t limit) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        // The request is capped by what remains: with a limit of 5000, a full read of 4096 is
        // followed by one of at most 904.
        ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - text.size()));
        // A signal interrupted the call before any data arrived, so it is tried again.
        if (n < 0 && errno == EINTR) continue;
        // A failure midway discards what was read so far.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string_view> textWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        // Trailing blanks leave an empty run here, which is no word.
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::vector<std::string_view> textLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        // Without a newline, end is npos and the rest was just taken as the last line; "a\n"
        // instead empties the text and ends the loop.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace veyla
