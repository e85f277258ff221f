// Read-ahead, seen from the byte stream: with no request waiting, a started
// source reads on through the cluster after the current one and stops
// there, at every rate: a faster play needs its bytes sooner, not later.
#include <gtest/gtest.h>

#include <vector>

#include "support/corpus.hpp"
#include "support/module.hpp"
#include "support/scriptbytestream.hpp"

namespace {

using testsupport::ScriptByteStream;

// ffmpeg-cues-front.webm: the Cues lie before the clusters (nothing is read
// for the index once loaded); its clusters start at these file positions
// (mkvinfo: cluster positions 3684, 18399 and 35535 plus the segment's
// payload start, 48).
const long long kSecondCluster = 18447;
const long long kThirdCluster = 35583;
const long long kPage = 4096;

long long FurthestRead(ScriptByteStream* pStream) {
  long long furthest = -1;
  for (const auto& call : pStream->LogOf(ScriptByteStream::Call::BeginRead)) {
    if (call.pos > furthest) furthest = call.pos;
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
  // The rest of the first cluster and the whole second one, page by page,
  // and of the third no more than its header's page.
  EXPECT_GE(FurthestRead(pStream.get()), kThirdCluster / kPage * kPage - kPage);
  EXPECT_LE(FurthestRead(pStream.get()), kThirdCluster / kPage * kPage);
  EXPECT_EQ(S_OK, c.source->Shutdown());
}

INSTANTIATE_TEST_SUITE_P(Rates, ReadAhead, ::testing::Values(1.0f, 1.25f, 2.0f, 0.5f, 0.0f));

}  // namespace
