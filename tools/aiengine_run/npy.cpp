/*
 * Turns a .npy file held whole in memory into an NpyArray and back. Decoding goes in steps that
 * each need the one before: the magic and version locate the header, a small parser takes the type
 * string, order flag and shape out of its dict, and the byte count those imply must equal what
 * follows the header before the data is copied. Encoding builds the same dict and pads it.
 * Decoding failures come back as false with a reason, and the array may by then be partly filled.
 */
#include "npy.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "byte_coding.h"
#include "decimal.h"

namespace aiengine_run {
namespace {

constexpr char MAGIC[] = "\x93NUMPY";
// Leaves out the terminating NUL that the MAGIC array also holds.
constexpr size_t MAGIC_SIZE = 6;
// 18 nines stay below 2^63, so a dimension of this length fits uint64_t and int64_t alike.
constexpr size_t MAX_DIMENSION_DIGITS = 18;

// A reader over the header's Python dict literal, such as
//   {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
class DictReader {
public:
    explicit DictReader(const std::string& text) : text_(text) {}

    // Keys may come in any order, and a repeated one overwrites the earlier value. A value that
    // does not parse leaves its flag false, so it fails at the comma check or at the final check
    // of the three flags. Text after the closing brace, normally padding, is not looked at.
    bool Read(NpyArray& array, bool& fortran, std::string& why) {
        bool haveDescr = false, haveOrder = false, haveShape = false;
        if (!Take('{')) {
            return Fail(why, "the header is no dict");
        }
        while (!Take('}')) {
            std::string key;
            if (!String(key) || !Take(':')) {
                return Fail(why, "the header's dict does not parse");
            }
            if (key == "descr") {
                haveDescr = String(array.descr);
            } else if (key == "fortran_order") {
                haveOrder = Bool(fortran);
            } else if (key == "shape") {
                haveShape = Shape(array.shape);
            } else {
                return Fail(why, "the header holds an unknown key '" + key + "'");
            }
            // The brace is only peeked at, since the loop condition has to consume it; a comma
            // before the brace is accepted too.
            if (!Take(',') && !Peek('}')) {
                return Fail(why, "the header's dict does not parse");
            }
        }
        if (!haveDescr || !haveOrder || !haveShape) {
            return Fail(why, "the header lacks descr, fortran_order or shape");
        }
        return true;
    }

private:
    static bool Fail(std::string& why, const std::string& text) {
        why = text;
        return false;
    }
    void Skip() {
        // The cast matters: isspace is undefined for a negative char, which a header byte above
        // 127 can be.
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }
    bool Peek(char c) {
        Skip();
        return pos_ < text_.size() && text_[pos_] == c;
    }
    // On a mismatch only blanks are passed over, so a caller can go on to try another character.
    bool Take(char c) {
        if (!Peek(c)) {
            return false;
        }
        ++pos_;
        return true;
    }
    bool String(std::string& out) {
        Skip();
        if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) {
            return false;
        }
        const char quote = text_[pos_++];
        // The string ends at the next quote of the kind that opened it; backslash escapes are not
        // interpreted.
        const size_t end = text_.find(quote, pos_);
        if (end == std::string::npos) {
            return false;
        }
        out = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return true;
    }
    bool Word(const char* word) {
        Skip();
        const size_t n = std::strlen(word);
        // pos_ never exceeds the text's size, so compare does not throw, and a remainder shorter
        // than the word is simply unequal.
        if (text_.compare(pos_, n, word) != 0) {
            return false;
        }
        pos_ += n;
        return true;
    }
    bool Bool(bool& out) {
        if (Word("True")) {
            out = true;
            return true;
        }
        out = false;
        return Word("False");
    }
    // "()" gives an empty shape, a scalar, and "(5,)" gives one dimension.
    bool Shape(std::vector<uint64_t>& shape) {
        shape.clear();
        if (!Take('(')) {
            return false;
        }
        while (!Take(')')) {
            // Dimension reads digits right at pos_ and skips no blanks itself.
            Skip();
            uint64_t value = 0;
            if (!Dimension(value)) {
                return false;
            }
            shape.push_back(value);
            if (!Take(',') && !Peek(')')) {
                return false;
            }
        }
        return true;
    }

    // A dimension: one to 18 digits (no sign), ending where the digits end.
    bool Dimension(uint64_t& value) {
        size_t end = pos_;
        while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) {
            ++end;
        }
        const std::string_view digits = std::string_view(text_).substr(pos_, end - pos_);
        if (digits.size() > MAX_DIMENSION_DIGITS || !vuna::ParseDecimal(digits, value)) {
            return false;
        }
        pos_ = end;
        return true;
    }

    // A copy, so the reader may be built from a temporary, as DecodeNpy does.
    const std::string text_;
    size_t pos_ = 0;
};

}  // namespace

bool ByteCount(const std::vector<uint64_t>& shape, uint64_t elementSize, uint64_t& bytes) {
    // The total is at most UINT64_MAX before each multiplication, so a product of two 64-bit
    // values cannot wrap 128 bits before the check sees it. An empty shape gives elementSize, the
    // size of one scalar.
    unsigned __int128 total = elementSize;
    for (uint64_t d : shape) {
        total *= d;
        if (total > UINT64_MAX) {
            return false;
        }
    }
    bytes = static_cast<uint64_t>(total);
    return true;
}

