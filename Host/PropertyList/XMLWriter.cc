// The XML form of property lists (format 1.0).
#include <cerrno>
#include <charconv>
#include <cmath>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Base64.h"
#include "DateText.h"
#include "Foundation/AtomicFile.h"
#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/FileIO.h"
#include "Foundation/Format.h"
#include "PropertyList.h"

namespace veyla::plist {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] with its code point, 0 when there is none.
std::size_t decodeUTF8(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// The characters XML 1.0 excludes: C0 controls other than tab, LF and CR, and U+FFFE, U+FFFF.
bool excludedFromXML(std::uint32_t cp) {
    return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF;
}

// Length of the well-formed UTF-8 sequence at s[i] that XML 1.0 can carry, 0 when there is none.
std::size_t carriableSequence(std::string_view s, std::size_t i) {
    std::uint32_t cp = 0;
    std::size_t n = decodeUTF8(s, i, cp);
    return n == 0 || excludedFromXML(cp) ? 0 : n;
}

// Text content: & < > escaped, CR as a character reference (a parser would turn a raw CR into LF).
// Returns the offset of the first byte XML 1.0 cannot carry (a control character, malformed UTF-8),
// or npos when all of it was written.
std::size_t appendEscaped(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // A run of printable ASCII that needs no escape goes in at once.
        std::size_t plain = i;
        while (plain < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[plain]);
            if (c < 0x20 || c >= 0x80 || c == '&' || c == '<' || c == '>') break;
            ++plain;
        }
        if (plain > i) {
            out.append(s, i, plain - i);
            i = plain;
            if (i == s.size()) break;
        }
        std::size_t n = carriableSequence(s, i);
        if (n == 0) return i;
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
    return std::string_view::npos;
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

// Writes one value and what it holds; the first value the form cannot carry stops the walk with a
// message that names where it is (the keys and indexes leading to it).
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    bool append(const Value& v, int depth);
    // Writes a dictionary key at depth (the key escaped), as the dictionary case does.
    bool key(std::string_view k, int depth);
    std::string reason() const { return reason_; }
    // Where the next value sits, for a value written on its own inside a larger document.
    void enterKey(std::string_view k) { path_.emplace_back(k); }
    void enterIndex(std::size_t i) { path_.emplace_back(i); }

private:
    bool text(std::string_view s, const char* what);
    bool refuse(std::string what);
    std::string where() const;

    std::string& out_;
    // The path to the value being written: keys of dictionaries and indexes of arrays.
    std::vector<std::variant<std::string_view, std::size_t>> path_;
    std::string reason_;
};

std::string Writer::where() const {
    if (path_.empty()) return "the top level";
    std::string out;
    for (const auto& step : path_) {
        if (const auto* key = std::get_if<std::string_view>(&step)) {
            out += out.empty() ? "" : ".";
            // The key as printable text: controls and bytes of malformed UTF-8 as \xNN.
            for (std::size_t i = 0; i < key->size();) {
                auto c = static_cast<unsigned char>((*key)[i]);
                std::size_t n = carriableSequence(*key, i);
                if (n == 0 || c < 0x20 || c == 0x7F) {
                    out += veyla::format("\\x%02x", c);
                    ++i;
                } else {
                    out.append(*key, i, n);
                    i += n;
                }
            }
        } else {
            out.append("[").append(std::to_string(std::get<std::size_t>(step))).append("]");
        }
    }
    return "\"" + out + "\"";
}

bool Writer::refuse(std::string what) {
    reason_ = "cannot write the property list as XML: " + what;
    return false;
}

bool Writer::text(std::string_view s, const char* what) {
    std::size_t bad = appendEscaped(out_, s);
    if (bad == std::string_view::npos) return true;
    std::uint32_t cp = 0;
    std::string character = decodeUTF8(s, bad, cp) ? veyla::format("the character U+%04X", cp)
                                                   : veyla::format("malformed UTF-8 (byte 0x%02X)", static_cast<unsigned char>(s[bad]));
    return refuse(veyla::format("%s %s holds %s, which XML 1.0 cannot carry", what, where().c_str(), character.c_str()));
}

