// Files larger than 4 GiB. Positions and sizes pass through the parser, the
// reader and the platform's file byte stream as 64-bit values: through a
// size_t, a pointer or a 32-bit length the x86 build would cut them short.
// The files are sparse, so they cost a few pages of disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/com.hpp"
#include "mediasource/mkvreader.hpp"
#include "support/ebmlwriter.hpp"
#include "tests/mediasource/readerdriver.hpp"
#include "tools/md5.hpp"

namespace {

using namespace testsupport;
using mkvparser::E_BUFFER_NOT_FULL;
using TesselSourceLib::MkvReader;
using tools::Md5Hex;

const long long k4GiB = 1LL << 32;

// A file of `size` bytes that are zero outside the extents.
struct SparseImage {
  struct Extent {
    long long pos;
    Bytes bytes;
  };
  long long size = 0;
  std::vector<Extent> extents;

  void Add(long long pos, const Bytes& bytes) {
    extents.push_back({pos, bytes});
    size = std::max(size, pos + static_cast<long long>(bytes.size()));
  }
  bool WriteTo(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    long long end = 0;
    for (const Extent& e : extents) {
      out.seekp(static_cast<std::streamoff>(e.pos));
      out.write(reinterpret_cast<const char*>(e.bytes.data()),
                static_cast<std::streamsize>(e.bytes.size()));
      end = std::max(end, e.pos + static_cast<long long>(e.bytes.size()));
    }
    // A zero byte at the end gives the file its length without writing the gap.
    if (end < size) {
      out.seekp(static_cast<std::streamoff>(size - 1));
      out.put(0);
    }
    return static_cast<bool>(out);
  }
};

class SparseReader : public mkvparser::IMkvReader {
 public:
  explicit SparseReader(const SparseImage& image) : m_image(image) {}

  int Read(long long pos, int32_t len, unsigned char* buf) override {
    if (pos < 0 || len < 0 || buf == nullptr) return -1;
    if (len > m_image.size - pos) return E_BUFFER_NOT_FULL;
    std::memset(buf, 0, static_cast<size_t>(len));
    for (const SparseImage::Extent& e : m_image.extents) {
      const long long begin = std::max(pos, e.pos);
      const long long end = std::min(pos + len, e.pos + static_cast<long long>(e.bytes.size()));
      if (begin < end) {
        std::memcpy(buf + (begin - pos), e.bytes.data() + (begin - e.pos),
                    static_cast<size_t>(end - begin));
      }
    }
    return 0;
  }
  int Length(long long* total, long long* avail) override {
    if (total == nullptr || avail == nullptr) return -1;
    *total = m_image.size;
    *avail = m_image.size;
    return 0;
  }

