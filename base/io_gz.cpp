// gzip input: a Reader whose bytes are inflated on a task of their own, so
// that the reader of the lines (the N-Triples parser) never waits for zlib.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "tvr/io.h"
#include "tvr/threading.h"

namespace tvr {

namespace {

constexpr size_t kBlock = 1u << 20;  // inflated bytes per hand-over
constexpr size_t kQueued = 8;        // blocks inflated ahead of the reader
constexpr size_t kInput = 1u << 18;

// Shared by the reader and its inflating task; the last of the two frees it.
struct GzState {
  std::atomic<uint32_t> refs{2};
  threading::mutex lock;
  threading::condition_variable cv;
  std::deque<std::vector<char>> full;  // inflated blocks not yet read
  bool finished = false;               // no more blocks will come
  bool failed = false;                 // the stream is damaged or truncated
  bool stop = false;                   // the reader is gone
  FILE* file = nullptr;

  void Release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
  ~GzState() {
    if (file) std::fclose(file);
  }
};

class Inflater : public threading::FunctorBasic {
 public:
  explicit Inflater(GzState* s) : m_s(s) {}
  ~Inflater() override { m_s->Release(); }

  void Run() override {
    bool ok = Inflate();
    threading::unique_lock<threading::mutex> g(m_s->lock);
    m_s->failed = !ok;
    m_s->finished = true;
    m_s->cv.notify_all();
  }

 private:
  // Hands a full block over; false when the reader has gone.
  bool Put(std::vector<char>& out) {
    threading::unique_lock<threading::mutex> g(m_s->lock);
    while (m_s->full.size() >= kQueued && !m_s->stop) m_s->cv._wait_for(g, 50000000);
    if (m_s->stop) return false;
    m_s->full.push_back(std::move(out));
    m_s->cv.notify_all();
    out = std::vector<char>();
    out.reserve(kBlock);
    return true;
  }

  // Inflates every member of the file; false on damage, truncation or a
  // read error.
  bool Inflate() {
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK) return false;
    std::vector<unsigned char> in(kInput);
    std::vector<char> out;
    out.reserve(kBlock);
    bool ok = true, in_member = false, gone = false;
    while (ok && !gone) {
      size_t got = std::fread(in.data(), 1, in.size(), m_s->file);
      if (got == 0) {
        if (std::ferror(m_s->file)) ok = false;
        break;
      }
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(got);
      while (z.avail_in > 0 && ok && !gone) {
        in_member = true;
        size_t had = out.size();
        out.resize(kBlock);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
        z.avail_out = static_cast<uInt>(kBlock - had);
        int rc = inflate(&z, Z_NO_FLUSH);
        out.resize(kBlock - z.avail_out);
        if (rc == Z_STREAM_END) {
          // Concatenated members read as one stream, as gzip reads them.
          in_member = false;
          if (inflateReset(&z) != Z_OK) ok = false;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          ok = false;
        }
        if (out.size() == kBlock && !Put(out)) gone = true;
      }
    }
    inflateEnd(&z);
    if (gone) return true;
    // A stream that ends inside a member lost its tail.
    if (in_member) ok = false;
    if (!out.empty()) Put(out);
    return ok;
  }

  GzState* m_s;
};

class GzReader : public Reader {
 public:
  explicit GzReader(GzState* s) : m_s(s) {}
  ~GzReader() override {
    {
      threading::unique_lock<threading::mutex> g(m_s->lock);
      m_s->stop = true;
      m_s->cv.notify_all();
    }
    m_s->Release();
  }

  char* GetLine(char* buffer, int64_t size) override {
    if (!buffer || size < 1) return nullptr;
    int64_t n = 0;
    while (n < size - 1) {
      if (m_pos == m_block.size() && !Next()) break;
      const char* from = m_block.data() + m_pos;
      size_t avail = m_block.size() - m_pos;
      size_t room = static_cast<size_t>(size - 1 - n);
      size_t take = avail < room ? avail : room;
      const void* nl = std::memchr(from, '\n', take);
      if (nl) take = static_cast<size_t>(static_cast<const char*>(nl) - from) + 1;
      std::memcpy(buffer + n, from, take);
      n += static_cast<int64_t>(take);
      m_pos += take;
      if (nl) break;
    }
    if (n == 0) return nullptr;
    buffer[n] = '\0';
    return buffer;
  }

  uint64_t Read(uint8_t* buffer, uint64_t size) override {
    uint64_t n = 0;
    while (n < size) {
      if (m_pos == m_block.size() && !Next()) return 0;
      size_t take = m_block.size() - m_pos;
      if (take > size - n) take = static_cast<size_t>(size - n);
      std::memcpy(buffer + n, m_block.data() + m_pos, take);
      n += take;
      m_pos += take;
    }
    return 1;
  }

  bool Eof() override { return m_eof; }

  uint64_t ReadSome(uint8_t* buffer, uint64_t size) override {
    if (!buffer || size == 0 || (m_pos == m_block.size() && !Next())) return 0;
    size_t take = m_block.size() - m_pos;
    if (take > size) take = static_cast<size_t>(size);
    std::memcpy(buffer, m_block.data() + m_pos, take);
    m_pos += take;
    return take;
  }

  bool Failed() override {
    threading::unique_lock<threading::mutex> g(m_s->lock);
    return m_s->failed;
  }

 private:
  // The next inflated block; false at the end of the stream.
  bool Next() {
    if (m_eof) return false;
    threading::unique_lock<threading::mutex> g(m_s->lock);
    while (m_s->full.empty() && !m_s->finished) m_s->cv._wait_for(g, 50000000);
    if (m_s->full.empty()) {
      m_eof = true;
      return false;
    }
    m_block = std::move(m_s->full.front());
    m_s->full.pop_front();
    m_s->cv.notify_all();
    m_pos = 0;
    return true;
  }

  GzState* m_s;
  std::vector<char> m_block;
  size_t m_pos = 0;
  bool m_eof = false;
};

}  // namespace

Reader* gzopen(const char* path) {
  if (!path) return nullptr;
  FILE* f = std::fopen(path, "rb");
  if (!f) return nullptr;
  GzState* s = new GzState;
  s->file = f;
  Inflater* task = new Inflater(s);
  task->AddRef();
  bool started = threading::pool::AddTask(task) == 0;
  task->Release();  // the thread holds its own reference while it runs
  if (!started) {
    // The task was destroyed and gave its share of the state back.
    s->Release();
    return nullptr;
  }
  return new GzReader(s);
}

}  // namespace tvr
