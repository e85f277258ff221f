// The reader's costs next to references measured in the same run: a 1-byte
// Read of cached data (the parser's dominant call) next to the same copy from
// a plain array; LockPages and UnlockPages of a typical block; and a whole
// file parsed through the reader with read-ahead on the file byte stream,
// next to a plain sequential read of that file through the same byte stream
// and through stdio.
//
// The file: TESSEL_BENCH_FILE, else the largest file of the corpus.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mediasource/mkvreader.hpp"
#include "mkvparser/mkvparser.hpp"

namespace {

using TesselSourceLib::MkvReader;

// A variable that is set but empty counts as unset, so the compiled-in default is used.
std::string BenchFile() {
  const char* env = std::getenv("TESSEL_BENCH_FILE");
  if (env && *env) return env;
  return TESSEL_DEFAULT_BENCH_FILE;
}

// Returns a stream with one reference that the caller must release, or null when the file cannot
// be opened.
IMFByteStream* OpenFile(const std::string& path) {
  std::wstring wide(path.begin(), path.end());
  IMFByteStream* pStream = nullptr;
  if (FAILED(MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                          wide.c_str(), &pStream))) {
    return nullptr;
  }
  return pStream;
}

// Hands completions to the reader under the owner's lock and wakes the
// driving thread, as the source's callback does.
class ReadCallback : public IMFAsyncCallback {
 public:
  // The event resets itself and starts unsignalled, so each wait consumes exactly one signal. A
  // null pReader selects the plain mode, used with WaitResult instead of Fetch.
  ReadCallback(MkvReader* pReader, std::mutex& lock)
      : m_pReader(pReader), m_lock(lock), m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  // The count starts at 1 for the owner, so a value above 1 means someone else still holds the
  // callback. The wait gives up after 1000 sleeps of 1 ms, so a lost reference cannot hang the
  // run.
  virtual ~ReadCallback() {
    // The work queue lets go of its reference just after Invoke returns.
    for (int i = 0; i < 1000 && m_refs > 1; ++i) Sleep(1);
    CloseHandle(m_event);
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMFAsyncCallback)) {
      *ppv = static_cast<IMFAsyncCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  // Does not delete at zero: the object lives on the stack or is deleted by its owner, and the
  // count only tells the destructor when others have let go.
  ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
  HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* pResult) override {
    {
      // The scope ends before SetEvent, so the woken thread does not at once block on a lock still
      // held here.
      std::lock_guard<std::mutex> g(m_lock);
      m_hr = m_pReader ? m_pReader->AsyncReadCompletion(pResult) : S_OK;
      m_pResult = pResult;
      // The result is only borrowed for the length of Invoke. In plain mode it is used later on
      // another thread, so a reference is taken here, which the receiver of WaitResult must
      // release.
      if (!m_pReader) m_pResult->AddRef();
    }
    SetEvent(m_event);
    return S_OK;
  }

  // A whole request with the lock held; it is let go while a page is read.
  HRESULT Fetch(std::unique_lock<std::mutex>& held, long long pos, int32_t len) {
    // A status of 1 means a read is in progress and its completion must be awaited; 0 means the
    // range is cached, and other values go back to the caller as failures. A range that is already
    // cached skips the loop.
    HRESULT hr = m_pReader->AsyncReadInit(pos, len, this);
    while (hr == 1) {
      // Invoke takes the same lock, so waiting with it held would deadlock.
      held.unlock();
      WaitForSingleObject(m_event, INFINITE);
      held.lock();
      hr = m_hr;
      // The completion can itself report 1 when more of the range remains; the next read is then
      // started and the loop waits again.
      if (hr == 1) hr = m_pReader->AsyncReadContinue(this);
    }
    return hr;
  }

  // Without a reader: waits for a plain read and hands back its result.
  IMFAsyncResult* WaitResult() {
    WaitForSingleObject(m_event, INFINITE);
    // Invoke stores the result under this lock before it signals, so the pointer read here belongs
    // to the completion just awaited.
    std::lock_guard<std::mutex> g(m_lock);
    return m_pResult;
  }

 private:
  MkvReader* m_pReader;
  std::mutex& m_lock;
  HANDLE m_event;
  HRESULT m_hr = S_OK;
  IMFAsyncResult* m_pResult = nullptr;
  std::atomic<ULONG> m_refs{1};
};

