#include "Format.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

// The per-placeholder format is built at run time from a checked conversion and flags.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace veyla {

namespace {

// Field widths, and the precisions of numbers, are cut to this: a width taken from an argument (`*`)
// or written with many digits must not ask for gigabytes of padding, nor overflow printf's int.
constexpr std::size_t kMaxFieldLength = std::size_t{1} << 20;

// The decimal digits as a number, saturating at limit instead of overflowing.
std::size_t saturatingNumber(std::string_view digits, std::size_t limit) {
    std::size_t n = 0;
    for (char c : digits) {
        auto d = static_cast<std::size_t>(c - '0');
        if (n > (limit - d) / 10) return limit;
        n = n * 10 + d;
    }
    return n;
}

struct Placeholder {
    std::string flags;
    std::string width;      // digits, or empty
    std::string precision;  // ".digits", or empty
    char conversion = 0;
};

std::string textOf(const FormatArg::Storage& s) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, FormatArg::Missing>) return std::string(kMissingObjectText);
            else if constexpr (std::is_same_v<T, std::string>) return v;
            else if constexpr (std::is_same_v<T, double>) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%g", v);
                return buf;
            } else return std::to_string(v);
        },
        s);
}

// Applies width, precision and the '-' flag to a text, as %s does.
std::string padText(const Placeholder& ph, std::string text) {
    if (!ph.precision.empty()) {
        // A text's precision only cuts, so it saturates rather than being capped.
        auto max = saturatingNumber(std::string_view(ph.precision).substr(1), SIZE_MAX);
        if (text.size() > max) text.resize(max);
    }
    if (!ph.width.empty()) {
        auto width = saturatingNumber(ph.width, kMaxFieldLength);
        if (text.size() < width) {
            std::string fill(width - text.size(), ' ');
            text = ph.flags.find('-') != std::string::npos ? text + fill : fill + text;
        }
    }
    return text;
}

template <class T>
std::string printfOne(const Placeholder& ph, const char* lengthAndConversion, T value) {
    std::string fmt = "%" + ph.flags;
    if (!ph.width.empty()) fmt += std::to_string(saturatingNumber(ph.width, kMaxFieldLength));
    if (!ph.precision.empty()) fmt.append(".").append(std::to_string(saturatingNumber(std::string_view(ph.precision).substr(1), kMaxFieldLength)));
    fmt += lengthAndConversion;
    char small[128];
    int n = std::snprintf(small, sizeof small, fmt.c_str(), value);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt.c_str(), value);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// A real given for an integer conversion is cut toward zero, as a cast does; beyond the range of a
// long long it saturates and a NaN is 0, where a cast would be undefined.
long long wholePart(double d) {
    if (std::isnan(d)) return 0;
    if (d <= -9223372036854775808.0) return LLONG_MIN;
    if (d >= 9223372036854775808.0) return LLONG_MAX;
    return static_cast<long long>(d);
}

std::string formatInteger(const Placeholder& ph, const FormatArg::Storage& s) {
    char c = ph.conversion;
    bool isSigned = c == 'd' || c == 'i';
    const char* conv = c == 'd' ? "lld" : c == 'i' ? "lli" : c == 'u' ? "llu" : c == 'x' ? "llx" : c == 'X' ? "llX" : "llo";
    if (auto* i = std::get_if<std::int64_t>(&s)) {
        return isSigned ? printfOne(ph, conv, static_cast<long long>(*i))
                        : printfOne(ph, conv, static_cast<unsigned long long>(*i));
    }
    if (auto* u = std::get_if<std::uint64_t>(&s)) {
        return isSigned ? printfOne(ph, conv, static_cast<long long>(*u))
                        : printfOne(ph, conv, static_cast<unsigned long long>(*u));
    }
    if (auto* d = std::get_if<double>(&s)) return printfOne(ph, conv, wholePart(*d));
    return padText(ph, textOf(s));
}

std::string formatFloating(const Placeholder& ph, const FormatArg::Storage& s) {
    const char conv[2] = {ph.conversion, 0};
    if (auto* d = std::get_if<double>(&s)) return printfOne(ph, conv, *d);
    if (auto* i = std::get_if<std::int64_t>(&s)) return printfOne(ph, conv, static_cast<double>(*i));
    if (auto* u = std::get_if<std::uint64_t>(&s)) return printfOne(ph, conv, static_cast<double>(*u));
    return padText(ph, textOf(s));
}

}  // namespace

std::string formatArgs(std::string_view format, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    std::size_t next = 0;
    static const FormatArg missing(nullptr);
    auto take = [&]() -> const FormatArg::Storage& {
        return next < args.size() ? args[next++].storage() : missing.storage();
    };

    for (std::size_t i = 0; i < format.size();) {
        char ch = format[i];
        if (ch != '%') {
            std::size_t j = format.find('%', i);
            if (j == std::string_view::npos) j = format.size();
            out.append(format.substr(i, j - i));
            i = j;
            continue;
        }
        std::size_t start = i++;
        Placeholder ph;
        while (i < format.size() && std::string_view("-+ #0'").find(format[i]) != std::string_view::npos)
            ph.flags += format[i++];
        auto readNumberOrStar = [&](std::string& into) {
            if (i < format.size() && format[i] == '*') {
                ++i;
                const auto& s = take();
                // As in C, a negative width means '-' and that width; a negative precision, none.
                std::uint64_t n = 0;
                if (auto* v = std::get_if<std::int64_t>(&s)) {
                    if (*v >= 0) n = static_cast<std::uint64_t>(*v);
                    else if (&into == &ph.width) { ph.flags += '-'; n = 0 - static_cast<std::uint64_t>(*v); }
                    else { ph.precision.clear(); return; }
                } else if (auto* u = std::get_if<std::uint64_t>(&s)) {
                    n = *u;
                }
                into += std::to_string(n);
                return;
            }
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') into += format[i++];
        };
        readNumberOrStar(ph.width);
        if (i < format.size() && format[i] == '.') {
            ph.precision.push_back('.');
            ++i;
            readNumberOrStar(ph.precision);
        }
        // Length modifiers only say how wide the C argument was; arguments here carry their own kind.
        while (i < format.size() && std::string_view("hljztLq").find(format[i]) != std::string_view::npos) ++i;
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        ph.conversion = format[i++];
        switch (ph.conversion) {
        case '%': out += '%'; break;
        case '@':
        case 's': out += padText(ph, textOf(take())); break;
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': out += formatInteger(ph, take()); break;
        case 'f': case 'F': case 'g': case 'G': case 'e': case 'E': case 'a': case 'A': out += formatFloating(ph, take()); break;
        case 'c': {
            const auto& s = take();
            if (auto* v = std::get_if<std::int64_t>(&s)) out += padText(ph, std::string(1, static_cast<char>(*v)));
            else out += padText(ph, textOf(s));
            break;
        }
        default:
            // Unknown conversion: keep the text as written.
            out.append(format.substr(start, i - start));
            break;
        }
    }
    return out;
}

}  // namespace veyla
