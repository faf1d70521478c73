// The XML form of property lists (format 1.0).
#include <cerrno>
#include <charconv>
#include <cmath>

#include <fcntl.h>
#include <unistd.h>

#include "Base64.h"
#include "DateText.h"
#include "Foundation/AtomicFile.h"
#include "Foundation/Error.h"
#include "PropertyList.h"

namespace veyla::plist {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i] that XML 1.0 can carry, 0 when there is none.
std::size_t carriableSequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    // The characters XML 1.0 excludes: C0 controls other than tab, LF and CR, and U+FFFE, U+FFFF.
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return n;
}

// Text content: & < > escaped, CR as a character reference (a parser would turn a raw CR into LF),
// and what XML 1.0 cannot carry (control characters, malformed UTF-8) as U+FFFD.
void appendEscaped(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = carriableSequence(s, i);
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (n == 1) {
            switch (s[i]) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default: out += s[i];
            }
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
}

// The shortest decimal text that reads back as the same double; integral values keep a ".0" so the
// text is recognisably a real.
void appendReal(std::string& out, double d) {
    if (std::isnan(d)) { out += "nan"; return; }
    if (std::isinf(d)) { out += d > 0 ? "+infinity" : "-infinity"; return; }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    if (text.find_first_of(".en") == std::string_view::npos) out += ".0";
}

void appendIndent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth), '\t'); }

void appendValue(std::string& out, const Value& v, int depth) {
    appendIndent(out, depth);
    switch (v.kind()) {
    case ValueKind::kString:
        out += "<string>";
        appendEscaped(out, v.string());
        out += "</string>\n";
        break;
    case ValueKind::kInteger:
        out += "<integer>";
        out += v.integer().toString();
        out += "</integer>\n";
        break;
    case ValueKind::kReal:
        out += "<real>";
        appendReal(out, v.real());
        out += "</real>\n";
        break;
    case ValueKind::kBoolean: out += v.boolean() ? "<true/>\n" : "<false/>\n"; break;
    case ValueKind::kDate:
        out += "<date>";
        out += formatISODate(v.date());
        out += "</date>\n";
        break;
    case ValueKind::kData: {
        const Data& d = v.data();
        if (d.empty()) { out += "<data></data>\n"; break; }
        out += "<data>\n";
        // Lines of 76 characters: 57 bytes each.
        for (std::size_t at = 0; at < d.size(); at += 57) {
            appendIndent(out, depth);
            appendBase64(out, d.data() + at, std::min<std::size_t>(57, d.size() - at));
            out += '\n';
        }
        appendIndent(out, depth);
        out += "</data>\n";
        break;
    }
    case ValueKind::kArray:
        if (v.array().empty()) { out += "<array/>\n"; break; }
        out += "<array>\n";
        for (const Value& element : v.array()) appendValue(out, element, depth + 1);
        appendIndent(out, depth);
        out += "</array>\n";
        break;
    case ValueKind::kDictionary:
        if (v.dictionary().empty()) { out += "<dict/>\n"; break; }
        out += "<dict>\n";
        for (const auto& [key, element] : v.dictionary()) {
            appendIndent(out, depth + 1);
            out += "<key>";
            appendEscaped(out, key);
            out += "</key>\n";
            appendValue(out, element, depth + 1);
        }
        appendIndent(out, depth);
        out += "</dict>\n";
        break;
    }
}

}  // namespace

std::string writeXMLPropertyList(const Value& value) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Zarvo//DTD PLIST 1.0//EN\" \"http://www.zarvo.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    appendValue(out, value, 0);
    out += "</plist>\n";
    return out;
}

Status writeXMLPropertyListToPath(const Value& value, const std::string& path) {
    std::string bytes = writeXMLPropertyList(value);
    // Standard output is written through the descriptor the process has: reopening it by name would
    // truncate a file the shell opened for appending, or write over what it already holds.
    bool standardOutput = path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
    int fd = standardOutput ? STDOUT_FILENO : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failure(Error::posix(errno, "open " + path, path));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            if (!standardOutput) ::close(fd);
            return failure(Error::posix(e, "write " + path, path));
        }
        done += static_cast<std::size_t>(n);
    }
    if (!standardOutput && ::close(fd) != 0 && errno != EINTR) return failure(Error::posix(errno, "close " + path, path));
    return {};
}

Status writeXMLPropertyListAtomically(const Value& value, const std::string& path) {
    return writeFileAtomically(path, writeXMLPropertyList(value));
}

}  // namespace veyla::plist
