// The scanner and parser as the compile context drives them. Each compile
// has a scanner of its own, so compiles in different threads do not meet.
#pragma once

namespace tvr::skiv {
class Factory;

namespace scan {
// A new scanner whose extra data is the factory; false when out of memory.
bool Create(Factory* factory, void** scanner);
void Destroy(void* scanner);
// Copies n bytes into a new buffer of the scanner and makes it current.
void* ScanBytes(void* scanner, const char* text, int n);
void DeleteBuffer(void* scanner, void* buffer);
void SetLine(void* scanner, int line);
// The text a fatal scanner error reports, given the generator's own text.
const char* FatalMessage(const char* message);
}  // namespace scan
}  // namespace tvr::skiv

// The parser: 0 accepted, 1 syntax error, 2 stack exhausted.
int tvr_skiv_parse(tvr::skiv::Factory* factory);

namespace tvr::skiv {
struct Location;
class Expr;
namespace scan {
// The next token of a scanner made by Create (for tests and tools that look
// at tokens): its code (0 or below at the end), value and location.
int Next(void* scanner, Expr** value, Location* location);
}  // namespace scan
}  // namespace tvr::skiv
