#pragma once
// Tables of our own for a few code pages that charset names resolve to but
// the system iconv lacks.

namespace qor {

// The 128 characters (UTF-16 code units, all in the Basic Multilingual Plane)
// of bytes 0x80 to 0xFF of a single-byte code page whose bytes 0x00 to 0x7F
// are ASCII, or nullptr when the code page has no table here.
const char16_t* single_byte_upper_half(int codepage);

}  // namespace qor
