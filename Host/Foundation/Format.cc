#include "Format.h"

#include <cstdio>

// The per-placeholder format is built at run time from a checked conversion and flags.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace veyla {

namespace {

struct Spec {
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
std::string padText(const Spec& spec, std::string text) {
    if (!spec.precision.empty()) {
        auto max = static_cast<std::size_t>(std::stoul(spec.precision.substr(1).empty() ? "0" : spec.precision.substr(1)));
        if (text.size() > max) text.resize(max);
    }
    if (!spec.width.empty()) {
        auto width = static_cast<std::size_t>(std::stoul(spec.width));
        if (text.size() < width) {
            std::string fill(width - text.size(), ' ');
            text = spec.flags.find('-') != std::string::npos ? text + fill : fill + text;
        }
    }
    return text;
}

template <class T>
std::string printfOne(const Spec& spec, const char* lengthAndConversion, T value) {
    std::string fmt = "%" + spec.flags + spec.width + spec.precision + lengthAndConversion;
    char small[128];
    int n = std::snprintf(small, sizeof small, fmt.c_str(), value);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt.c_str(), value);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

std::string formatInteger(const Spec& spec, const FormatArg::Storage& s) {
    char c = spec.conversion;
    bool isSigned = c == 'd' || c == 'i';
    const char* conv = c == 'd' ? "lld" : c == 'i' ? "lli" : c == 'u' ? "llu" : c == 'x' ? "llx" : c == 'X' ? "llX" : "llo";
    if (auto* i = std::get_if<std::int64_t>(&s)) {
        return isSigned ? printfOne(spec, conv, static_cast<long long>(*i))
                        : printfOne(spec, conv, static_cast<unsigned long long>(*i));
    }
    if (auto* u = std::get_if<std::uint64_t>(&s)) {
        return isSigned ? printfOne(spec, conv, static_cast<long long>(*u))
                        : printfOne(spec, conv, static_cast<unsigned long long>(*u));
    }
    if (auto* d = std::get_if<double>(&s)) return printfOne(spec, conv, static_cast<long long>(*d));
    return padText(spec, textOf(s));
}

std::string formatFloating(const Spec& spec, const FormatArg::Storage& s) {
    const char conv[2] = {spec.conversion, 0};
    if (auto* d = std::get_if<double>(&s)) return printfOne(spec, conv, *d);
    if (auto* i = std::get_if<std::int64_t>(&s)) return printfOne(spec, conv, static_cast<double>(*i));
    if (auto* u = std::get_if<std::uint64_t>(&s)) return printfOne(spec, conv, static_cast<double>(*u));
    return padText(spec, textOf(s));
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
        Spec spec;
        while (i < format.size() && std::string_view("-+ #0'").find(format[i]) != std::string_view::npos)
            spec.flags += format[i++];
        auto readNumberOrStar = [&](std::string& into) {
            if (i < format.size() && format[i] == '*') {
                ++i;
                const auto& s = take();
                long long n = 0;
                if (auto* v = std::get_if<std::int64_t>(&s)) n = *v;
                else if (auto* u = std::get_if<std::uint64_t>(&s)) n = static_cast<long long>(*u);
                if (n < 0 && &into == &spec.width) { spec.flags += '-'; n = -n; }
                if (n < 0) n = 0;
                into += std::to_string(n);
                return;
            }
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') into += format[i++];
        };
        readNumberOrStar(spec.width);
        if (i < format.size() && format[i] == '.') {
            spec.precision.push_back('.');
            ++i;
            readNumberOrStar(spec.precision);
        }
        // Length modifiers only say how wide the C argument was; arguments here carry their own kind.
        while (i < format.size() && std::string_view("hljztLq").find(format[i]) != std::string_view::npos) ++i;
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        spec.conversion = format[i++];
        switch (spec.conversion) {
        case '%': out += '%'; break;
        case '@':
        case 's': out += padText(spec, textOf(take())); break;
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': out += formatInteger(spec, take()); break;
        case 'f': case 'F': case 'g': case 'G': case 'e': case 'E': case 'a': case 'A': out += formatFloating(spec, take()); break;
        case 'c': {
            const auto& s = take();
            if (auto* v = std::get_if<std::int64_t>(&s)) out += padText(spec, std::string(1, static_cast<char>(*v)));
            else out += padText(spec, textOf(s));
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
