/*
 * Reads a property list into a dictionary, choosing the binary reader by the leading magic bytes
 * and the shared parser otherwise. The binary reader first takes its sizes and table position from
 * the trailer at the end, then follows references through the offset table to the top dictionary
 * and its strings. The trailer must be accepted before anything else is read, because the later
 * bounds checks rest on its values.
 */
#include "daemon/mobile/PropertyListReader.hpp"

#include <cstdint>
#include <string>

#include "shared/util/Utf8Encoding.hpp"

namespace bexil::mobile {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

// Bounds-checked view of a binary property list: every read refuses what
// would leave the object area, so hostile sizes and offsets give nothing.
class BinaryPlist {
public:
    explicit BinaryPlist(std::string_view bytes) : bytes_(bytes) {}

    // Reads the last 32 bytes: two one-byte widths at 6 and 7, then three eight-byte numbers for
    // object count, top object and table position. The other methods divide by and index with
    // these fields, so they may run only after this returned true.
    bool readTrailer() {
        if (bytes_.size() < kBinaryMagic.size() + kTrailerSize) return false;
        auto t = bytes_.size() - kTrailerSize;
        offsetSize_ = byte(t + 6);
        refSize_ = byte(t + 7);
        auto count = uint(t + 8, 8);
        auto top = uint(t + 16, 8);
        auto table = uint(t + 24, 8);
        if (!count || !top || !table) return false;
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
        objectCount_ = *count;
        topObject_ = *top;
        tableOffset_ = *table;
        if (objectCount_ == 0 || topObject_ >= objectCount_) return false;
        if (tableOffset_ < kBinaryMagic.size() || tableOffset_ > t) return false;
        // Divides rather than multiplies, so a huge count cannot wrap around. With the table at
        // 90, the trailer at 100 and two-byte offsets, at most 5 objects fit.
        if (objectCount_ > (t - tableOffset_) / offsetSize_) return false;
        return true;
    }

    std::optional<PropertyListDictionary> topDictionary() {
        auto offset = objectOffset(topObject_);
        if (!offset) return std::nullopt;
        auto marker = byte(*offset);
        if ((marker >> 4) != 0xD) return std::nullopt;
        auto length = count(*offset);
        if (!length) return std::nullopt;
        auto [entries, start] = *length;
        // Each entry takes two references, so this caps the loop and keeps the index products
        // below from overflowing. With a limit of 1000 and two-byte references, more than 250
        // entries are refused.
        if (entries > limit() / (2 * refSize_)) return std::nullopt;
        PropertyListDictionary out;
        for (std::uint64_t i = 0; i < entries; ++i) {
            // All key references come first, then all value references. With 3 entries of one-byte
            // references starting at 20, entry 1 has its key at 21 and its value at 24.
            auto keyRef = uint(start + i * refSize_, refSize_);
            auto valueRef = uint(start + (entries + i) * refSize_, refSize_);
            if (!keyRef || !valueRef) return std::nullopt;
            auto key = stringAt(*keyRef);
            if (!key) return std::nullopt;
            // A key must be text or the whole list is refused, but a value that gives no text is
            // kept as an entry without any. A repeated key takes the later value.
            out.entries[*key] = stringAt(*valueRef);
        }
        return out;
    }

private:
    // The end of the object area: the offset table follows it.
    std::uint64_t limit() const { return tableOffset_; }

    std::uint8_t byte(std::uint64_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }

    // Reads a big-endian number of 1 to 8 bytes; 01 02 gives 258. The size is compared with what
    // remains after `at`, since adding the two could wrap.
    std::optional<std::uint64_t> uint(std::uint64_t at, std::uint64_t size) const {
        if (size == 0 || size > 8 || at > bytes_.size() || size > bytes_.size() - at) return std::nullopt;
        std::uint64_t v = 0;
        for (std::uint64_t i = 0; i < size; ++i) v = (v << 8) | byte(at + i);
        return v;
    }

