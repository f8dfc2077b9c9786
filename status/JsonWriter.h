#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Status {

// Writes one JSON document, two blanks of indentation per level. The caller nests the calls
// correctly; Key is called before each member of an object.
class JsonWriter final {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(const std::string& name);
  void String(const std::string& value);
  void Number(std::int64_t value);
  void Unsigned(std::uint64_t value);
  void Bool(bool value);
  void Null();

  // The document so far, ending with a line feed once the outermost value is closed.
  const std::string& Text() const { return text; }

 private:
  // Places the separator and indentation before a value that is not a member's value.
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void Indent();

  std::string text;
  // Per open object or array: whether it has a member yet.
  std::vector<bool> hasMembers;
  bool afterKey = false;
};

// value as a JSON string literal, quotes included; bytes that are not valid UTF-8 become
// U+FFFD, so a command line with any bytes still yields a valid document.
std::string JsonString(const std::string& value);

}  // namespace Status
