// A reader failure is passed up unchanged by every parser operation that
// reads: over every corpus file, each operation is repeated with the n-th of
// its reads failing, for every n it makes. The result must be the reader's
// own status each time (never E_BAD_FORMAT, never success), and the same call
// without the failure must then give what it gives on a reader that never
// fails.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster_support.hpp"
#include "clusterhead_support.hpp"
#include "mkvparser/mkvparser.hpp"
#include "segment_support.hpp"
#include "support/corpus.hpp"
#include "support/memreader.hpp"

using namespace mkvparser;
using namespace testsupport;

namespace {

// An HRESULT a byte stream may fail with; no parser status looks like it.
const int kFailure = static_cast<int>(0x80070015);

struct Outcome {
  long long status = 0;
  std::string state;  // what the call left behind
  bool operator==(const Outcome& o) const { return status == o.status && state == o.state; }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.status << " [" << o.state << "]";
}

// A file's reader and what has been parsed of it.
struct State {
  std::unique_ptr<MemReader> reader;
  std::unique_ptr<Segment> segment;
  long long headerEnd = -1;
};

enum class Stage { kNothing, kHeaderEnd, kSegment, kHeaders, kWalked };

State Prepare(const std::vector<unsigned char>& bytes, Stage stage) {
  State s;
  s.reader.reset(new MemReader(bytes));
  if (stage == Stage::kNothing) return s;
  EBMLHeader header;
  EXPECT_EQ(header.Parse(s.reader.get(), s.headerEnd), 0);
  if (stage == Stage::kHeaderEnd) return s;
  Segment* pSegment = nullptr;
  EXPECT_EQ(Segment::Create(s.reader.get(), s.headerEnd, pSegment), 0);
  s.segment.reset(pSegment);
  if (stage == Stage::kSegment || pSegment == nullptr) return s;
  EXPECT_EQ(pSegment->ParseHeaders(), 0);
  if (stage == Stage::kHeaders) return s;
  long long pos;
  int32_t len;
  while (pSegment->LoadCluster(pos, len) == 0) {
  }
  return s;
}

using Operation = std::function<Outcome(State&)>;

// The operation on a state prepared afresh for each n: for operations that
// may keep what they completed before a failure (header parsing).
void EachFailureOnAFreshState(const std::vector<unsigned char>& bytes, Stage stage,
                              const Operation& run) {
  State normal = Prepare(bytes, stage);
  normal.reader->ResetCounters();
  const Outcome expected = run(normal);
  // A state that already holds everything the operation needs reads nothing.
  const long long reads = normal.reader->read_calls();
  for (long long n = 1; n <= reads; ++n) {
    State s = Prepare(bytes, stage);
    s.reader->FailNthRead(n, kFailure);
    const Outcome failed = run(s);
    s.reader->FailNthRead(0, 0);
    const Outcome again = run(s);
    if (failed.status != kFailure || !(again == expected)) {
      ADD_FAILURE() << "read " << n << " of " << reads << " failing gave " << failed << ", then "
                    << again << " where " << expected << " was due";
      return;
    }
  }
}

// A walk through a file, step by step, on a state that never fails and on
// twins of it: for a step that makes R reads, twin n fails its n-th read and
// then repeats the step without failure, so every twin stands where the
// state does after each step, whatever a failed attempt kept of its work.
class Walk {
 public:
  Walk(const std::vector<unsigned char>& bytes, Stage stage)
      : m_bytes(bytes), m_stage(stage), m_normal(Prepare(bytes, stage)) {}

  State& normal() { return m_normal; }

  // A step taken without failures, everywhere.
  void Apply(const Operation& op) {
    op(m_normal);
    for (State& twin : m_twins) op(twin);
    m_log.push_back(op);
  }