 private:
  const SparseImage& m_image;
};

// The size of a string element becomes an allocation of size + 1 bytes: on
// x86 a size of 2^32 - 1 would wrap to nothing, 2^32 + 16 to 17 bytes, and
// the copy of the payload would run past them. Such a size cannot be
// allocated there; on x64 it can, and the 4 GiB would be allocated for real.
TEST(LargeFile, StringLongerThanTheAddressSpaceIsAnAllocationFailure) {
  if (sizeof(size_t) > 4) GTEST_SKIP() << "a 64-bit size_t holds every string size";
  for (const long long size : {k4GiB - 1, k4GiB, k4GiB + 16}) {
    SCOPED_TRACE(size);
    const Bytes docType = Id(sid::kDocType) + Vint(static_cast<uint64_t>(size), 8);
    const Bytes header =
        Id(sid::kEBML) + Vint(docType.size() + static_cast<uint64_t>(size), 8) + docType;
    SparseImage image;
    image.Add(0, header);
    image.Add(static_cast<long long>(header.size()), Bytes(4096, 'w'));
    image.size = static_cast<long long>(header.size()) + size;
    SparseReader reader(image);
    mkvparser::EBMLHeader parsed;
    long long pos = 0;
    EXPECT_EQ(parsed.Parse(&reader, pos), mkvparser::E_PARSE_FAILED);
  }
}

// One VP8 track; cluster A at the start, then a Void that takes the second
// cluster B to 4 GiB past A (so that B's position cut to 32 bits is A's), then
// the Cues, found through the seek head, for both clusters.
struct LargeFile {
  SparseImage image;
  long long segmentStart = 0;  // absolute position of the segment's payload
  long long clusterA = 0;      // segment-relative
  long long clusterB = 0;
  Bytes frameA, frameB;
};

Bytes Frame(uint8_t seed) {
  Bytes frame(3000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return frame;
}

Bytes ClusterWith(uint64_t timecode, const Bytes& frame) {
  const Bytes keyHeader = {0x81, 0x00, 0x00, 0x80};
  return Element(sid::kCluster,
                 UInt(sid::kTimecode, timecode) + Element(sid::kSimpleBlock, keyHeader + frame));
}

Bytes CuePointFor(uint64_t time, long long clusterPos) {
  return Element(sid::kCuePoint,
                 UInt(sid::kCueTime, time) +
                     Element(sid::kCueTrackPositions,
                             UInt(sid::kCueTrack, 1) + UInt(sid::kCueClusterPosition,
                                                            static_cast<uint64_t>(clusterPos))));
}

Bytes SeekTo(uint32_t storedId, long long pos) {
  return Element(sid::kSeek, Bin(sid::kSeekID, Id(storedId)) +
                                 UInt(sid::kSeekPosition, static_cast<uint64_t>(pos), 8));
}

LargeFile MakeLargeFile() {
  LargeFile f;
  f.frameA = Frame(1);
  f.frameB = Frame(2);
  const Bytes info =
      Element(sid::kInfo, UInt(sid::kTimecodeScale, 1000000) + Float8(sid::kDuration, 2000.0));
  const Bytes tracks = Element(
      sid::kTracks,
      Element(sid::kTrackEntry,
              UInt(sid::kTrackNumber, 1) + UInt(sid::kTrackUID, 1) + UInt(sid::kTrackType, 1) +
                  Str(sid::kCodecID, "V_VP8") +
                  Element(sid::kVideo, UInt(sid::kPixelWidth, 64) + UInt(sid::kPixelHeight, 48))));
  const Bytes clusterA = ClusterWith(0, f.frameA);
  const Bytes clusterB = ClusterWith(1000, f.frameB);

  // Seek positions are 8 bytes wide, so the seek head's size is known first.
  const long long seekHeadSize = static_cast<long long>(
      Element(sid::kSeekHead,
              SeekTo(sid::kInfo, 0) + SeekTo(sid::kTracks, 0) + SeekTo(sid::kCues, 0))
          .size());
  const long long infoPos = seekHeadSize;
  const long long tracksPos = infoPos + static_cast<long long>(info.size());
  f.clusterA = tracksPos + static_cast<long long>(tracks.size());
  const long long voidPos = f.clusterA + static_cast<long long>(clusterA.size());
  f.clusterB = f.clusterA + k4GiB;
  const long long cuesPos = f.clusterB + static_cast<long long>(clusterB.size());
  const Bytes voidHeader =
      Id(sid::kVoid) + Vint(static_cast<uint64_t>(f.clusterB - voidPos - 9), 8);
  const Bytes cues =
      Element(sid::kCues, CuePointFor(0, f.clusterA) + CuePointFor(1000, f.clusterB));
  const Bytes seekHead =
      Element(sid::kSeekHead, SeekTo(sid::kInfo, infoPos) + SeekTo(sid::kTracks, tracksPos) +
                                  SeekTo(sid::kCues, cuesPos));
  const long long segmentSize = cuesPos + static_cast<long long>(cues.size());

  const Bytes head = EbmlHeader() + Id(sid::kSegment) + Vint(static_cast<uint64_t>(segmentSize), 8);
  f.segmentStart = static_cast<long long>(head.size());
  f.image.Add(0, head + seekHead + info + tracks + clusterA + voidHeader);
  f.image.Add(f.segmentStart + f.clusterB, clusterB + cues);
  return f;
}

class LargeFileReader : public platformtest::MfTest {
 protected:
  void SetUp() override {
    MfTest::SetUp();
    m_file = MakeLargeFile();
    ASSERT_TRUE(m_file.image.WriteTo(kPath));
    const std::wstring wide(kPath, kPath + std::strlen(kPath));
    ASSERT_EQ(MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                           wide.c_str(), m_stream.Receive()),
              S_OK);
  }
  void TearDown() override {
    m_stream.Reset();
    std::remove(kPath);
    MfTest::TearDown();
  }

  static constexpr const char* kPath = "largefile-test.webm";
  LargeFile m_file;
  Com<IMFByteStream> m_stream;
};

// Parses through the reader as the media source does, under the driver's
// lock, fetching what each step asks for; the reader is repositioned first,
// since a jump of gigabytes is never read through.
class Walker {
 public:
  Walker(MkvReader& reader, readertest::Driver& driver)
      : m_reader(reader), m_driver(driver), m_held(driver.lock()) {}

