#pragma once

#include <string_view>

namespace App {

// Writes text to a descriptor whole, retrying short and interrupted writes; returns 0, or the
// errno of the write that failed. The programs write this way instead of through the stream
// library, whose start-up (the locale and its facets) every launch would pay although almost
// none writes a word.
int WriteAll(int fd, std::string_view text) noexcept;

// WriteAll where a failed write is nothing more to tell: a message on standard error whose
// terminal is gone has no one to reach.
void WriteToTerminal(int fd, std::string_view text) noexcept;

// Writes what a program was asked for (a help text, a version, a report) to standard output.
// Output that did not arrive whole is a failure the caller must not hide behind status 0, so,
// as coreutils' programs do, a failed write is told on standard error as "<program>: write
// error: <reason>" and the result is false.
bool WriteResult(std::string_view program, std::string_view text) noexcept;

// Takes the number of each standard stream the caller closed with /dev/null, opened for the other
// direction and closed on exec. Otherwise the system-log connection or a registry opened next
// would get that number, and the launcher's report on standard error would reach the log
// socket or the file. A write to the stream still fails as on a closed one, and the command
// finds it closed, as the caller gave it.
void HoldClosedStandardStreams() noexcept;

}  // namespace App