  // The normal outcome of the step. With bNoStatus the step reports a
  // failure as status 0 (false) and must leave the state as it found it.
  Outcome Step(const Operation& step, bool bNoStatus = false) {
    const std::string before = SegmentState(*m_normal.segment);
    m_normal.reader->ResetCounters();
    const Outcome expected = step(m_normal);
    const long long reads = m_normal.reader->read_calls();
    while (static_cast<long long>(m_twins.size()) < reads) m_twins.push_back(Fresh());
    bool bReported = false;
    for (size_t i = 0; i < m_twins.size(); ++i) {
      State& twin = m_twins[i];
      const long long n = static_cast<long long>(i) + 1;
      if (n <= reads) {
        twin.reader->FailNthRead(n, kFailure);
        const Outcome failed = step(twin);
        twin.reader->FailNthRead(0, 0);
        const bool bPassed =
            bNoStatus ? failed.status == 0 && failed.state == before : failed.status == kFailure;
        if (!bPassed && !bReported) {
          ADD_FAILURE() << "read " << n << " of " << reads << " failing gave " << failed
                        << " where "
                        << (bNoStatus ? "0 [" + before + "]" : std::to_string(kFailure))
                        << " was due";
          bReported = true;
        }
      }
      const Outcome again = step(twin);
      if (!(again == expected) && !bReported) {
        ADD_FAILURE() << "after read " << n << " of " << reads << " failed: " << again << " where "
                      << expected << " was due";
        bReported = true;
      }
    }
    m_log.push_back(step);
    return expected;
  }

 private:
  State Fresh() {
    State s = Prepare(m_bytes, m_stage);
    for (const Operation& op : m_log) op(s);
    return s;
  }

  const std::vector<unsigned char>& m_bytes;
  const Stage m_stage;
  State m_normal;
  std::vector<State> m_twins;
  std::vector<Operation> m_log;
};

class ReaderFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const CorpusFile& f : CorpusFiles()) files.push_back(f);
    ASSERT_FALSE(files.empty());
  }
  std::vector<CorpusFile> files;
};

TEST_F(ReaderFailures, EBMLHeaderSegmentAndHeaders) {
  for (const CorpusFile& f : files) {
    SCOPED_TRACE(f.name);
    const std::vector<unsigned char> bytes = ReadFileBytes(f.path);
    {
      SCOPED_TRACE("EBMLHeader::Parse");
      EachFailureOnAFreshState(bytes, Stage::kNothing, [](State& s) {
        EBMLHeader h;
        long long pos = -1;
        const long long status = h.Parse(s.reader.get(), pos);
        return Outcome{status, std::to_string(pos) + " " + (h.m_docType ? h.m_docType : "-") + " " +
                                   std::to_string(h.m_docTypeVersion)};
      });
    }
    {
      SCOPED_TRACE("Segment::Create");
      EachFailureOnAFreshState(bytes, Stage::kHeaderEnd, [](State& s) {
        Segment* p = nullptr;
        const long long status = Segment::Create(s.reader.get(), s.headerEnd, p);
        std::unique_ptr<Segment> owned(p);
        return Outcome{status,
                       p ? std::to_string(p->m_start) + "+" + std::to_string(p->m_size) : "none"};
      });
    }
    {
      SCOPED_TRACE("Segment::ParseHeaders");
      EachFailureOnAFreshState(bytes, Stage::kSegment, [](State& s) {
        const long long status = s.segment->ParseHeaders();
        return Outcome{status, Describe(*s.segment)};
      });
    }
    // Cues before the clusters are there already.
    const State headers = Prepare(bytes, Stage::kHeaders);
    const SeekHead* pSeekHead =
        headers.segment->GetCues() ? nullptr : headers.segment->GetSeekHead();
    for (int32_t i = 0; pSeekHead != nullptr && i < pSeekHead->GetCount(); ++i) {
      if (pSeekHead->GetEntry(i)->id != id::kCues) continue;
      SCOPED_TRACE("Segment::ParseCuesAt");
      const long long off = pSeekHead->GetEntry(i)->pos;
      EachFailureOnAFreshState(bytes, Stage::kHeaders, [off](State& s) {
        long long pos = -1;
        int32_t len = -1;
        const long long status = s.segment->ParseCuesAt(off, pos, len);
        const Cues* c = s.segment->GetCues();
        return Outcome{status, c ? std::to_string(c->m_element_start) : "none"};
      });
    }
  }
}

