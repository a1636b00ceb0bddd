// The frame-rate transform's own pieces: the time grid and timer interval,
// the texture counters and the probe that decides whether the last frame
// can be shown again, and the bytes of its key/value records.
#include <vector>

#include "DesktopCapture/FrameRatePacing.h"
#include "DesktopCapture/TextureHelpers.h"
#include "DesktopCapture/VideoSampleAllocator.h"
#include "keyed_mutex_fixture.h"

using namespace DesktopCapture;

namespace {

TEST(FrameRateGrid, PeriodIntervalAndGridTruncate) {
  const struct {
    UINT32 numerator, denominator;
    LONGLONG period, interval;
    LONG timer_ms;
  } cases[] = {
      {30, 1, 333'333, 249'999, 24},
      {60, 1, 166'666, 124'999, 12},
      {120, 1, 83'333, 100'000, 10},  // never below 10 ms
      {240, 1, 41'666, 100'000, 10},
      {30'000, 1'001, 333'666, 250'249, 25},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.numerator);
    EXPECT_EQ(FramePeriod(c.numerator, c.denominator), c.period);
    EXPECT_EQ(RepeatTimerInterval(c.period), c.interval);
    EXPECT_EQ(static_cast<LONG>(c.interval / 10'000), c.timer_ms);
    // The grid is exact at every index (not the sum of truncated periods),
    // so steps differ by at most one unit.
    for (UINT64 i : {0ull, 1ull, 2ull, 3ull, 1'000'000ull}) {
      __extension__ using Wide = __int128;
      const auto exact = static_cast<Wide>(i) * c.denominator * 10'000'000 / c.numerator;
      EXPECT_EQ(FrameGridTime(i, c.numerator, c.denominator), static_cast<LONGLONG>(exact));
      const LONGLONG step = FrameGridTime(i + 1, c.numerator, c.denominator) - FrameGridTime(i, c.numerator, c.denominator);
      EXPECT_GE(step, c.period);
      EXPECT_LE(step, c.period + 1);
    }
  }
  // 30000/1001 has steps of both lengths.
  EXPECT_EQ(FrameGridTime(1, 30'000, 1'001), 333'666);
  EXPECT_EQ(FrameGridTime(2, 30'000, 1'001) - FrameGridTime(1, 30'000, 1'001), 333'667);
}

class RepeatProbe : public KeyedMutexTest {
 protected:
  void SetUp() override {
    KeyedMutexTest::SetUp();
    capture_ = Device();
    transform_ = Device();
    ASSERT_EQ(CTextureReferenceCountPool::CreateInstance(&counts_), S_OK);
    counts_->AddRef();
    counts_->Initialize(1);
    ASSERT_EQ(CSampleTrackPool::CreateInstance(&tracks_), S_OK);
    tracks_->AddRef();
    tracks_->Initialize(1);
  }
  void TearDown() override {
    counts_->ReleaseItemResources();
    counts_->Release();
    tracks_->ReleaseItemResources();
    tracks_->Release();
    capture_.Release();
    transform_.Release();
    KeyedMutexTest::TearDown();
  }

  static CComPtr<IMFSample> SampleOver(ID3D11Texture2D *texture) {
    CComPtr<IMFSample> sample;
    EXPECT_EQ(MFCreateSample(&sample), S_OK);
    CComPtr<IMFMediaBuffer> buffer;
    CreateTextureMediaBuffer(sample, buffer, texture);
    return sample;
  }

  CComPtr<ID3D11Device> capture_, transform_;
  CComObject<CTextureReferenceCountPool> *counts_ = nullptr;
  CComObject<CSampleTrackPool> *tracks_ = nullptr;
};

TEST_F(RepeatProbe, AKeyedMutexTextureIsRepeatableWhileShownOrFree) {
  // Without keyed mutex: always.
  const D3D11_TEXTURE2D_DESC plain{4, 4, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0, 0, 0};
  CComPtr<ID3D11Texture2D> unshared;
  ASSERT_EQ(transform_->CreateTexture2D(&plain, nullptr, &unshared), S_OK);
  EXPECT_TRUE(IsRepeatableTexture(unshared));

  Shared shared = Share(capture_, transform_);
  AttachTextureReferenceCount(counts_, shared.user_view);
  // Free: the probe takes the mutex and gives it back at once.
  EXPECT_TRUE(IsRepeatableTexture(shared.user_view));
  EXPECT_FALSE(HeldByOther(shared.owner_mutex));

  // Held by the capture side and shown by no sample: not repeatable.
  ASSERT_EQ(shared.owner_mutex->AcquireSync(0, 0), S_OK);
  EXPECT_FALSE(IsRepeatableTexture(shared.user_view));

  // A handed-out sample shows it: repeatable whoever holds the mutex.
  CComPtr<IMFSample> out = SampleOver(shared.user_view);
  TrackOutputSample(tracks_, out);
  CComPtr<IUnknown> tracker;
  EXPECT_EQ(out->GetUnknown(MFSampleExtension_TextureTracker, uuid_of<IUnknown>(), reinterpret_cast<void **>(&tracker)),
            S_OK);
  tracker.Release();
  EXPECT_EQ(GetTextureReferenceCount(shared.user_view)->Read(), 1);
  EXPECT_TRUE(IsRepeatableTexture(shared.user_view));

  // The consumer lets the sample go: counted down, not repeatable again.
  out.Release();
  EXPECT_EQ(GetTextureReferenceCount(shared.user_view)->Read(), 0);
  EXPECT_FALSE(IsRepeatableTexture(shared.user_view));
  EXPECT_EQ(shared.owner_mutex->ReleaseSync(0), S_OK);

  // A sample over a texture without keyed mutex gets no tracker.
  CComPtr<IMFSample> other = SampleOver(unshared);
  TrackOutputSample(tracks_, other);
  UINT32 items = 99;
  other->GetCount(&items);
  EXPECT_EQ(items, 0u);
}

TEST_F(RepeatProbe, AKeyedMutexTextureWithoutCounterCannotBeHandedOut) {
  Shared shared = Share(capture_, transform_);
  CComPtr<IMFSample> out = SampleOver(shared.user_view);
  EXPECT_EQ(Thrown([&] { TrackOutputSample(tracks_, out); }), kTextureReferenceCountMissing);
}

// Serialised entries: the key's letters, the VARTYPE little-endian, the
// value little-endian.
struct Entry {
  const char *key;
  VARTYPE type;
  std::vector<BYTE> value;
};
std::vector<BYTE> Bytes(const std::vector<Entry> &entries) {
  std::vector<BYTE> out;
  for (const auto &e : entries) {
    out.insert(out.end(), e.key, e.key + 4);
    out.push_back(static_cast<BYTE>(e.type));
    out.push_back(static_cast<BYTE>(e.type >> 8));
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}
std::vector<BYTE> Le(LONGLONG value, int size) {
  std::vector<BYTE> out;
  for (int i = 0; i < size; ++i) out.push_back(static_cast<BYTE>(static_cast<ULONGLONG>(value) >> (8 * i)));
  return out;
}
std::vector<BYTE> Blob(IMFSample *sample) {
  UINT32 size = 0;
  EXPECT_EQ(sample->GetBlobSize(MFSampleExtension_KeyValueData, &size), S_OK);
  std::vector<BYTE> blob(size);
  EXPECT_EQ(sample->GetBlob(MFSampleExtension_KeyValueData, blob.data(), size, nullptr), S_OK);
  return blob;
}

TEST(FrameRateRecords, NewAndRepeatedFramesWriteTheirEntriesInOrder) {
  CComPtr<IMFSample> frame;
  ASSERT_EQ(MFCreateSample(&frame), S_OK);
  CFrameRecordState state;
  state.outputFrameCount = 0x12345;
  state.now = 5'000'000;
  state.interval = 333'333;
  state.inputRequests = -1;
  state.inputEntries = 2;
  state.outputReady = 3;
  // A new frame needs its own sample time.
  EXPECT_EQ(Thrown([&] { SetNewFrameRecord(frame, state); }), MF_E_NO_SAMPLE_TIMESTAMP);

  const std::vector<BYTE> earlier = {1, 2, 3};
  ASSERT_EQ(frame->SetBlob(MFSampleExtension_KeyValueData, earlier.data(), 3), S_OK);
  ASSERT_EQ(frame->SetSampleTime(777), S_OK);
  SetNewFrameRecord(frame, state);
  std::vector<BYTE> expected = earlier;
  const auto own = Bytes({{"TTRF", VT_UI1, {0}},
                          {"IORF", VT_UI2, Le(0x2345, 2)},
                          {"TRRF", VT_I8, Le(5'000'000, 8)},
                          {"IRRF", VT_I8, Le(333'333, 8)},
                          {"TORF", VT_I8, Le(777, 8)},
                          {"INRF", VT_I1, {0xFF}},
                          {"CIRF", VT_I1, {2}},
                          {"OHRF", VT_I1, {3}}});
  expected.insert(expected.end(), own.begin(), own.end());
  EXPECT_EQ(Blob(frame), expected);

  // A repeat carries only its own entries; TORF only for kind 1.
  for (const UINT32 kind : {1u, 2u}) {
    SCOPED_TRACE(kind);
    CComPtr<IMFSample> repeat;
    ASSERT_EQ(MFCreateSample(&repeat), S_OK);
    SetRepeatedFrameRecord(repeat, kind, kind == 1 ? frame.p : nullptr, state, 0x10001, 4);
    std::vector<Entry> entries = {{"TTRF", VT_UI1, {static_cast<BYTE>(kind)}},
                                  {"IORF", VT_UI2, Le(0x2345, 2)},
                                  {"TRRF", VT_I8, Le(5'000'000, 8)},
                                  {"IRRF", VT_I8, Le(333'333, 8)}};
    if (kind == 1) entries.push_back({"TORF", VT_I8, Le(777, 8)});
    entries.push_back({"CTRF", VT_UI2, Le(1, 2)});
    entries.push_back({"CNRF", VT_UI2, Le(4, 2)});
    entries.push_back({"INRF", VT_I1, {0xFF}});
    entries.push_back({"CIRF", VT_I1, {2}});
    entries.push_back({"OHRF", VT_I1, {3}});
    EXPECT_EQ(Blob(repeat), Bytes(entries));
  }
}

}  // namespace