// The least entry LockPages can be given: a block with a position and a size, and no cluster or
// parsed file behind it.
class BlockOnly : public mkvparser::BlockEntry {
 public:
  BlockOnly(long long start, long long size) : m_block(start, size) {}
  bool EOS() const override { return false; }
  const mkvparser::Cluster* GetCluster() const override { return nullptr; }
  int32_t GetIndex() const override { return 0; }
  const mkvparser::Block* GetBlock() const override { return &m_block; }

 private:
  mkvparser::Block m_block;
};

// The first 64 pages of the file (or all of it), cached.
struct CachedReader {
  CachedReader() : pStream(OpenFile(BenchFile())) {
    // The other members already have their initial values here, so the destructor finds null
    // pointers after this early return.
    if (!pStream) return;
    pReader = new MkvReader(pStream);
    pCallback = new ReadCallback(pReader, lock);
    std::unique_lock<std::mutex> held(lock);
    long long total = 0;
    long long avail = 0;
    pReader->Length(&total, &avail);
    // Caps the range at 262144 bytes: a file of 1000000 bytes gives that span, one of 10000 bytes
    // gives 10000.
    span = total > 64 * 4096 ? 64 * 4096 : static_cast<int32_t>(total);
    ok = span > 0 && pCallback->Fetch(held, 0, span) == 0;
  }
  ~CachedReader() {
    // The callback goes first because its destructor waits for the work queue, which may still
    // hold it, and it points at the reader. The stream is released last, after the reader built on
    // it.
    delete pCallback;
    delete pReader;
    if (pStream) pStream->Release();
  }
  std::mutex lock;
  IMFByteStream* pStream;
  MkvReader* pReader = nullptr;
  ReadCallback* pCallback = nullptr;
  int32_t span = 0;
  bool ok = false;
};

// Positions that hop across the cached pages, as block headers do.
long long NextPos(long long pos, int32_t span) {
  // A hop of 4116 bytes is one 4096-byte page plus 20, so both the page and the offset within it
  // change each time. With a span of 262144, position 259308 goes to 263424 and wraps to 1280.
  pos += 4099 + 17;
  return pos >= span ? pos - span : pos;
}

void BM_ReadOneByteCached(benchmark::State& state) {
  CachedReader c;
  if (!c.ok) {
    state.SkipWithError("cannot open or cache the file");
    return;
  }
  // Calls through the interface type the parser uses, so the measured call has the same form as
  // the parser's.
  mkvparser::IMkvReader* pReader = c.pReader;
  long long pos = 0;
  unsigned char b = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pReader->Read(pos, 1, &b));
    benchmark::DoNotOptimize(b);
    pos = NextPos(pos, c.span);
  }
  state.counters["cached_pages"] = c.pReader->GetCacheCount();
}

void BM_ReadOneByteFromArray(benchmark::State& state) {
  CachedReader c;
  if (!c.ok) {
    state.SkipWithError("cannot open or cache the file");
    return;
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(c.span));
  // Filled from the cache before timing starts. The loop then visits the same positions as
  // BM_ReadOneByteCached, so the two differ by the cost of Read itself.
  c.pReader->Read(0, c.span, bytes.data());
  long long pos = 0;
  unsigned char b = 0;
  for (auto _ : state) {
    std::memcpy(&b, bytes.data() + pos, 1);
    benchmark::DoNotOptimize(b);
    pos = NextPos(pos, c.span);
  }
}

void BM_LockUnlockBlock(benchmark::State& state) {
  CachedReader c;
  const long long size = state.range(0);
  // The whole block has to lie in the cached range, since nothing is fetched in the loop. From
  // 5000, a size of 3000 stays within the second 4096-byte page, while 12000 reaches to 16999 and
  // touches four pages.
  if (!c.ok || c.span < 5000 + size) {
    state.SkipWithError("cannot open or cache the file");
    return;
  }
  BlockOnly entry(5000, size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.pReader->LockPages(&entry));
    // Undoes the lock within the same iteration, so each round starts from the same state.
    c.pReader->UnlockPages(&entry);
  }
}