namespace {

// Where the header's dict starts in `file` and how long it is, from the magic, the version and
// the length word; false with `why` set.
bool HeaderSpan(const std::string& file, size_t& start, uint64_t& length, std::string& why) {
    // Ten bytes are the magic, two version bytes and the 16-bit length of version 1.
    if (file.size() < MAGIC_SIZE + 4 || file.compare(0, MAGIC_SIZE, MAGIC, MAGIC_SIZE) != 0) {
        why = "no .npy file (its first bytes are not \\x93NUMPY)";
        return false;
    }
    const auto major = static_cast<uint8_t>(file[6]);
    const auto* lengthWord = reinterpret_cast<const uint8_t*>(file.data()) + 8;  // little-endian
    if (major == 1) {
        length = vuna::Load<uint16_t>(lengthWord);
        start = 10;
    } else if (major == 2 || major == 3) {
        // Versions 2 and 3 have a 32-bit length word, which ends at byte 12.
        if (file.size() < 12) {
            why = "the .npy header is cut short";
            return false;
        }
        length = vuna::LoadU32(lengthWord);
        start = 12;
    } else {
        why = ".npy format version " + std::to_string(major) + " is not known";
        return false;
    }
    // The checks above ensure the file has at least `start` bytes, so the subtraction cannot wrap.
    if (length > file.size() - start) {
        why = "the .npy header is cut short";
        return false;
    }
    return true;
}

// The element size of a little-endian type string: the byte order, the kind and one to three
// digits ("<f4"); false with `why` set.
bool ElementSize(const std::string& descr, uint64_t& size, std::string& why) {
    if (descr.size() < 3 || descr[0] == '>') {
        why = "element type '" + descr + "' is not little-endian";
        return false;
    }
    // Skips the byte order and the kind: "<f4" leaves "4", "|u1" leaves "1".
    const std::string_view digits = std::string_view(descr).substr(2);
    if (digits.size() > 3 || !vuna::ParseDecimal(digits, size)) {
        why = "element type '" + descr + "' is not known";
        return false;
    }
    return true;
}

}  // namespace

bool DecodeNpy(const std::string& file, NpyArray& array, std::string& why) {
    size_t headerStart = 0;
    uint64_t headerLength = 0;
    if (!HeaderSpan(file, headerStart, headerLength, why)) {
        return false;
    }
    bool fortran = false;
    DictReader reader(file.substr(headerStart, headerLength));
    if (!reader.Read(array, fortran, why)) {
        return false;
    }
    if (fortran) {
        why = "Fortran-ordered arrays are not taken (save with numpy.ascontiguousarray)";
        return false;
    }
    uint64_t elementSize = 0;
    if (!ElementSize(array.descr, elementSize, why)) {
        return false;
    }
    uint64_t bytes = 0;
    const uint64_t dataStart = headerStart + headerLength;
    // HeaderSpan kept dataStart within the file. For "<f4" and (2, 3) exactly 24 bytes must
    // remain.
    if (!ByteCount(array.shape, elementSize, bytes) || bytes != file.size() - dataStart) {
        why = "the data is " + std::to_string(file.size() - dataStart) + " bytes, not what the shape needs";
        return false;
    }
    array.bytes = file.substr(dataStart);
    return true;
}

std::string EncodeNpy(const NpyArray& array) {
    std::string dict = "{'descr': '" + array.descr + "', 'fortran_order': False, 'shape': (";
    for (uint64_t d : array.shape) {
        // Python writes a tuple of one with a comma, "(5,)"; longer shapes get a separator after
        // each dimension, and the last one is cut off below.
        dict += std::to_string(d) + (array.shape.size() == 1 ? ",)" : ", ");
    }
    if (array.shape.size() != 1) {
        if (!array.shape.empty()) {
            dict.resize(dict.size() - 2);
        }
        dict += ")";
    }
    dict += ", }";
    // Magic, version, length, dict, spaces and a newline: a multiple of 64 bytes.
    const bool wide = dict.size() + 1 + 10 > 65535;
    const size_t prefix = wide ? 12 : 10;
    // For "<f4" and (2, 3) the dict has 59 characters: 10 + 59 + 1 = 70 rounds up to 128, so 58
    // spaces are added and the length word says 118.
    const size_t total = (prefix + dict.size() + 1 + 63) / 64 * 64;
    dict.append(total - prefix - dict.size() - 1, ' ');
    dict += '\n';
    std::string out(MAGIC, MAGIC_SIZE);
    out += static_cast<char>(wide ? 2 : 1);
    out += '\0';
    // Taken after the padding and newline, because the length word covers both.
    const uint64_t length = dict.size();
    for (size_t i = 0; i < (wide ? 4u : 2u); ++i) {
        out += static_cast<char>((length >> (8 * i)) & 0xff);
    }
    // The data goes out as it stands; its size must already match the shape and type, or DecodeNpy
    // will refuse the file.
    return out + dict + array.bytes;
}

}  // namespace aiengine_run
