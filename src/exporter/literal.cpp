/*
 * Turns a column's database type name and a value's text into an SQL literal. literalKind maps the
 * type name, without regard to case, onto one of four kinds through a fixed table. appendLiteral
 * then writes NULL, the text unchanged, a 0x hex string, a b'' bit string, or a quoted string
 * escaped by escapeSQLString. formatValue does both steps on each call. shortestFloatText
 * separately shortens the text of a FLOAT value that was read as DOUBLE.
 */
#include "exporter/literal.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::exporter {

namespace {

// The name is compared with the type name after that has been upper-cased, so an entry must itself
// be upper case to ever match.
struct NamedKind {
  std::string_view name;  // upper case
  LiteralKind kind;
};

// Every type name that is not quoted, longest 10 bytes.
constexpr NamedKind kNamedKinds[] = {
    {"BIT", LiteralKind::kBit},       {"INT", LiteralKind::kBare},
    {"YEAR", LiteralKind::kBare},     {"BLOB", LiteralKind::kHex},
    {"FLOAT", LiteralKind::kBare},    {"BIGINT", LiteralKind::kBare},
    {"DOUBLE", LiteralKind::kBare},   {"BINARY", LiteralKind::kHex},
    {"TINYINT", LiteralKind::kBare},  {"INTEGER", LiteralKind::kBare},
    {"DECIMAL", LiteralKind::kBare},  {"NUMERIC", LiteralKind::kBare},
    {"SMALLINT", LiteralKind::kBare}, {"TINYBLOB", LiteralKind::kHex},
    {"LONGBLOB", LiteralKind::kHex},  {"MEDIUMINT", LiteralKind::kBare},
    {"VARBINARY", LiteralKind::kHex}, {"MEDIUMBLOB", LiteralKind::kHex},
};
// Must equal the length of the longest entry above (MEDIUMBLOB). literalKind sends any longer name
// straight to kQuoted and sizes its copy buffer by this value.
constexpr size_t kLongestName = 10;

// The escape letter for each byte that needs a backslash, 0 for the others.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  table['\0'] = '0';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\x1A'] = 'Z';
  table['\''] = '\'';
  table['\\'] = '\\';
  return table;
}();

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The two upper-case hex digits of each byte value, one pair after another.
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> table{};
  for (size_t byte = 0; byte < 256; ++byte) {
    table[2 * byte] = kUpperHexDigits[byte >> 4];
    table[2 * byte + 1] = kUpperHexDigits[byte & 0x0F];
  }
  return table;
}();

// Reads the bytes as one big-endian number and writes it in binary without leading zeros. The byte
// 0x05 gives b'101'. Zero, or no bytes at all, gives b'0', because the search for the top set bit
// stops at bit 0.
void appendBits(std::string_view bytes, std::string& out) {
  uint64_t number = 0;
  for (unsigned char byte : bytes) number = (number << 8) | byte;
  int top = 63;
  while (top > 0 && ((number >> top) & 1) == 0) --top;
  out += "b'";
  for (int bit = top; bit >= 0; --bit) out.push_back((number >> bit) & 1 ? '1' : '0');
  out.push_back('\'');
}

void appendHex(std::string_view bytes, std::string& out) {
  if (bytes.empty()) {
    out += "X''";  // the server does not read a bare 0x
    return;
  }
  size_t at = out.size();
  // Grows the string once to its final size and then fills it in place: "0x" plus two table digits
  // per byte, so the bytes 0A FF become 0x0AFF.
  out.resize(at + 2 + 2 * bytes.size());
  char* to = out.data() + at;
  *to++ = '0';
  *to++ = 'x';
  for (unsigned char byte : bytes) {
    std::memcpy(to, &kHexPairs[2 * byte], 2);
    to += 2;
  }
}

