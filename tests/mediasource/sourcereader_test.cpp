// A second, independent client: Media Foundation's own source reader (Wine's
// here) reads our source with every stream selected and the native media
// types, so no decoder comes between; every buffer it hands out must be the
// oracle's frame, in order, per track.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform.hpp"
// After the platform header, which brings the interfaces it builds on.
#include <mfreadwrite.h>

#include "support/corpus.hpp"
#include "support/module.hpp"
#include "tests/mediasource/playback_oracle.hpp"
#include "tools/md5.hpp"

namespace {

// A buffer as the reader gave it: its sample's time for the first buffer of
// a sample (-1 for later ones), and "size md5".
struct Frame {
  long long time_ns;
  std::string size_md5;
};

TEST(SourceReader, ReadsEveryFrameOfEveryCorpusFile) {
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  for (const auto& file : testsupport::CorpusFiles()) {
    SCOPED_TRACE(file.name);
    Com<IMFByteStream> pStream;
    ASSERT_EQ(S_OK, testsupport::OpenFile(file.path, pStream));
    testsupport::Creation c = testsupport::CreateSource(pStream.get());
    ASSERT_EQ(S_OK, c.end);
    Com<IMFPresentationDescriptor> pPD;
    ASSERT_EQ(S_OK, c.source->CreatePresentationDescriptor(pPD.Receive()));
    DWORD count = 0;
    ASSERT_EQ(S_OK, pPD->GetStreamDescriptorCount(&count));
    std::vector<DWORD> tracks;  // by the reader's stream index
    for (DWORD i = 0; i < count; ++i) {
      BOOL selected = FALSE;
      Com<IMFStreamDescriptor> pSD;
      ASSERT_EQ(S_OK, pPD->GetStreamDescriptorByIndex(i, &selected, pSD.Receive()));
      DWORD id = 0;
      ASSERT_EQ(S_OK, pSD->GetStreamIdentifier(&id));
      tracks.push_back(id);
    }

    Com<IMFSourceReader> pReader;
    ASSERT_EQ(S_OK,
              MFCreateSourceReaderFromMediaSource(c.source.get(), nullptr, pReader.Receive()));
    ASSERT_EQ(S_OK, pReader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, TRUE));
    for (DWORD i = 0; i < count; ++i) {
      Com<IMFMediaType> pNative, pCurrent;
      ASSERT_EQ(S_OK, pReader->GetNativeMediaType(i, 0, pNative.Receive()));
      ASSERT_EQ(S_OK, pReader->GetCurrentMediaType(i, pCurrent.Receive()));
      GUID native = GUID_NULL, current = GUID_NULL;
      pNative->GetGUID(MF_MT_SUBTYPE, &native);
      pCurrent->GetGUID(MF_MT_SUBTYPE, &current);
      EXPECT_TRUE(native == current) << "stream " << i << " would be decoded";
    }

    std::map<long long, std::vector<Frame>> got;
    std::vector<bool> ended(count, false);
    DWORD endedCount = 0;
    // Bounded: far more reads than the largest file has samples.
    for (int reads = 0; endedCount < count && reads < 100000; ++reads) {
      DWORD index = 0, flags = 0;
      LONGLONG timestamp = 0;
      Com<IMFSample> pSample;
      const HRESULT hr = pReader->ReadSample(MF_SOURCE_READER_ANY_STREAM, 0, &index, &flags,
                                             &timestamp, pSample.Receive());
      ASSERT_EQ(S_OK, hr);
      ASSERT_EQ(0u, flags & MF_SOURCE_READERF_ERROR);
      ASSERT_LT(index, count);
      if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
        EXPECT_FALSE(ended[index]) << "second end of stream " << index;
        if (!ended[index]) ++endedCount;
        ended[index] = true;
        continue;
      }
      ASSERT_TRUE(pSample);
      // Wine's reader may start the source a second time, at 0, when a read
      // overtakes its first MESourceStarted: the stream begins again, and says
      // so on its first sample.
      UINT32 discontinuity = 0;
      if (SUCCEEDED(pSample->GetUINT32(MFSampleExtension_Discontinuity, &discontinuity)) &&
          discontinuity) {
        got[tracks[index]].clear();
      }
      DWORD buffers = 0;
      ASSERT_EQ(S_OK, pSample->GetBufferCount(&buffers));
      for (DWORD b = 0; b < buffers; ++b) {
        Com<IMFMediaBuffer> pBuffer;
        ASSERT_EQ(S_OK, pSample->GetBufferByIndex(b, pBuffer.Receive()));
        BYTE* pData = nullptr;
        DWORD length = 0;
        ASSERT_EQ(S_OK, pBuffer->Lock(&pData, nullptr, &length));
        const std::string md5 = tools::Md5Hex(pData, length);
        pBuffer->Unlock();
        // The sample's time is its first frame's; later ones keep the oracle's.
        got[tracks[index]].push_back(
            Frame{b == 0 ? timestamp * 100 : -1, std::to_string(length) + " " + md5});
      }
    }
    EXPECT_EQ(count, endedCount);

    playtest::Oracle oracle;
    ASSERT_EQ("", oracle.Load(file.path, playtest::ListingDir()));
    EXPECT_EQ(oracle.streams(), std::vector<DWORD>(tracks.begin(), tracks.end()));
    for (DWORD track : tracks) {
      SCOPED_TRACE("track " + std::to_string(track));
      // The oracle's samples, buffer by buffer; a sample's time (100 ns)
      // with its first.
      std::vector<Frame> want;
      for (const playtest::ExpectedSample& sample : oracle.Samples(track)) {
        for (size_t b = 0; b < sample.buffers.size(); ++b) {
          want.push_back(
              Frame{b == 0 ? sample.time * 100 : -1,
                    std::to_string(sample.buffers[b].size) + " " + sample.buffers[b].md5});
        }
      }
      const std::vector<Frame>& have = got[track];
      EXPECT_EQ(want.size(), have.size());
      for (size_t i = 0; i < want.size() && i < have.size(); ++i) {
        ASSERT_EQ(want[i].size_md5, have[i].size_md5) << "frame " << i;
        EXPECT_EQ(want[i].time_ns, have[i].time_ns) << "frame " << i;
      }
    }
    // The reader shuts the source down when it goes.
    pReader.Reset();
    EXPECT_EQ(MF_E_SHUTDOWN, c.source->Shutdown());
  }
}

}  // namespace
