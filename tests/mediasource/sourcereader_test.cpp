// A second, independent client: Media Foundation's own source reader (Wine's
// here) reads our source with every stream selected and the native media
// types, so no decoder comes between; every buffer it hands out must be the
// oracle's frame, in order, per track; after SetCurrentPosition, each
// stream's first sample is the one the oracle lands on.
#include <gtest/gtest.h>

#include <algorithm>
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

// A seek as a transcoder makes it: SetCurrentPosition before the first read,
// in the middle of the file (between two key frames, or two blocks for audio
// alone or a video with one key frame) and beyond its end, every stream selected. Each stream's
// first sample is the oracle's landing, with or without cues.
TEST(SourceReader, SetCurrentPositionLandsWhereTheOracleSays) {
  testsupport::MediaFoundation mf;
  ASSERT_EQ(S_OK, mf.status());
  for (const auto& file : testsupport::CorpusFiles()) {
    playtest::Oracle oracle;
    ASSERT_EQ("", oracle.Load(file.path, playtest::ListingDir())) << file.name;
    const std::vector<DWORD> streams = oracle.streams();
    const DWORD guide = oracle.video().empty() ? streams.front() : oracle.video().front();
    std::vector<long long> keys;
    long long end_ns = 0;
    for (const playtest::Block& b : oracle.Blocks(guide))
      if (b.key || !oracle.IsVideo(guide)) keys.push_back(b.time_ns);
    for (DWORD id : streams)
      if (!oracle.Blocks(id).empty()) end_ns = std::max(end_ns, oracle.Blocks(id).back().time_ns);
    // A file with one key frame: between two of its frames.
    if (keys.size() < 2) {
      keys.clear();
      for (const playtest::Block& b : oracle.Blocks(guide)) keys.push_back(b.time_ns);
    }
    ASSERT_GE(keys.size(), 2u) << file.name;
    const size_t mid = keys.size() / 2;
    for (LONGLONG target : {(keys[mid - 1] + keys[mid]) / 200 + 1, end_ns / 100 + 10000000}) {
      SCOPED_TRACE(file.name + " at " + std::to_string(target));
      const playtest::Landing land = oracle.Land(target, streams);
      Com<IMFByteStream> pStream;
      ASSERT_EQ(S_OK, testsupport::OpenFile(file.path, pStream));
      testsupport::Creation c = testsupport::CreateSource(pStream.get());
      ASSERT_EQ(S_OK, c.end);
      Com<IMFSourceReader> pReader;
      ASSERT_EQ(S_OK,
                MFCreateSourceReaderFromMediaSource(c.source.get(), nullptr, pReader.Receive()));
      ASSERT_EQ(S_OK, pReader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, TRUE));
      PROPVARIANT position;
      PropVariantInit(&position);
      position.vt = VT_I8;
      position.hVal.QuadPart = target;
      ASSERT_EQ(S_OK, pReader->SetCurrentPosition(GUID_NULL, position));

      // The first sample of each stream, by the reader's stream index.
      std::map<DWORD, Frame> first;
      std::vector<bool> ended(streams.size(), false);
      for (int reads = 0;
           first.size() + std::count(ended.begin(), ended.end(), true) < streams.size() &&
           reads < 10000;
           ++reads) {
        DWORD index = 0, flags = 0;
        LONGLONG timestamp = 0;
        Com<IMFSample> pSample;
        ASSERT_EQ(S_OK, pReader->ReadSample(MF_SOURCE_READER_ANY_STREAM, 0, &index, &flags,
                                            &timestamp, pSample.Receive()));
        ASSERT_EQ(0u, flags & MF_SOURCE_READERF_ERROR);
        ASSERT_LT(index, streams.size());
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
          ended[index] = true;
          continue;
        }
        ASSERT_TRUE(pSample);
        if (first.count(index)) continue;
        Com<IMFMediaBuffer> pBuffer;
        ASSERT_EQ(S_OK, pSample->GetBufferByIndex(0, pBuffer.Receive()));
        BYTE* pData = nullptr;
        DWORD length = 0;
        ASSERT_EQ(S_OK, pBuffer->Lock(&pData, nullptr, &length));
        first[index] =
            Frame{timestamp * 100, std::to_string(length) + " " + tools::Md5Hex(pData, length)};
        pBuffer->Unlock();
      }
      for (DWORD i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE("track " + std::to_string(streams[i]));
        const auto samples = oracle.Samples(streams[i], land.first.at(streams[i]));
        if (samples.empty()) {
          EXPECT_TRUE(ended[i]);
          continue;
        }
        ASSERT_EQ(1u, first.count(i));
        const playtest::ExpectedSample& want = samples.front();
        EXPECT_EQ(want.time * 100, first[i].time_ns);
        EXPECT_EQ(std::to_string(want.buffers[0].size) + " " + want.buffers[0].md5,
                  first[i].size_md5);
      }
      pReader.Reset();
    }
  }
}

}  // namespace
