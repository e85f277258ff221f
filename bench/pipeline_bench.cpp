// One large file through the module as a pipeline plays it, every buffer's
// bytes touched; scripts/bench runs it natively and under Wine beside ffmpeg
// and a plain read. Prints one "key value" line per figure:
//
//   pipeline_bench [--play | --seek | --layout] [--resolver] [--depth N] [--pace MS] FILE
//
// --play plays the file once (for timing the whole process), --seek only
// seeks while playing, neither does both. --layout prints what the parser
// finds in the file (the Cues element, the largest cluster) and plays
// nothing. --resolver creates the source through Media Foundation's source
// resolver (Wine, Windows) instead of the module's handler. --depth keeps N
// requests outstanding per stream (1); --pace keeps the streams within MS of
// each other (500), as a clock-paced pipeline would, so that the cache spans
// what a real playback needs; 0 asks each stream as fast as it delivers.
//
// load_ms            creation until the source is loaded
// load_reads, load_read_bytes   BeginRead calls and bytes asked for by then
// play_ms            Start to the end of the presentation
// steady_us_per_sample  over the second half of the samples
// samples, bytes     delivered
// begin_reads        IMFByteStream::BeginRead calls during load and play
// read_mb            bytes those calls asked for
// seek_first_ms_*    after a seek while playing, until the first sample of
//                    every stream (median and worst of the seeks)
// seek_read_kb_max   the most bytes asked for between a seek and those samples
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/resolver.hpp"
#include "mkvparser/mkvparser.hpp"
#include "support/module.hpp"
#include "support/pipelinedriver.hpp"
#include "tools/filereader.hpp"

namespace {

using testsupport::Action;
using testsupport::Options;
using testsupport::PipelineDriver;
using testsupport::RunResult;
using testsupport::Trigger;

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the reads a source asks of the file stream it wraps, with the time
// each was started.
class CountingByteStream : public IMFByteStream {
 public:
  struct Started {
    double ms;
    ULONG bytes;
  };

  explicit CountingByteStream(IMFByteStream* pInner) : m_pInner(pInner) {}
  long reads() const { return m_reads; }
  long long requested() const { return m_requested; }
  // Bytes asked for by reads started in [fromMs, toMs).
  long long RequestedBetween(double fromMs, double toMs) {
    std::lock_guard<std::mutex> g(m_lock);
    long long n = 0;
    for (const Started& r : m_log)
      if (r.ms >= fromMs && r.ms < toMs) n += r.bytes;
    return n;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMFByteStream) {
      *ppv = static_cast<IMFByteStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --m_cRef;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* p) override {
    return m_pInner->GetCapabilities(p);
  }
  HRESULT STDMETHODCALLTYPE GetLength(QWORD* p) override { return m_pInner->GetLength(p); }
  HRESULT STDMETHODCALLTYPE SetLength(QWORD n) override { return m_pInner->SetLength(n); }
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(QWORD* p) override {
    return m_pInner->GetCurrentPosition(p);
  }
  HRESULT STDMETHODCALLTYPE SetCurrentPosition(QWORD n) override {
    return m_pInner->SetCurrentPosition(n);
  }
  HRESULT STDMETHODCALLTYPE IsEndOfStream(BOOL* p) override { return m_pInner->IsEndOfStream(p); }
  HRESULT STDMETHODCALLTYPE Read(BYTE* pb, ULONG cb, ULONG* pcb) override {
    return m_pInner->Read(pb, cb, pcb);
  }
  HRESULT STDMETHODCALLTYPE BeginRead(BYTE* pb, ULONG cb, IMFAsyncCallback* pCallback,
                                      IUnknown* punkState) override {
    ++m_reads;
    m_requested += cb;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_log.push_back(Started{NowMs(), cb});
    }
    return m_pInner->BeginRead(pb, cb, pCallback, punkState);
  }
  HRESULT STDMETHODCALLTYPE EndRead(IMFAsyncResult* pResult, ULONG* pcb) override {
    return m_pInner->EndRead(pResult, pcb);
  }
  HRESULT STDMETHODCALLTYPE Write(const BYTE* pb, ULONG cb, ULONG* pcb) override {
    return m_pInner->Write(pb, cb, pcb);
  }
  HRESULT STDMETHODCALLTYPE BeginWrite(const BYTE* pb, ULONG cb, IMFAsyncCallback* pCallback,
                                       IUnknown* punkState) override {
    return m_pInner->BeginWrite(pb, cb, pCallback, punkState);
  }
  HRESULT STDMETHODCALLTYPE EndWrite(IMFAsyncResult* pResult, ULONG* pcb) override {
    return m_pInner->EndWrite(pResult, pcb);
  }
  HRESULT STDMETHODCALLTYPE Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD flags,
                                 QWORD* pPos) override {
    return m_pInner->Seek(origin, offset, flags, pPos);
  }
  HRESULT STDMETHODCALLTYPE Flush() override { return m_pInner->Flush(); }
  HRESULT STDMETHODCALLTYPE Close() override { return m_pInner->Close(); }

 private:
  virtual ~CountingByteStream() = default;
  std::atomic<ULONG> m_cRef{1};
  Com<IMFByteStream> m_pInner;
  std::atomic<long> m_reads{0};
  std::atomic<long long> m_requested{0};
  std::mutex m_lock;
  std::vector<Started> m_log;
};