    // Looks a reference up in the offset table: reference 3 with two-byte offsets and the table at
    // 100 reads bytes 106 and 107. A returned offset lies between the magic and the table, so its
    // marker byte can be read without another check.
    std::optional<std::uint64_t> objectOffset(std::uint64_t ref) const {
        if (ref >= objectCount_) return std::nullopt;
        auto offset = uint(tableOffset_ + ref * offsetSize_, offsetSize_);
        if (!offset || *offset < kBinaryMagic.size() || *offset >= limit()) return std::nullopt;
        return offset;
    }

    // The element count of the object at `at` and where its contents begin.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> count(std::uint64_t at) const {
        auto low = byte(at) & 0x0F;
        // Counts up to 14 sit in the marker's low half; 15 means an integer object with the real
        // count follows. The bytes 5F 10 14 give 20 characters, with contents starting 3 bytes
        // after `at`.
        if (low != 0x0F) return std::pair<std::uint64_t, std::uint64_t>{low, at + 1};
        if (at + 1 >= limit()) return std::nullopt;
        auto intMarker = byte(at + 1);
        if ((intMarker >> 4) != 0x1) return std::nullopt;
        // The low half is a power of two: 0 means one byte, 1 means two. Powers above 3 give sizes
        // over 8, which uint refuses.
        std::uint64_t size = std::uint64_t{1} << (intMarker & 0x0F);
        auto v = uint(at + 2, size);
        if (!v) return std::nullopt;
        return std::pair<std::uint64_t, std::uint64_t>{*v, at + 2 + size};
    }

    // The text of a string object; nothing for any other type.
    std::optional<std::string> stringAt(std::uint64_t ref) const {
        auto offset = objectOffset(ref);
        if (!offset) return std::nullopt;
        auto type = byte(*offset) >> 4;
        if (type != 0x5 && type != 0x6) return std::nullopt;
        auto length = count(*offset);
        if (!length) return std::nullopt;
        auto [chars, start] = *length;
        auto unit = type == 0x5 ? 1u : 2u;
        // The start is tested first so that the subtraction cannot wrap; the division then leaves
        // room for each whole unit, one byte for ASCII and two for UTF-16.
        if (start > limit() || chars > (limit() - start) / unit) return std::nullopt;
        if (type == 0x5) {
            std::string out;
            for (std::uint64_t i = 0; i < chars; ++i) {
                auto c = byte(start + i);
                if (c >= 0x80) return std::nullopt;
                out.push_back(static_cast<char>(c));
            }
            return out;
        }
        std::string out;
        for (std::uint64_t i = 0; i < chars; ++i) {
            std::uint32_t u = (std::uint32_t{byte(start + 2 * i)} << 8) | byte(start + 2 * i + 1);
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 1 >= chars) return std::nullopt;
                std::uint32_t lo = (std::uint32_t{byte(start + 2 * (i + 1))} << 8) | byte(start + 2 * (i + 1) + 1);
                if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
                // Joins a surrogate pair into one code point: D83D DE00 becomes 1F600. The extra
                // step of i skips the low half, which would otherwise be refused as a lone
                // surrogate on the next round.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return std::nullopt;
            }
            appendUtf8(out, u);
        }
        return out;
    }

    std::string_view bytes_;
    std::uint64_t offsetSize_ = 0;
    std::uint64_t refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t topObject_ = 0;
    std::uint64_t tableOffset_ = 0;
};

}  // namespace

std::optional<PropertyListDictionary> readBinaryPropertyList(std::string_view bytes) {
    // A file shorter than the magic gives a shorter substr, which compares unequal, so empty input
    // ends here too.
    if (bytes.substr(0, kBinaryMagic.size()) != kBinaryMagic) return std::nullopt;
    BinaryPlist plist(bytes);
    if (!plist.readTrailer()) return std::nullopt;
    return plist.topDictionary();
}

std::optional<PropertyListDictionary> readPropertyList(std::string_view bytes) {
    if (bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic) return readBinaryPropertyList(bytes);
    return parsePropertyList(bytes);
}

}  // namespace bexil::mobile
