/*
 * Turns the bytes of a binary property list into a Value without recursion. The trailer is checked
 * first; then a loop over a stack of open containers resolves each reference through the offset
 * table to an object. Leaves come back at once, while a container stays on the stack until its
 * last child is attached and then goes to its parent in turn. Helpers throw Failure, which run()
 * turns into an Error for the entry points at the end. Bytes are checked against the object area
 * before they are read, and a pointer from the byte source is used up before the next read
 * replaces what it points to.
 */
#include "BinaryReader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <unistd.h>

#include "BinaryIntegerCache.h"
#include "BinaryWindow.h"
#include "Foundation/Format.h"
#include "PropertyList.h"
#include "StringSharing.h"

namespace veyla::plist {

namespace {

using binary::Bytes;
using binary::Failure;
using binary::IntegerObjects;

constexpr std::size_t kHeaderSize = 8;   // "bplist00"
constexpr std::size_t kTrailerSize = 32;

// What the values produced may cost, in bytes of the in-memory model: shared references let a small
// file describe a huge tree, so the expansion is bounded by a fixed allowance plus a multiple of the
// file size, which no file without such sharing comes near.
constexpr std::uint64_t kBudgetBase = std::uint64_t{64} << 20;
// A file of 1 MB may thus expand to 64 MB + 64 MB = 128 MB, or about 2.4 million objects at 56
// bytes each.
constexpr std::uint64_t kBudgetPerFileByte = 64;
// Each object is charged a fixed amount (a value with its bookkeeping), independent of the
// in-memory layout, so that which files are accepted does not change with it.
constexpr std::uint64_t kObjectCost = 56;

// Good for one run(): spent_ and the tables of strings and integers build up and are not reset.
class Parser {
public:
    explicit Parser(Bytes bytes, std::string path = {}) : b_(std::move(bytes)), path_(std::move(path)) {}
    Result<Value> run();

private:
    // A container whose children are still being read. It keeps file positions, not pointers,
    // since reading a child may replace the bytes in the window.
    struct Frame {
        std::uint64_t object;
        bool isDict;
        // For a dictionary this counts pairs, so 2 * count references follow refs.
        std::uint64_t count;
        std::size_t refs;  // position of the first reference (the keys' for a dictionary)
        std::uint64_t next = 0;
        Array array;                  // an array's elements
        Dictionary::Entries entries;  // a dictionary's entries, sorted once at its end
        // Kept here because the child may itself be a container, finished only many steps later.
        SharedString key;             // the key of the child being read, for a dictionary
    };
    struct Header {
        std::uint8_t type;   // high nibble of the marker
        std::uint8_t info;   // low nibble
        std::uint64_t count; // for sized objects, the length (with the extended form resolved)
        std::size_t payload; // position after the marker and the length
    };

    // Throwing lets the helpers return plain values; run() catches it.
    [[noreturn]] void fail(std::string reason) { throw Failure{std::move(reason)}; }
    std::uint64_t readUnsigned(std::size_t at, std::size_t width);
    // Subtracts instead of adding, so a huge length cannot wrap: with at 100, an end of 120 and
    // length 2^64 - 1, the sum would be 99 and pass, while 20 bytes of room refuses it.
    bool fits(std::size_t at, std::uint64_t length) const { return at <= objectsEnd_ && length <= objectsEnd_ - at; }
    std::size_t offsetOf(std::uint64_t object);
    std::uint64_t refAt(std::size_t at);
    Header header(std::uint64_t object);
    void charge(std::uint64_t cost);
    Value leaf(std::uint64_t object, const Header& h);
    SharedString stringObject(std::uint64_t object, const Header& h);
    // A string object, made once while it stays in the table of recent ones.
    SharedString sharedStringObject(std::uint64_t object, const Header& h);
    void readTrailer();

