// MFCreateFile's byte stream: capabilities, lengths, positions, synchronous
// and asynchronous reads, Seek and Close.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/helpers.hpp"

namespace {

using platformtest::Callback;
using platformtest::Hex;
using platformtest::MfTest;

// Runs the byte stream that MFCreateFile returns against a file whose contents are known. Before
// each test the fixture writes 10000 patterned bytes to a file named after the test and opens it
// for reading; afterwards it releases the stream and deletes the file. The tests move the
// position, read synchronously or through a callback on a work thread, and compare the data and
// the new position with the pattern held in memory.
class FileStream : public MfTest {
 protected:
  void SetUp() override {
    MfTest::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_name = std::string("filestream-") + info->name() + ".bin";
    m_bytes.resize(10000);
    // The i / 256 term shifts the pattern from block to block: byte 0 is 0, but byte 256 is 1792 +
    // 1, which truncates to 1. Without it the pattern would repeat every 256 bytes and a read at a
    // wrong block could go unnoticed.
    for (size_t i = 0; i < m_bytes.size(); ++i) m_bytes[i] = static_cast<BYTE>(i * 7 + i / 256);
    FILE* f = std::fopen(m_name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(m_bytes.data(), 1, m_bytes.size(), f), m_bytes.size());
    std::fclose(f);
    std::wstring wide(m_name.begin(), m_name.end());
    ASSERT_EQ(MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                           wide.c_str(), m_stream.Receive()),
              S_OK);
  }
  void TearDown() override {
    // The stream keeps the file open, so it goes before the file is removed. Reads must have
    // finished by now, because their callbacks use this stream.
    m_stream.Reset();
    std::remove(m_name.c_str());
    MfTest::TearDown();
  }

  // BeginRead of `size` bytes and the EndRead in the callback.
  HRESULT ReadAsync(BYTE* buf, ULONG size, ULONG* got, HRESULT* endResult,
                    Callback** out = nullptr) {
    // The fixture keeps the callback until the test is over, since its Release only counts and
    // never deletes. The buffer and both result pointers must stay valid until the callback has
    // run, so callers wait on `out` before reading them.
    auto* cb = new Callback(
        [this, got, endResult](IMFAsyncResult* r) { *endResult = m_stream->EndRead(r, got); });
    m_callbacks.emplace_back(cb);
    if (out) *out = cb;
    HRESULT hr = m_stream->BeginRead(buf, size, cb, nullptr);
    return hr;
  }

  std::string m_name;
  std::vector<BYTE> m_bytes;
  Com<IMFByteStream> m_stream;
  std::vector<std::unique_ptr<Callback>> m_callbacks;
};

TEST_F(FileStream, CapabilitiesLengthAndPosition) {
  DWORD caps = 0;
  ASSERT_EQ(m_stream->GetCapabilities(&caps), S_OK);
  EXPECT_TRUE(caps & MFBYTESTREAM_IS_READABLE);
  EXPECT_TRUE(caps & MFBYTESTREAM_IS_SEEKABLE);
  EXPECT_FALSE(caps & MFBYTESTREAM_HAS_SLOW_SEEK);
  QWORD len = 0, pos = 1;
  ASSERT_EQ(m_stream->GetLength(&len), S_OK);
  EXPECT_EQ(len, 10000u);
  ASSERT_EQ(m_stream->GetCurrentPosition(&pos), S_OK);
  EXPECT_EQ(pos, 0u);
  ASSERT_EQ(m_stream->SetCurrentPosition(9000), S_OK);
  ASSERT_EQ(m_stream->GetCurrentPosition(&pos), S_OK);
  EXPECT_EQ(pos, 9000u);
  BOOL eos = TRUE;
  EXPECT_EQ(m_stream->IsEndOfStream(&eos), S_OK);
  EXPECT_FALSE(eos);
  // The end is reported as soon as the position equals the length, without a read having to fail
  // first.
  ASSERT_EQ(m_stream->SetCurrentPosition(10000), S_OK);
  EXPECT_EQ(m_stream->IsEndOfStream(&eos), S_OK);
  EXPECT_TRUE(eos);
}

TEST_F(FileStream, MissingFileIsFileNotFound) {
  Com<IMFByteStream> none;
  EXPECT_EQ(MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                         L"no-such-file.webm", none.Receive()),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(none);
}

