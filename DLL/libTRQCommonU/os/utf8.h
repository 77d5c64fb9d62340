// The one converter between UTF-8 and the library's UTF-16 text, used by the
// library (paths, terminals and code page 65001 off Windows), the log
// service and the tools alike. Header-only and free of system headers, so
// that a program that links only the library's exported interface (trqlog)
// compiles the same code.
//
// Decoding accepts only the well-formed UTF-8 byte sequences: the shortest
// form of each code point from U+0000 to U+10FFFF, surrogate code points
// (U+D800 to U+DFFF) excluded. A byte at which no well-formed sequence
// starts becomes one U+FFFD and decoding goes on at the next byte; so an
// overlong form (C0 AF or E0 80 AF for '/', C0 80 for NUL), an encoded
// surrogate (ED A0 80), a code point above U+10FFFF (F4 90 80 80), a
// sequence cut short and a stray continuation byte each become one U+FFFD per
// byte, and never the character they would spell.
//
// Encoding takes every UTF-16 surrogate pair as one code point; an unpaired
// surrogate (a high one without its low one, or a low one alone) becomes the
// replacement the caller names, one per unit. The conversions that must
// give what Windows' code-page conversion gives (the library's file paths,
// code page 65001) take '?', as it gives an unmappable character; all other
// text (Utf16ToUtf8: the terminal, the message box, the tools' output and
// files, the log service's names) takes U+FFFD.
#ifndef TRQ_OS_UTF8_H_
#define TRQ_OS_UTF8_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

#include "TRQCommon.h"

namespace trq {
namespace utf8 {

using Unit = TRQ_WCHAR;
using Text = std::basic_string<Unit>;

// What an unpaired surrogate becomes when encoding.
enum class Unpaired : uint32_t {
  kQuestionMark = '?',             // as the code-page conversion: paths and code page 65001
  kReplacementCharacter = 0xFFFD,  // all other text (Utf16ToUtf8)
};

// The most bytes that Encode writes for `length` units.
constexpr size_t MaxEncodedBytes(size_t length) { return length * 3; }

// Copies the units below 0x80 at the front of `in`, at most `n`, as bytes.
// Returns the units copied.
inline size_t CopyAsciiPrefix(const Unit* in, size_t n, char* out) {
  size_t i = 0;
  // Log lines are mostly ASCII: eight units at a time while none of them is
  // above 0x7F.
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high), zero)) != 0xFFFF) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(units, units));
  }
#endif
  for (; i < n && static_cast<uint32_t>(in[i]) < 0x80; ++i) out[i] = static_cast<char>(in[i]);
  return i;
}

// Encodes `length` UTF-16 units as UTF-8, whole characters only: at most
// `capacity` bytes, stopping before the first character that does not fit
// whole. Writes no terminator. Returns the bytes written.
inline size_t Encode(const Unit* in, size_t length, char* out, size_t capacity, Unpaired unpaired) {
  // The ASCII part without the general steps.
  size_t i = CopyAsciiPrefix(in, length < capacity ? length : capacity, out);
  size_t n = i;
  while (i < length) {
    uint32_t cp = static_cast<uint16_t>(in[i]);
    size_t units = 1;
    const uint32_t next = i + 1 < length ? static_cast<uint16_t>(in[i + 1]) : 0;
    if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
      units = 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = static_cast<uint32_t>(unpaired);
    }
    const size_t bytes = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (capacity - n < bytes) break;
    if (bytes == 1) {
      out[n] = static_cast<char>(cp);
    } else {
      static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
      out[n] = static_cast<char>(kLead[bytes] | (cp >> (6 * (bytes - 1))));
      for (size_t k = 1; k < bytes; ++k) out[n + k] = static_cast<char>(0x80 | ((cp >> (6 * (bytes - 1 - k))) & 0x3F));
    }
    n += bytes;
    i += units;
  }
  return n;
}

// The length of the well-formed sequence that starts at in[0] (1 to 4), or
// 0 when none starts there. `length` > 0.
inline size_t SequenceLength(const unsigned char* in, size_t length, uint32_t* code_point) {
  const unsigned char lead = in[0];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  size_t extra;
  uint32_t cp;
  // The second byte's range is narrower than 80..BF after some leads: that
  // excludes the overlong forms (E0, F0), the surrogates (ED) and the code
  // points above U+10FFFF (F4) before their bytes are read.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF
  }
  if (length <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const unsigned char next = in[k];
    if (next < low || next > high) return 0;
    low = 0x80, high = 0xBF;
    cp = (cp << 6) | (next & 0x3Fu);
  }
  *code_point = cp;
  return extra + 1;
}

// Decodes `length` UTF-8 bytes into at most `capacity` UTF-16 units, whole
// characters only (a pair is never cut). Writes no terminator. Returns the
// units written; `*consumed`, when not null, receives the bytes used.
inline size_t Decode(const char* in, size_t length, Unit* out, size_t capacity, size_t* consumed = nullptr) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(in);
  size_t i = 0;
  size_t n = 0;
  while (i < length) {
    uint32_t cp = 0xFFFD;
    size_t used = SequenceLength(bytes + i, length - i, &cp);
    if (used == 0) {
      cp = 0xFFFD;
      used = 1;
    }
    const size_t units = cp >= 0x10000 ? 2 : 1;
    if (capacity - n < units) break;
    if (units == 2) {
      cp -= 0x10000;
      out[n++] = static_cast<Unit>(0xD800 + (cp >> 10));
      out[n++] = static_cast<Unit>(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = static_cast<Unit>(cp);
    }
    i += used;
  }
  if (consumed != nullptr) *consumed = i;
  return n;
}

// The UTF-8 form of `length` UTF-16 units.
inline std::string ToUtf8(const Unit* text, size_t length, Unpaired unpaired) {
  std::string out(MaxEncodedBytes(length), '\0');
  out.resize(Encode(text, length, &out[0], out.size(), unpaired));
  return out;
}

// The UTF-8 form of `length` UTF-16 units for a program's own use: what it
// shows, writes or sends, and the log service's names of logs. An unpaired
// surrogate becomes U+FFFD, the rule of text shown to a person: it cannot
// be taken for a character the text holds, as a '?' can, and it is what
// the message box, the tools and the forwarder already give. The log
// service's names come from code-page text, which never holds an unpaired
// surrogate, so its files keep their names. Only a conversion that must
// match Windows' code-page conversion (the library's paths, code page
// 65001) names kQuestionMark to ToUtf8.
inline std::string Utf16ToUtf8(const Unit* text, size_t length) {
  return ToUtf8(text, length, Unpaired::kReplacementCharacter);
}

// The UTF-16 form of `length` UTF-8 bytes (never more units than bytes).
inline Text FromUtf8(const char* text, size_t length) {
  Text out(length, Unit{0});
  out.resize(Decode(text, length, &out[0], out.size()));
  return out;
}

}  // namespace utf8
}  // namespace trq

#endif  // TRQ_OS_UTF8_H_