    Bytes b_;
    std::size_t objectsEnd_ = 0;  // objects lie before the trailer
    std::size_t offsetSize_ = 0, refSize_ = 0;
    std::uint64_t objectCount_ = 0, top_ = 0, tableOffset_ = 0;
    std::uint64_t budget_ = 0, spent_ = 0;
    StringObjects strings_;
    std::optional<IntegerObjects> integers_;  // for a file read through a window
    std::string path_;  // named in a failed read
};

// Reads a big-endian number of 1 to 8 bytes; the caller has checked the range. The copies through
// memcpy allow positions that are not aligned. Widths of 3, 5, 6 and 7, which the trailer may
// choose, take the loop: 01 02 03 gives 0x010203.
std::uint64_t Parser::readUnsigned(std::size_t at, std::size_t width) {
    const char* p = b_.at(at, width);
    switch (width) {
    case 1: return static_cast<std::uint8_t>(*p);
    case 2: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return __builtin_bswap16(v);
    }
    case 4: {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return __builtin_bswap32(v);
    }
    case 8: {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return __builtin_bswap64(v);
    }
    default: break;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
}

// Sets the fields on which all other methods rely, so it runs before them. The order of the checks
// matters: the sizes are known to be nonzero before anything is divided by them.
void Parser::readTrailer() {
    // At least 8 + 32 + 1 = 41 bytes, which also keeps the subtraction below from wrapping.
    if (b_.size() < kHeaderSize + kTrailerSize + 1) fail("shorter than a header and a trailer");
    std::size_t t = b_.size() - kTrailerSize;
    offsetSize_ = static_cast<std::uint8_t>(readUnsigned(t + 6, 1));
    refSize_ = static_cast<std::uint8_t>(readUnsigned(t + 7, 1));
    objectCount_ = readUnsigned(t + 8, 8);
    top_ = readUnsigned(t + 16, 8);
    tableOffset_ = readUnsigned(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8) fail(veyla::format("offset size %zu in the trailer", offsetSize_));
    if (refSize_ < 1 || refSize_ > 8) fail(veyla::format("object reference size %zu in the trailer", refSize_));
    if (objectCount_ == 0) fail("no objects");
    if (top_ >= objectCount_) fail(veyla::format("top object %llu beyond the %llu objects", top_, objectCount_));
    // The lower bound leaves room for one byte of objects after the header; the upper one keeps
    // the subtraction in the next check from wrapping.
    if (tableOffset_ < kHeaderSize + 1 || tableOffset_ > t) fail(veyla::format("offset table at %llu outside the file", tableOffset_));
    // The table may reach into the trailer's unused bytes, but not beyond the file.
    if (objectCount_ > (b_.size() - tableOffset_) / offsetSize_)
        fail(veyla::format("offset table of %llu entries does not fit in the file", objectCount_));
    // The bound is the trailer's start, not the table's, so objects may also lie behind the table.
    objectsEnd_ = t;
    budget_ = kBudgetBase + kBudgetPerFileByte * b_.size();
    // Comes last because the count sizes an allocation and must first be known to fit the file. A
    // file of 20 MB gets the table for up to 1,310,720 objects, 5 MB in all.
    if (b_.windowed() && IntegerObjects::worthwhile(objectCount_, b_.size())) integers_.emplace(objectCount_);
}

// Needs object < objectCount_, which readTrailer() ensures for the top object and refAt() for the
// others. The offset returned has at least its marker byte inside the object area.
std::size_t Parser::offsetOf(std::uint64_t object) {
    std::uint64_t offset = readUnsigned(static_cast<std::size_t>(tableOffset_ + object * offsetSize_), offsetSize_);
    if (offset < kHeaderSize || offset >= objectsEnd_)
        fail(veyla::format("object %llu at offset %llu outside the object area", object, offset));
    return static_cast<std::size_t>(offset);
}

// The check here also covers onPath and the integer table, which are indexed by object number
// without one of their own.
std::uint64_t Parser::refAt(std::size_t at) {
    std::uint64_t ref = readUnsigned(at, refSize_);
    if (ref >= objectCount_) fail(veyla::format("reference to object %llu of %llu", ref, objectCount_));
    return ref;
}

// Example: the bytes 5F 10 14 give type 5, count 20 and a payload at + 3. The count is not yet
// compared with the file; whoever uses it does that.
Parser::Header Parser::header(std::uint64_t object) {
    std::size_t at = offsetOf(object);
    auto marker = static_cast<std::uint8_t>(b_[at]);
    Header h{static_cast<std::uint8_t>(marker >> 4), static_cast<std::uint8_t>(marker & 15), 0, at + 1};
    // Data, ASCII string, UTF-16 string, array and dictionary. For other types the low nibble is
    // no length and count stays 0.
    bool sized = h.type == 0x4 || h.type == 0x5 || h.type == 0x6 || h.type == 0xA || h.type == 0xD;
    if (!sized) return h;
    h.count = h.info;
    if (h.info == 0xF) {
        // The length follows as an integer object of 1, 2, 4 or 8 bytes.
        if (!fits(at + 1, 1)) fail(veyla::format("object %llu: truncated length", object));
        auto lengthMarker = static_cast<std::uint8_t>(b_[at + 1]);
        // A low nibble above 3 would mean a length wider than 8 bytes.
        if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 15) > 3)
            fail(veyla::format("object %llu: malformed length", object));
        std::size_t width = std::size_t{1} << (lengthMarker & 15);
        if (!fits(at + 2, width)) fail(veyla::format("object %llu: truncated length", object));
        h.count = readUnsigned(at + 2, width);
        if (width == 8 && h.count >> 63) fail(veyla::format("object %llu: negative length", object));
        h.payload = at + 2 + width;
    }
    return h;
}

