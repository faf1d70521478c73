/*
 * Builds Error values for the two domains declared in the header; the POSIX ones take their text
 * from the system.
 */
#include "Error.h"

#include <cstring>

namespace veyla {

Error Error::posix(int errnum, std::string_view context, std::string_view path) {
    Error e;
    e.domain = QuPOSIXErrorDomain;
    e.code = errnum;
    std::string text = std::strerror(errnum);
    e.localizedDescription = context.empty() ? text : std::string(context) + ": " + text;
    // An empty path leaves the key out of userInfo, so its presence means that a path is known.
    if (!path.empty()) e.userInfo[QuFilePathErrorKey] = Value(std::string(path));
    return e;
}

Error Error::posixAt(int errnum, std::string_view what, std::string_view path) {
    std::string context(what);
    context += ' ';
    context += path;
    return posix(errnum, context, path);
}

Error Error::osStatus(long code, std::string description) {
    Error e;
    e.domain = QuOSStatusErrorDomain;
    e.code = code;
    e.localizedDescription = std::move(description);
    return e;
}

}  // namespace veyla
