/*
 * Reads and writes tar archives as a run of 512-byte blocks over the caller's I/O callbacks.
 * Reading repeats ustar_read_header, ustar_read_data and ustar_next: the first sets data_position
 * and data_size, on which the other two rely. Writing a file takes its header, ustar_write_data
 * and ustar_finish_entry, while a directory takes its header alone; ustar_finalize ends the
 * archive. Both directions share the positions in Ustar, where io_position follows the I/O so that
 * a read seeks only when it starts elsewhere. A name too long for the header fields goes into a
 * pax record ahead of the header.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include <tizo.h>

#include "ustar_i.h"

namespace {

/* Offsets of the header fields in the 512-byte block. */
constexpr size_t kName = 0, kNameLength = 100;
constexpr size_t kMode = 100;
constexpr size_t kUid = 108;
constexpr size_t kGid = 116;
constexpr size_t kSize = 124, kSizeLength = 12;
constexpr size_t kMtime = 136, kMtimeLength = 12;
constexpr size_t kChecksum = 148, kChecksumLength = 8;
constexpr size_t kType = 156;
constexpr size_t kMagic = 257;
constexpr size_t kVersion = 263;
constexpr size_t kDevMajor = 329;
constexpr size_t kDevMinor = 337;
constexpr size_t kPrefix = 345, kPrefixLength = 155;

/* The largest size the 11 octal digits of the size field hold. */
constexpr uint64_t kMaxOctalSize = 077777777777ULL;

const uint8_t kZeroBlock[USTAR_BLOCK] = {};

// For 1000 this gives 1511 / 512 = 2 blocks, so 1024; 0 and 512 stay as they are. A size within
// 511 of the 64-bit limit would wrap, which next_header rules out before it calls this.
uint64_t round_up(uint64_t size) {
    return (size + USTAR_BLOCK - 1) / USTAR_BLOCK * USTAR_BLOCK;
}

/* Where the header after an entry of size bytes at data_position lies; false when that would
 * not be past the entry (a size so large that the position wraps), since the reader would then
 * read the same headers again for ever. */
bool next_header(uint64_t data_position, uint64_t size, uint64_t* next) {
    if(size > UINT64_MAX - USTAR_BLOCK - data_position) return false;
    *next = data_position + round_up(size);
    return true;
}

// Entries read one after another need no seek, as io_position already matches. It changes only
// after the seek succeeded, so a failed one is tried again by the next call.
int seek_to(Ustar* tar, uint64_t position) {
    if(tar->io_position == position) return UstarOk;
    int r = tar->io.seek(tar->io.context, position);
    if(r != UstarOk) return r;
    tar->io_position = position;
    return UstarOk;
}

int read_at(Ustar* tar, uint64_t position, void* data, size_t size) {
    int r = seek_to(tar, position);
    if(r != UstarOk) return r;
    r = tar->io.read(tar->io.context, data, size);
    if(r != UstarOk) return r;
    tar->io_position += size;
    return UstarOk;
}

// Writes where the I/O stands, without a seek. header_position moves along with each write, so
// after an entry and its padding it is where the next header goes.
int write_raw(Ustar* tar, const void* data, size_t size) {
    int r = tar->io.write(tar->io.context, data, size);
    if(r != UstarOk) return r;
    tar->io_position += size;
    tar->header_position = tar->io_position;
    return UstarOk;
}

/* Octal digits after optional blanks, up to a NUL or blank; GNU's base-256 form when the first
 * byte has its top bit set. */
uint64_t parse_number(const uint8_t* field, size_t length) {
    uint64_t value = 0;
    if(field[0] & 0x80) {
        /* A value beyond 64 bits (or a negative one) saturates, and is refused as a size. */
        if(field[0] != 0x80) return UINT64_MAX;
        // The top bit of the first byte is only the marker, so the value is in the bytes after it,
        // highest first. The test before each shift stops while the top 8 bits are still clear:
        // nothing is shifted out.
        for(size_t i = 1; i < length; i++) {
            if(value > (UINT64_MAX >> 8)) return UINT64_MAX;
            value = (value << 8) | field[i];
        }
        return value;
    }
    size_t i = 0;
    while(i < length && field[i] == ' ') i++;
    for(; i < length && field[i] >= '0' && field[i] <= '7'; i++) value = value * 8 + (field[i] - '0');
    return value;
}

// The checksum field counts as eight blanks, since the writer summed the block before the sum was
// known.
bool checksum_matches(const uint8_t* block) {
    uint32_t stored = (uint32_t)parse_number(block + kChecksum, kChecksumLength);
    uint32_t unsigned_sum = 0;
    int32_t signed_sum = 0;
    for(size_t i = 0; i < USTAR_BLOCK; i++) {
        uint8_t byte = (i >= kChecksum && i < kChecksum + kChecksumLength) ? ' ' : block[i];
        unsigned_sum += byte;
        signed_sum += (int8_t)byte;
    }
    /* Some old writers summed signed bytes. */
    return stored == unsigned_sum || (int32_t)stored == signed_sum;
}