// Charged per reference followed, not per object: a string that a thousand records share is paid
// for a thousand times, which is what bounds the expansion.
void Parser::charge(std::uint64_t cost) {
    spent_ += cost;
    if (spent_ > budget_) fail("shared references expand beyond the size this file can describe");
}

SharedString Parser::sharedStringObject(std::uint64_t object, const Header& h) {
    if (const SharedString* known = strings_.find(object)) return *known;
    return strings_.put(object, stringObject(object, h));
}

// Takes types 5 and 6 only; whatever is not 5 is decoded as UTF-16. The count is in bytes for the
// first and in 16-bit units for the second. The result is UTF-8 in both cases.
SharedString Parser::stringObject(std::uint64_t object, const Header& h) {
    if (h.type == 0x5) {
        if (!fits(h.payload, h.count)) fail(veyla::format("object %llu: string runs past the object area", object));
        std::string_view s(b_.at(h.payload, static_cast<std::size_t>(h.count)), static_cast<std::size_t>(h.count));
        for (unsigned char c : s)
            if (c >= 0x80) fail(veyla::format("object %llu: non-ASCII byte in an ASCII string", object));
        return SharedString(s);
    }
    // Compares in units, halving the room left: 7 bytes hold at most 3.
    if (h.count > (objectsEnd_ - std::min(h.payload, objectsEnd_)) / 2)
        fail(veyla::format("object %llu: string runs past the object area", object));
    std::string s;
    // Exact if each unit is ASCII; otherwise the string grows.
    s.reserve(static_cast<std::size_t>(h.count));
    const char* units = b_.at(h.payload, static_cast<std::size_t>(2 * h.count));
    // The casts keep a byte such as 0xE9 from being sign-extended where char is signed.
    auto unit = [&](std::uint64_t i) {
        return std::uint32_t{static_cast<std::uint8_t>(units[2 * i])} << 8 | static_cast<std::uint8_t>(units[2 * i + 1]);
    };
    for (std::uint64_t i = 0; i < h.count; ++i) {
        std::uint32_t cp = unit(i);
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The test of i + 1
        // comes first, so a high surrogate at the end does not read past the string.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < h.count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Catches a low surrogate on its own and a high one without its partner; neither has a
            // UTF-8 form.
            fail(veyla::format("object %llu: unpaired UTF-16 surrogate", object));
        }
        // By size of the code point, 1 to 4 bytes: 0xE9 becomes C3 A9, 0x20AC becomes E2 82 AC and
        // 0x1F600 becomes F0 9F 98 80.
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return SharedString(s);
}

