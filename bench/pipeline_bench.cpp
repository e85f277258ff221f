// One large file through the module as a pipeline plays it, every buffer's
// bytes touched; scripts/bench runs it natively and under Wine beside ffmpeg
// and a plain read. Prints one "key value" line per figure:
//
//   pipeline_bench [--play | --seek | --load | --clock S | --layout] [--resolver]
//                  [--depth N] [--pace MS] [--duration S] FILE
//
// --play plays the file once (for timing the whole process), --seek only
// seeks while playing, neither does both. --load only loads the source and
// shuts it down (what a play costs beyond the start-up is the difference).
// --clock plays S seconds of media from the start at the speed of a wall
// clock: a sample is taken no earlier than its presentation time, for the
// process's CPU time per second of media. --layout prints what the parser
// finds in the file (the Cues element, the largest cluster) and plays
// nothing. --resolver creates the source through Media Foundation's source
// resolver (Wine, Windows) instead of the module's handler. --depth keeps N
// requests outstanding per stream (1); --pace keeps the streams within MS of
// each other (500), as a clock-paced pipeline would, so that the cache spans
// what a real playback needs; 0 asks each stream as fast as it delivers.
// --duration is the span of the seek targets in a file that has no duration
// (a live one).
//
// load_ms            creation until the source is loaded
// load_reads, load_read_bytes   BeginRead calls and bytes asked for by then
// play_ms            Start to the end of the presentation
// steady_us_per_sample  over the second half of the samples
// samples, bytes     delivered
// begin_reads        IMFByteStream::BeginRead calls during load and play
// read_mb            bytes those calls asked for
// first_start_*      a first start at a position: until the first sample of
//                    every stream, the bytes asked for meanwhile, how far
//                    before (or after) the position the first sample lies
// seek_first_ms_*    after a seek while playing, until the first sample of
//                    every stream (median and worst of the seeks)
// seek_read_kb_*     bytes asked for between a seek and those samples (median
//                    and most)
// seek_miss_s_max    the farthest any seek's first sample lies from its target
// clock_media_s      --clock: the media time played, every stream up to it
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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
  bool load = false;
  unsigned clockSeconds = 0;
  double durationSeconds = 0;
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

LONGLONG Duration(IMFMediaSource* pSource) {
  Com<IMFPresentationDescriptor> pPD;
  if (FAILED(pSource->CreatePresentationDescriptor(pPD.Receive()))) return 0;
  return static_cast<LONGLONG>(MFGetAttributeUINT64(pPD.get(), MF_PD_DURATION, 0));
}

struct Landing {
  bool complete = false;   // every stream the start or seek reported has a sample
  double ms = 0;           // from the command to the last of those first samples
  long long bytes = 0;     // asked for meanwhile
  LONGLONG firstTime = 0;  // the earliest of those samples' times
};

// What followed the command actions[i]: the first sample of every stream
// that reported the start or seek, up to the next command.
Landing Land(const RunResult& run, size_t i, CountingByteStream& counted, double runStart) {
  Landing l;
  const size_t end =
      i + 1 < run.actions.size() ? run.actions[i + 1].eventsBefore : run.events.size();
  std::vector<DWORD> reported, served;
  double last = -1;
  bool any = false;
  for (size_t k = run.actions[i].eventsBefore; k < end; ++k) {
    const auto& e = run.events[k];
    if (e.type == MEStreamSeeked || e.type == MEStreamStarted) reported.push_back(e.stream);
    if (e.type != MEMediaSample || !std::count(reported.begin(), reported.end(), e.stream) ||
        std::count(served.begin(), served.end(), e.stream))
      continue;
    served.push_back(e.stream);
    last = e.ms;
    const auto& sample = run.samples[static_cast<size_t>(e.sample)];
    if (sample.hasTime && (!any || sample.time < l.firstTime)) {
      l.firstTime = sample.time;
      any = true;
    }
  }
  if (reported.empty() || served.size() != reported.size()) return l;
  l.complete = true;
  l.ms = last - run.actions[i].ms;
  l.bytes = counted.RequestedBetween(runStart + run.actions[i].ms, runStart + last);
  return l;
}

