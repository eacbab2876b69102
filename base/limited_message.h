// Error lines a failing store can repeat without end (a full disk refuses
// every term, every page, every file it tries): the first line of each cause
// is printed whole, in one write, so lines of different threads never tear;
// its repeats are only counted, and ReportRepeatedMessages (or the end of
// the process) prints how many there were.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tvr {

// Off by default (each line printed, as a host may expect); the bulk
// commands (import, plax) turn it on for their process.
void LimitRepeatedMessages(bool on);

// `cause` is a string literal naming the kind of failure (the key of the
// count); `text` is the line(s) to print, ending in a line feed (cut to
// 1,000 bytes and "..." when limited).
void LimitedMessage(const char* cause, const std::string& text);
void LimitedMessagef(const char* cause, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints "** <cause>: N more like it" for every cause repeated since the
// last call, to `to`, and starts counting afresh (the next line of a cause
// is printed again). The number of lines printed.
uint32_t ReportRepeatedMessages(std::FILE* to = stderr);

}  // namespace tvr