  HRESULT Fetch(long long pos, int32_t len) {
    const HRESULT hr = m_reader.Seek(pos);
    if (FAILED(hr)) return hr;
    return m_driver.Fetch(m_held, pos, len);
  }

  // For the steps that return a needed position, and for those that name a
  // missing range: the step's final status.
  template <class Op>
  long long Needed(Op op) {
    for (int i = 0; i < 16; ++i) {
      const long long status = op();
      if (status <= 0 || status > INT32_MAX) return status;
      if (m_driver.Fetch(m_held, 0, static_cast<int32_t>(status)) != 0) return -100;
    }
    return -101;
  }
  template <class Op>
  long long Ranged(Op op) {
    for (int i = 0; i < 16; ++i) {
      long long pos = -1;
      int32_t len = -1;
      const long long status = op(pos, len);
      if (status != E_BUFFER_NOT_FULL) return status;
      if (Fetch(pos, len) != 0) return -100;
    }
    return -101;
  }

  // The md5 of the cluster's only frame (or what went wrong), and where the
  // frame lies.
  std::string OnlyFrameOf(const mkvparser::Cluster* pCluster, long long* pFramePos) {
    long long parsed;
    do {
      parsed = Ranged([&](long long& pos, int32_t& len) { return pCluster->Parse(pos, len); });
    } while (parsed == 0);
    const mkvparser::BlockEntry* pEntry = nullptr;
    if (parsed != 1 || pCluster->GetEntryCount() != 1 || pCluster->GetEntry(0, pEntry) != 1) {
      return "cluster not parsed";
    }
    const mkvparser::Block* pBlock = pEntry->GetBlock();
    if (pBlock->GetFrameCount() != 1) return "not one frame";
    const mkvparser::Block::Frame& frame = pBlock->GetFrame(0);
    *pFramePos = frame.pos;
    if (Fetch(pBlock->m_start, static_cast<int32_t>(pBlock->m_size)) != 0) return "block read";
    std::vector<unsigned char> bytes(static_cast<size_t>(frame.len));
    if (m_reader.Read(frame.pos, frame.len, bytes.data()) != 0) return "frame not cached";
    return Md5Hex(bytes.data(), bytes.size());
  }