// A first start at a position, then seeks while playing, forward and back
// over the file, each after a few samples. The targets fall between key
// frames, as a user's do. The targets are fractions of the file's duration,
// or of --duration for a file that has none.
int Seek(const Config& cfg) {
  Com<CountingByteStream> pCounted;
  Com<IMFMediaSource> pSource;
  if (!Open(cfg, pCounted, pSource)) return 1;
  LONGLONG duration = Duration(pSource.get());
  // A live file may have no duration: the caller tells how long it is.
  if (duration <= 0) duration = static_cast<LONGLONG>(cfg.durationSeconds * 1e7);
  const auto at = [&](double fraction) { return static_cast<LONGLONG>(duration * fraction); };
  Options options = MakeOptions(cfg);
  options.start = Action::StartAt(at(0.37));
  const double targets[] = {0.52, 0.13, 0.83, 0.31, 0.66, 0.94, 0.22, 0.47, 0.06, 0.74};
  for (double t : targets) options.script.push_back({Trigger::Samples(20), Action::StartAt(at(t))});
  options.script.push_back({Trigger::Samples(20), Action::End()});
  PipelineDriver driver(pSource.get(), options);
  pSource.Reset();
  // The driver's times count from the start of Run.
  const double runStart = NowMs();
  const RunResult run = driver.Run();

  // A miss is how far the first sample lies from the target: up to a key
  // frame interval before it when the source seeks by key frame.
  const auto miss = [](const Landing& l, LONGLONG target) {
    return std::abs(static_cast<double>(l.firstTime - target)) / 1e7;
  };
  if (!run.actions.empty()) {
    const Landing first = Land(run, 0, *pCounted.get(), runStart);
    if (first.complete) {
      std::printf("first_start_ms %.2f\n", first.ms);
      std::printf("first_start_read_kb %.1f\n", first.bytes / 1024.0);
      std::printf("first_start_miss_s %.3f\n", miss(first, run.actions[0].action.position));
    }
  }
  std::vector<double> waits;
  std::vector<long long> reads;
  long long readMax = 0;
  double missMax = 0;
  int forward = 0, back = 0;
  LONGLONG previous = run.actions.empty() ? 0 : run.actions[0].action.position;
  for (size_t i = 1; i < run.actions.size(); ++i) {
    const Action& action = run.actions[i].action;
    if (action.kind != Action::kStart || FAILED(run.actions[i].hr)) continue;
    const Landing l = Land(run, i, *pCounted.get(), runStart);
    if (!l.complete) continue;
    waits.push_back(l.ms);
    reads.push_back(l.bytes);
    readMax = std::max(readMax, l.bytes);
    missMax = std::max(missMax, miss(l, action.position));
    ++(action.position > previous ? forward : back);
    previous = action.position;
  }
  std::sort(waits.begin(), waits.end());
  std::sort(reads.begin(), reads.end());
  std::printf("seeks %zu\n", waits.size());
  std::printf("seeks_forward %d\n", forward);
  std::printf("seeks_back %d\n", back);
  if (!waits.empty()) {
    std::printf("seek_first_ms_median %.2f\n", waits[waits.size() / 2]);
    std::printf("seek_first_ms_max %.2f\n", waits.back());
    std::printf("seek_read_kb_median %.1f\n", reads[reads.size() / 2] / 1024.0);
    std::printf("seek_read_kb_max %.1f\n", readMax / 1024.0);
    std::printf("seek_miss_s_max %.3f\n", missMax);
  }
  return 0;
}

// The start-up alone: the source created and loaded, then shut down.
int Load(const Config& cfg) {
  Com<CountingByteStream> pCounted;
  Com<IMFMediaSource> pSource;
  if (!Open(cfg, pCounted, pSource)) return 1;
  pSource->Shutdown();
  return 0;
}

// Plays from the start for a span of media at the speed of a wall clock:
// once a sample has come, the driver takes nothing more until the clock has
// reached the time of every stream's latest sample, as renderers release
// their samples. The next request of each stream is out meanwhile, so that
// the source works ahead of the clock as it would in a pipeline.
int Clock(const Config& cfg) {
  Com<CountingByteStream> pCounted;
  Com<IMFMediaSource> pSource;
  if (!Open(cfg, pCounted, pSource)) return 1;
  Options options = MakeOptions(cfg);
  options.script.push_back({Trigger::Ms(cfg.clockSeconds * 1000), Action::End()});
  std::map<DWORD, LONGLONG> latest;
  std::vector<DWORD> ended;
  size_t seen = 0, seenEvents = 0;
  double origin = 0;
  options.progressMs = 1;
  options.progress = [&](const RunResult& run) {
    for (; seen < run.samples.size(); ++seen) {
      const auto& s = run.samples[seen];
      if (s.hasTime) latest[s.stream] = std::max(latest[s.stream], s.time);
    }
    // A stream that has ended holds the clock back no more.
    for (; seenEvents < run.events.size(); ++seenEvents) {
      const auto& e = run.events[seenEvents];
      if (e.type == MEEndOfStream && !e.fromSource) ended.push_back(e.stream);
    }
    LONGLONG behind = -1;
    for (const auto& l : latest)
      if (!std::count(ended.begin(), ended.end(), l.first))
        behind = behind < 0 ? l.second : std::min(behind, l.second);
    if (behind < 0) return;
    const double due = origin + behind / 1e4;
    const double now = NowMs();
    if (due > now)
      std::this_thread::sleep_for(
          std::chrono::microseconds(static_cast<long long>((due - now) * 1000)));
  };
  PipelineDriver driver(pSource.get(), options);
  pSource.Reset();
  origin = NowMs();
  const RunResult run = driver.Run();
  if (run.end != RunResult::End::kScript && run.end != RunResult::End::kEndOfPresentation) {
    std::fprintf(stderr, "pipeline_bench: the play ended by %s\n",
                 RunResult::EndName(run.end).c_str());
    return 1;
  }
  LONGLONG behind = -1;
  std::map<DWORD, LONGLONG> last;
  for (const auto& s : run.samples)
    if (s.hasTime) last[s.stream] = std::max(last[s.stream], s.time);
  for (const auto& l : last) behind = behind < 0 ? l.second : std::min(behind, l.second);
  std::printf("clock_media_s %.3f\n", std::max<LONGLONG>(behind, 0) / 1e7);
  std::printf("clock_wall_s %.3f\n", (NowMs() - origin) / 1000);
  std::printf("samples %zu\n", run.samples.size());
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
    } else if (a == "--load") {
      cfg.load = true;
    } else if (a == "--clock" && i + 1 < argc) {
      cfg.clockSeconds = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (a == "--duration" && i + 1 < argc) {
      cfg.durationSeconds = std::atof(argv[++i]);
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
                 "usage: pipeline_bench [--play | --seek | --load | --clock S | --layout] "
                 "[--resolver] [--depth N] [--pace MS] [--duration S] FILE\n");
    return 2;
  }
  if (cfg.layout) return Layout(cfg);

  testsupport::MediaFoundation mf;
  if (FAILED(mf.status())) return 1;
  if (cfg.load) return Load(cfg);
  if (cfg.clockSeconds > 0) return Clock(cfg);
  if (cfg.play && Play(cfg) != 0) return 1;
  if (cfg.seek && Seek(cfg) != 0) return 1;
  return 0;
}