std::string field_text(const uint8_t* field, size_t length) {
    size_t n = 0;
    while(n < length && field[n]) n++;
    return std::string(reinterpret_cast<const char*>(field), n);
}

/* Applies the "path" and "size" records of a pax extended header. */
bool parse_pax(const std::string& data, std::string* path, bool* has_size, uint64_t* size) {
    size_t at = 0;
    while(at < data.size()) {
        size_t length = 0;
        size_t p = at;
        while(p < data.size() && data[p] >= '0' && data[p] <= '9') {
            length = length * 10 + (size_t)(data[p] - '0');
            // Checked at each digit, so length stays within the size of the data and the
            // multiplication cannot overflow, however many digits come.
            if(length > data.size()) return false;
            p++;
        }
        // The last byte of the record must be a line feed. A length too short to reach past its
        // own digits and blank lands on one of those instead and is refused, so the subtraction in
        // the substr below cannot wrap. In "18 path=dir/a.txt\n", p is 2 and the record is the 14
        // characters from 3 on.
        if(p == at || p >= data.size() || data[p] != ' ' || length == 0 || at + length > data.size() ||
           data[at + length - 1] != '\n') {
            return false;
        }
        std::string record = data.substr(p + 1, at + length - 1 - (p + 1));
        size_t equals = record.find('=');
        if(equals == std::string::npos) return false;
        std::string key = record.substr(0, equals);
        std::string value = record.substr(equals + 1);
        if(key == "path") {
            *path = value;
        } else if(key == "size") {
            uint64_t v = 0;
            for(char c : value) {
                // The bound is tested before the digit is added, so v cannot overflow; a sign or
                // blank makes the whole header fail.
                if(c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
                v = v * 10 + (uint64_t)(c - '0');
            }
            *size = v;
            *has_size = true;
        }
        at += length;
    }
    return true;
}

// Links, devices, directories and FIFOs have no data blocks, whatever their size field says. A
// type outside '1' to '6', known or not, is taken to have them, so that the reader can step over
// it.
bool has_data_records(char type) {
    return !(type >= UstarTypeHardLink && type <= UstarTypeFifo);
}

// Zero-padded digits and a NUL: 0644 in 8 bytes becomes "0000644". The value must fit length - 1
// digits, as only the leading ones are copied; write_header holds size to kMaxOctalSize for this.
void put_octal(uint8_t* field, size_t length, uint64_t value) {
    char text[24];
    snprintf(text, sizeof(text), "%0*llo", (int)(length - 1), (unsigned long long)value);
    memcpy(field, text, length - 1);
    field[length - 1] = '\0';
}

/* Splits a name longer than the name field at a "/" into prefix and name. */
bool split_name(const std::string& name, std::string* prefix, std::string* rest) {
    if(name.size() <= kNameLength) {
        prefix->clear();
        *rest = name;
        return true;
    }
    for(size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        size_t rest_length = name.size() - slash - 1;
        // The first "/" that leaves at most 100 characters wins. With 130 characters and slashes
        // at 20 and 40, the first leaves 109 and is passed over, the second leaves 89. A "/" at
        // the very end is no place to split, as the name would be empty.
        if(slash <= kPrefixLength && rest_length <= kNameLength && rest_length > 0) {
            *prefix = name.substr(0, slash);
            *rest = name.substr(slash + 1);
            return true;
        }
    }
    return false;
}

int write_block(Ustar* tar, const std::string& prefix, const std::string& name, uint64_t size, char type,
    uint32_t mode, uint64_t mtime) {
    uint8_t block[USTAR_BLOCK] = {};
    memcpy(block + kName, name.data(), name.size() < kNameLength ? name.size() : kNameLength);
    put_octal(block + kMode, 8, mode);
    put_octal(block + kUid, 8, 0);
    put_octal(block + kGid, 8, 0);
    put_octal(block + kSize, kSizeLength, size);
    put_octal(block + kMtime, kMtimeLength, mtime);
    block[kType] = (uint8_t)type;
    memcpy(block + kMagic, "ustar", 6);
    memcpy(block + kVersion, "00", 2);
    put_octal(block + kDevMajor, 8, 0);
    put_octal(block + kDevMinor, 8, 0);
    memcpy(block + kPrefix, prefix.data(), prefix.size() < kPrefixLength ? prefix.size() : kPrefixLength);
    // The sum is taken over the finished block with blanks in its own field, so every other field
    // must be set before this. It is at most 512 * 255, octal 377000, which fits the six digits.
    memset(block + kChecksum, ' ', kChecksumLength);
    uint32_t sum = 0;
    for(uint8_t byte : block) sum += byte;
    char text[8];
    snprintf(text, sizeof(text), "%06o", sum);
    memcpy(block + kChecksum, text, 6);
    block[kChecksum + 6] = '\0';
    block[kChecksum + 7] = ' ';
    return write_raw(tar, block, USTAR_BLOCK);
}

// 1000 bytes of data take 24 of padding, 1024 take none. The padding is always shorter than a
// block, so kZeroBlock covers it.
int write_padding(Ustar* tar, uint64_t data_size) {
    size_t pad = (size_t)(round_up(data_size) - data_size);
    return pad ? write_raw(tar, kZeroBlock, pad) : UstarOk;
}

/* One pax record: its decimal length counts itself. */
std::string pax_record(const char* key, const std::string& value) {
    // The digits of the length can add a digit to it. With a body of 98, length goes from 99 to
    // 100 to 101, and three digits plus 98 is 101, so it stops there.
    size_t body = strlen(key) + value.size() + 3; /* blank, "=", line feed */
    size_t length = body + 1;
    while(std::to_string(length).size() + body != length) length = std::to_string(length).size() + body;
    return std::to_string(length) + " " + key + "=" + value + "\n";
}

int write_header(Ustar* tar, const char* name, uint64_t size, char type, uint32_t mode, uint64_t mtime) {
    tizo_check(name);
    if(tar->in_entry) return UstarErrorBadRequest;
    if(size > kMaxOctalSize) return UstarErrorTooLong;
    std::string full(name);
    std::string prefix, rest;
    if(!split_name(full, &prefix, &rest)) {
        std::string record = pax_record("path", full);
        size_t slash = full.rfind('/');
        std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
        std::string pax_name = ("PaxHeader/" + base).substr(0, kNameLength);
        // The pax header is an entry of its own, with data and padding, and must come directly
        // before the header it describes. That one then carries the first 100 characters of the
        // name, for readers that pass over pax records.
        int r = write_block(tar, "", pax_name, record.size(), 'x', 0644, mtime);
        if(r == UstarOk) r = write_raw(tar, record.data(), record.size());
        if(r == UstarOk) r = write_padding(tar, record.size());
        if(r != UstarOk) return r;
        prefix.clear();
        rest = full.substr(0, kNameLength);
    }
    int r = write_block(tar, prefix, rest, size, type, mode, mtime);
    if(r != UstarOk) return r;
    tar->data_size = size;
    tar->data_done = 0;
    // Only a file stays open for data, an empty one too: it needs ustar_finish_entry before the
    // next header. After a directory the next header can follow at once.
    tar->in_entry = type == UstarTypeFile;
    return UstarOk;
}

} // namespace

