/*
 * Supplies upper-casing and the conversions between UTF-8 and UTF-16 for file names. Compact range
 * tables drive upcase_builtin, and build_table turns its results into the compressed form used on
 * exFAT volumes. upcase_load does the reverse for a table read from disk, giving a sorted map that
 * upcase_volume searches. The conversions and ff_same_name share utf8_next, which moves its
 * pointer only past a well-formed character.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fat_i.h"

namespace fat {

namespace {

/* Letters in pairs: upper case at the even (or odd) code point, lower case right after. */
struct PairRange {
    // Both ends belong to the range.
    WCHAR first;
    WCHAR last;
};

/* Ranges where the upper case is at even code points. */
constexpr PairRange kEvenUpper[] = {
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x014A, 0x0177}, {0x01DE, 0x01EF}, {0x01F8, 0x021F},
    {0x0222, 0x0233}, {0x0246, 0x024F}, {0x03D8, 0x03EF}, {0x0460, 0x0481}, {0x048A, 0x04BF},
    {0x04D0, 0x052F}, {0x1E00, 0x1E95}, {0x1EA0, 0x1EFF},
};
/* Ranges where the upper case is at odd code points. */
constexpr PairRange kOddUpper[] = {
    {0x0139, 0x0148}, {0x0179, 0x017E}, {0x01CD, 0x01DC}, {0x04C1, 0x04CE},
};

/* A run of lower-case letters whose upper case is delta below. */
struct ShiftRange {
    WCHAR first;
    WCHAR last;
    WORD delta;
};

// Subtracting delta gives the capital: 0x0061 - 0x20 = 0x0041, and 0x0450 - 0x50 = 0x0400. The gap
// at 0x00F7 is the division sign, which has no case.
constexpr ShiftRange kShifted[] = {
    {0x0061, 0x007A, 0x20}, {0x00E0, 0x00F6, 0x20}, {0x00F8, 0x00FE, 0x20}, {0x03B1, 0x03C1, 0x20},
    {0x03C3, 0x03CB, 0x20}, {0x0430, 0x044F, 0x20}, {0x0450, 0x045F, 0x50}, {0x0561, 0x0586, 0x30},
    {0x2170, 0x217F, 0x10}, {0x24D0, 0x24E9, 0x1A}, {0xFF41, 0xFF5A, 0x20},
};

// Lower case first, then upper case, for letters that fit no range. 0x03C2 shares the capital
// 0x03A3 with 0x03C3, so it cannot be part of a shifted run.
constexpr std::pair<WCHAR, WCHAR> kSingles[] = {
    {0x00FF, 0x0178}, {0x03AC, 0x0386}, {0x03AD, 0x0388}, {0x03AE, 0x0389}, {0x03AF, 0x038A},
    {0x03C2, 0x03A3}, {0x03CC, 0x038C}, {0x03CD, 0x038E}, {0x03CE, 0x038F}, {0x04CF, 0x04C0},
};

// Writes one word per character, but replaces a stretch of characters that map to themselves with
// 0xFFFF and its length. The table thus begins 0xFFFF, 0x0061 for the characters 0 to 0x60,
// followed by 0x0041 for 0x61.
std::vector<BYTE> build_table() {
    std::vector<WORD> words;
    for(DWORD c = 0; c < 0x10000;) {
        if(upcase_builtin(WCHAR(c)) == c) {
            DWORD run = 0;
            while(c + run < 0x10000 && upcase_builtin(WCHAR(c + run)) == c + run && run < 0xFFFF) run++;
            // The marker and length take two words, so a shorter run would save nothing. 0xFFFF
            // itself falls into the final run from 0xFF5B and is not mistaken for a marker.
            if(run >= 3) {
                words.push_back(0xFFFF);
                words.push_back(WORD(run));
                c += run;
                continue;
            }
        }
        words.push_back(upcase_builtin(WCHAR(c)));
        c++;
    }
    std::vector<BYTE> bytes(words.size() * 2);
    for(size_t i = 0; i < words.size(); i++) st16(&bytes[i * 2], words[i]);
    return bytes;
}

struct UpcaseMap {
    // The order is what lets upcase_volume use a binary search.
    std::vector<std::pair<WCHAR, WCHAR>> pairs; /* code point to upper case, sorted, identity left out */
};

}

WCHAR upcase_builtin(WCHAR c) {
    // No table begins below 0x61, so this shortcut changes no result.
    if(c < 0x61) return c;
    for(const ShiftRange& r : kShifted) {
        if(c >= r.first && c <= r.last) return WCHAR(c - r.delta);
    }
    for(const PairRange& r : kEvenUpper) {
        // Clearing the low bit takes 0x0101 to 0x0100 and leaves 0x0100 alone.
        if(c >= r.first && c <= r.last) return WCHAR(c & ~1u);
    }
    for(const PairRange& r : kOddUpper) {
        if(c >= r.first && c <= r.last) return (c & 1) ? c : WCHAR(c - 1);
    }
    for(const auto& s : kSingles) {
        if(s.first == c) return s.second;
    }
    return c;
}

const BYTE* upcase_table(UINT* size) {
    // Built on the first call and kept, so the returned pointer stays valid for later callers.
    static const std::vector<BYTE> table = build_table();
    *size = UINT(table.size());
    return table.data();
}