bool Writer::append(const Value& v, int depth) {
    appendIndent(out_, depth);
    switch (v.kind()) {
    case ValueKind::kString:
        out_ += "<string>";
        if (!text(v.string(), "the string at")) return false;
        out_ += "</string>\n";
        break;
    case ValueKind::kInteger:
        out_ += "<integer>";
        out_ += v.integer().toString();
        out_ += "</integer>\n";
        break;
    case ValueKind::kReal:
        out_ += "<real>";
        appendReal(out_, v.real());
        out_ += "</real>\n";
        break;
    case ValueKind::kBoolean: out_ += v.boolean() ? "<true/>\n" : "<false/>\n"; break;
    case ValueKind::kDate: {
        auto date = formatISODateExactly(v.date());
        if (!date) {
            double seconds = v.date().secondsSinceReferenceDate;
            double whole = std::floor(seconds);
            if (std::isfinite(seconds) && whole + (seconds - whole) != seconds)
                return refuse(veyla::format("the date at %s (%.17g seconds from 2001) lies too little below a whole second "
                                            "to be written exactly",
                                            where().c_str(), seconds));
            return refuse(veyla::format("the date at %s (%g seconds from 2001) is outside the years 1 to 9999", where().c_str(),
                                        seconds));
        }
        out_ += "<date>";
        out_ += *date;
        out_ += "</date>\n";
        break;
    }
    case ValueKind::kData: {
        const Data& d = v.data();
        if (d.empty()) { out_ += "<data></data>\n"; break; }
        out_ += "<data>\n";
        // Lines of 76 characters: 57 bytes each.
        for (std::size_t at = 0; at < d.size(); at += 57) {
            appendIndent(out_, depth);
            appendBase64(out_, d.data() + at, std::min<std::size_t>(57, d.size() - at));
            out_ += '\n';
        }
        appendIndent(out_, depth);
        out_ += "</data>\n";
        break;
    }
    case ValueKind::kArray: {
        if (v.array().empty()) { out_ += "<array/>\n"; break; }
        out_ += "<array>\n";
        path_.emplace_back(std::size_t{0});
        for (const Value& element : v.array()) {
            if (!append(element, depth + 1)) return false;
            ++std::get<std::size_t>(path_.back());
        }
        path_.pop_back();
        appendIndent(out_, depth);
        out_ += "</array>\n";
        break;
    }
    case ValueKind::kDictionary:
        if (v.dictionary().empty()) { out_ += "<dict/>\n"; break; }
        out_ += "<dict>\n";
        for (const auto& [k, element] : v.dictionary()) {
            path_.emplace_back(std::string_view(k));
            if (!key(k, depth + 1)) return false;
            if (!append(element, depth + 1)) return false;
            path_.pop_back();
        }
        appendIndent(out_, depth);
        out_ += "</dict>\n";
        break;
    }
    return true;
}

bool Writer::key(std::string_view k, int depth) {
    appendIndent(out_, depth);
    out_ += "<key>";
    if (!text(k, "the key")) return false;
    out_ += "</key>\n";
    return true;
}

constexpr std::string_view kProlog =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Zarvo//DTD PLIST 1.0//EN\" \"http://www.zarvo.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

Status unwritable(const Writer& writer) {
    return failure(Error{QuPropertyListErrorDomain, kPropertyListUnwritableError, writer.reason(), {}});
}

}  // namespace

Status XMLArrayDocumentWriter::begin(std::string& out) {
    if (begun_) return {};
    std::string head(kProlog);
    head += "<dict>\n";
    Writer writer(head);
    writer.enterKey(key_);
    if (!writer.key(key_, 1)) return unwritable(writer);
    out += head;
    begun_ = true;
    return {};
}

Status XMLArrayDocumentWriter::append(const Value& element, std::string& out) {
    // Written in place; a refused element is cut off again, with a beginning made for it.
    const std::size_t before = out.size();
    const bool beginsHere = !begun_;
    if (beginsHere) {
        if (auto begun = begin(out); !begun) return begun;
    }
    if (count_ == 0) out += "\t<array>\n";
    Writer writer(out);
    writer.enterKey(key_);
    writer.enterIndex(count_);
    if (!writer.append(element, 2)) {
        out.resize(before);
        if (beginsHere) begun_ = false;
        return unwritable(writer);
    }
    ++count_;
    return {};
}

Status XMLArrayDocumentWriter::finish(std::string& out) {
    if (auto begun = begin(out); !begun) return begun;
    out += count_ == 0 ? "\t<array/>\n" : "\t</array>\n";
    out += "</dict>\n</plist>\n";
    return {};
}

Result<std::string> writeXMLPropertyList(const Value& value) {
    std::string out(kProlog);
    Writer writer(out);
    if (!writer.append(value, 0))
        return failure(Error{QuPropertyListErrorDomain, kPropertyListUnwritableError, writer.reason(), {}});
    out += "</plist>\n";
    return out;
}

Status writeXMLPropertyListToPath(const Value& value, const std::string& path) {
    auto xml = writeXMLPropertyList(value);
    if (!xml) return failure(std::move(xml.error()));
    const std::string& bytes = *xml;
    // Standard output is written through the descriptor the process has: reopening it by name would
    // truncate a file the shell opened for appending, or write over what it already holds.
    bool standardOutput = path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
    FileDescriptor file(standardOutput ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!standardOutput && !file) return failure(Error::posix(errno, "open " + path, path));
    const int fd = standardOutput ? STDOUT_FILENO : file.get();
    if (auto written = writeAll(fd, bytes, path); !written)
        return failure(Error::posix(static_cast<int>(written.error().code), "write " + path, path));
    if (!standardOutput && file.close() != 0 && errno != EINTR) return failure(Error::posix(errno, "close " + path, path));
    return {};
}

Status writeXMLPropertyListAtomically(const Value& value, const std::string& path) {
    auto xml = writeXMLPropertyList(value);
    if (!xml) return failure(std::move(xml.error()));
    return writeFileAtomically(path, *xml);
}

}  // namespace veyla::plist
