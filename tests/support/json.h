// A small JSON reader for the tests of the run report: parses a document into
// a tree of values, so that a test can check its keys and their types.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// Holds one parsed value: type says which of boolean, number, text, items or members is filled,
// and the others keep their defaults.
struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  // A std::map keeps its keys sorted, so document order is lost, and a key that appears twice
  // keeps only its last value.
  std::map<std::string, Json> members;

  // Returns a pointer into members, or null when the key is absent, which is the case for every
  // value that is not an object.
  const Json* find(const std::string& key) const {
    auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
  }
};

// Parses a whole document; nullopt when it is not valid JSON (or has more
// than white space after it).
class JsonReader {
 public:
  // Any parse failure yields nullopt. After the value only space, newline, tab and carriage return
  // may remain, so 1 followed by spaces passes and 1 x fails.
  static std::optional<Json> Parse(std::string_view text) {
    JsonReader r(text);
    std::optional<Json> value = r.value();
    r.space();
    if (!value || r.pos_ != text.size()) return std::nullopt;
    return value;
  }

 private:
  explicit JsonReader(std::string_view text) : s_(text) {}

  void space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Expects pos_ on the opening quote and leaves it just past the closing one. Raw bytes below
  // 0x20, an unknown escape or a missing closing quote give nullopt.
  std::optional<std::string> string() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
    std::string out;
    for (++pos_; pos_ < s_.size(); ++pos_) {
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++pos_ >= s_.size()) return std::nullopt;
      switch (s_[pos_]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (pos_ + 4 >= s_.size()) return std::nullopt;
          unsigned cp = std::stoul(std::string(s_.substr(pos_ + 1, 4)), nullptr, 16);
          pos_ += 4;
          if (cp < 0x80) {
            out += static_cast<char>(cp);
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }
  std::optional<Json> value() {
    space();
    Json v;
    if (pos_ >= s_.size()) return std::nullopt;
    // c is taken before literal moves pos_, so it can still tell true from false afterwards.
    char c = s_[pos_];
    if (literal("null")) return v;
    if (literal("true") || literal("false")) {
      v.type = Json::Type::kBool;
      v.boolean = c == 't';
      return v;
    }
    if (c == '"') {
      auto text = string();
      if (!text) return std::nullopt;
      v.type = Json::Type::kString;
      v.text = std::move(*text);
      return v;
    }
    if (c == '[' || c == '{') {
      const bool object = c == '{';
      v.type = object ? Json::Type::kObject : Json::Type::kArray;
      ++pos_;
      space();
      // An empty container closes at once. Otherwise the loop reads one item per pass, and a comma
      // after an item demands another, so [1,] fails when value meets the ].
      if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        return v;
      }
      for (;;) {
        std::string key;
        if (object) {
          space();
          auto k = string();
          space();
          if (!k || !literal(":")) return std::nullopt;
          key = std::move(*k);
        }
        auto item = value();
        if (!item) return std::nullopt;
        if (object) {
          v.members[key] = std::move(*item);
        } else {
          v.items.push_back(std::move(*item));
        }
        space();
        if (literal(",")) continue;
        if (literal(object ? "}" : "]")) return v;
        return std::nullopt;
      }
    }
    // strtod needs a terminated string, so the rest of the input is copied. pos_ then advances by
    // the characters strtod consumed, e.g. 4 for 12.5 in 12.5].
    const char* begin = s_.data() + pos_;
    char* end = nullptr;
    std::string copy(begin, s_.size() - pos_);
    v.number = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str()) return std::nullopt;
    pos_ += static_cast<size_t>(end - copy.c_str());
    v.type = Json::Type::kNumber;
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace corvane::testing
