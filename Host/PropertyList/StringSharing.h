// How the readers give repeated texts of one document one block of characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "Foundation/SharedString.h"

namespace veyla::plist {

// Strings made earlier in the document, in a table of fixed size found by a hash of their text:
// a document's keys and repeated short values (tags, kinds, names) come back as one string each,
// at a cost that does not grow with the document. A slot keeps the first text that takes it: a
// text that finds its slot taken by another is made anew and not kept, so that a document of
// unique texts never has to reach an old string's block, far back in memory, to let it go. Each
// slot keeps the hash of its text, so that a text that differs is told apart without reading the
// block either. A document of known length gets a table no larger than it can fill, made at the
// first text: a small file (most of those a command reads) does not clear and free 48 KB.
class RecentStrings {
public:
    explicit RecentStrings(std::size_t documentBytes = 0) : size_(slotsFor(documentBytes)) {}

    SharedString get(std::string_view text) {
        if (text.empty() || text.size() > kMaxShared) return SharedString(text);
        if (!slots_) slots_ = std::make_unique<Slot[]>(size_);
        std::size_t h = std::hash<std::string_view>()(text);
        Slot& slot = slots_[h & (size_ - 1)];
        auto tag = static_cast<std::uint32_t>(h >> 32);
        if (slot.string.empty()) {
            slot.string = SharedString(text);
            slot.tag = tag;
            return slot.string;
        }
        if (slot.tag == tag && slot.string.view() == text) return slot.string;
        return SharedString(text);
    }

private:
    static constexpr std::size_t kSlots = 4096;
    static constexpr std::size_t kMaxShared = 64;  // longer texts are seldom repeated
    struct Slot {
        SharedString string;
        std::uint32_t tag = 0;  // the high bits of the text's hash
    };
    // Every text shared takes a dozen bytes of the document at least ("<key>a</key>"): one slot for
    // each 16 bytes, a power of two from 16 to kSlots; unknown (0), kSlots.
    static std::size_t slotsFor(std::size_t documentBytes) {
        if (documentBytes == 0) return kSlots;
        std::size_t slots = 16;
        while (slots < kSlots && slots * 16 < documentBytes) slots *= 2;
        return slots;
    }
    std::size_t size_;
    std::unique_ptr<Slot[]> slots_;
};

// The strings of a binary property list by object number: an object that several references name
// (writers store equal strings once, where they first appear) is made once, in a table of fixed
// size whose slots, as above, keep the first object that takes them.
class StringObjects {
public:
    // The string made for object, or null when it is not in the table.
    const SharedString* find(std::uint64_t object) const {
        const Slot& slot = (*slots_)[object & (kSlots - 1)];
        return slot.object == object + 1 ? &slot.string : nullptr;
    }
    SharedString put(std::uint64_t object, SharedString string) {
        Slot& slot = (*slots_)[object & (kSlots - 1)];
        if (slot.object == 0) {
            slot.object = object + 1;
            slot.string = string;
        }
        return string;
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