template <class T>
std::string shortestText(T value) {
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// The whole of `text` as a double, or nothing.
std::optional<double> parseDouble(std::string_view text) {
  double value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects text with trailing characters or a value beyond double's range, so shortestFloatText
  // hands such text back unchanged.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

LiteralKind literalKind(std::string_view typeName) {
  // A name longer than every table entry cannot match. The check also keeps the copy below inside
  // the ten-byte buffer.
  if (typeName.size() > kLongestName) return LiteralKind::kQuoted;
  char upper[kLongestName];
  for (size_t i = 0; i < typeName.size(); ++i) {
    char c = typeName[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  std::string_view name(upper, typeName.size());
  for (const NamedKind& entry : kNamedKinds) {
    if (entry.name == name) return entry.kind;
  }
  return LiteralKind::kQuoted;
}

void appendLiteral(LiteralKind kind, std::optional<std::string_view> value, std::string& out) {
  if (!value) {
    out += "NULL";
    return;
  }
  switch (kind) {
    case LiteralKind::kBare:
      out += *value;
      return;
    case LiteralKind::kHex:
      appendHex(*value, out);
      return;
    case LiteralKind::kBit:
      appendBits(*value, out);
      return;
    case LiteralKind::kQuoted:
      out.push_back('\'');
      escapeSQLString(*value, out);
      out.push_back('\'');
      return;
  }
}

void formatValue(std::string_view typeName, std::optional<std::string_view> value,
                 std::string& out) {
  appendLiteral(literalKind(typeName), value, out);
}

std::string formatValue(std::string_view typeName, std::optional<std::string_view> value) {
  std::string out;
  formatValue(typeName, value, out);
  return out;
}

void escapeSQLString(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 2);  // room for the text and its quotes
  const char* data = s.data();
  const size_t size = s.size();
  size_t runStart = 0;
  // Called for each byte that may need an escape. When it does need one, the unescaped run since
  // runStart is appended, then the backslash pair, and the run restarts after it, so "it's"
  // becomes it\'s.
  auto visit = [&](size_t i) {
    char escape = kEscapes[static_cast<unsigned char>(data[i])];
    if (escape == 0) return;
    out.append(data + runStart, i - runStart);
    out.push_back('\\');
    out.push_back(escape);
    runStart = i + 1;
  };
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: only the bytes below 0x20, quotes and
  // backslashes may need an escape, and most texts hold few of them.
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('\'');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= size; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // The unsigned minimum with 0x1F equals the byte only for bytes 0x00 to 0x1F. This flags more
    // control bytes than are escaped; visit drops the extra ones through kEscapes.
    __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, below), bytes);
    __m128i hits = _mm_or_si128(
        low, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    // Each set bit of the mask marks one flagged byte. ctz gives its offset and mask &= mask - 1
    // clears it, so the bytes are visited in order.
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0;
         mask &= mask - 1) {
      visit(i + static_cast<size_t>(__builtin_ctz(mask)));
    }
  }
#endif
  // Handles the bytes after the last full block of sixteen, or every byte without SSE2. runStart
  // carries over from the block loop, and the final append writes the trailing run.
  for (; i < size; ++i) visit(i);
  out.append(data + runStart, size - runStart);
}

std::string escapeSQLString(std::string_view s) {
  std::string out;
  escapeSQLString(s, out);
  return out;
}

std::string shortestFloatText(std::string_view doubleText) {
  std::optional<double> value = parseDouble(doubleText);
  if (!value) return std::string(doubleText);
  float single = static_cast<float>(*value);
  if (!std::isfinite(single)) return std::string(doubleText);

  // The server reads the text as a double, rejects it beyond FLT_MAX, and
  // rounds it to float; the shortest float text must survive all three.
  std::string text = shortestText(single);
  std::optional<double> readBack = parseDouble(text);
  if (readBack && std::fabs(*readBack) <= FLT_MAX && static_cast<float>(*readBack) == single) {
    return text;
  }
  // FLT_MAX's shortest float text, 3.4028235e+38, reads back as a double above FLT_MAX, so the
  // double text 3.4028234663852886e+38 is returned instead. By contrast, 0.10000000149011612
  // passes the test above and becomes 0.1.
  return shortestText(static_cast<double>(single));
}

}  // namespace corvane::exporter
