// The one formatter behind every message: C printf placeholders plus `%@` for the text form of an
// object (a string unchanged, a number in decimal, an error's description, a requirement's text, a
// property-list value's description).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace veyla {

// What `%@` and `%s` print for a missing object or a null C string.
inline constexpr std::string_view kMissingObjectText = "(null)";

template <class T>
concept Describable = requires(const T& t) {
    { t.description() } -> std::convertible_to<std::string>;
};

// One argument of a format. Objects are turned into their text form when the argument is made.
class FormatArg {
public:
    struct Missing {};
    using Storage = std::variant<Missing, std::int64_t, std::uint64_t, double, std::string>;

    FormatArg(std::nullptr_t) : v_(Missing{}) {}
    FormatArg(std::nullopt_t) : v_(Missing{}) {}
    FormatArg(const char* s) : v_(s ? Storage(std::string(s)) : Storage(Missing{})) {}
    FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}
    FormatArg(std::string_view s) : v_(std::string(s)) {}
    FormatArg(const std::string& s) : v_(s) {}
    FormatArg(bool b) : v_(static_cast<std::int64_t>(b)) {}
    FormatArg(char c) : v_(static_cast<std::int64_t>(c)) {}
    template <std::signed_integral I>
        requires(!std::same_as<I, char> && !std::same_as<I, bool>)
    FormatArg(I i) : v_(static_cast<std::int64_t>(i)) {}
    template <std::unsigned_integral U>
        requires(!std::same_as<U, bool>)
    FormatArg(U u) : v_(static_cast<std::uint64_t>(u)) {}
    FormatArg(double d) : v_(d) {}
    FormatArg(float d) : v_(static_cast<double>(d)) {}
    template <Describable T>
    FormatArg(const T& object) : v_(std::string(object.description())) {}
    template <class T>
    FormatArg(const std::shared_ptr<T>& p) : FormatArg(p ? FormatArg(*p) : FormatArg(nullptr)) {}
    template <class T>
    FormatArg(const T* p)
        requires Describable<T>
        : FormatArg(p ? FormatArg(*p) : FormatArg(nullptr)) {}
    template <class T>
    FormatArg(const std::optional<T>& o) : FormatArg(o ? FormatArg(*o) : FormatArg(nullptr)) {}

    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

// Formats with the placeholders %s %d %i %u %ld %lu %lld %llu %ju %jd %zu %zd %x %X %o %c %f %g %e %%
// and %@, with flags, widths and precisions (also `*`). A placeholder with no argument left prints
// as a missing object; a kind that does not fit the placeholder is converted (a string under %d
// prints as the string, a number under %s or %@ prints in decimal).
std::string formatArgs(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return formatArgs(fmt, {});
    } else {
        const FormatArg list[] = {FormatArg(args)...};
        return formatArgs(fmt, list);
    }
}

}  // namespace veyla
