// How the readers give repeated texts of one document one block of characters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "Foundation/SharedString.h"

namespace veyla::plist {

// Recently made strings in a table of fixed size, found by a hash of their text: a document's keys
// and repeated short values (tags, kinds, names) come back as one string each, at a cost that does
// not grow with the document. A text that misses takes its slot. A document of known length gets
// a table no larger than it can fill, made at the first text: a small file (most of those a
// command reads) does not clear and free 32 KB.
class RecentStrings {
public:
    explicit RecentStrings(std::size_t documentBytes = 0) : size_(slotsFor(documentBytes)) {}

    SharedString get(std::string_view text) {
        if (text.empty() || text.size() > kMaxShared) return SharedString(text);
        if (!slots_) slots_ = std::make_unique<SharedString[]>(size_);
        SharedString& slot = slots_[hash(text) & (size_ - 1)];
        if (slot.view() != text) slot = SharedString(text);
        return slot;
    }

private:
    static constexpr std::size_t kSlots = 4096;
    static constexpr std::size_t kMaxShared = 64;  // longer texts are seldom repeated
    // Every text shared takes a dozen bytes of the document at least ("<key>a</key>"): one slot for
    // each 16 bytes, a power of two from 16 to kSlots; unknown (0), kSlots.
    static std::size_t slotsFor(std::size_t documentBytes) {
        if (documentBytes == 0) return kSlots;
        std::size_t slots = 16;
        while (slots < kSlots && slots * 16 < documentBytes) slots *= 2;
        return slots;
    }
    static std::uint32_t hash(std::string_view text) {
        std::uint32_t h = 2166136261u;
        for (unsigned char c : text) h = (h ^ c) * 16777619u;
        return h ^ (h >> 15);
    }
    std::size_t size_;
    std::unique_ptr<SharedString[]> slots_;
};

// The strings of a binary property list by object number: an object that several references name
// (writers store equal strings once) is made once, in a table of fixed size.
class StringObjects {
public:
    // The string made for object, or null when it is not in the table.
    const SharedString* find(std::uint64_t object) const {
        const Slot& slot = (*slots_)[object & (kSlots - 1)];
        return slot.object == object + 1 ? &slot.string : nullptr;
    }
    const SharedString& put(std::uint64_t object, SharedString string) {
        Slot& slot = (*slots_)[object & (kSlots - 1)];
        slot.object = object + 1;
        slot.string = std::move(string);
        return slot.string;
    }

private:
    static constexpr std::size_t kSlots = 4096;
    struct Slot {
        std::uint64_t object = 0;  // one more than the object number; 0 for none
        SharedString string;
    };
    std::unique_ptr<std::array<Slot, kSlots>> slots_ = std::make_unique<std::array<Slot, kSlots>>();
};

}  // namespace veyla::plist