// The callbacks are copied, but context must outlive tar. All positions start at 0, so the I/O has
// to stand at its start.
void ustar_init(Ustar* tar, const UstarIo* io) {
    tizo_check(tar);
    tizo_check(io && io->read && io->write && io->seek && io->close);
    memset(tar, 0, sizeof(*tar));
    tar->io = *io;
}

// Adds nothing to the archive: a writer calls ustar_finalize before this.
int ustar_close(Ustar* tar) {
    return tar->io.close(tar->io.context);
}

int ustar_read_header(Ustar* tar, UstarHeader* header) {
    tizo_check(header);
    uint8_t block[USTAR_BLOCK];
    std::string long_name;
    bool has_long_name = false;
    bool has_size = false;
    uint64_t extended_size = 0;
    for(;;) {
        int r = read_at(tar, tar->header_position, block, USTAR_BLOCK);
        if(r != UstarOk) return r;
        // This must come before the checksum test: a block of zeros stores 0 while its sum, with
        // the eight blanks, is 256. One such block is enough to end the reading.
        if(memcmp(block, kZeroBlock, USTAR_BLOCK) == 0) return UstarErrorEnd;
        if(!checksum_matches(block)) return UstarErrorBadChecksum;

        char type = (char)block[kType];
        uint64_t size = parse_number(block + kSize, kSizeLength);
        tar->data_position = tar->header_position + USTAR_BLOCK;

        if(type == 'L' || type == 'x' || type == 'K' || type == 'g') {
            uint64_t limit = type == 'x' ? USTAR_EXTENDED_MAX : USTAR_NAME_MAX + 1;
            // header_position moves past the extended header before its data is read, so the next
            // turn of the loop finds the header it belongs to. What it said is kept only in the
            // locals here; call this once per entry, then ustar_next.
            if(!next_header(tar->data_position, size, &tar->header_position)) return UstarErrorBadHeader;
            // Long link targets and global pax records are stepped over unread, so the limit on
            // size does not apply to them.
            if(type == 'K' || type == 'g') continue;
            if(size > limit) return UstarErrorTooLong;
            std::string data((size_t)size, '\0');
            r = read_at(tar, tar->data_position, data.data(), data.size());
            if(r != UstarOk) return r;
            if(type == 'L') {
                long_name = data.substr(0, data.find('\0'));
                has_long_name = true;
            } else {
                std::string path;
                if(!parse_pax(data, &path, &has_size, &extended_size)) return UstarErrorBadHeader;
                if(!path.empty()) {
                    long_name = path;
                    has_long_name = true;
                }
            }
            continue;
        }

        std::string name;
        if(has_long_name) {
            name = long_name;
        } else {
            name = field_text(block + kName, kNameLength);
            /* Only POSIX ustar has a prefix field; GNU's "ustar  " keeps other data there. */
            if(memcmp(block + kMagic, "ustar\0", 6) == 0) {
                std::string prefix = field_text(block + kPrefix, kPrefixLength);
                if(!prefix.empty()) name = prefix + "/" + name;
            }
        }
        if(name.size() > USTAR_NAME_MAX) return UstarErrorTooLong;
        // The pax size replaces the one in the header, then a type without data sets it to 0. In
        // the other order a size record on a link would make the reader skip headers that follow
        // it.
        if(has_size) size = extended_size;
        if(!has_data_records(type)) size = 0;
        uint64_t next = 0;
        // Done here because ustar_next repeats the sum without a check of its own.
        if(!next_header(tar->data_position, size, &next)) return UstarErrorBadHeader;

        memcpy(header->name, name.c_str(), name.size() + 1);
        header->size = size;
        header->mode = (uint32_t)parse_number(block + kMode, 8);
        header->mtime = parse_number(block + kMtime, kMtimeLength);
        header->type = type == '\0' || type == '7' ? (char)UstarTypeFile : type;
        tar->data_size = size;
        tar->data_done = 0;
        return UstarOk;
    }
}

