// The platform error: the failure side of every host operation.
#pragma once

#include <expected>
#include <string>

#include "Value.h"

namespace veyla {

inline constexpr const char* QuOSStatusErrorDomain = "QuOSStatusErrorDomain";
inline constexpr const char* QuPOSIXErrorDomain = "QuPOSIXErrorDomain";
// User-information keys for the path and the location that an error concerns.
inline constexpr const char* QuFilePathErrorKey = "QuFilePathErrorKey";
inline constexpr const char* QuURLErrorKey = "QuURLErrorKey";

struct Error {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
    Dictionary userInfo;

    // `%@` of an error shows its localized description.
    const std::string& description() const { return localizedDescription; }

    // A POSIX error with the system's text for errnum, prefixed by context when given
    // ("open /x: Permission denied"); path, when given, is recorded under QuFilePathErrorKey.
    static Error posix(int errnum, std::string_view context = {}, std::string_view path = {});
    // The same for an action on path: "WHAT PATH: <system text>", path in the user information.
    static Error posixAt(int errnum, std::string_view what, std::string_view path);
    static Error osStatus(long code, std::string description);
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> failure(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace veyla