struct Config {
  const char* path = nullptr;
  bool play = true;
  bool seek = true;
  bool layout = false;
  bool resolver = false;
  int depth = 1;
  unsigned pace = 500;
};

// A source over the file, its stream counted; the load figures are printed.
bool Open(const Config& cfg, Com<CountingByteStream>& pCounted, Com<IMFMediaSource>& pSource) {
  Com<IMFByteStream> pFile;
  if (FAILED(testsupport::OpenFile(cfg.path, pFile))) return false;
  pCounted.Attach(new CountingByteStream(pFile.get()));
  const double t0 = NowMs();
  if (cfg.resolver) {
    // The resolver goes by the extension, whatever the file is called.
    const HRESULT hr = bench::ResolveSource(pCounted.get(), L"bench.webm", pSource);
    if (FAILED(hr)) {
      std::fprintf(stderr, "pipeline_bench: the resolver failed: 0x%08lX\n",
                   static_cast<unsigned long>(hr));
      return false;
    }
  } else {
    testsupport::Creation c = testsupport::CreateSource(pCounted.get(), 60000);
    if (FAILED(c.end) || !c.source) return false;
    pSource = c.source;
  }
  std::printf("load_ms %.2f\n", NowMs() - t0);
  std::printf("load_reads %ld\n", pCounted->reads());
  std::printf("load_read_bytes %lld\n", pCounted->requested());
  return true;
}

Options MakeOptions(const Config& cfg) {
  Options options;
  options.depth = cfg.depth;
  options.paceMs = cfg.pace;
  options.digest = testsupport::Digest::kTouch;
  return options;
}

int Play(const Config& cfg) {
  Com<CountingByteStream> pCounted;
  Com<IMFMediaSource> pSource;
  if (!Open(cfg, pCounted, pSource)) {
    std::fprintf(stderr, "pipeline_bench: cannot open %s\n", cfg.path);
    return 1;
  }
  PipelineDriver driver(pSource.get(), MakeOptions(cfg));
  pSource.Reset();
  const RunResult run = driver.Run();
  if (run.end != RunResult::End::kEndOfPresentation) {
    std::fprintf(stderr, "pipeline_bench: the play ended by %s\n",
                 RunResult::EndName(run.end).c_str());
    return 1;
  }
  long long bytes = 0;
  uint64_t sum = 0;
  for (const auto& s : run.samples)
    for (const auto& b : s.buffers) {
      bytes += b.size;
      sum += b.sum;
    }
  std::printf("play_ms %.2f\n", run.events.back().ms);
  if (run.samples.size() >= 2) {
    // The second half of the play, past the start and the cache's growth.
    const size_t mid = run.samples.size() / 2;
    const double from = run.events[run.samples[mid].event].ms;
    const double to = run.events[run.samples.back().event].ms;
    std::printf("steady_us_per_sample %.2f\n",
                (to - from) * 1000 / static_cast<double>(run.samples.size() - 1 - mid));
  }
  std::printf("samples %zu\n", run.samples.size());
  std::printf("bytes %lld\n", bytes);
  std::printf("byte_sum %llu\n", static_cast<unsigned long long>(sum));
  std::printf("begin_reads %ld\n", pCounted->reads());
  std::printf("read_mb %.1f\n", pCounted->requested() / 1e6);
  return 0;
}