TEST_F(FileStream, SynchronousReadAdvancesAndStopsAtTheEnd) {
  std::vector<BYTE> buf(4000);
  ULONG got = 0;
  ASSERT_EQ(m_stream->SetCurrentPosition(7000), S_OK);
  ASSERT_EQ(m_stream->Read(buf.data(), 4000, &got), S_OK);
  // From 7000 only 10000 - 7000 = 3000 bytes remain. The next read, at the very end, succeeds with
  // zero bytes.
  EXPECT_EQ(got, 3000u) << "short read at the end";
  EXPECT_EQ(std::memcmp(buf.data(), &m_bytes[7000], 3000), 0);
  QWORD pos = 0;
  m_stream->GetCurrentPosition(&pos);
  EXPECT_EQ(pos, 10000u);
  ASSERT_EQ(m_stream->Read(buf.data(), 10, &got), S_OK);
  EXPECT_EQ(got, 0u);
}

TEST_F(FileStream, BeginReadCompletesOnAWorkThreadAndMovesThePosition) {
  struct Case {
    QWORD pos;
    ULONG size;
    ULONG expected;
  } cases[] = {{0, 1024, 1024}, {4096, 4096, 4096}, {9990, 100, 10}, {10000, 16, 0}};
  for (const auto& c : cases) {
    // The extra byte keeps buf[c.expected] inside the buffer even after a full read, so the filler
    // value can be checked there.
    std::vector<BYTE> buf(c.size + 1, 0xEE);
    ULONG got = 12345;
    HRESULT end = E_FAIL;
    Callback* cb = nullptr;
    ASSERT_EQ(m_stream->SetCurrentPosition(c.pos), S_OK);
    ASSERT_EQ(ReadAsync(buf.data(), c.size, &got, &end, &cb), S_OK);
    ASSERT_TRUE(cb->Wait()) << "read at " << c.pos;
    EXPECT_NE(cb->thread(), GetCurrentThreadId());
    EXPECT_EQ(end, S_OK);
    EXPECT_EQ(got, c.expected) << "read at " << c.pos;
    // At position 10000 there is no byte to take the address of, so the comparison is left out.
    if (c.expected) {
      EXPECT_EQ(std::memcmp(buf.data(), &m_bytes[c.pos], c.expected), 0);
    }
    EXPECT_EQ(buf[c.expected], 0xEE) << "nothing written past the bytes read";
    QWORD pos = 0;
    m_stream->GetCurrentPosition(&pos);
    EXPECT_EQ(pos, c.pos + c.expected);
  }
}

TEST_F(FileStream, SeekFromBeginAndCurrentWithTheCancelFlag) {
  QWORD pos = 0;
  ASSERT_EQ(m_stream->Seek(msoBegin, 5000, 0, &pos), S_OK);
  EXPECT_EQ(pos, 5000u);
  // The offset is signed and counts from the current position: 5000 - 1000 = 4000. The read below
  // confirms that the data follows the reported position.
  ASSERT_EQ(m_stream->Seek(msoCurrent, -1000, MFBYTESTREAM_SEEK_FLAG_CANCEL_PENDING_IO, &pos),
            S_OK);
  EXPECT_EQ(pos, 4000u);
  QWORD cur = 0;
  m_stream->GetCurrentPosition(&cur);
  EXPECT_EQ(cur, 4000u);
  BYTE b = 0;
  ULONG got = 0;
  ASSERT_EQ(m_stream->Read(&b, 1, &got), S_OK);
  EXPECT_EQ(b, m_bytes[4000]);
}

TEST_F(FileStream, CloseEndsReading) {
  HRESULT closed = m_stream->Close();
  // Wine 8's file stream leaves Close unimplemented; Windows and the stand-in
  // close the stream.
  if (closed == E_NOTIMPL) GTEST_SKIP() << "Close is a stub in this Media Foundation (Wine 8)";
  ASSERT_EQ(closed, S_OK);
  BYTE buf[16];
  ULONG got = 0;
  HRESULT end = S_OK;
  HRESULT begin = ReadAsync(buf, 16, &got, &end);
  HRESULT read = m_stream->Read(buf, 16, &got);
  // Only failure is required, not a particular code; the actual value is printed to help when the
  // check fails.
  EXPECT_TRUE(FAILED(begin)) << Hex(begin);
  EXPECT_TRUE(FAILED(read)) << Hex(read);
}

}  // namespace