// The linear walk step by step, each new cluster parsed entry by entry
// (its header, Timecode and blocks), and a cluster's test for blocks.
TEST_F(ReaderFailures, LinearWalkClustersAndBlockEntries) {
  for (const CorpusFile& f : files) {
    SCOPED_TRACE(f.name);
    const std::vector<unsigned char> bytes = ReadFileBytes(f.path);
    Walk walk(bytes, Stage::kHeaders);
    const Operation loadStep = [](State& s) {
      long long pos = -1;
      int32_t len = -1;
      const long long status = s.segment->LoadClusterStep(pos, len);
      return Outcome{status, SegmentState(*s.segment)};
    };
    const Operation parseStep = [](State& s) {
      long long pos = -1;
      int32_t len = -1;
      const long long status = s.segment->GetLast()->Parse(pos, len);
      return Outcome{status, SegmentState(*s.segment)};
    };
    long long loaded;
    int32_t clusters = 0;
    do {
      loaded = walk.Step(loadStep).status;
      if (loaded != 0) continue;
      ++clusters;
      long long parsed;
      do parsed = walk.Step(parseStep).status;
      while (parsed == 0);
      EXPECT_EQ(parsed, 1);
    } while (loaded == 0 || loaded == 2);
    EXPECT_EQ(loaded, 1);
    EXPECT_GT(clusters, 0);

    for (int32_t i = 0; i < walk.normal().segment->GetCount(); ++i) {
      const long long off = walk.normal().segment->GetLoadedCluster(i)->GetPosition();
      walk.Step([off](State& s) {
        long long pos = -1;
        int32_t len = -1;
        return Outcome{Cluster::HasBlockEntries(s.segment.get(), off, pos, len), ""};
      });
    }
  }
}

// Succession from preloaded clusters, as after a seek, and the cue points.
TEST_F(ReaderFailures, SuccessionAndCuePoints) {
  for (const CorpusFile& f : files) {
    SCOPED_TRACE(f.name);
    const std::vector<unsigned char> bytes = ReadFileBytes(f.path);
    long long first = -1;
    {
      const State walked = Prepare(bytes, Stage::kWalked);
      ASSERT_GT(walked.segment->GetCount(), 0);
      first = walked.segment->GetFirst()->GetPosition();
    }
    Walk walk(bytes, Stage::kHeaders);
    long long at = first;
    for (int i = 0; i < 1000; ++i) {
      // The end of a cluster of unknown size is known once it is parsed.
      walk.Apply([at](State& s) {
        long long pos;
        int32_t len;
        const Cluster* pCurr = s.segment->PreloadClusterAt(at);
        while (pCurr->Parse(pos, len) == 0) {
        }
        return Outcome();
      });
      const Outcome next = walk.Step([at](State& s) {
        long long pos;
        int32_t len;
        const Cluster* pNext = nullptr;
        const long long status =
            s.segment->ParseNext(s.segment->PreloadClusterAt(at), pNext, pos, len);
        return Outcome{status, pNext ? std::to_string(pNext->GetPosition()) : "none"};
      });
      if (next.status != 0) break;
      at = std::stoll(next.state);
    }
    EXPECT_EQ(walk.normal().segment->GetPreloadCount(),
              Prepare(bytes, Stage::kWalked).segment->GetCount());

    // Cue points one at a time, from wherever the headers or the seek head
    // put the cue index.
    walk.Apply([](State& s) {
      const SeekHead* pSeekHead = s.segment->GetSeekHead();
      for (int32_t i = 0; pSeekHead != nullptr && i < pSeekHead->GetCount(); ++i) {
        long long pos;
        int32_t len;
        if (pSeekHead->GetEntry(i)->id == id::kCues)
          s.segment->ParseCuesAt(pSeekHead->GetEntry(i)->pos, pos, len);
      }
      return Outcome();
    });
    if (walk.normal().segment->GetCues() == nullptr) continue;
    int32_t loaded = 0;
    for (;;) {
      const Outcome step = walk.Step(
          [](State& s) {
            const bool bLoaded = s.segment->GetCues()->LoadNextCuePoint();
            return Outcome{bLoaded ? 1 : 0, SegmentState(*s.segment)};
          },
          true);
      if (step.status == 0) break;
      ++loaded;
    }
    EXPECT_GT(loaded, 0);
    EXPECT_TRUE(walk.normal().segment->GetCues()->IsFullyParsed());
  }
}

