#include "targets.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "mkvparser/mkvparser.hpp"
#include "mkvparser/segment_support.hpp"
#include "support/memreader.hpp"

namespace fuzz {

namespace {

using testsupport::MemReader;
using testsupport::Reveal;
using testsupport::Revealed;

// Stops the run: libFuzzer records the input as a crash.
[[noreturn]] void Fail() {
  std::abort();
}

std::vector<uint8_t> Bytes(const uint8_t* data, size_t size) {
  return size == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + size);
}

struct Header {
  long long status = 0;
  long long end = -1;
  std::string fields;

  bool operator==(const Header& o) const {
    return status == o.status && end == o.end && fields == o.fields;
  }
};

Header Finish(const mkvparser::EBMLHeader& h, long long status, long long pos) {
  Header out;
  out.status = status;
  if (status != 0) return out;
  out.end = pos;
  out.fields = std::to_string(h.m_version) + "/" + std::to_string(h.m_readVersion) + "/" +
               std::to_string(h.m_maxIdLength) + "/" + std::to_string(h.m_maxSizeLength) + "/" +
               (h.m_docType ? h.m_docType : "-") + "/" + std::to_string(h.m_docTypeVersion) + "/" +
               std::to_string(h.m_docTypeReadVersion);
  return out;
}

enum class Pattern { kOneByte, kNeeded, kChunks };

// The EBML header with the bytes revealed in steps; each call that asks for
// more must ask for bytes it does not have yet.
Header ParseHeaderRevealing(MemReader& reader, Pattern pattern, uint32_t seed) {
  mkvparser::EBMLHeader header;
  reader.SetAvailable(0);
  long long pos = 0, result;
  uint64_t state = seed | 1u;
  for (;;) {
    result = header.Parse(&reader, pos);
    if (result <= 0 || reader.available() >= reader.size()) break;
    if (result <= reader.available()) Fail();
    switch (pattern) {
      case Pattern::kOneByte:
        reader.SetAvailable(reader.available() + 1);
        break;
      case Pattern::kNeeded:
        reader.SetAvailable(result);
        break;
      case Pattern::kChunks:
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        reader.SetAvailable(reader.available() + 1 + static_cast<long long>((state >> 33) % 600));
        break;
    }
  }
  return Finish(header, result, pos);
}

// The steps are a function of the input, so a failing input replays them.
uint32_t SeedOf(const std::vector<uint8_t>& bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

}  // namespace

int FuzzParse(const uint8_t* data, size_t size) {
  MemReader reader(Bytes(data, size));
  mkvparser::EBMLHeader header;
  long long pos = 0;
  if (header.Parse(&reader, pos) != 0) return 0;

  mkvparser::Segment* pSegment = nullptr;
  if (mkvparser::Segment::Create(&reader, pos, pSegment) != 0) return 0;
  if (pSegment->ParseHeaders() == 0) {
    // What a source does next: the cue index the seek head points to, the
    // duration, every track.
    const mkvparser::SeekHead* pSeekHead = pSegment->GetSeekHead();
    for (int32_t i = 0; pSeekHead != nullptr && i < pSeekHead->GetCount(); ++i) {
      const mkvparser::SeekHead::Entry* pEntry = pSeekHead->GetEntry(i);
      if (pEntry->id != mkvparser::id::kCues) continue;
      long long cuesPos;
      int32_t cuesLen;
      if (pSegment->ParseCuesAt(pEntry->pos, cuesPos, cuesLen) == mkvparser::E_BUFFER_NOT_FULL &&
          cuesPos + cuesLen <= reader.available())
        Fail();  // it asked for bytes it had
    }
    pSegment->GetDuration();
    testsupport::Describe(*pSegment);
  }
  delete pSegment;
  if (reader.reads_beyond_available() != 0) Fail();
  return 0;
}

int FuzzIncremental(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes = Bytes(data, size);
  const uint32_t seed = SeedOf(bytes);
  for (bool totalKnown : {true, false}) {
    MemReader whole(bytes);
    whole.SetTotalKnown(totalKnown);
    mkvparser::EBMLHeader header;
    long long pos = 0;
    const long long status = header.Parse(&whole, pos);
    const Header expectedHeader = Finish(header, status, pos);

    for (Pattern pattern : {Pattern::kOneByte, Pattern::kNeeded, Pattern::kChunks}) {
      if (pattern == Pattern::kOneByte && size > 2048) continue;  // quadratic
      MemReader reader(bytes);
      reader.SetTotalKnown(totalKnown);
      if (!(ParseHeaderRevealing(reader, pattern, seed) == expectedHeader)) Fail();
      if (reader.reads_beyond_available() != 0) Fail();
    }
    if (expectedHeader.status != 0) continue;

    const Revealed expected = testsupport::ParseRevealing(whole, expectedHeader.end, Reveal::kAll);
    if (!expected.fault.empty()) Fail();
    for (Reveal how : {Reveal::kOneByte, Reveal::kRandomChunks, Reveal::kNeeded}) {
      if (how == Reveal::kOneByte && size > 2048) continue;
      MemReader reader(bytes);
      reader.SetTotalKnown(totalKnown);
      const Revealed got = testsupport::ParseRevealing(reader, expectedHeader.end, how, seed);
      if (!got.fault.empty() || got.status != expected.status ||
          got.description != expected.description)
        Fail();
      if (reader.reads_beyond_available() != 0) Fail();
    }
  }
  return 0;
}

}  // namespace fuzz