void* upcase_load(const BYTE* data, UINT size) {
    auto* map = new UpcaseMap;
    DWORD idx = 0;
    UINT n = size / 2;
    for(UINT i = 0; i < n && idx < 0x10000;) {
        WORD v = ld16(data + i * 2);
        if(v == 0xFFFF && i + 1 < n) {
            // A marker skips that many characters, which therefore get no pair and map to
            // themselves. As idx only grows, the pairs come out sorted.
            idx += ld16(data + i * 2 + 2);
            i += 2;
            continue;
        }
        if(v != idx) map->pairs.emplace_back(WCHAR(idx), v);
        idx++;
        i++;
    }
    // A table that ends before covering the 128 ASCII characters is refused.
    if(idx < 0x80) {
        delete map;
        return nullptr;
    }
    return map;
}

void upcase_free(void* table) {
    delete static_cast<UpcaseMap*>(table);
}

WCHAR upcase_volume(const FATFS* fs, WCHAR c) {
    if(fs->fs_type != FS_EXFAT || !fs->upcase) return upcase_builtin(c);
    const auto& pairs = static_cast<const UpcaseMap*>(fs->upcase)->pairs;
    auto it = std::lower_bound(
        pairs.begin(), pairs.end(), c, [](const std::pair<WCHAR, WCHAR>& p, WCHAR v) { return p.first < v; });
    return (it != pairs.end() && it->first == c) ? it->second : c;
}

// On -1 the pointer has not moved, and ff_same_name depends on that to step over a bad byte
// itself.
long utf8_next(const char** s) {
    const auto* p = reinterpret_cast<const unsigned char*>(*s);
    unsigned char b = p[0];
    long cp;
    int extra;
    if(b < 0x80) {
        *s += 1;
        return b;
    }
    if((b & 0xE0) == 0xC0) {
        cp = b & 0x1F;
        extra = 1;
    } else if((b & 0xF0) == 0xE0) {
        cp = b & 0x0F;
        extra = 2;
    } else if((b & 0xF8) == 0xF0) {
        cp = b & 0x07;
        extra = 3;
    } else {
        return -1;
    }
    for(int i = 1; i <= extra; i++) {
        // The terminator fails this test too, so a sequence cut short does not read past the end
        // of the string.
        if((p[i] & 0xC0) != 0x80) return -1;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    static constexpr long kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects forms longer than needed, such as C0 AF for 0x2F, along with surrogates and values
    // above the Unicode range.
    if(cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    *s += extra + 1;
    return cp;
}

bool utf8_to_utf16(const char* s, WCHAR* out, UINT cap, UINT* len) {
    UINT n = 0;
    while(*s) {
        long cp = utf8_next(&s);
        if(cp < 0) return false;
        // Characters beyond 16 bits become a surrogate pair: 0x1F600 leaves 0xF600, giving 0xD83D
        // and 0xDE00. Both units must fit.
        if(cp >= 0x10000) {
            if(n + 2 > cap) return false;
            out[n++] = WCHAR(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = WCHAR(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            if(n + 1 > cap) return false;
            out[n++] = WCHAR(cp);
        }
    }
    *len = n;
    return true;
}

bool utf16_to_utf8(const WCHAR* name, UINT len, char* out, UINT cap) {
    UINT o = 0;
    for(UINT i = 0; i < len; i++) {
        DWORD cp = name[i];
        if(cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            i++;
        } else if(cp >= 0xD800 && cp <= 0xDFFF) {
            cp = '?';
        }
        char tmp[4];
        UINT n;
        if(cp < 0x80) {
            tmp[0] = char(cp);
            n = 1;
        } else if(cp < 0x800) {
            tmp[0] = char(0xC0 | cp >> 6);
            tmp[1] = char(0x80 | (cp & 0x3F));
            n = 2;
        } else if(cp < 0x10000) {
            // 0x20AC becomes E2 82 AC.
            tmp[0] = char(0xE0 | cp >> 12);
            tmp[1] = char(0x80 | (cp >> 6 & 0x3F));
            tmp[2] = char(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            tmp[0] = char(0xF0 | cp >> 18);
            tmp[1] = char(0x80 | (cp >> 12 & 0x3F));
            tmp[2] = char(0x80 | (cp >> 6 & 0x3F));
            tmp[3] = char(0x80 | (cp & 0x3F));
            n = 4;
        }
        // One byte is held back for the terminator. After a false return out has not been
        // terminated.
        if(o + n + 1 > cap) return false;
        memcpy(out + o, tmp, n);
        o += n;
    }
    out[o] = 0;
    return true;
}

}

extern "C" WCHAR ff_wtoupper(WCHAR c) {
    return fat::upcase_builtin(c);
}

extern "C" int ff_same_name(const TCHAR* a, UINT a_len, const TCHAR* b, UINT b_len) {
    // The names come with lengths, and utf8_next needs a terminator to stop at, hence the copies.
    const std::string sa(a, a_len);
    const std::string sb(b, b_len);
    const char* pa = sa.c_str();
    const char* pb = sb.c_str();
    while(*pa && *pb) {
        const char* ra = pa;
        const char* rb = pb;
        long ca = fat::utf8_next(&pa);
        long cb = fat::utf8_next(&pb);
        if(ca < 0 || cb < 0) {
            /* Malformed: this byte stands for itself. */
            if(*ra != *rb) return 0;
            pa = ra + 1;
            pb = rb + 1;
            continue;
        }
        // The built-in table works on 16-bit units, so characters above 0xFFFF are compared
        // unchanged.
        if(ca < 0x10000) ca = fat::upcase_builtin(WCHAR(ca));
        if(cb < 0x10000) cb = fat::upcase_builtin(WCHAR(cb));
        if(ca != cb) return 0;
    }
    return !*pa && !*pb;
}