// The whole file as the source walks it: headers, every cluster, every
// block read ahead, locked, its frames copied, the cache purged behind.
struct ParseResult {
  long long frames = 0;
  long long bytes = 0;
  int32_t buffers = 0;
  // Starts out false, so each early return from Walk or ParseThroughReader counts as a failure.
  bool ok = false;
};

void Walk(MkvReader& reader, ReadCallback& cb, std::unique_lock<std::mutex>& held,
          ParseResult& out);

ParseResult ParseThroughReader(const std::string& path) {
  ParseResult out;
  IMFByteStream* pStream = OpenFile(path);
  if (!pStream) return out;
  {
    // The order of declaration sets the order of teardown: the lock is let go first, so a late
    // Invoke can finish, then the callback waits for the queue, then the reader goes. The stream
    // is released after the block.
    std::mutex lock;
    MkvReader reader(pStream);
    ReadCallback cb(&reader, lock);
    std::unique_lock<std::mutex> held(lock);
    Walk(reader, cb, held, out);
  }
  pStream->Release();
  return out;
}

void Walk(MkvReader& reader, ReadCallback& cb, std::unique_lock<std::mutex>& held,
          ParseResult& out) {
  {
    // A positive status is the number of bytes the parser needs from the start of the file: 3000
    // fetches bytes 0 to 2999 and the step is tried again. Zero, negative or too large values end
    // the walk, and the bound is checked before the value is narrowed.
    auto needed = [&](long long status) {
      return status > 0 && status <= INT32_MAX &&
             cb.Fetch(held, 0, static_cast<int32_t>(status)) == 0;
    };
    mkvparser::EBMLHeader header;
    long long pos = 0;
    long long status;
    if (cb.Fetch(held, 0, 1024) != 0) return;
    while ((status = header.Parse(&reader, pos)) != 0) {
      if (!needed(status)) return;
    }
    mkvparser::Segment* pSegment = nullptr;
    while ((status = mkvparser::Segment::Create(&reader, pos, pSegment)) != 0) {
      if (!needed(status)) return;
    }
    // From here on the segment is owned by this function, and each way out has to delete it.
    while ((status = pSegment->ParseHeaders()) != 0) {
      if (!needed(status)) {
        delete pSegment;
        return;
      }
    }
    // Runs a parser step until it no longer asks for data. The step reports the missing range in p
    // and len, which is fetched before the same step is repeated; any other status goes to the
    // caller, and a failed fetch becomes -1.
    auto ranged = [&](auto op) {
      for (;;) {
        long long p = 0;
        int32_t len = 0;
        const long long s = op(p, len);
        if (s != mkvparser::E_BUFFER_NOT_FULL) return s;
        if (cb.Fetch(held, p, len) != 0) return static_cast<long long>(-1);
      }
    };
    // Shared by all frames, so it allocates only when a frame is larger than those before it.
    std::vector<unsigned char> frame;
    const mkvparser::BlockEntry* pLocked = nullptr;
    bool ok = true;
    for (;;) {
      const long long loaded =
          ranged([&](long long& p, int32_t& len) { return pSegment->LoadCluster(p, len); });
      if (loaded != 0) {
        // A status of 1 is the normal end, with no more clusters; any other nonzero value is an
        // error.
        ok = loaded == 1;
        break;
      }
      const mkvparser::Cluster* pCluster = pSegment->GetLast();
      long long parsed;
      // Zero means there may be more to parse in this cluster and 1 that it is complete, so the
      // entries are walked only after the whole cluster is parsed.
      do {
        parsed = ranged([&](long long& p, int32_t& len) { return pCluster->Parse(p, len); });
      } while (parsed == 0);
      if (parsed != 1) {
        ok = false;
        break;
      }
      for (int32_t i = 0; i < pCluster->GetEntryCount(); ++i) {
        const mkvparser::BlockEntry* pEntry = nullptr;
        pCluster->GetEntry(i, pEntry);
        const mkvparser::Block* pBlock = pEntry->GetBlock();
        // The block's pages must be in the cache before they can be locked, hence the fetch first.
        // If either step fails, pLocked still names the previous block, which is unlocked after
        // the loop.
        if (cb.Fetch(held, pBlock->m_start, static_cast<int32_t>(pBlock->m_size)) != 0 ||
            reader.LockPages(pEntry) != 0) {
          ok = false;
          break;
        }
        for (int32_t f = 0; f < pBlock->GetFrameCount(); ++f) {
          const mkvparser::Block::Frame& fr = pBlock->GetFrame(f);
          frame.resize(static_cast<size_t>(fr.len));
          reader.Read(fr.pos, fr.len, frame.data());
          ++out.frames;
          out.bytes += fr.len;
        }
        // The previous block is let go only after the new one is locked and copied, so a page that
        // both share stays locked throughout.
        reader.UnlockPages(pLocked);
        pLocked = pEntry;
        // Purges by the start of the current cluster, not of the current block, so the cluster
        // being walked is not given up.
        reader.Purge(pCluster->m_element_start);
      }
      if (!ok) break;
    }
    // The last block is still locked here. This has to come before the segment is deleted, because
    // the entry belongs to it.
    reader.UnlockPages(pLocked);
    out.buffers = reader.GetBufferCount();
    out.ok = ok;
    delete pSegment;
  }
}

