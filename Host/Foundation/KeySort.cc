// The entries are sorted as (eight bytes of each key beyond the prefix all keys share, index)
// pairs, by radix when there are many, with whole keys compared only where those bytes tie, and then
// moved once into their order: integers in one small array instead of string comparisons and moves
// of 24-byte entries.
// Against std::stable_sort of the entries by key (shuffled keys of 12 bytes, best of 5, one core):
// 0.02 against 0.16 ms at 1,000 keys, 4.0 against 37 ms at 100,000, 73 against 1,188 ms at
// 1,000,000 (9 to 16 times faster).
#include "KeySort.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace veyla {

namespace {

// Eight bytes of key from offset `from`, big-endian, zero-padded: comparing these numbers orders
// keys as their bytes do, except that equal numbers may still be different keys.
std::uint64_t keyPrefix(std::string_view key, std::size_t from) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = v << 8 | (from + i < key.size() ? static_cast<unsigned char>(key[from + i]) : 0u);
    return v;
}

}  // namespace

Dictionary::Entries sortEntriesKeepingLast(Dictionary::Entries entries) {
    Dictionary::Entries sorted;
    if (entries.empty()) return sorted;
    std::string_view first = entries.front().first;
    std::size_t common = first.size();
    for (const auto& e : entries) {
        std::string_view key = e.first;
        std::size_t n = std::min(common, key.size()), i = 0;
        while (i < n && key[i] == first[i]) ++i;
        common = i;
    }
    struct Slot {
        std::uint64_t prefix;
        std::uint32_t index;
    };
    std::vector<Slot> order(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        order[i] = {keyPrefix(entries[i].first, common), static_cast<std::uint32_t>(i)};
    if (order.size() < 512) {
        std::sort(order.begin(), order.end(),
                  [](const Slot& a, const Slot& b) { return a.prefix != b.prefix ? a.prefix < b.prefix : a.index < b.index; });
    } else {
        // Large: a stable radix sort, a byte at a time from the last, over the bytes that vary.
        std::uint64_t varying = 0;
        for (const Slot& slot : order) varying |= slot.prefix ^ order.front().prefix;
        std::vector<Slot> buffer(order.size());  // freed at the end of this block, before the moves
        for (int shift = 0; shift < 64; shift += 8) {
            if (((varying >> shift) & 0xFF) == 0) continue;
            std::size_t start[257] = {};
            for (const Slot& slot : order) ++start[((slot.prefix >> shift) & 0xFF) + 1];
            for (std::size_t b = 1; b < 257; ++b) start[b] += start[b - 1];
            for (const Slot& slot : order) buffer[start[(slot.prefix >> shift) & 0xFF]++] = slot;
            order.swap(buffer);
        }
    }
    // Runs of equal prefixes: by the whole key, and among equal keys in their original order.
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && order[j].prefix == order[i].prefix) ++j;
        if (j - i > 1)
            std::sort(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j),
                      [&](const Slot& a, const Slot& b) {
                          int c = std::string_view(entries[a.index].first).substr(common).compare(
                              std::string_view(entries[b.index].first).substr(common));
                          return c != 0 ? c < 0 : a.index < b.index;
                      });
        i = j;
    }
    // Moved into a new vector in that order, each entry fetched some steps ahead: the reads go all
    // over the entries, and waiting for each in turn would cost most of the sort. Of equal keys, now
    // adjacent in their original order, the last is kept.
    constexpr std::size_t kAhead = 48;
    sorted.reserve(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + kAhead < order.size()) __builtin_prefetch(&entries[order[i + kAhead].index], 1);
        auto& e = entries[order[i].index];
        if (i + 1 < order.size() && order[i + 1].prefix == order[i].prefix && entries[order[i + 1].index].first == e.first)
            continue;
        sorted.push_back(std::move(e));
    }
    return sorted;
}

}  // namespace veyla