// Seeks while playing, to spread positions, each after a few samples.
int Seek(const Config& cfg) {
  Com<CountingByteStream> pCounted;
  Com<IMFMediaSource> pSource;
  if (!Open(cfg, pCounted, pSource)) return 1;
  LONGLONG duration = 0;
  Com<IMFPresentationDescriptor> pPD;
  if (SUCCEEDED(pSource->CreatePresentationDescriptor(pPD.Receive())))
    duration = static_cast<LONGLONG>(MFGetAttributeUINT64(pPD.get(), MF_PD_DURATION, 0));
  Options options = MakeOptions(cfg);
  for (int tenth : {5, 1, 8, 3, 6, 9, 2}) {
    options.script.push_back({Trigger::Samples(20), Action::StartAt(duration / 10 * tenth)});
  }
  options.script.push_back({Trigger::Samples(20), Action::End()});
  PipelineDriver driver(pSource.get(), options);
  pSource.Reset();
  // The driver's times count from the start of Run.
  const double runStart = NowMs();
  const RunResult run = driver.Run();
  std::vector<double> waits;
  long long readMax = 0;
  for (size_t i = 1; i + 1 < run.actions.size(); ++i) {
    // Until every stream that reported the seek has its first sample.
    std::vector<DWORD> seeked, served;
    double last = -1;
    for (size_t k = run.actions[i].eventsBefore; k < run.actions[i + 1].eventsBefore; ++k) {
      const auto& e = run.events[k];
      if (e.type == MEStreamSeeked) seeked.push_back(e.stream);
      if (e.type == MEMediaSample && std::count(seeked.begin(), seeked.end(), e.stream) &&
          !std::count(served.begin(), served.end(), e.stream)) {
        served.push_back(e.stream);
        last = e.ms;
      }
    }
    if (seeked.empty() || served.size() != seeked.size()) continue;
    waits.push_back(last - run.actions[i].ms);
    readMax = std::max(readMax,
                       pCounted->RequestedBetween(runStart + run.actions[i].ms, runStart + last));
  }
  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    std::printf("seeks %zu\n", waits.size());
    std::printf("seek_first_ms_median %.2f\n", waits[waits.size() / 2]);
    std::printf("seek_first_ms_max %.2f\n", waits.back());
    std::printf("seek_read_kb_max %.1f\n", readMax / 1024.0);
  }
  return 0;
}

// What bounds the load and the seek: the Cues element and the clusters.
int Layout(const Config& cfg) {
  tools::FileReader reader;
  if (!reader.Open(cfg.path)) return 1;
  mkvparser::EBMLHeader header;
  long long pos = 0;
  mkvparser::Segment* pSegment = nullptr;
  if (header.Parse(&reader, pos) != 0 || mkvparser::Segment::Create(&reader, pos, pSegment) != 0 ||
      pSegment->ParseHeaders() != 0) {
    delete pSegment;
    std::fprintf(stderr, "pipeline_bench: the parser does not open %s\n", cfg.path);
    return 1;
  }
  int32_t len = 0;
  const mkvparser::SeekHead* const pSeekHead = pSegment->GetSeekHead();
  for (int32_t i = 0; pSeekHead && i < pSeekHead->GetCount(); ++i) {
    const mkvparser::SeekHead::Entry* const pEntry = pSeekHead->GetEntry(i);
    if (pEntry->id == mkvparser::id::kCues) pSegment->ParseCuesAt(pEntry->pos, pos, len);
  }
  const mkvparser::Cues* const pCues = pSegment->GetCues();
  std::printf("cues_bytes %lld\n", pCues ? pCues->m_element_size : 0);
  long long clusters = 0, largest = 0;
  while (pSegment->LoadCluster(pos, len) == 0) {
    const mkvparser::Cluster* const pCluster = pSegment->GetLast();
    if (pCluster->Load(pos, len) != 0) break;
    ++clusters;
    largest = std::max(largest, pCluster->m_element_size);
  }
  std::printf("clusters %lld\n", clusters);
  std::printf("cluster_bytes_max %lld\n", largest);
  std::printf("duration_s %.3f\n", pSegment->GetDuration() / 1e9);
  delete pSegment;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--play") {
      cfg.seek = false;
    } else if (a == "--seek") {
      cfg.play = false;
    } else if (a == "--layout") {
      cfg.layout = true;
    } else if (a == "--resolver") {
      cfg.resolver = true;
    } else if (a == "--depth" && i + 1 < argc) {
      cfg.depth = std::atoi(argv[++i]);
    } else if (a == "--pace" && i + 1 < argc) {
      cfg.pace = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (a[0] != '-' && !cfg.path) {
      cfg.path = argv[i];
    } else {
      cfg.path = nullptr;
      break;
    }
  }
  if (!cfg.path) {
    std::fprintf(stderr,
                 "usage: pipeline_bench [--play | --seek | --layout] [--resolver] [--depth N] "
                 "[--pace MS] FILE\n");
    return 2;
  }
  if (cfg.layout) return Layout(cfg);

  testsupport::MediaFoundation mf;
  if (FAILED(mf.status())) return 1;
  if (cfg.play && Play(cfg) != 0) return 1;
  if (cfg.seek && Seek(cfg) != 0) return 1;
  return 0;
}