void BM_ParseFileThroughReader(benchmark::State& state) {
  const std::string path = BenchFile();
  ParseResult r;
  for (auto _ : state) {
    // Each iteration overwrites the result, so the counters below describe one pass over the file,
    // not the sum.
    r = ParseThroughReader(path);
    if (!r.ok) {
      state.SkipWithError("parsing failed");
      return;
    }
  }
  state.counters["frames"] = static_cast<double>(r.frames);
  state.counters["frame_bytes"] = static_cast<double>(r.bytes);
  state.counters["buffers"] = r.buffers;
}

// The same file, page by page, through the same byte stream and work queue.
void BM_SequentialReadByteStream(benchmark::State& state) {
  const std::string path = BenchFile();
  std::vector<BYTE> page(4096);
  long long total = 0;
  for (auto _ : state) {
    IMFByteStream* pStream = OpenFile(path);
    if (!pStream) {
      state.SkipWithError("cannot open the file");
      return;
    }
    {
      std::mutex lock;
      ReadCallback cb(nullptr, lock);
      // Reset for each pass, so the counter shows the bytes of a single read of the file.
      total = 0;
      for (;;) {
        // No offset is passed: each read continues at the stream's current position. Only one read
        // is outstanding at a time, so a single page buffer is enough.
        if (FAILED(pStream->BeginRead(page.data(), 4096, &cb, nullptr))) break;
        IMFAsyncResult* pResult = cb.WaitResult();
        ULONG got = 0;
        const HRESULT hr = pStream->EndRead(pResult, &got);
        // Gives back the reference Invoke took, once EndRead no longer needs the result.
        pResult->Release();
        // A successful read of zero bytes marks the end of the file.
        if (FAILED(hr) || got == 0) break;
        total += got;
        benchmark::DoNotOptimize(page.data());
      }
    }
    pStream->Release();
  }
  state.counters["bytes"] = static_cast<double>(total);
}

void BM_SequentialReadStdio(benchmark::State& state) {
  const std::string path = BenchFile();
  // Reads 65536 bytes at a time, 16 times the page used with the byte stream, so this reference
  // makes far fewer calls for the same file.
  std::vector<unsigned char> chunk(65536);
  long long total = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      state.SkipWithError("cannot open the file");
      return;
    }
    total = 0;
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) {
      total += static_cast<long long>(n);
      benchmark::DoNotOptimize(chunk.data());
    }
    std::fclose(f);
  }
  state.counters["bytes"] = static_cast<double>(total);
}

BENCHMARK(BM_ReadOneByteCached);
BENCHMARK(BM_ReadOneByteFromArray);
BENCHMARK(BM_LockUnlockBlock)->Arg(3000)->Arg(12000);
BENCHMARK(BM_ParseFileThroughReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialReadByteStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialReadStdio)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the benchmarks, which open files and wait for asynchronous reads through
  // Media Foundation; the matching shutdown follows once they have all finished.
  if (FAILED(MFStartup(MF_VERSION, MFSTARTUP_FULL))) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  MFShutdown();
  return 0;
}
