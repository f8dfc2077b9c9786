#pragma once

#include <string>
#include <string_view>

namespace Status {

// text safe to show on a terminal and in a line-based report: every control character (C0,
// DEL and the C1 range), every byte that is not part of valid UTF-8, and the backslash itself
// become \xHH (the backslash \\), so a CR, an escape sequence or a stray Latin-1 byte in a
// configuration file can neither rewrite the screen nor hide among the other characters.
std::string EscapeForTerminal(std::string_view text);

}  // namespace Status
