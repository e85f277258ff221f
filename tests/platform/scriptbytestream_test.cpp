// The scriptable byte stream that later tests use for fault and timing cases.
#include "tests/support/scriptbytestream.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/helpers.hpp"

namespace {

using platformtest::Callback;
using platformtest::MfTest;
using testsupport::ScriptByteStream;
using Call = ScriptByteStream::Call;

// Byte i is (i * 13 + 1) mod 256, so byte 20 is 261 - 256 = 5. As 13 is odd, the pattern repeats
// only every 256 bytes, and a read from a slightly wrong offset shows in the data.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
  return v;
}

class ScriptStream : public MfTest {
 protected:
  void SetUp() override {
    MfTest::SetUp();
    m_s.Attach(new ScriptByteStream(Bytes(5000)));
  }
  void TearDown() override {
    m_s.Reset();
    MfTest::TearDown();
  }

  // What one read writes to. It has to outlive the read, since the stream fills buf and the
  // callback writes got and end through a raw pointer.
  struct Read {
    std::vector<BYTE> buf;
    ULONG got = 0;
    HRESULT end = E_PENDING;
    std::unique_ptr<Callback> cb;
  };
  // Starts a read of `size` bytes at `pos`; the callback calls EndRead.
  std::unique_ptr<Read> Start(long long pos, ULONG size, HRESULT* begin = nullptr) {
    // On the heap, so that the pointer the callback captures stays valid when the unique_ptr is
    // returned to the test.
    auto r = std::make_unique<Read>();
    r->buf.assign(size, 0);
    Read* raw = r.get();
    r->cb = std::make_unique<Callback>(
        [this, raw](IMFAsyncResult* res) { raw->end = m_s->EndRead(res, &raw->got); });
    // BeginRead takes no position and reads from the current one, so each Start logs a
    // SetCurrentPosition as well.
    m_s->SetCurrentPosition(static_cast<QWORD>(pos));
    // An inline completion runs the callback inside this call, so the buffer and the callback must
    // be ready before it.
    HRESULT hr = m_s->BeginRead(r->buf.data(), size, r->cb.get(), nullptr);
    if (begin) *begin = hr;
    return r;
  }

  Com<ScriptByteStream> m_s;
};

TEST_F(ScriptStream, CapabilitiesAndLengthModes) {
  DWORD caps = 0;
  ASSERT_EQ(m_s->GetCapabilities(&caps), S_OK);
  EXPECT_EQ(caps, static_cast<DWORD>(MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_IS_SEEKABLE));
  m_s->SetCapabilities(MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_HAS_SLOW_SEEK);
  ASSERT_EQ(m_s->GetCapabilities(&caps), S_OK);
  EXPECT_EQ(caps, static_cast<DWORD>(MFBYTESTREAM_IS_READABLE | MFBYTESTREAM_HAS_SLOW_SEEK));

  struct Case {
    ScriptByteStream::Length mode;
    HRESULT hr;
    QWORD len;
  } cases[] = {{ScriptByteStream::Length::Known, S_OK, 5000},
               {ScriptByteStream::Length::Unknown, MF_E_BYTESTREAM_UNKNOWN_LENGTH, 0},
               {ScriptByteStream::Length::Zero, S_OK, 0}};
  for (const auto& c : cases) {
    // Only the Unknown mode answers with the given error; Known and Zero succeed although it is
    // passed to them too.
    m_s->SetLength(c.mode, MF_E_BYTESTREAM_UNKNOWN_LENGTH);
    QWORD len = 0;
    EXPECT_EQ(m_s->GetLength(&len), c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(len, c.len);
    }
  }
}

