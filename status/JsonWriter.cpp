/*
 * Builds a JSON text piece by piece in one string. Keys, values and opening brackets pass through
 * BeforeValue, which places commas and line breaks from two pieces of state: the stack hasMembers,
 * with one entry per open container, and the flag afterKey. Strings and keys also pass through
 * JsonString, which escapes them and replaces invalid UTF-8.
 */
#include "status/JsonWriter.h"

#include <cstdio>

namespace Status {

namespace {

// The length of the valid UTF-8 sequence starting at index, or 0 when there is none.
std::size_t Utf8SequenceLength(const std::string& value, std::size_t index) {
  // The conversion matters because a plain char may be signed, and bytes from 0x80 up would then
  // compare as negative.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(value[at]); };
  const unsigned char lead = byte(index);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  std::uint32_t codePoint = 0;
  if (lead < 0x80) return 1;
  // The high bits of the lead byte give the length; minimum is the smallest code point that needs
  // that length.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1Fu;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0Fu;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07u;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut off at the end of the text is not read past it.
  if (index + length > value.size()) return 0;
  for (std::size_t next = 1; next < length; ++next) {
    if ((byte(index + next) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233, which is U+00E9.
    codePoint = (codePoint << 6) | (byte(index + next) & 0x3Fu);
  }
  // Overlong forms, surrogates and values beyond Unicode are no characters.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string JsonString(const std::string& value) {
  std::string out = "\"";
  for (std::size_t index = 0; index < value.size();) {
    const char character = value[index];
    switch (character) {
      case '"':
        out += "\\\"";
        ++index;
        continue;
      case '\\':
        out += "\\\\";
        ++index;
        continue;
      case '\n':
        out += "\\n";
        ++index;
        continue;
      case '\t':
        out += "\\t";
        ++index;
        continue;
      default:
        break;
    }
    if (static_cast<unsigned char>(character) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(character));
      out += escaped;
      ++index;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(value, index);
    if (length == 0) {
      // Only one byte is skipped, so valid text right after a bad byte survives: C3 followed by
      // "A" gives U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++index;
    } else {
      out.append(value, index, length);
      index += length;
    }
  }
  return out + "\"";
}

void JsonWriter::Indent() {
  text += '\n';
  text.append(hasMembers.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  // The key has already placed the comma and the indentation, so its value stays on the same line.
  if (afterKey) {
    afterKey = false;
    return;
  }
  // The outermost value has no container and needs no separator.
  if (hasMembers.empty()) return;
  if (hasMembers.back()) text += ",";
  hasMembers.back() = true;
  Indent();
}

void JsonWriter::Open(char bracket) {
  BeforeValue();
  text += bracket;
  hasMembers.push_back(false);
}

// Needs a matching Open, since it reads the top of the stack. The entry is popped before
// indenting, so the bracket lines up with the level outside; an empty container closes on the same
// line, as "[]".
void JsonWriter::Close(char bracket) {
  const bool hadMembers = hasMembers.back();
  hasMembers.pop_back();
  if (hadMembers) Indent();
  text += bracket;
  if (hasMembers.empty()) text += "\n";
}

void JsonWriter::BeginObject() { Open('{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray() { Open('['); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(const std::string& name) {
  BeforeValue();
  text += JsonString(name) + ": ";
  // Set only after BeforeValue has run for the key itself; the next value or opening bracket
  // clears it.
  afterKey = true;
}

void JsonWriter::String(const std::string& value) {
  BeforeValue();
  text += JsonString(value);
}

void JsonWriter::Number(std::int64_t value) {
  BeforeValue();
  text += std::to_string(value);
}

void JsonWriter::Unsigned(std::uint64_t value) {
  BeforeValue();
  text += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  text += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  text += "null";
}

}  // namespace Status
