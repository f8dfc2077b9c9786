#pragma once

#include <string_view>

namespace App {

// Writes text to the terminal's descriptor (standard output or error) whole, retrying short
// and interrupted writes; a terminal that is gone is no further failure. The launcher writes
// this way instead of through the stream library, whose start-up (the locale and its facets)
// every launch would pay although almost none writes a word.
void WriteToTerminal(int fd, std::string_view text) noexcept;

}  // namespace App