TEST_F(ScriptStream, ImmediateReadCompletesOnAWorkThreadAndIsLogged) {
  auto r = Start(1000, 300);
  // The callback writes end and got on another thread, so they are read only after the wait.
  ASSERT_TRUE(r->cb->Wait());
  EXPECT_NE(r->cb->thread(), GetCurrentThreadId());
  EXPECT_EQ(r->end, S_OK);
  ASSERT_EQ(r->got, 300u);
  const auto all = Bytes(5000);
  EXPECT_EQ(r->buf, std::vector<BYTE>(all.begin() + 1000, all.begin() + 1300));
  QWORD pos = 0;
  m_s->GetCurrentPosition(&pos);
  EXPECT_EQ(pos, 1300u);
  auto begins = m_s->LogOf(Call::BeginRead);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].pos, 1000);
  EXPECT_EQ(begins[0].size, 300u);
  // The completion moved the position to 1300 without a log entry: the one entry is the call made
  // by Start.
  auto sets = m_s->LogOf(Call::SetCurrentPosition);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].pos, 1000);
}

TEST_F(ScriptStream, ShortReadsAndTheEndOfData) {
  m_s->SetShortReads(100);
  auto a = Start(0, 1000);
  ASSERT_TRUE(a->cb->Wait());
  EXPECT_EQ(a->got, 100u);
  m_s->SetShortReads(0);
  auto b = Start(4900, 1000);
  ASSERT_TRUE(b->cb->Wait());
  EXPECT_EQ(b->got, 100u) << "only what the data holds";
  auto c = Start(5000, 10);
  ASSERT_TRUE(c->cb->Wait());
  EXPECT_EQ(c->end, S_OK);
  EXPECT_EQ(c->got, 0u);
}

TEST_F(ScriptStream, FailuresAtAPositionAndAfterNReads) {
  // The first read covers bytes 0 to 2047 and misses the position by one; the second covers 2000
  // to 2099 and fails as a whole, without reporting the 48 bytes before it.
  m_s->FailReadsAt(2048, E_ABORT);
  auto before = Start(0, 2048);
  ASSERT_TRUE(before->cb->Wait());
  EXPECT_EQ(before->end, S_OK) << "the range ends just before the position";
  auto covering = Start(2000, 100);
  ASSERT_TRUE(covering->cb->Wait());
  EXPECT_EQ(covering->end, E_ABORT);
  EXPECT_EQ(covering->got, 0u);

  m_s->FailReadsAt(3000, E_FAIL, true);
  HRESULT begin = S_OK;
  auto refused = Start(2990, 20, &begin);
  EXPECT_EQ(begin, E_FAIL);
  EXPECT_FALSE(refused->cb->Wait(50)) << "a refused read has no callback";

  // Position -1 takes the position rule away, so that only the count decides below.
  m_s->FailReadsAt(-1, S_OK);
  m_s->FailReadsAfter(4, MF_E_INVALID_FILE_FORMAT);  // three reads so far, the refused one included
  // This is the fourth read counted, the last that a limit of 4 lets through; the same ten bytes
  // then fail on the next.
  auto fifth = Start(0, 10);
  ASSERT_TRUE(fifth->cb->Wait());
  EXPECT_EQ(fifth->end, S_OK);
  auto sixth = Start(0, 10);
  ASSERT_TRUE(sixth->cb->Wait());
  EXPECT_EQ(sixth->end, MF_E_INVALID_FILE_FORMAT);
}

TEST_F(ScriptStream, HeldReadsCompleteOnlyWhenReleasedInOrder) {
  m_s->SetCompletion(ScriptByteStream::Completion::Held);
  auto a = Start(0, 10);
  auto b = Start(100, 10);
  // Both reads must be queued before the checks, or a release could find nothing to complete.
  ASSERT_TRUE(m_s->WaitForHeldReads(2));
  EXPECT_FALSE(a->cb->Wait(50));
  // The second Start set 100 and neither read has moved it; moving at BeginRead would give 110.
  QWORD pos = 0;
  m_s->GetCurrentPosition(&pos);
  EXPECT_EQ(pos, 100u) << "the position moves only at completion";
  ASSERT_TRUE(m_s->ReleaseRead());
  ASSERT_TRUE(a->cb->Wait());
  EXPECT_EQ(a->got, 10u);
  EXPECT_EQ(a->buf[0], Bytes(1)[0]);
  EXPECT_FALSE(b->cb->Wait(30));
  // The status passed here replaces the read's own result, and EndRead reports it.
  ASSERT_TRUE(m_s->ReleaseRead(E_ABORT));
  ASSERT_TRUE(b->cb->Wait());
  EXPECT_EQ(b->end, E_ABORT);
  EXPECT_FALSE(m_s->ReleaseRead()) << "nothing left";
}

