#include "platform/swidth.h"

#include <locale.h>
#include <wchar.h>

namespace vorn::platform {

namespace {

// Decodes one UTF-8 character at s[i]; returns its length, or 0 when the
// bytes are not a valid encoding. Encoded surrogates (as produced for
// undecodable bytes carried through text) are accepted as one character.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c >> 5) == 0x6 && c >= 0xC2) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c >> 4) == 0xE) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c >> 3) == 0x1E && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  return len;
}

// wcwidth() answers according to the thread's LC_CTYPE; use a UTF-8 one
// regardless of what the process set.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::size_t swidth(std::string_view text) {
  locale_t loc = utf8_locale();
  locale_t previous = loc != static_cast<locale_t>(0) ? ::uselocale(loc) : static_cast<locale_t>(0);
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode(text, i, cp);
    if (len == 0) {
      width += 1;
      i += 1;
      continue;
    }
    i += len;
    int w = (loc != static_cast<locale_t>(0) && !(cp >= 0xD800 && cp <= 0xDFFF)) ? ::wcwidth(static_cast<wchar_t>(cp)) : 1;
    width += w < 0 ? 1 : static_cast<std::size_t>(w);
  }
  if (loc != static_cast<locale_t>(0)) ::uselocale(previous);
  return width;
}

}  // namespace vorn::platform