int ustar_read_data(Ustar* tar, void* data, size_t size) {
    if(size > tar->data_size - tar->data_done) return UstarErrorBadRequest;
    int r = read_at(tar, tar->data_position + tar->data_done, data, size);
    if(r == UstarOk) tar->data_done += size;
    return r;
}

// Touches no I/O: unread data is skipped by the seek of the next read. Call it once for each
// header read, as it starts from data_position, which only ustar_read_header moves on.
int ustar_next(Ustar* tar) {
    tar->header_position = tar->data_position + round_up(tar->data_size);
    tar->data_size = 0;
    tar->data_done = 0;
    return UstarOk;
}

// Seeks even if io_position is already 0, so the recorded position and the real one agree
// afterwards.
int ustar_rewind(Ustar* tar) {
    int r = tar->io.seek(tar->io.context, 0);
    if(r != UstarOk) return r;
    tar->io_position = 0;
    tar->header_position = 0;
    tar->data_position = 0;
    tar->data_size = 0;
    tar->data_done = 0;
    return UstarOk;
}

int ustar_write_file_header(Ustar* tar, const char* name, uint64_t size, uint64_t mtime) {
    return write_header(tar, name, size, UstarTypeFile, 0644, mtime);
}

int ustar_write_dir_header(Ustar* tar, const char* name, uint64_t mtime) {
    return write_header(tar, name, 0, UstarTypeDirectory, 0755, mtime);
}

int ustar_write_data(Ustar* tar, const void* data, size_t size) {
    if(!tar->in_entry || size > tar->data_size - tar->data_done) return UstarErrorBadRequest;
    int r = write_raw(tar, data, size);
    if(r == UstarOk) tar->data_done += size;
    return r;
}

// A file of 1000 bytes with 600 written gets 400 zeros and then 24 of padding. The archive stays
// aligned and can go on, though the result tells of the missing data.
int ustar_finish_entry(Ustar* tar) {
    if(!tar->in_entry) return UstarErrorBadRequest;
    int result = UstarOk;
    while(tar->data_done < tar->data_size) {
        result = UstarErrorBadRequest;
        uint64_t missing = tar->data_size - tar->data_done;
        size_t chunk = missing < USTAR_BLOCK ? (size_t)missing : USTAR_BLOCK;
        int r = write_raw(tar, kZeroBlock, chunk);
        if(r != UstarOk) return r;
        tar->data_done += chunk;
    }
    int r = write_padding(tar, tar->data_size);
    tar->in_entry = false;
    return r != UstarOk ? r : result;
}

int ustar_finalize(Ustar* tar) {
    if(tar->in_entry) {
        int r = ustar_finish_entry(tar);
        // Missing data was filled with zeros, so the archive can still be ended; a failed write
        // stops it here.
        if(r != UstarOk && r != UstarErrorBadRequest) return r;
    }
    int r = write_raw(tar, kZeroBlock, USTAR_BLOCK);
    if(r == UstarOk) r = write_raw(tar, kZeroBlock, USTAR_BLOCK);
    return r;
}
