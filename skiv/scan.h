// The scanner and parser as the compile context drives them. Each compile
// has a scanner of its own, so compiles in different threads do not meet.
#pragma once

namespace tvr::skiv {
class Factory;

namespace scan {
// A new scanner whose extra data is the factory; null when out of memory.
void* Create(Factory* factory);
void Destroy(void* scanner);
// Copies n bytes into a new buffer of the scanner and makes it current.
void* ScanBytes(void* scanner, const char* text, int n);
void DeleteBuffer(void* scanner, void* buffer);
void SetLine(void* scanner, int line);
}  // namespace scan
}  // namespace tvr::skiv

// The parser: 0 accepted, 1 syntax error, 2 stack exhausted.
int tvr_skiv_parse(tvr::skiv::Factory* factory);
