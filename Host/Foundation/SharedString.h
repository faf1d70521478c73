// An immutable string whose copies share one block of characters: the strings and dictionary keys
// of property-list values. A document repeats its keys and many of its strings; readers hand out
// the same block for each repetition, and copying a value copies a pointer.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace veyla {

// A null node_ is the one form of the empty string, which is why empty() only tests the pointer.
// Each non-empty object accounts for one count in its node, and the object that gives up the last
// count frees the block.
class SharedString {
public:
    using size_type = std::size_t;
    using const_iterator = const char*;
    static constexpr size_type npos = std::string_view::npos;

    SharedString() noexcept = default;
    // Copies the characters, so the source may go away afterwards. Empty input allocates nothing
    // and never reaches make.
    SharedString(std::string_view s) : node_(s.empty() ? nullptr : make(s)) {}
    SharedString(const std::string& s) : SharedString(std::string_view(s)) {}
    // Needs a non-null, NUL-terminated pointer, as its length is measured by string_view.
    SharedString(const char* s) : SharedString(std::string_view(s)) {}
    SharedString(const SharedString& other) noexcept : node_(other.node_) { retain(); }
    // The count passes from one object to the other, so the counter is not touched and the source
    // is left empty.
    SharedString(SharedString&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    // The copy takes its count before the old block is let go. Self-assignment therefore goes from
    // 1 to 2 and back to 1, and never frees the block in use.
    SharedString& operator=(const SharedString& other) noexcept {
        SharedString copy(other);
        swap(copy);
        return *this;
    }
    // Moving into a temporary first keeps self-move harmless: the block leaves this object and the
    // swap brings it back.
    SharedString& operator=(SharedString&& other) noexcept {
        SharedString taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~SharedString() { release(); }
    void swap(SharedString& other) noexcept { std::swap(node_, other.node_); }

    // The view does not hold a count, so it is valid only while some string keeps the block alive.
    // The length comes from the node, so embedded NULs are kept.
    std::string_view view() const noexcept { return node_ ? std::string_view(chars(node_), node_->size) : std::string_view(); }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }

    // The characters are followed by a NUL.
    const char* c_str() const noexcept { return node_ ? chars(node_) : ""; }
    const char* data() const noexcept { return c_str(); }
    size_type size() const noexcept { return node_ ? node_->size : 0; }
    size_type length() const noexcept { return size(); }
    bool empty() const noexcept { return node_ == nullptr; }
    const_iterator begin() const noexcept { return c_str(); }
    const_iterator end() const noexcept { return c_str() + size(); }
    // There is no range check; index size() reads the closing NUL, also for an empty string.
    char operator[](size_type i) const noexcept { return c_str()[i]; }
    char front() const noexcept { return c_str()[0]; }
    // Needs a non-empty string: at size 0 the index would wrap round.
    char back() const noexcept { return c_str()[size() - 1]; }

    bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
    bool starts_with(char c) const noexcept { return view().starts_with(c); }
    bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
    bool ends_with(char c) const noexcept { return view().ends_with(c); }
    bool contains(std::string_view s) const noexcept { return view().find(s) != npos; }
    size_type find(std::string_view s, size_type from = 0) const noexcept { return view().find(s, from); }
    size_type find(char c, size_type from = 0) const noexcept { return view().find(c, from); }
    size_type rfind(std::string_view s, size_type from = npos) const noexcept { return view().rfind(s, from); }
    size_type rfind(char c, size_type from = npos) const noexcept { return view().rfind(c, from); }
    // Returns an independent std::string, not a shared block; throws std::out_of_range when from
    // is past the end.
    std::string substr(size_type from, size_type count = npos) const { return std::string(view().substr(from, count)); }
    int compare(std::string_view s) const noexcept { return view().compare(s); }

    // Asks for the characters' block to be brought into the cache before it is used.
    void prefetch() const noexcept { __builtin_prefetch(node_, 1); }

    // Whether two strings share one block (equal strings need not).
    bool sharesWith(const SharedString& other) const noexcept { return node_ == other.node_; }

    // Strings sharing a block, or both empty, are equal without reading a character. Different
    // blocks can still hold the same text, so the contents are compared next.
    friend bool operator==(const SharedString& a, const SharedString& b) noexcept {
        return a.node_ == b.node_ || a.view() == b.view();
    }
    friend bool operator==(const SharedString& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedString& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedString& a, const char* b) noexcept { return a.view() == b; }
    // Orders by content, never by block address. Bytes compare as unsigned, so a byte above 0x7F
    // sorts after ASCII.
    friend std::strong_ordering operator<=>(const SharedString& a, const SharedString& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const SharedString& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend std::strong_ordering operator<=>(const SharedString& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const SharedString& a, const char* b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    // Concatenation yields a plain std::string; neither operand's block is changed.
    friend std::string operator+(const SharedString& a, std::string_view b) {
        std::string out(a.view());
        return out.append(b);
    }
    friend std::string operator+(std::string_view a, const SharedString& b) {
        std::string out(a);
        return out.append(b.view());
    }
    friend std::string operator+(const char* a, const SharedString& b) { return std::string_view(a) + b; }
    friend std::string operator+(const SharedString& a, const char* b) { return a + std::string_view(b); }
    friend std::string operator+(const std::string& a, const SharedString& b) { return std::string_view(a) + b; }
    friend std::string operator+(const SharedString& a, const std::string& b) { return a + std::string_view(b); }
    // Two shared strings would fit both string_view forms equally well, so this exact form keeps
    // the call from being ambiguous.
    friend std::string operator+(const SharedString& a, const SharedString& b) { return a + b.view(); }
    friend std::string& operator+=(std::string& a, const SharedString& b) { return a.append(b.view()); }

private:
    // The count and the length, then the characters and a NUL, in one allocation.
    struct Node {
        // How many SharedString objects point at this node.
        std::atomic<std::uint32_t> refs;
        // Length in bytes without the closing NUL.
        std::uint32_t size;
    };
    // The characters start right behind the header; char needs no alignment, so no padding has to
    // be reckoned with.
    static char* chars(Node* n) noexcept { return reinterpret_cast<char*>(n + 1); }
    static Node* make(std::string_view s);
    // Relaxed order is enough: the caller copies from a string that already holds a count, so the
    // block cannot disappear meanwhile.
    void retain() const noexcept {
        if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // fetch_sub returns the count before the subtraction, so 1 marks the last owner: of two copies
    // the first sees 2 and leaves, the second sees 1 and frees. Acquire-release order makes the
    // other owners' uses of the block finish before it is freed. node_ keeps its old value, so
    // this may run only once, in the destructor.
    void release() noexcept {
        if (node_ && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(node_);
    }

    Node* node_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const SharedString& s);

}  // namespace veyla

// Hashes the characters rather than the pointer, since equal strings in different blocks must have
// equal hashes.
template <>
struct std::hash<veyla::SharedString> {
    std::size_t operator()(const veyla::SharedString& s) const noexcept { return std::hash<std::string_view>()(s.view()); }
};