TEST_F(ScriptStream, DelayedReadCompletesAfterTheDelay) {
  m_s->SetCompletion(ScriptByteStream::Completion::Delayed, 100);
  DWORD start = GetTickCount();
  auto r = Start(0, 64);
  EXPECT_FALSE(r->cb->Wait(30));
  ASSERT_TRUE(r->cb->Wait());
  // The tick count moves in coarse steps, so the bound sits a little under the 100 ms; the
  // unsigned difference stays right when the counter wraps.
  EXPECT_GE(GetTickCount() - start, 90u);
  EXPECT_EQ(r->got, 64u);
}

// An inline read has run its callback, EndRead included, by the time
// BeginRead returns; the choice is per read and wins over the set mode.
TEST_F(ScriptStream, InlineReadsCompleteInsideBeginRead) {
  m_s->SetCompletion(ScriptByteStream::Completion::Held);
  // The predicate gets the read's index from zero: k == 1 picks the second Start, and the first
  // falls back to Held.
  m_s->SetInlineReads([](size_t k) { return k == 1; });
  auto held = Start(0, 10);
  auto inlined = Start(2000, 300);
  EXPECT_EQ(inlined->cb->thread(), GetCurrentThreadId());
  EXPECT_EQ(inlined->end, S_OK);
  ASSERT_EQ(inlined->got, 300u);
  const auto all = Bytes(5000);
  EXPECT_EQ(inlined->buf, std::vector<BYTE>(all.begin() + 2000, all.begin() + 2300));
  QWORD pos = 0;
  m_s->GetCurrentPosition(&pos);
  EXPECT_EQ(pos, 2300u);
  EXPECT_EQ(m_s->HeldReads(), 1u) << "the first read is still held";
  EXPECT_FALSE(held->cb->Wait(30));
  ASSERT_TRUE(m_s->ReleaseRead());
  ASSERT_TRUE(held->cb->Wait());
  EXPECT_NE(held->cb->thread(), GetCurrentThreadId());

  // An empty function ends the choice per read, so the mode set next applies.
  m_s->SetInlineReads({});
  m_s->SetCompletion(ScriptByteStream::Completion::Inline);
  auto atTheEnd = Start(4990, 100);
  EXPECT_EQ(atTheEnd->cb->thread(), GetCurrentThreadId());
  EXPECT_EQ(atTheEnd->end, S_OK);
  EXPECT_EQ(atTheEnd->got, 10u);
  // Held, inlined and atTheEnd: each counts once, however it was completed.
  EXPECT_EQ(m_s->completed_reads(), 3);
}

