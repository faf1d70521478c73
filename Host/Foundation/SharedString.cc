/*
 * Allocates the one block behind a non-empty string; its count starts at 1 for the string that
 * receives it, and an oversized length throws before anything is allocated.
 */
#include "SharedString.h"

#include <cstring>
#include <limits>

namespace veyla {

SharedString::Node* SharedString::make(std::string_view s) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("SharedString: longer than 4 GiB");
    void* block = ::operator new(sizeof(Node) + s.size() + 1);
    Node* n = new (block) Node{{1}, static_cast<std::uint32_t>(s.size())};
    std::memcpy(chars(n), s.data(), s.size());
    chars(n)[s.size()] = '\0';
    return n;
}

}  // namespace veyla
