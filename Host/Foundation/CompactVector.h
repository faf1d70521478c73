// A vector held through one pointer, its length and capacity stored in front of its elements in
// the same allocation: a property-list array or dictionary then costs the value holding it no
// block of its own. It has the part of std::vector's interface the value model uses; iterators
// are plain pointers, and any change of capacity invalidates them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

namespace veyla {

template <class T>
class CompactVector {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    CompactVector() noexcept = default;
    CompactVector(std::initializer_list<T> init) : CompactVector(init.begin(), init.end()) {}
    template <std::input_iterator It>
    CompactVector(It first, It last) {
        if constexpr (std::forward_iterator<It>) reserve(static_cast<size_type>(std::distance(first, last)));
        for (; first != last; ++first) emplace_back(*first);
    }
    explicit CompactVector(size_type n) { resize(n); }
    CompactVector(size_type n, const T& value) {
        reserve(n);
        for (size_type i = 0; i < n; ++i) emplace_back(value);
    }
    CompactVector(const CompactVector& other) : CompactVector(other.begin(), other.end()) {}
    CompactVector(CompactVector&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    CompactVector& operator=(const CompactVector& other) {
        if (this != &other) {
            CompactVector copy(other);
            swap(copy);
        }
        return *this;
    }
    CompactVector& operator=(CompactVector&& other) noexcept {
        CompactVector taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~CompactVector() {
        clear();
        free(h_);
    }
    void swap(CompactVector& other) noexcept { std::swap(h_, other.h_); }
    friend void swap(CompactVector& a, CompactVector& b) noexcept { a.swap(b); }

    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size(); }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size(); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

    // Never null, also when empty, so that begin() and end() are never null either.
    T* data() noexcept { return h_ ? elements() : none(); }
    const T* data() const noexcept { return h_ ? elements() : none(); }
    size_type size() const noexcept { return h_ ? h_->size : 0; }
    size_type capacity() const noexcept { return h_ ? h_->capacity : 0; }
    bool empty() const noexcept { return size() == 0; }
    static constexpr size_type max_size() noexcept { return std::numeric_limits<std::uint32_t>::max(); }

    // Element access needs an element, so a block: no test for an empty vector on the way.
    T& operator[](size_type i) noexcept { return elements()[i]; }
    const T& operator[](size_type i) const noexcept { return elements()[i]; }
    T& at(size_type i) {
        if (i >= size()) throw std::out_of_range("CompactVector::at");
        return elements()[i];
    }
    const T& at(size_type i) const {
        if (i >= size()) throw std::out_of_range("CompactVector::at");
        return elements()[i];
    }
    T& front() noexcept { return elements()[0]; }
    const T& front() const noexcept { return elements()[0]; }
    T& back() noexcept { return elements()[h_->size - 1]; }
    const T& back() const noexcept { return elements()[h_->size - 1]; }

    void reserve(size_type n) {
        if (n > capacity()) reallocate(n);
    }
    void shrink_to_fit() {
        if (capacity() > size()) reallocate(size());
    }
    void clear() noexcept {
        if (!h_) return;
        std::destroy(begin(), end());
        h_->size = 0;
    }
    // As clear(), calling ahead(e) on the element `distance` places beyond the one being
    // destroyed: what the elements point to can be fetched before it is needed.
    template <class F>
    void clearAhead(size_type distance, F ahead) noexcept {
        if (!h_) return;
        T* d = data();
        for (size_type i = 0, n = size(); i < n; ++i) {
            if (i + distance < n) ahead(d[i + distance]);
            std::destroy_at(d + i);
        }
        h_->size = 0;
    }
    void resize(size_type n) {
        if (n < size()) {
            std::destroy(begin() + n, end());
            h_->size = static_cast<std::uint32_t>(n);
            return;
        }
        reserve(n);
        while (size() < n) emplace_back();
    }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        size_type n = size();
        if (n < capacity()) {
            T* slot = ::new (static_cast<void*>(data() + n)) T(std::forward<Args>(args)...);
            ++h_->size;
            return *slot;
        }
        // The new element is made in the new block first: args may refer to an element of this vector.
        Header* fresh = allocate(grown(n + 1));  // n == capacity()
        T* slot = reinterpret_cast<T*>(fresh + 1) + n;
        try {
            ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
        } catch (...) {
            free(fresh);
            throw;
        }
        adopt(fresh, n + 1);
        return *slot;
    }
    void pop_back() noexcept {
        std::destroy_at(&back());
        --h_->size;
    }

