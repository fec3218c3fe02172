/*
 * Builds quoted SQL identifiers and escaped display strings, and scans UTF-8 and quoted SQL text.
 * utf8SequenceLength is the one validator: the other helpers step through text by its result and
 * decode only sequences it accepted. firstChars, quoteText and escapeControls treat a 0 from it as
 * one raw byte, while trimSpace stops there.
 */
#include "dbutil/text.h"

#include <fmt/format.h>

namespace corvane {

std::string quoteIdent(std::string_view name) {
  std::string out;
  // Two extra bytes for the backticks; doubled backticks inside may grow the string further.
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

std::string qualifiedName(std::string_view db, std::string_view name) {
  return quoteIdent(db) + "." + quoteIdent(name);
}

size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len;
  char32_t min;
  char32_t cp;
  // The lead byte gives the length and its payload bits. Bytes 0x80 to 0xBF (continuations) and
  // 0xF8 and above start nothing.
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80, so it gives 0. Surrogates and
  // values past U+10FFFF are rejected too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

namespace {

// Decodes the code point of a valid sequence of length `len`.
char32_t decode(std::string_view s, size_t len) {
  auto c = static_cast<unsigned char>(s[0]);
  // Checks nothing, so `len` must come from utf8SequenceLength.
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character ending at `end` (exclusive), or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // Tries suffixes of 1 to 4 bytes and takes the first valid one. For bytes 61 C2 A0, the 1-byte
  // suffix A0 is a lone continuation, but C2 A0 decodes to U+00A0, a space, giving 2.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    std::string_view tail = s.substr(end - len, len);
    if (utf8SequenceLength(tail) == len) return isUnicodeSpace(decode(tail, len)) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = utf8SequenceLength(s.substr(begin));
    if (len == 0 || !isUnicodeSpace(decode(s.substr(begin), len))) break;
    begin += len;
  }
  size_t end = s.size();
  // end > begin keeps the backward scan out of the part already trimmed at the front, so an
  // all-space string yields an empty view.
  while (end > begin) {
    size_t len = spaceBefore(s.substr(0, end), end);
    if (len == 0) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::string_view firstChars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; count < n && pos < s.size(); ++count) {
    size_t len = utf8SequenceLength(s.substr(pos));
    // Example: firstChars("héllo", 2) steps 1 byte for 'h' and 2 for 'é', giving "hé".
    pos += len == 0 ? 1 : len;
  }
  return s.substr(0, pos);
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t len = utf8SequenceLength(s.substr(i));
    if (len == 0) {
      // Each invalid byte is escaped on its own, so the output stays valid UTF-8.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    char32_t cp = decode(s.substr(i), len);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xFEFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

std::string escapeControls(std::string_view s, bool keepLineFeed) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = utf8SequenceLength(s.substr(i));
    if (len == 0) {
      // Not UTF-8: passed on as it is, but for the bytes that an 8-bit
      // terminal takes as C1 controls.
      auto byte = static_cast<unsigned char>(s[i++]);
      // Other invalid bytes pass through raw, so the result may still be invalid UTF-8.
      if (byte >= 0x80 && byte < 0xA0) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(byte));
      } else {
        out += static_cast<char>(byte);
      }
      continue;
    }
    char32_t cp = decode(s.substr(i), len);
    // Tab is always kept; keepLineFeed is the only difference between printableText and
    // printableName.
    bool kept = cp == '\t' || (keepLineFeed && cp == '\n');
    if (!kept && (cp < 0x20 || cp == 0x7F)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp >= 0x80 && cp < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string printableText(std::string_view s) { return escapeControls(s, true); }

std::string printableName(std::string_view s) { return escapeControls(s, false); }

std::string toLowerHex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: 0xA5 becomes "a5".
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

bool startsWithWord(std::string_view s, std::string_view upperWord) {
  // Only the prefix is compared, so "inserted" also begins with "INSERT".
  if (s.size() < upperWord.size()) return false;
  for (size_t i = 0; i < upperWord.size(); ++i) {
    // Clearing bit 0x20 turns a small letter into its capital, and nothing
    // else into a capital letter.
    if ((s[i] & ~0x20) != upperWord[i]) return false;
  }
  return true;
}

size_t afterQuoted(std::string_view text, size_t begin) {
  const char quote = text[begin];
  for (size_t i = begin + 1; i < text.size(); ++i) {
    // The backslash skips the escaped character, so \' does not close the text. Backquoted names
    // have no backslash escapes.
    if (text[i] == '\\' && quote != '`') {
      ++i;
    } else if (text[i] == quote) {
      // Example: 'a''b' skips the doubled quote and returns the position after the final quote, 6.
      if (i + 1 < text.size() && text[i + 1] == quote) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return std::string_view::npos;
}

std::optional<std::string> readQuotedIdent(std::string_view text, size_t& at) {
  if (at >= text.size() || text[at] != '`') return std::nullopt;
  std::string name;
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != '`') {
      name.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '`') {
      name.push_back('`');
      ++i;
    } else {
      // `at` moves only on success; when the name has no closing backquote it is left as it was.
      at = i + 1;
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace corvane
