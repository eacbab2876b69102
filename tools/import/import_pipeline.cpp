#include "tools/import/import_pipeline.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/ref_block.h"
#include "tvr/codecs.h"

namespace tvr::tools {

namespace {

constexpr uint32_t kQueueCapacity = 10240;
constexpr uint32_t kHandOver = 1024;  // records moved to the shared queue at once
constexpr uint64_t kSkipMark = 978541;

// The key rewrite of a data set's book numbers: the predicate
// <ns + 13-byte number> with the object "best" becomes <ns + "best"> with
// the number as its object.
constexpr char kKeyNamespace[] = TVR_VOCABULARY_BASE "key/soft.isbn.";
constexpr uint32_t kKeyNamespaceLength = sizeof kKeyNamespace - 1;
constexpr uint32_t kBookNumberLength = 13;

void RewriteKey(ParsedRecord& r) {
  Blob& p = r.terms[1].blob;
  Blob& o = r.terms[2].blob;
  if (!p.data || !o.data || p.size != kKeyNamespaceLength + kBookNumberLength || o.size != 4) return;
  if (std::memcmp(o.data, "best", 4) != 0 || std::memcmp(p.data, kKeyNamespace, kKeyNamespaceLength) != 0) return;
  // The object first: it takes its bytes from the predicate.
  uint32_t type = o.type;
  o.Copy(Blob(p.data + kKeyNamespaceLength, kBookNumberLength, type));
  std::memcpy(p.data + kKeyNamespaceLength, "best", 4);
  p.size = kKeyNamespaceLength + 4;
}

}  // namespace

void ParsedRecord::Free(ParsedRecord* record) {
  if (!record) return;
  RefBlock* block = record->block;
  if (!block) {
    delete record;
    return;
  }
  record->~ParsedRecord();
  block->Release();
}

namespace {

// Records, and the bytes of their terms when they fit, come from blocks of
// the reader's: the inserter frees them in any order, and a block goes with
// its last record (a term that does not fit gets its own buffer).
class RecordMaker {
 public:
  ParsedRecord* New() {
    RefBlock* block = nullptr;
    uint8_t* p = m_blocks.Take(sizeof(ParsedRecord), block);
    if (!p) return new ParsedRecord;
    auto* rec = new (p) ParsedRecord;
    rec->block = block;
    return rec;
  }

  // Gives the record's views bytes that live as long as it does.
  void Keep(ParsedRecord& rec) {
    for (TermSlot& t : rec.terms) {
      Blob& b = t.blob;
      if (!b.data || b.owned) continue;
      uint8_t* p = m_blocks.TakeMore(rec.block, b.size);
      if (!p) {
        b.Freeze();
        continue;
      }
      if (b.size) std::memcpy(p, b.data, b.size);
      b.data = p;
    }
  }

 private:
  RefBlockMaker m_blocks{256 * 1024};
};

// Cuts the input into lines in one large buffer, in place: each line is
// handed out NUL-terminated without its line feed, with its exact length
// (a raw NUL byte inside a line is data). A line longer than the buffer is
// dropped up to its line feed and reported as too long.
class LineSource {
 public:
  explicit LineSource(Reader& in) : m_in(in) {}

  bool Allocate(uint64_t size) {
    try {
      m_buf.resize(size + 1);
    } catch (...) {
      return false;
    }
    return true;
  }

  char* Next(size_t& length, bool& too_long) {
    too_long = false;
    for (;;) {
      char* nl = static_cast<char*>(std::memchr(m_buf.data() + m_start, '\n', m_end - m_start));
      if (nl) {
        char* line = m_buf.data() + m_start;
        *nl = '\0';
        length = static_cast<size_t>(nl - line);
        m_start = static_cast<size_t>(nl - m_buf.data()) + 1;
        return line;
      }
      if (m_eof) {
        if (m_start == m_end) return nullptr;
        // The last line has no line feed.
        char* line = m_buf.data() + m_start;
        length = m_end - m_start;
        line[length] = '\0';
        m_start = m_end;
        return line;
      }
      size_t room = m_buf.size() - 1;
      if (m_start == 0 && m_end == room) {
        // A full buffer without a line end: drop the rest of this line.
        too_long = true;
        m_start = m_end = 0;
        for (;;) {
          uint64_t got = m_in.ReadSome(reinterpret_cast<uint8_t*>(m_buf.data()), room);
          if (got == 0) {
            m_eof = true;
            break;
          }
          char* end = static_cast<char*>(std::memchr(m_buf.data(), '\n', got));
          if (end) {
            m_start = static_cast<size_t>(end - m_buf.data()) + 1;
            m_end = got;
            break;
          }
        }
        length = 0;
        m_buf[room] = '\0';
        return m_buf.data() + room;
      }
      if (m_start > 0) {
        std::memmove(m_buf.data(), m_buf.data() + m_start, m_end - m_start);
        m_end -= m_start;
        m_start = 0;
      }
      uint64_t got = m_in.ReadSome(reinterpret_cast<uint8_t*>(m_buf.data() + m_end), room - m_end);
      if (got == 0) m_eof = true;
      m_end += got;
    }
  }