    template <class... Args>
    iterator emplace(const_iterator position, Args&&... args) {
        return insert(position, T(std::forward<Args>(args)...));
    }
    iterator insert(const_iterator position, const T& value) { return insert(position, T(value)); }
    iterator insert(const_iterator position, T&& value) {
        auto at = static_cast<size_type>(position - begin());
        size_type n = size();
        if (at == n) {
            emplace_back(std::move(value));
            return begin() + at;
        }
        if (n == capacity()) reallocate(grown(n + 1));
        T* d = data();
        ::new (static_cast<void*>(d + n)) T(std::move(d[n - 1]));
        ++h_->size;
        std::move_backward(d + at, d + n - 1, d + n);
        d[at] = std::move(value);
        return d + at;
    }
    template <std::input_iterator It>
    iterator insert(const_iterator position, It first, It last) {
        auto at = static_cast<size_type>(position - begin());
        CompactVector tail(begin() + at, end());
        resize(at);
        for (; first != last; ++first) emplace_back(*first);
        reserve(size() + tail.size());
        for (T& e : tail) emplace_back(std::move(e));
        return begin() + at;
    }
    iterator erase(const_iterator position) { return erase(position, position + 1); }
    iterator erase(const_iterator first, const_iterator last) {
        T* d = data();
        auto from = static_cast<size_type>(first - d), to = static_cast<size_type>(last - d);
        if (from == to) return d + from;
        T* newEnd = std::move(d + to, d + size(), d + from);
        std::destroy(newEnd, d + size());
        h_->size = static_cast<std::uint32_t>(newEnd - d);
        return d + from;
    }

    friend bool operator==(const CompactVector& a, const CompactVector& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    struct alignas(8) Header {
        std::uint32_t size;
        std::uint32_t capacity;
    };

    // The capacity for one element more than a full vector holds: doubled, at least 4.
    static size_type grown(size_type needed) {
        if (needed > max_size()) throw std::length_error("CompactVector: too many elements");
        size_type doubled = needed - 1 > max_size() / 2 ? max_size() : 2 * (needed - 1);
        return std::max<size_type>({needed, doubled, 4});
    }
    static Header* allocate(size_type capacity) {
        static_assert(alignof(T) <= alignof(Header), "elements follow the header at its alignment");
        if (capacity > max_size()) throw std::length_error("CompactVector: too many elements");
        auto* h = static_cast<Header*>(obtain(bytesFor(capacity)));
        h->size = 0;
        h->capacity = static_cast<std::uint32_t>(capacity);
        return h;
    }
    // Moves the elements into fresh (which already holds newSize - size() new ones at the end)
    // and frees the old block.
    void adopt(Header* fresh, size_type newSize) noexcept {
        static_assert(std::is_nothrow_move_constructible_v<T>);
        T* to = reinterpret_cast<T*>(fresh + 1);
        if (h_) {
            T* from = data();
            for (size_type i = 0, n = size(); i < n; ++i) {
                ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
                std::destroy_at(from + i);
            }
            free(h_);
        }
        fresh->size = static_cast<std::uint32_t>(newSize);
        h_ = fresh;
    }
    void reallocate(size_type capacity) {
        if (capacity == 0) {
            free(std::exchange(h_, nullptr));
            return;
        }
        adopt(allocate(capacity), size());
    }

    static std::size_t bytesFor(size_type capacity) noexcept { return sizeof(Header) + capacity * sizeof(T); }
    // A large block is mapped on its own rather than taken from the allocator's heap. Freeing a
    // large heap block makes the allocator first merge every small block freed before it (for a
    // dictionary just emptied, each of its keys, in key order, which may be far from the order
    // they lie in): freeing a mapped one costs only its unmapping.
    static constexpr std::size_t kMappedBytes = std::size_t{1} << 20;
    static void* obtain(std::size_t bytes) {
        if (bytes < kMappedBytes) return ::operator new(bytes);
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
    static void free(Header* h) noexcept {
        if (!h) return;
        std::size_t bytes = bytesFor(h->capacity);
        if (bytes < kMappedBytes) ::operator delete(h);
        else ::munmap(h, bytes);
    }
    T* elements() const noexcept { return reinterpret_cast<T*>(h_ + 1); }
    // Where an empty vector begins and ends: room for one element, never used.
    static T* none() noexcept {
        alignas(T) static unsigned char room[sizeof(T)];
        return reinterpret_cast<T*>(room);
    }

    Header* h_ = nullptr;
};

}  // namespace veyla