  MkvReader& m_reader;
  readertest::Driver& m_driver;
  std::unique_lock<std::mutex> m_held;
};

TEST_F(LargeFileReader, CueGuidedAndLinearWalksReachTheClusterBeyond4GiB) {
  QWORD length = 0;
  ASSERT_EQ(m_stream->GetLength(&length), S_OK);
  ASSERT_EQ(static_cast<long long>(length), m_file.image.size);
  ASSERT_GT(m_file.image.size, k4GiB + m_file.clusterA);

  MkvReader reader(m_stream.get());
  ASSERT_EQ(reader.Status(), S_OK);
  readertest::Driver driver(&reader);
  Walker walk(reader, driver);
  ASSERT_EQ(walk.Fetch(0, 1024), 0);

  mkvparser::EBMLHeader header;
  long long pos = 0;
  ASSERT_EQ(walk.Needed([&] { return header.Parse(&reader, pos); }), 0);
  mkvparser::Segment* pRaw = nullptr;
  ASSERT_EQ(walk.Needed([&] { return mkvparser::Segment::Create(&reader, pos, pRaw); }), 0);
  std::unique_ptr<mkvparser::Segment> pSegment(pRaw);
  ASSERT_EQ(pSegment->m_start, m_file.segmentStart);
  ASSERT_EQ(walk.Needed([&] { return pSegment->ParseHeaders(); }), 0);
  const mkvparser::Track* pTrack = pSegment->GetTracks()->GetTrackByIndex(0);
  ASSERT_NE(pTrack, nullptr);

  // The Cues, past 4 GiB, through the seek head.
  const mkvparser::SeekHead* pSeekHead = pSegment->GetSeekHead();
  ASSERT_NE(pSeekHead, nullptr);
  long long cuesOff = -1;
  for (int32_t i = 0; i < pSeekHead->GetCount(); ++i) {
    if (pSeekHead->GetEntry(i)->id == 0x0C53BB6B) cuesOff = pSeekHead->GetEntry(i)->pos;
  }
  ASSERT_GT(cuesOff, k4GiB);
  ASSERT_EQ(
      walk.Ranged([&](long long& p, int32_t& l) { return pSegment->ParseCuesAt(cuesOff, p, l); }),
      0);
  const mkvparser::Cues* pCues = pSegment->GetCues();
  ASSERT_NE(pCues, nullptr);
  EXPECT_EQ(pCues->m_element_start, m_file.segmentStart + cuesOff);
  ASSERT_EQ(walk.Fetch(pCues->m_element_start, static_cast<int32_t>(pCues->m_element_size)), 0);
  while (pCues->LoadNextCuePoint()) {
  }
  ASSERT_EQ(pCues->GetCount(), 2);
  const mkvparser::CuePoint* pCP = nullptr;
  const mkvparser::CuePoint::TrackPosition* pTP = nullptr;
  ASSERT_TRUE(pCues->Find(1500000000, pTrack, pCP, pTP));
  EXPECT_EQ(pCP->GetTime(pSegment.get()), 1000000000);
  ASSERT_EQ(pTP->m_pos, m_file.clusterB);

  const std::string md5A = Md5Hex(m_file.frameA.data(), m_file.frameA.size());
  const std::string md5B = Md5Hex(m_file.frameB.data(), m_file.frameB.size());
  long long framePos = -1;
  const mkvparser::Cluster* pCueCluster = pSegment->PreloadClusterAt(pTP->m_pos);
  ASSERT_NE(pCueCluster, nullptr);
  EXPECT_EQ(pCueCluster->m_element_start, m_file.segmentStart + m_file.clusterB);
  EXPECT_EQ(walk.OnlyFrameOf(pCueCluster, &framePos), md5B);
  EXPECT_GT(framePos, k4GiB);

  // Front to back: cluster A, then over the Void to B, then the end.
  const mkvparser::Cluster* pSeen[2] = {};
  for (const mkvparser::Cluster*& pCluster : pSeen) {
    ASSERT_EQ(walk.Ranged([&](long long& p, int32_t& l) { return pSegment->LoadCluster(p, l); }),
              0);
    pCluster = pSegment->GetLast();
  }
  EXPECT_EQ(walk.Ranged([&](long long& p, int32_t& l) { return pSegment->LoadCluster(p, l); }), 1);
  EXPECT_EQ(pSeen[0]->m_element_start, m_file.segmentStart + m_file.clusterA);
  EXPECT_EQ(walk.OnlyFrameOf(pSeen[0], &framePos), md5A);
  EXPECT_LT(framePos, k4GiB);
  EXPECT_EQ(pSeen[1], pCueCluster) << "the preloaded cluster is the one the walk meets";
  EXPECT_EQ(pSeen[1]->GetTime(), 1000000000);
}

}  // namespace