TEST_F(ScriptStream, CloseFailsOrLeavesPendingReads) {
  struct Case {
    ScriptByteStream::OnClose mode;
    bool completesAtClose;
  } cases[] = {{ScriptByteStream::OnClose::FailPending, true},
               {ScriptByteStream::OnClose::LeavePending, false}};
  for (const auto& c : cases) {
    Com<ScriptByteStream> s;
    s.Attach(new ScriptByteStream(Bytes(100)));
    s->SetCompletion(ScriptByteStream::Completion::Held);
    s->SetOnClose(c.mode, MF_E_OPERATION_CANCELLED);
    std::vector<BYTE> buf(10);
    ULONG got = 0;
    HRESULT end = E_PENDING;
    // The callback writes to locals of this loop body, so the read left pending is released and
    // waited for before the body ends.
    Callback cb([&](IMFAsyncResult* r) { end = s->EndRead(r, &got); });
    ASSERT_EQ(s->BeginRead(buf.data(), 10, &cb, nullptr), S_OK);
    ASSERT_EQ(s->Close(), S_OK);
    EXPECT_EQ(cb.Wait(100), c.completesAtClose);
    if (c.completesAtClose) {
      EXPECT_EQ(end, MF_E_OPERATION_CANCELLED);
    } else {
      EXPECT_EQ(s->HeldReads(), 1u);
      ASSERT_TRUE(s->ReleaseRead());
      ASSERT_TRUE(cb.Wait());
      EXPECT_EQ(end, S_OK) << "left pending, it completes normally when released";
    }
    Callback after;
    // Refused at once in both modes, also after the held read has completed normally.
    EXPECT_EQ(s->BeginRead(buf.data(), 10, &after, nullptr), MF_E_OPERATION_CANCELLED);
    EXPECT_EQ(s->LogOf(Call::Close).size(), 1u);
  }
}

TEST_F(ScriptStream, SeekIsLoggedWithItsFlags) {
  QWORD pos = 0;
  ASSERT_EQ(m_s->Seek(msoBegin, 4000, MFBYTESTREAM_SEEK_FLAG_CANCEL_PENDING_IO, &pos), S_OK);
  EXPECT_EQ(pos, 4000u);
  ASSERT_EQ(m_s->Seek(msoCurrent, -500, 0, &pos), S_OK);
  EXPECT_EQ(pos, 3500u);
  // 3500 - 4000 is before the start, so the seek is refused; it is logged all the same, which
  // makes three entries.
  EXPECT_EQ(m_s->Seek(msoCurrent, -4000, 0, &pos), E_INVALIDARG);
  auto seeks = m_s->LogOf(Call::Seek);
  ASSERT_EQ(seeks.size(), 3u);
  EXPECT_EQ(seeks[0].flags, static_cast<DWORD>(MFBYTESTREAM_SEEK_FLAG_CANCEL_PENDING_IO));
  EXPECT_EQ(seeks[0].offset, 4000);
  EXPECT_EQ(seeks[1].origin, static_cast<int>(msoCurrent));
  // The log keeps the argument in offset and the place reached in pos: 4000 - 500.
  EXPECT_EQ(seeks[1].pos, 3500);
}

TEST_F(ScriptStream, BufferingIsOfferedOnlyWhenAsked) {
  Com<IMFByteStreamBuffering> b;
  EXPECT_EQ(m_s->QueryInterface(IID_IMFByteStreamBuffering, b.ReceiveVoid()), E_NOINTERFACE);
  m_s->OfferBuffering(true);
  ASSERT_EQ(m_s->QueryInterface(IID_IMFByteStreamBuffering, b.ReceiveVoid()), S_OK);
  MF_LEAKY_BUCKET_PAIR bucket{8000000, 10000};
  MFBYTESTREAM_BUFFERING_PARAMS p{};
  p.cbTotalFileSize = 5000;
  p.cbPlayableDataSize = 5000;
  p.prgBuckets = &bucket;
  p.cBuckets = 1;
  p.qwPlayDuration = 10000000;
  p.dRate = 1.0f;
  ASSERT_EQ(b->SetBufferingParams(&p), S_OK);
  ASSERT_EQ(b->EnableBuffering(TRUE), S_OK);
  EXPECT_TRUE(m_s->buffering_enabled());
  auto got = m_s->buffering_params();
  EXPECT_EQ(got.qwPlayDuration, 10000000u);
  ASSERT_EQ(m_s->buffering_buckets().size(), 1u);
  EXPECT_EQ(m_s->buffering_buckets()[0].dwBitrate, 8000000u);
  // The second argument becomes the answer of SetBufferingParams, and it reaches the interface
  // pointer obtained earlier.
  m_s->OfferBuffering(true, E_FAIL, S_OK);
  EXPECT_EQ(b->SetBufferingParams(&p), E_FAIL);
}

}  // namespace
