// The EBML header of every file written by a real muxer.
#include <gtest/gtest.h>

#include <string>

#include "mkvparser/mkvparser.hpp"
#include "support/corpus.hpp"
#include "support/memreader.hpp"
#include "tools/filereader.hpp"

using namespace mkvparser;
using namespace testsupport;

namespace {

TEST(CorpusHeader, EveryFileHasTheDocTypeItClaims) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    tools::FileReader reader;
    ASSERT_TRUE(reader.Open(f.path));
    EBMLHeader h;
    long long pos = 0;
    ASSERT_EQ(h.Parse(&reader, pos), 0);
    ASSERT_NE(h.m_docType, nullptr);
    EXPECT_EQ(std::string(h.m_docType), f.Tag("doctype"));
    EXPECT_EQ(h.m_version, 1);
    EXPECT_EQ(h.m_readVersion, 1);
    EXPECT_EQ(h.m_maxIdLength, 4);
    EXPECT_EQ(h.m_maxSizeLength, 8);
    EXPECT_GE(h.m_docTypeVersion, h.m_docTypeReadVersion);
    EXPECT_GT(pos, 0);
    EXPECT_LT(pos, reader.size());
  }
}

// A download in progress: the header is parsed from exactly the bytes that
// each needed position asks for, and ends where the whole-file parse ends.
TEST(CorpusHeader, ParsesFromNeededPositionsWithTotalUnknown) {
  for (const CorpusFile& f : CorpusFiles()) {
    SCOPED_TRACE(f.name);
    MemReader reader(ReadFileBytes(f.path));
    ASSERT_GT(reader.size(), 0);
    EBMLHeader whole;
    long long wholePos = 0;
    ASSERT_EQ(whole.Parse(&reader, wholePos), 0);

    reader.SetTotalKnown(false);
    reader.SetAvailable(0);
    EBMLHeader h;
    long long pos = 0, result;
    int calls = 0;
    while ((result = h.Parse(&reader, pos)) > 0 && ++calls < 64) reader.SetAvailable(result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(pos, wholePos);
    EXPECT_LE(reader.available(), wholePos + 8) << "asked for far more than the header";
    EXPECT_EQ(reader.reads_beyond_available(), 0);
  }
}

}  // namespace
