/*
 * Strict conversion between UTF-8 and wide text, independent of the locale, with one wchar_t for
 * each code point and no surrogate pairs. Both directions walk the input once up to its
 * terminator, keep no state and refuse surrogates and values above 0x10FFFF. On false, out may
 * already hold an unterminated part of the text, so it must not be used.
 */
#include "platform/posix/posix.h"

bool PlatPosixWideToUtf8(const wchar_t *text, char *out, size_t outSize)
{
    size_t used = 0;
    for (const wchar_t *p = text; *p != L'\0'; p++) {
        uint32_t c = (uint32_t)*p;
        unsigned char bytes[4];
        size_t n;
        if (c < 0x80) {
            bytes[0] = (unsigned char)c;
            n = 1;
        } else if (c < 0x800) {
            bytes[0] = (unsigned char)(0xC0 | (c >> 6));
            bytes[1] = (unsigned char)(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                return false;
            }
            // For example 0x20AC becomes E2 82 AC.
            bytes[0] = (unsigned char)(0xE0 | (c >> 12));
            bytes[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = (unsigned char)(0x80 | (c & 0x3F));
            n = 3;
        } else if (c < 0x110000) {
            bytes[0] = (unsigned char)(0xF0 | (c >> 18));
            bytes[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            bytes[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            bytes[3] = (unsigned char)(0x80 | (c & 0x3F));
            n = 4;
        } else {
            return false;
        }
        // Room for the terminator is kept at every step, so used stays below outSize and the
        // subtraction cannot wrap: a three-byte character needs outSize 4.
        if (outSize - used < n + 1) {
            return false;
        }
        for (size_t i = 0; i < n; i++) {
            out[used++] = (char)bytes[i];
        }
    }
    // Reached only by an empty text with outSize 0.
    if (used >= outSize) {
        return false;
    }
    out[used] = '\0';
    return true;
}

bool PlatPosixUtf8ToWide(const char *text, wchar_t *out, size_t outLength, uint32_t *length)
{
    const unsigned char *p = (const unsigned char *)text;
    size_t used = 0;
    while (*p != 0) {
        uint32_t c;
        int extra;
        if (*p < 0x80) {
            c = *p;
            extra = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            c = *p & 0x1Fu;
            extra = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            c = *p & 0x0Fu;
            extra = 2;
        } else if ((*p & 0xF8) == 0xF0) {
            c = *p & 0x07u;
            extra = 3;
        } else {
            return false;
        }
        p++;
        for (int i = 0; i < extra; i++, p++) {
            // The terminator fails this test too, so a sequence cut short is never read past its
            // end.
            if ((*p & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (*p & 0x3Fu);
        }
        // Smallest value for each count of continuation bytes: C0 AF decodes to 0x2F, below 0x80,
        // and is refused.
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;  // overlong form, beyond Unicode, or a surrogate
        }
        if (used + 1 >= outLength) {
            return false;
        }
        out[used++] = (wchar_t)c;
    }
    if (used >= outLength) {
        return false;
    }
    // The length is stored only on success.
    out[used] = L'\0';
    *length = (uint32_t)used;
    return true;
}
