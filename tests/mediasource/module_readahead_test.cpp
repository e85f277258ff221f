// Read-ahead, seen from the byte stream: with no request waiting, a started
// source reads on through the cluster after the current one and stops
// there, at every rate: a faster play needs its bytes sooner, not later.
// Behind the streams the cache is trimmed only up to the stream furthest
// behind: what it still needs is never read twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "support/corpus.hpp"
#include "support/module.hpp"
#include "support/scriptbytestream.hpp"
#include "tests/mediasource/moduleprobe.hpp"

namespace {

using testsupport::ScriptByteStream;

// ffmpeg-cues-front.webm: the Cues lie before the clusters (nothing is read
// for the index once loaded); its clusters start at these file positions
// (mkvinfo: cluster positions 3684, 18399 and 35535 plus the segment's
// payload start, 48).
const long long kSecondCluster = 18447;
const long long kThirdCluster = 35583;
const long long kPage = 4096;

// Where the furthest read asked of the stream ends.
long long FurthestRead(ScriptByteStream* pStream) {
  long long furthest = -1;
  for (const auto& call : pStream->LogOf(ScriptByteStream::Call::BeginRead)) {
    if (call.pos + call.size > furthest) furthest = call.pos + call.size;
  }
  return furthest;
}

size_t Reads(ScriptByteStream* pStream) {
  return pStream->LogOf(ScriptByteStream::Call::BeginRead).size();
}

// Waits until the stream has taken no read for quietMs, or 5 s passed.
void WaitForQuiet(ScriptByteStream* pStream, DWORD quietMs) {
  const DWORD start = GetTickCount();
  size_t seen = Reads(pStream);
  DWORD since = GetTickCount();
  while (GetTickCount() - start < 5000 && GetTickCount() - since < quietMs) {
    Sleep(10);
    const size_t now = Reads(pStream);
    if (now != seen) {
      seen = now;
      since = GetTickCount();
    }
  }
}

bool WaitForStarted(IMFMediaSource* pSource) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < 5000) {
    Com<IMFMediaEvent> pEvent;
    if (FAILED(pSource->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive()))) {
      Sleep(1);
      continue;
    }
    MediaEventType met = MEUnknown;
    pEvent->GetType(&met);
    if (met == MESourceStarted) return true;
  }
  return false;
}

class ReadAhead : public ::testing::TestWithParam<float> {};

TEST_P(ReadAhead, GoesOneClusterBeyondTheCurrentOneAtEveryRate) {
  const float rate = GetParam();
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  std::string path;
  for (const auto& f : testsupport::CorpusFiles()) {
    if (f.name == "ffmpeg-cues-front.webm") path = f.path;
  }
  ASSERT_FALSE(path.empty());
  Com<ScriptByteStream> pStream;
  pStream.Attach(new ScriptByteStream(testsupport::ReadFileBytes(path)));
  testsupport::Creation c = testsupport::CreateSource(pStream.get());
  ASSERT_EQ(S_OK, c.end);
  // Loading reads the headers and the first cluster's first blocks only.
  const long long loaded = FurthestRead(pStream.get());
  ASSERT_LT(loaded, kSecondCluster);

  Com<IMFRateControl> pRate;
  ASSERT_EQ(S_OK, c.source.As(pRate));
  ASSERT_EQ(S_OK, pRate->SetRate(FALSE, rate));
  // Stopped, the source reads nothing ahead.
  WaitForQuiet(pStream.get(), 200);
  const size_t readsStopped = Reads(pStream.get());

  Com<IMFPresentationDescriptor> pPD;
  ASSERT_EQ(S_OK, c.source->CreatePresentationDescriptor(pPD.Receive()));
  PROPVARIANT start;
  PropVariantInit(&start);
  ASSERT_EQ(S_OK, c.source->Start(pPD.get(), nullptr, &start));
  ASSERT_TRUE(WaitForStarted(c.source.get()));
  WaitForQuiet(pStream.get(), 300);

  EXPECT_GT(Reads(pStream.get()), readsStopped);
  // The rest of the first cluster and the whole second one, and of the
  // third no more than its header's page.
  EXPECT_GT(FurthestRead(pStream.get()), kThirdCluster);
  EXPECT_LE(FurthestRead(pStream.get()), (kThirdCluster / kPage + 1) * kPage);
  EXPECT_EQ(S_OK, c.source->Shutdown());
}

INSTANTIATE_TEST_SUITE_P(Rates, ReadAhead, ::testing::Values(1.0f, 1.25f, 2.0f, 0.5f, 0.0f));

// The pages the stream delivered more than once (4 KiB pages).
std::vector<long long> PagesReadTwice(ScriptByteStream* pStream) {
  std::map<long long, int> reads;
  for (const auto& r : pStream->LogOf(ScriptByteStream::Call::EndRead))
    for (long long p = r.pos / kPage * kPage; p < r.pos + r.size; p += kPage) ++reads[p];
  std::vector<long long> twice;
  for (const auto& page : reads)
    if (page.second > 1) twice.push_back(page.first);
  return twice;
}

// Asks the stream for one sample at a time until its end of stream: the
// samples it gave, or -1 when it failed or stalled.
int Drain(IMFMediaStream* pStream) {
  int samples = 0;
  if (FAILED(pStream->RequestSample(nullptr))) return -1;
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < 10000) {
    Com<IMFMediaEvent> pEvent;
    if (FAILED(pStream->GetEvent(MF_EVENT_FLAG_NO_WAIT, pEvent.Receive()))) {
      Sleep(1);
      continue;
    }
    MediaEventType met = MEUnknown;
    pEvent->GetType(&met);
    if (met == MEEndOfStream) return samples;
    if (met != MEMediaSample) continue;
    ++samples;
    if (FAILED(pStream->RequestSample(nullptr))) return -1;
  }
  return -1;
}

// The cache behind the streams goes up to the cluster of the stream
// furthest behind, never further: with one stream played to its end before
// the other starts (each way round), every page of the file is read once.
TEST(CacheTrim, KeepsWhatTheStreamFurthestBehindNeeds) {
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  std::string path;
  for (const auto& f : testsupport::CorpusFiles()) {
    if (f.name == "ffmpeg-keyint-1.webm") path = f.path;  // 38 clusters, 54 pages
  }
  ASSERT_FALSE(path.empty());
  for (size_t first : {0, 1}) {
    SCOPED_TRACE(first == 0 ? "video to its end, then audio" : "audio to its end, then video");
    Com<ScriptByteStream> pStream;
    pStream.Attach(new ScriptByteStream(testsupport::ReadFileBytes(path)));
    testsupport::Creation c = testsupport::CreateSource(pStream.get());
    ASSERT_EQ(S_OK, c.end);
    std::vector<Com<IMFMediaStream>> streams;
    ASSERT_EQ(S_OK, probe::StartDefault(c.source.get(), streams));
    ASSERT_EQ(2u, streams.size());
    for (auto& s : streams) ASSERT_TRUE(probe::WaitEvent(s.get(), MEStreamStarted));
    // Track 1 is the video, track 2 the audio.
    std::sort(streams.begin(), streams.end(),
              [](const Com<IMFMediaStream>& a, const Com<IMFMediaStream>& b) {
                return probe::StreamId(a.get()) < probe::StreamId(b.get());
              });
    EXPECT_GT(Drain(streams[first].get()), 0);
    EXPECT_GT(Drain(streams[1 - first].get()), 0);
    EXPECT_EQ(S_OK, c.source->Shutdown());
    EXPECT_EQ(std::vector<long long>{}, PagesReadTwice(pStream.get()));
  }
}

}  // namespace
