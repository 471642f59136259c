#include "qorcore/string/StringConversion.h"

#include <cstdint>
#include <cstring>

// Both directions replace each maximal ill-formed subpart with one U+FFFD, so the count of
// replacement characters matches what other conforming decoders produce for the same bytes.

namespace qorcore::string {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// True when the 8 bytes at p are all ASCII.
inline bool AllAscii8(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

// Widens an all-ASCII run; restrict lets the compiler vectorise despite the byte pointer.
inline void WidenAscii(const unsigned char* __restrict src, char16_t* __restrict dst, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) dst[k] = src[k];
}

}  // namespace

UTF16String UTF8to16(std::string_view utf8, bool* hadInvalid, std::size_t* firstInvalid) {
  if (hadInvalid) *hadInvalid = false;
  if (firstInvalid) *firstInvalid = 0;

  const auto* const begin = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  // Never more UTF-16 units than input bytes.
  UTF16String out(n, u'\0');
  char16_t* dst = out.data();
  bool invalid = false;

  auto markInvalid = [&](std::size_t at) {
    if (!invalid) {
      invalid = true;
      if (firstInvalid) *firstInvalid = at;
    }
    *dst++ = kReplacement;
  };

  std::size_t i = 0;
  while (i < n) {
    // ASCII runs: find the run eight bytes at a time, then widen it in one go.
    std::size_t run = i;
    while (run + 8 <= n && AllAscii8(begin + run)) run += 8;
    if (run > i) {
      WidenAscii(begin + i, dst, run - i);
      dst += run - i;
      i = run;
    }
    if (i >= n) break;

    const unsigned char lead = begin[i];
    if (lead < 0x80) {
      *dst++ = lead;
      ++i;
      continue;
    }

    // Length of the sequence and the allowed range of its second byte (this is where
    // overlongs, UTF-8-encoded surrogates and values above U+10FFFF are excluded).
    int length;
    unsigned char lo = 0x80, hi = 0xBF;
    std::uint32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      markInvalid(i);  // stray continuation byte, C0/C1 or F5..FF
      ++i;
      continue;
    }

    const std::size_t start = i;
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < length; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      const unsigned char b = begin[j];
      const bool inRange = (k == 1) ? (b >= lo && b <= hi) : IsContinuation(b);
      if (!inRange) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      markInvalid(start);  // the valid prefix [start, j) is one maximal subpart
      i = j;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *dst++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *dst++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *dst++ = static_cast<char16_t>(cp);
    }
    i = j;
  }

  out.resize(static_cast<std::size_t>(dst - out.data()));
  if (hadInvalid) *hadInvalid = invalid;
  return out;
}

UTF8String UTF16to8(std::u16string_view utf16) {
  const std::size_t n = utf16.size();
  const char16_t* src = utf16.data();
  // At most three bytes per unit (a surrogate pair is two units for four bytes).
  UTF8String out(n * 3, '\0');
  char* dst = out.data();

  auto put3 = [&](std::uint32_t cp) {
    *dst++ = static_cast<char>(0xE0 | (cp >> 12));
    *dst++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *dst++ = static_cast<char>(0x80 | (cp & 0x3F));
  };

  std::size_t i = 0;
  while (i < n) {
    const std::uint32_t u = src[i];
    if (u < 0x80) {
      *dst++ = static_cast<char>(u);
      ++i;
    } else if (u < 0x800) {
      *dst++ = static_cast<char>(0xC0 | (u >> 6));
      *dst++ = static_cast<char>(0x80 | (u & 0x3F));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
      const std::uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (src[i + 1] - 0xDC00u);
      *dst++ = static_cast<char>(0xF0 | (cp >> 18));
      *dst++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *dst++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *dst++ = static_cast<char>(0x80 | (cp & 0x3F));
      i += 2;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put3(kReplacement);  // lone surrogate
      ++i;
    } else {
      put3(u);
      ++i;
    }
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

UTF16String AsciiToUTF16(const char* chars, std::size_t count) {
  UTF16String out;
  if (!chars) return out;
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(chars[i]);
    out[i] = c < 0x80 ? static_cast<char16_t>(c) : kReplacement;  // not ASCII: no meaning to keep
  }
  return out;
}

}  // namespace qorcore::string
