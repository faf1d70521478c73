/*
 * Serves the spans of a file that the piece used last does not hold. A span within one piece comes
 * from its slot, loaded over the least recently used one if absent; a span that crosses pieces is
 * read into the scratch buffer. Both are read by fill(), which throws Failure rather than return
 * short.
 */
#include "BinaryWindow.h"

#include <cerrno>

#include "Foundation/Format.h"

namespace veyla::plist::binary {

const char* Bytes::windowed(std::size_t pos, std::size_t length) {
    if (inMemory_) return near_ + pos;
    std::size_t pieceSize = std::size_t{1} << shift_, piece = pos >> shift_, in = pos & (pieceSize - 1);
    if (length <= pieceSize - in)
        if (std::uint32_t slot = slotOf_[piece]) [[likely]] {
            Slot& s = slots_[slot - 1];
            s.used = ++clock_;
            near(s, piece);
            return s.bytes.get() + in;
        }
    static constexpr char kNothing = 0;
    if (length == 0) return &kNothing;
    // With pieces of 16 KB, 100 bytes at 16,380 find only 4 left in piece 0 and so bypass the
    // slots.
    if (length > pieceSize - in) {
        if (length > scratchSize_) {
            scratch_ = std::make_unique_for_overwrite<char[]>(length);
            scratchSize_ = length;
        }
        fill(scratch_.get(), length, pos);
        return scratch_.get();
    }
    Slot& s = *std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return a.used < b.used; });
    if (!s.bytes) s.bytes = std::make_unique_for_overwrite<char[]>(pieceSize);
    if (s.piece != SIZE_MAX) slotOf_[s.piece] = 0;
    s.piece = SIZE_MAX;  // holds nothing until the read succeeds
    // near_ may point into the buffer about to be overwritten; the empty range keeps at() from
    // serving it if the read fails.
    nearStart_ = nearEnd_ = 0;
    fill(s.bytes.get(), std::min(pieceSize, size_ - (piece << shift_)), piece << shift_);
    s.piece = piece;
    s.used = ++clock_;
    slotOf_[piece] = static_cast<std::uint32_t>(&s - slots_.data()) + 1;
    near(s, piece);
    return s.bytes.get() + in;
}

void Bytes::fill(char* buf, std::size_t length, std::size_t pos) {
    std::size_t done = 0;
    while (done < length) {
        // One call may return less than asked, so reading goes on from done.
        ssize_t n = (*readAt_)(pos + done, buf + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure{"", errno};
        if (n == 0)
            throw Failure{veyla::format("the file is shorter than the %zu bytes it had when opened (it changed while being read)",
                                        size_)};
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace veyla::plist::binary