// Handles every type but arrays and dictionaries. A case that breaks out of the switch ends at the
// unknown marker error below it.
Value Parser::leaf(std::uint64_t object, const Header& h) {
    auto need = [&](std::size_t n) {
        if (!fits(h.payload, n)) fail(veyla::format("object %llu: truncated", object));
    };
    switch (h.type) {
    case 0x0:
        if (h.info == 0x8) return Value(false);
        if (h.info == 0x9) return Value(true);
        if (h.info == 0x0) fail(veyla::format("object %llu: null objects are not supported", object));
        if (h.info == 0xF) fail(veyla::format("object %llu: fill bytes are not an object", object));
        break;
    case 0x1: {
        if (h.info > 4) break;
        std::size_t width = std::size_t{1} << h.info;
        need(width);
        // Narrow integers are unsigned and those of 8 bytes signed: one byte FF is 255, eight of
        // them are -1.
        if (width < 8) return Value(Integer::fromUnsigned(readUnsigned(h.payload, width)));
        if (width == 8) return Value(Integer::fromSigned(static_cast<std::int64_t>(readUnsigned(h.payload, 8))));
        // 16 bytes, signed: the range INT64_MIN..UINT64_MAX is representable.
        std::uint64_t high = readUnsigned(h.payload, 8), low = readUnsigned(h.payload + 8, 8);
        // The high half must be a plain extension of the low one. All ones above a low half
        // without its top bit would be below INT64_MIN, so it is refused instead of turning
        // positive.
        if (high == 0) return Value(Integer::fromUnsigned(low));
        if (high == ~std::uint64_t{0} && low >> 63) return Value(Integer::fromSigned(static_cast<std::int64_t>(low)));
        fail(veyla::format("object %llu: integer out of range", object));
    }
    case 0x2:
        if (h.info == 2) {
            need(4);
            return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(readUnsigned(h.payload, 4)))));
        }
        if (h.info == 3) {
            need(8);
            return Value(std::bit_cast<double>(readUnsigned(h.payload, 8)));
        }
        break;
    case 0x3:
        if (h.info == 3) {
            need(8);
            return Value(Date{std::bit_cast<double>(readUnsigned(h.payload, 8))});
        }
        break;
    case 0x4: {
        if (!fits(h.payload, h.count)) fail(veyla::format("object %llu: data runs past the object area", object));
        // After the bounds check and before the copy, so data over the budget is refused without
        // being allocated.
        charge(h.count);
        auto begin = reinterpret_cast<const std::uint8_t*>(b_.at(h.payload, static_cast<std::size_t>(h.count)));
        return Value(Data(begin, begin + h.count));
    }
    case 0x5:
    case 0x6: {
        SharedString s = sharedStringObject(object, h);
        // The size in UTF-8 is known only once the string is made. A string from the table is
        // charged too, so what the table happens to hold does not change which files are accepted.
        charge(s.size());
        return Value(std::move(s));
    }
    case 0x8: fail(veyla::format("object %llu: UID objects are not supported", object));
    case 0xC: fail(veyla::format("object %llu: set objects are not supported", object));
    default: break;
    }
    fail(veyla::format("object %llu: unknown object marker 0x%02x", object, h.type << 4 | h.info));
}

