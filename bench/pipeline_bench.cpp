// One large file through the module as a pipeline plays it, every buffer's
// bytes touched; bench/pipeline.sh runs it natively and under Wine beside
// ffmpeg and a plain read. Prints one "key value" line per figure:
//
//   pipeline_bench FILE [DEPTH [PACE_MS]]
//
// DEPTH requests are kept outstanding per stream (1); PACE_MS (500) keeps
// the streams within that much of each other, as a clock-paced pipeline
// would, so that the cache spans what a real playback needs (0: each stream
// as fast as it delivers).
//
// load_ms            creation through the handler, until the source is loaded
// play_ms            Start to the end of the presentation
// samples, bytes     delivered
// begin_reads        IMFByteStream::BeginRead calls during load and play
// read_mb            bytes those calls asked for
// seek_first_ms_*    after a seek while playing, until the first sample of
//                    every stream (median and worst of the seeks)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/module.hpp"
#include "support/pipelinedriver.hpp"

namespace {

using testsupport::Action;
using testsupport::Options;
using testsupport::PipelineDriver;
using testsupport::RunResult;
using testsupport::Trigger;

// Counts the reads a source asks of the file stream it wraps.
class CountingByteStream : public IMFByteStream {
 public:
  explicit CountingByteStream(IMFByteStream* pInner) : m_pInner(pInner) {}
  long reads() const { return m_reads; }
  long long requested() const { return m_requested; }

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
};

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A source over the file, its stream counted; load_ms is printed.
bool Open(const char* path, Com<CountingByteStream>& pCounted, Com<IMFMediaSource>& pSource) {
  Com<IMFByteStream> pFile;
  if (FAILED(testsupport::OpenFile(path, pFile))) return false;
  pCounted.Attach(new CountingByteStream(pFile.get()));
  const double t0 = NowMs();
  testsupport::Creation c = testsupport::CreateSource(pCounted.get(), 60000);
  if (FAILED(c.end) || !c.source) return false;
  std::printf("load_ms %.1f\n", NowMs() - t0);
  pSource = c.source;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pipeline_bench FILE [DEPTH [PACE_MS]]\n");
    return 2;
  }
  const int depth = argc > 2 ? std::atoi(argv[2]) : 1;
  const unsigned pace = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 500;
  testsupport::MediaFoundation mf;
  if (FAILED(mf.status())) return 1;

  LONGLONG duration = 0;
  {
    Com<CountingByteStream> pCounted;
    Com<IMFMediaSource> pSource;
    if (!Open(argv[1], pCounted, pSource)) {
      std::fprintf(stderr, "pipeline_bench: cannot open %s\n", argv[1]);
      return 1;
    }
    Com<IMFPresentationDescriptor> pPD;
    if (SUCCEEDED(pSource->CreatePresentationDescriptor(pPD.Receive())))
      duration = static_cast<LONGLONG>(MFGetAttributeUINT64(pPD.get(), MF_PD_DURATION, 0));
    Options options;
    options.depth = depth;
    options.paceMs = pace;
    options.digest = testsupport::Digest::kTouch;
    PipelineDriver driver(pSource.get(), options);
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
    std::printf("play_ms %.1f\n", run.events.back().ms);
    std::printf("samples %zu\n", run.samples.size());
    std::printf("bytes %lld\n", bytes);
    std::printf("byte_sum %llu\n", static_cast<unsigned long long>(sum));
    std::printf("begin_reads %ld\n", pCounted->reads());
    std::printf("read_mb %.1f\n", pCounted->requested() / 1e6);
  }

  // Seeks while playing, to spread positions, each after a few samples.
  {
    Com<CountingByteStream> pCounted;
    Com<IMFMediaSource> pSource;
    if (!Open(argv[1], pCounted, pSource)) return 1;
    Options options;
    options.depth = depth;
    options.paceMs = pace;
    options.digest = testsupport::Digest::kTouch;
    for (int tenth : {5, 1, 8, 3, 6, 9, 2}) {
      options.script.push_back({Trigger::Samples(20), Action::StartAt(duration / 10 * tenth)});
    }
    options.script.push_back({Trigger::Samples(20), Action::End()});
    PipelineDriver driver(pSource.get(), options);
    pSource.Reset();
    const RunResult run = driver.Run();
    std::vector<double> waits;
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
      if (!seeked.empty() && served.size() == seeked.size())
        waits.push_back(last - run.actions[i].ms);
    }
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
      std::printf("seeks %zu\n", waits.size());
      std::printf("seek_first_ms_median %.2f\n", waits[waits.size() / 2]);
      std::printf("seek_first_ms_max %.2f\n", waits.back());
    }
  }
  return 0;
}
