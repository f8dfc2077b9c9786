#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Base {

// The pieces of text between delimiters, for the line- and field-separated texts the system
// reads. A delimiter at the end starts no further piece, so "a\n" is one line; an empty piece
// anywhere else is kept. Text is std::string or std::string_view, and so are the pieces.
template <typename Text>
std::vector<Text> SplitAt(const Text& text, char delimiter) {
  std::vector<Text> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find(delimiter, start);
    if (end == Text::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace Base
