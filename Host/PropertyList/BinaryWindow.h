// The binary reader's source of bytes: the whole input in memory, or a file read through a window
// of pieces. Internal to Host/PropertyList.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BinaryReader.h"

namespace veyla::plist::binary {

// Why a document was not read; thrown by the parser and by the window, caught where reading starts.
struct Failure {
    std::string reason;
    int error = 0;  // errno of a failed read, which is no fault of the file's
    bool tooDeep = false;  // the nesting bound, not a malformed document
};

// Where the parser's bytes come from: the whole input in memory, or a file read through a window
// of aligned pieces (the least recently used replaced) with a scratch buffer for a span that no
// piece holds. The parser copies every object out at once, so what at() returns needs to stay valid
// only until the next call.
class Bytes {
    // Objects that many others share (keys, repeated values) lie all over a file, so it is the
    // number of pieces more than their size that keeps them in the window; the pieces grow with
    // the file from 16 KB (1 MB in all, by default) to 64 KB from 16 MB on.
    static std::size_t pieceSizeFor(std::size_t size, ReadWindow window) {
        if (window.pieceSize) return window.pieceSize;
        return std::clamp<std::size_t>(std::bit_floor(size / 256), std::size_t{16} << 10, std::size_t{64} << 10);
    }

public:
    explicit Bytes(std::string_view whole)
        : inMemory_(true), size_(whole.size()), near_(whole.data()), nearEnd_(whole.size()) {}
    Bytes(std::size_t size, const ReadAt& readAt, ReadWindow window)
        : size_(size), readAt_(&readAt),
          shift_(static_cast<unsigned>(std::countr_zero(std::bit_ceil(pieceSizeFor(size, window))))),
          slots_(std::max<std::size_t>(window.pieces, 1)), slotOf_((size >> shift_) + 1, 0) {}

    std::size_t size() const { return size_; }
    bool windowed() const { return !inMemory_; }
    // The length bytes at pos, which the caller has checked lie within size().
    const char* at(std::size_t pos, std::size_t length) {
        if (pos >= nearStart_ && pos <= nearEnd_ && length <= nearEnd_ - pos) [[likely]]
            return near_ + (pos - nearStart_);
        return windowed(pos, length);
    }
    char operator[](std::size_t pos) { return *at(pos, 1); }

private:
    struct Slot {
        std::size_t piece = SIZE_MAX;  // which aligned piece of the file it holds
        std::uint64_t used = 0;        // when it was last used
        std::unique_ptr<char[]> bytes;
    };

    [[gnu::noinline]] const char* windowed(std::size_t pos, std::size_t length);
    void near(const Slot& s, std::size_t piece) {
        near_ = s.bytes.get();
        nearStart_ = piece << shift_;
        nearEnd_ = std::min(nearStart_ + (std::size_t{1} << shift_), size_);
    }
    void fill(char* buf, std::size_t length, std::size_t pos);

    bool inMemory_ = false;
    std::size_t size_;
    // The bytes from nearStart_ to nearEnd_ of the file are at near_: all of it in memory, or the
    // piece used last. While one piece serves access after access, its time of use stays that of
    // the first: no other piece is used in between, so the order of use is kept.
    const char* near_ = nullptr;
    std::size_t nearStart_ = 0, nearEnd_ = 0;
    const ReadAt* readAt_ = nullptr;
    unsigned shift_ = 0;  // a piece is 2^shift_ bytes
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> slotOf_;  // for each piece of the file, 1 + the slot holding it, or 0
    std::uint64_t clock_ = 0;
    std::unique_ptr<char[]> scratch_;  // as large as the largest span read through it
    std::size_t scratchSize_ = 0;
};

}  // namespace veyla::plist::binary
