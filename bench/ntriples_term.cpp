// Lines per second of the N-Triples term reader on one thread, over a
// generated file of 1 M lines with long IRIs and literals, read line by line
// into one buffer as the importer reads it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tools/ntriples_term.h"

namespace {

// A million N-Triples lines are generated once into the temp folder, then timed as they are read
// back and cut into terms. MakeFile returns the path, or an empty string when the file can't be
// opened for writing, which skips the benchmark. Each timed pass reopens the file and takes it
// line by line into one reused buffer, so file reading and line trimming count in the result along
// with the term reader.
constexpr int kLines = 1000000;

std::string MakeFile() {
  std::string path =
      (std::filesystem::temp_directory_path() / "tvr_bench_ntriples_term.nt").string();
  // A file left by an earlier run is taken as it is: a change to kLines or to the line shapes
  // shows only after that file is deleted.
  if (std::filesystem::exists(path)) return path;
  // Written under another name and renamed once closed, so an interrupted run leaves no half file
  // for the check above to accept.
  std::string tmp = path + ".part";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return {};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 9), word(0, 999999);
  const std::string host = "http://www.example.org/data/university/department/";
  std::string line;
  for (int i = 0; i < kLines; ++i) {
    // The line index in the subject keeps subjects distinct even when the random number repeats.
    line = "<" + host + "resource/" + std::to_string(word(rng)) + "/person-" + std::to_string(i) +
           "> <" + host + "vocabulary#property" + std::to_string(pick(rng)) + "> ";
    // Of ten draws, on average three give an IRI, two a tagged literal with escapes, two an
    // integer, one a dateTime and two a blank node.
    switch (pick(rng)) {
      case 0: case 1: case 2:
        line += "<" + host + "resource/course-" + std::to_string(word(rng)) + "/section/" +
                std::to_string(word(rng)) + ">";
        break;
      case 3: case 4:
        line += "\"A rather long literal value number " + std::to_string(word(rng)) +
                " with an escaped \\\"quote\\\", a tab\\t and caf\\u00E9 in it, "
                "repeated to be long: lorem ipsum dolor sit amet consectetur\"@en-GB";
        break;
      case 5: case 6:
        line += "\"" + std::to_string(word(rng)) +
                "\"^^<http://www.w3.org/2001/XMLSchema#integer>";
        break;
      case 7:
        line += "\"2026-12-26T03:0" + std::to_string(pick(rng)) +
                ":00Z\"^^<http://www.w3.org/2001/XMLSchema#dateTime>";
        break;
      default:
        line += "_:b" + std::to_string(word(rng));
        break;
    }
    line += " .\n";
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  std::filesystem::rename(tmp, path);
  return path;
}

void BM_ParseNTriplesFile(benchmark::State& state) {
  std::string path = MakeFile();
  if (path.empty()) {
    state.SkipWithError("cannot write the generated file");
    return;
  }
  std::vector<char> buffer(8 * 1024 * 1024);
  int64_t lines = 0, bytes = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      state.SkipWithError("cannot read the generated file");
      return;
    }
    tvr::tools::TermSlot s, p, o;
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), f) != nullptr) {
      char* cursor = buffer.data();
      size_t n = std::char_traits<char>::length(cursor);
      bytes += static_cast<int64_t>(n);
      // The newline goes first, since only then is the carriage return of a CRLF ending the last
      // character.
      if (n > 0 && cursor[n - 1] == '\n') cursor[--n] = '\0';
      if (n > 0 && cursor[n - 1] == '\r') cursor[--n] = '\0';
      // The shared cursor carries the position from one term to the next, so the calls must stay
      // in subject, predicate, object order.
      tvr::tools::ParseNTriplesTerm(s, cursor);
      tvr::tools::ParseNTriplesTerm(p, cursor);
      tvr::tools::ParseNTriplesTerm(o, cursor);
      benchmark::DoNotOptimize(o.blob.data);
      ++lines;
    }
    std::fclose(f);
  }
  state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(lines),
                                                          benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_ParseNTriplesFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