 private:
  Reader& m_in;
  std::vector<char> m_buf;  // one byte more than the lines may use
  size_t m_start = 0, m_end = 0;
  bool m_eof = false;
};

bool BlankOrComment(const char* line) {
  while (*line == ' ' || *line == '\t') ++line;
  return *line == '\0' || *line == '#';
}

}  // namespace

class ImportPipeline::ReaderTask : public threading::FunctorBasic {
 public:
  explicit ReaderTask(ImportPipeline* p) : m_p(p) { p->AddRef(); }
  ~ReaderTask() override { m_p->Release(); }
  void Run() override {
    m_p->ReadLines();
    m_p->TaskEnded();
  }

 private:
  ImportPipeline* m_p;
};

class ImportPipeline::InserterTask : public threading::FunctorBasic {
 public:
  explicit InserterTask(ImportPipeline* p) : m_p(p) { p->AddRef(); }
  ~InserterTask() override { m_p->Release(); }
  void Run() override {
    m_p->InsertRecords();
    m_p->TaskEnded();
  }

 private:
  ImportPipeline* m_p;
};

ImportPipeline::ImportPipeline(const std::string& display_name, Reader* reader, ImportOptions& options,
                               ImportSink& sink)
    : m_name(display_name), m_reader(reader), m_options(options), m_sink(sink) {
  if (m_reader) m_reader->AddRef();
  m_queue.SetName(m_name.c_str());
}

ImportPipeline::~ImportPipeline() {
  // Records left behind by a stopped file are freed here.
  m_queue.Kill();
  if (m_reader) m_reader->Release();
}

bool ImportPipeline::Run() {
  // The reader connects before either task runs, so the inserter never sees
  // a queue without its producer and ends early.
  m_queue.Connect();
  threading::Functor* tasks[2] = {new ReaderTask(this), new InserterTask(this)};
  uint32_t started = 0;
  for (threading::Functor* t : tasks) {
    t->AddRef();
    if (threading::pool::AddTask(t) == 0) ++started;
    t->Release();
  }
  if (started < 2) {
    // Without both tasks nothing can run to its end: stop the one that did.
    m_stop.store(true);
    m_queue.Stop(true, 0);
    threading::unique_lock<threading::mutex> g(m_start_lock);
    m_started = true;
    m_start_cv.notify_all();
  }
  threading::unique_lock<threading::mutex> g(m_lock);
  while (m_ended < started) m_cv._wait_for(g, 50000000);
  return started == 2;
}

void ImportPipeline::TaskEnded() {
  threading::unique_lock<threading::mutex> g(m_lock);
  ++m_ended;
  m_cv.notify_all();
}

void ImportPipeline::ReadLines() {
  ImportOptions& o = m_options;
  Report& r = o.report;
  r << m_name << ":" << m_sink.Name();
  if (o.max != 0) r << " max=" << static_cast<unsigned long long>(o.max);
  r << endl;

  LineSource lines(*m_reader);
  bool ok = lines.Allocate(o.BUFLEN);
  if (!ok) r << "** cannot allocate a line buffer of " << static_cast<unsigned long long>(o.BUFLEN) << " bytes" << endl;
  uint64_t line_no = 0;
  std::string escaped;  // a line with raw NUL bytes, rewritten
  auto next_line = [&](bool& too_long) -> char* {
    size_t n = 0;
    char* line = lines.Next(n, too_long);
    if (!line) return nullptr;
    ++line_no;
    if (!too_long && std::memchr(line, '\0', n)) {
      // The term reader works on NUL-terminated text: a raw NUL (legal
      // inside a literal) becomes the escape that stands for it.
      escaped.clear();
      for (size_t i = 0; i < n; ++i) {
        if (line[i] == '\0') {
          escaped += "\\u0000";
        } else {
          escaped += line[i];
        }
      }
      return escaped.data();
    }
    return line;
  };

  if (ok && o.skip != 0) {
    r << "skipping be patient skip=" << static_cast<unsigned long long>(o.skip) << endl;
    bool too_long = false;
    for (uint64_t i = 0; i < o.skip && !m_stop.load(); ++i) {
      if (i % kSkipMark == 0) r << "skipping " << static_cast<unsigned long long>(i) << "\r";
      if (!next_line(too_long)) break;
    }
    r << endl;
  }

  {
    threading::unique_lock<threading::mutex> g(m_start_lock);
    m_started = true;
    m_start_cv.notify_all();
  }

  threading::QueueBaseList::BaseNode *head = nullptr, *tail = nullptr;
  uint32_t local = 0;
  auto hand_over = [&]() {
    if (!head) return;
    // Pace against the inserter: the shared queue holds at most about its
    // capacity.
    while (m_put.load() - m_taken.load() > kQueueCapacity && !m_stop.load()) threading::sleep_for(1000000);
    uint64_t n = local;
    if (m_queue._PutMany(head, tail) == 0) {
      m_put.fetch_add(n);
    } else {
      for (auto* p = head; p;) {
        auto* next = p->next;
        p->Destroy(true);
        p = next;
      }
      head = tail = nullptr;
    }
    local = 0;
  };

  RecordMaker maker;
  EscapeLog escapes;
  EscapeLogScope escape_scope(escapes);
  // max, like skip, counts the lines read: blank and comment lines too.
  uint64_t lines_read = 0;
  bool too_long = false;
  while (ok && lines_read < o.max && !m_stop.load()) {
    char* line = next_line(too_long);
    if (!line) break;
    ++lines_read;
    m_lines.store(line_no);
    auto* rec = maker.New();
    rec->line = line_no;
    if (too_long) {
      r << "** line " << static_cast<unsigned long long>(line_no) << " is longer than the line buffer ("
        << static_cast<unsigned long long>(o.BUFLEN) << " bytes), skipped" << endl;
      // No term has data: the sink counts a parsing failure.
    } else {
      size_t n = std::strlen(line);
      if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
      if (BlankOrComment(line)) {
        ParsedRecord::Free(rec);
        continue;
      }
      char* cursor = line;
      escapes.Clear();
      for (TermSlot& t : rec->terms) ParseNTriplesTerm(t, cursor);
      if (escapes.count != 0) {
        r << "invalid escape near " << escapes.first << (escapes.cut ? "..." : "") << " ("
          << static_cast<unsigned long long>(escapes.count) << " invalid escapes on line "
          << static_cast<unsigned long long>(line_no) << ")" << endl;
      }
      RewriteKey(*rec);
      maker.Keep(*rec);
    }
    rec->next = nullptr;
    if (tail) {
      tail->next = rec;
    } else {
      head = rec;
    }
    tail = rec;
    if (++local >= kHandOver) hand_over();
  }
  hand_over();
  if (m_reader && m_reader->Failed()) {
    m_input_failed.store(true);
    r << "** " << m_name << ": the input ended early (read error, or a damaged or truncated stream) after line "
      << static_cast<unsigned long long>(line_no) << endl;
  }
  // The last client's disconnect stops the queue: the inserter then drains
  // it and ends.
  m_queue.Disconnect(0);
}

void ImportPipeline::InsertRecords() {
  bool opened = m_sink.Open(this);
  {
    threading::unique_lock<threading::mutex> g(m_start_lock);
    while (!m_started) m_start_cv._wait_for(g, 10000000);
  }
  if (!opened) {
    // Nothing will drain the queue: the reader stops at once.
    m_stop.store(true);
    return;
  }
  for (;;) {
    threading::QueueBaseList::BaseNode *head = nullptr, *tail = nullptr;
    uint32_t count = 0;
    // Everything queued at once: the reader keeps the depth near the
    // capacity, and a take of part of it walks the chain under the lock.
    m_queue._GetSome(~uint32_t{0}, false, head, tail, count);
    if (count == 0) {
      if (!m_queue.IsActive()) break;
      continue;
    }
    m_taken.fetch_add(count);
    for (auto* p = head; p;) {
      // Records are made one after the other in the reader's blocks: the
      // next ones usually follow in memory, ahead of the chain's loads.
      __builtin_prefetch(reinterpret_cast<const char*>(p) + 1024);
      __builtin_prefetch(reinterpret_cast<const char*>(p) + 2048);
      auto* next = p->next;
      auto* rec = static_cast<ParsedRecord*>(p);
      if (!m_sink.Consume(this, *rec))
        m_options.report << "triple is corrupted at line " << static_cast<unsigned long long>(rec->line) << endl;
      ParsedRecord::Free(rec);
      p = next;
    }
  }
  m_sink.Summary(this);
}

Reader* OpenImportInput(const std::string& name, std::string& display_name) {
  if (name == "--") {
    display_name = "<stdin>";
    return open(stdin);
  }
  display_name = name;
  if (name.find(".gz") != std::string::npos) return gzopen(name.c_str());
  return open(name.c_str());
}

}  // namespace tvr::tools