// A track's first block and its seek over the loaded clusters, which parse
// the clusters as far as they need.
TEST_F(ReaderFailures, TrackFirstAndSeek) {
  for (const CorpusFile& f : files) {
    SCOPED_TRACE(f.name);
    const std::vector<unsigned char> bytes = ReadFileBytes(f.path);
    const State walked = Prepare(bytes, Stage::kWalked);
    const auto Where = [](const BlockEntry* e) {
      return e == nullptr ? std::string("null")
             : e->EOS()   ? std::string("eos")
                          : std::to_string(e->GetBlock()->m_start);
    };
    for (int32_t t = 0; t < walked.segment->GetTracks()->GetTracksCount(); ++t) {
      SCOPED_TRACE("track " + std::to_string(t));
      EachFailureOnAFreshState(bytes, Stage::kWalked, [t, &Where](State& s) {
        const BlockEntry* e = nullptr;
        const long long status = s.segment->GetTracks()->GetTrackByIndex(t)->GetFirst(e);
        return Outcome{status, Where(e)};
      });
      for (long long time : {1500000000LL, 2900000000LL}) {
        EachFailureOnAFreshState(bytes, Stage::kWalked, [t, time, &Where](State& s) {
          const BlockEntry* e = nullptr;
          const long long status = s.segment->GetTracks()->GetTrackByIndex(t)->Seek(time, e);
          return Outcome{status, Where(e)};
        });
      }
    }
  }
}

// A cluster's head read where the walk found it, and the searches for heads
// from inside the cluster before it and over the file's tail.
TEST_F(ReaderFailures, ClusterHeads) {
  for (const CorpusFile& f : files) {
    SCOPED_TRACE(f.name);
    const std::vector<unsigned char> bytes = ReadFileBytes(f.path);
    const State walked = Prepare(bytes, Stage::kWalked);
    const int32_t count = walked.segment->GetCount();
    ASSERT_GE(count, 2);
    const long long at = walked.segment->GetLoadedCluster(count / 2)->m_element_start;
    const long long prev = walked.segment->GetLoadedCluster(count / 2 - 1)->m_element_start;
    const long long last = walked.segment->GetLast()->m_element_start;
    const long long total = static_cast<long long>(bytes.size());
    const long long tail = total - 20000 > last ? last : total - 20000;
    const auto Outcomes = [](const Found& found) { return Outcome{found.status, Str(found)}; };
    {
      SCOPED_TRACE("Segment::ReadClusterHead");
      EachFailureOnAFreshState(bytes, Stage::kHeaders, [at, &Outcomes](State& s) {
        Found found;
        found.status = s.segment->ReadClusterHead(at, found.head, found.pos, found.len);
        return Outcomes(found);
      });
    }
    {
      SCOPED_TRACE("Segment::FindClusterHead");
      EachFailureOnAFreshState(bytes, Stage::kHeaders, [=, &Outcomes](State& s) {
        return Outcomes(SearchOnce(*s.segment, Search::kFirst, prev + (at - prev) / 2, total));
      });
    }
    {
      SCOPED_TRACE("Segment::FindLastClusterHead");
      EachFailureOnAFreshState(bytes, Stage::kHeaders, [=, &Outcomes](State& s) {
        return Outcomes(SearchOnce(*s.segment, Search::kLast, tail > 0 ? tail : 0, total));
      });
    }
  }
}

}  // namespace