Result<Value> Parser::run() {
    try {
        readTrailer();
        // Marks the containers now on the stack, not all those seen: two siblings may refer to the
        // same array, but an array may not lie inside itself. The table check bounds the count by
        // the file's size.
        std::vector<bool> onPath(static_cast<std::size_t>(objectCount_));
        std::vector<Frame> stack;
        std::optional<Value> result;

        // Opens a container as a frame, or returns the value of a leaf object.
        auto visit = [&](std::uint64_t object) -> std::optional<Value> {
            // Before the lookup, so a cached integer costs what one read from the file does and
            // both forms of input reach the budget at the same object.
            charge(kObjectCost);
            if (integers_)
                if (auto known = integers_->find(object)) return known;
            Header h = header(object);
            if (h.type != 0xA && h.type != 0xD) {
                Value v = leaf(object, h);
                if (integers_ && h.type == 0x1) integers_->put(object, v);
                return v;
            }
            if (onPath[object]) fail(veyla::format("object %llu contains itself (cyclic reference)", object));
            if (stack.size() >= kMaxNestingDepth)
                throw Failure{veyla::format("containers nested deeper than %zu levels", kMaxNestingDepth), 0, true};
            bool isDict = h.type == 0xD;
            std::uint64_t refs = isDict ? 2 : 1;
            // Divides rather than multiplies, so a huge count cannot overflow. With 100 bytes left
            // and references of 2 bytes, a dictionary may have 100 / 2 / 2 = 25 pairs. Past this
            // check all the frame's references lie in the object area.
            if (h.count > (objectsEnd_ - std::min(h.payload, objectsEnd_)) / refSize_ / refs)
                fail(veyla::format("object %llu: %llu entries run past the object area", object, h.count));
            onPath[object] = true;
            Frame f{object, isDict, h.count, h.payload, 0, {}, {}, {}};
            // Reserved up to what the budget still allows, so a made-up count costs no memory.
            auto reserved = static_cast<std::size_t>(std::min<std::uint64_t>(h.count, (budget_ - spent_) / kObjectCost));
            if (isDict) f.entries.reserve(reserved);
            else f.array.reserve(reserved);
            // May move the stack's storage, so a reference to a Frame taken before visit() is
            // invalid afterwards.
            stack.push_back(std::move(f));
            return std::nullopt;
        };
        // Hands a finished value to the innermost open container, or makes it the result when none
        // is left.
        auto attach = [&](Value v) {
            if (stack.empty()) {
                result = std::move(v);
                return;
            }
            Frame& parent = stack.back();
            if (parent.isDict) parent.entries.emplace_back(std::move(parent.key), std::move(v));
            else parent.array.push_back(std::move(v));
        };

        if (auto v = visit(top_)) return std::move(*v);
        while (!stack.empty()) {
            Frame& f = stack.back();
            // Also true at once for an empty container.
            if (f.next == f.count) {
                // A repeated key keeps the last value, as other readers do.
                Value done = f.isDict ? Value(Dictionary::fromEntriesKeepingLast(std::move(f.entries)))
                                      : Value(std::move(f.array));
                // Lets a later reference open the same container again. It must precede the pop,
                // which destroys f; attach() must follow it, to find the parent on top.
                onPath[f.object] = false;
                stack.pop_back();
                attach(std::move(done));
                continue;
            }
            // Advanced before the child is read, so the loop goes on with the next one when this
            // frame is on top again.
            std::uint64_t i = f.next++;
            std::uint64_t child;
            if (f.isDict) {
                // All the keys' references come first, then all the values'. With refs 50, 3 pairs
                // and 1-byte references, pair 1 has its key at 51 and its value at 54.
                std::uint64_t keyObject = refAt(f.refs + i * refSize_);
                // Only strings enter this table, so a hit needs no check of the type.
                if (const SharedString* known = strings_.find(keyObject)) {
                    f.key = *known;
                } else {
                    Header kh = header(keyObject);
                    if (kh.type != 0x5 && kh.type != 0x6)
                        fail(veyla::format("object %llu: dictionary key (object %llu) is not a string", f.object, keyObject));
                    f.key = sharedStringObject(keyObject, kh);
                }
                charge(f.key.size());
                child = refAt(f.refs + (f.count + i) * refSize_);
            } else {
                child = refAt(f.refs + i * refSize_);
            }
            // A container returns nothing here: its frame is now on top and attaches itself when
            // complete.
            if (auto v = visit(child)) attach(std::move(*v));
        }
        return std::move(*result);
    } catch (const Failure& f) {
        // An errno is set only by a failed read, so it is reported as such and not as a malformed
        // document.
        if (f.error) return failure(Error::posix(f.error, "read " + path_, path_));
        return failure(Error{QuPropertyListErrorDomain, f.tooDeep ? kPropertyListTooDeepError : kPropertyListMalformedError,
                             "invalid binary property list: " + f.reason, {}});
    }
}

}  // namespace

Result<Value> readBinaryPropertyList(std::string_view bytes) {
    Parser parser{Bytes(bytes)};
    return parser.run();
}

// The window keeps a pointer to readAt, which therefore has to outlive the parser; both last for
// this call.
Result<Value> readBinaryPropertyList(std::uint64_t size, const ReadAt& readAt, const std::string& path, ReadWindow window) {
    if (size > kMaxPropertyListBytes) return failure(propertyListTooLargeError());
    Parser parser(Bytes(static_cast<std::size_t>(size), readAt, window), path);
    return parser.run();
}

Result<Value> readBinaryPropertyListFile(int fd, std::uint64_t size, const std::string& path) {
    // pread leaves the descriptor's own position alone. The descriptor stays open for the caller.
    ReadAt readAt = [fd](std::uint64_t offset, char* buf, std::size_t length) {
        return ::pread(fd, buf, length, static_cast<off_t>(offset));
    };
    return readBinaryPropertyList(size, readAt, path);
}

}  // namespace veyla::plist
