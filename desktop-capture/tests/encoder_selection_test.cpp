// Which encoder entry runs, the text naming the wanted encoder, and the
// cross-device copy mode the processor's instruction sets choose.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "DesktopCapture/CpuFeatures.h"
#include "DesktopCapture/EncoderSelection.h"
#include "DesktopCapture/EngineGuids.h"
#include "engine_fixture.h"

using namespace DesktopCapture;

namespace {

constexpr LUID kAdapterA = {0x1000, 0};
constexpr LUID kAdapterB = {0x2000, 0};
constexpr LUID kAdapterBHigh = {0x2000, 1};  // same low part, other high part

VideoEncoderItem Entry(const GUID &clsid, LUID adapter) {
  VideoEncoderItem item;
  item.class_identifier = clsid;
  item.m_EncoderAdapterIdentifier = adapter;
  item.source_adapter = kAdapterA;
  return item;
}

TEST(EncoderSelection, ChoosesByWish) {
  const std::vector<VideoEncoderItem> list = {
      Entry(CLSID_CNvcEncoderTransform, kAdapterA),      // 0
      Entry(CLSID_AmdH264Encoder, kAdapterBHigh),        // 1
      Entry(CLSID_AmdH264Encoder, kAdapterB),            // 2
      Entry(CLSID_CMSH264EncoderMFT, LUID{}),            // 3
  };
  struct Case {
    const char *what;
    EncoderWish wish;
    std::size_t index;
  } cases[] = {
      {"nothing asked: the first", {}, 0},
      {"software mode: the last", {true, CLSID_AmdH264Encoder, kAdapterB}, 3},
      {"class on its adapter (both halves)", {false, CLSID_AmdH264Encoder, kAdapterB}, 2},
      {"class on an adapter that has none: first of the class", {false, CLSID_AmdH264Encoder, {0x9999, 0}}, 1},
      {"class without adapter: first of the class", {false, CLSID_AmdH264Encoder, {}}, 1},
      {"adapter matches but class does not", {false, CLSID_NvidiaH264Encoder, kAdapterA}, 0},
      {"class matching nothing: the first", {false, CLSID_IntelQuickSyncVideoH264Encoder, {}}, 0},
      {"adapter alone takes no part", {false, std::nullopt, kAdapterB}, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(ChooseEncoderIndex(list, c.wish), c.index) << c.what;

  for (const EncoderWish &wish : {EncoderWish{}, EncoderWish{true, std::nullopt, {}}}) {
    EXPECT_EQ(Thrown([&] { ChooseEncoderIndex({}, wish); }), E_INVALIDARG);
  }
}

TEST(EncoderSelection, ChoiceText) {
  const GUID nvidia = CLSID_NvidiaH264Encoder;
  const CStringW instance(u"PCI\\VEN_10DE&DEV_2484");
  EXPECT_EQ(FormatEncoderChoice(nullptr, nullptr, nullptr, nullptr, LUID{}).str(), u"No Encoder");
  EXPECT_EQ(FormatEncoderChoice(nullptr, nullptr, nullptr, nullptr, LUID{0x0000ABCD, 0}).str(),
            u"EncoderAdapterIdentifier 0.0x0000ABCD");
  EXPECT_EQ(FormatEncoderChoice(nullptr, nullptr, &nvidia, &instance, LUID{0x10, -1}).str(),
            u"EncoderClassIdentifier CLSID_NvidiaH264Encoder, EncoderInstanceIdentifier \"PCI\\VEN_10DE&DEV_2484\", "
            u"EncoderAdapterIdentifier -1.0x00000010");

  // An explicit entry is described by its record, not by the identifier.
  VideoEncoderItem item = Entry(CLSID_CNvcEncoderTransform, kAdapterB);
  item.friendly_name = u"NVENC";
  item.cross_adapter_mode = 2;
  const CStringW variant(u"Baseline");
  const std::u16string text = FormatEncoderChoice(&item, &variant, &nvidia, &instance, kAdapterB).str();
  EXPECT_EQ(text.rfind(u"AdapterIdentifier 0.0x00001000, EncoderFriendlyName NVENC, EncoderClassIdentifier ", 0), 0u)
      << std::string(text.begin(), text.end());
  EXPECT_NE(text.find(u", EncoderAdapterIdentifier 0.0x00002000, CrossAdapterMode 2, CodecDataVariant \"Baseline\""),
            std::u16string::npos)
      << std::string(text.begin(), text.end());
  EXPECT_EQ(text.find(u"CLSID_NvidiaH264Encoder"), std::u16string::npos);
  EXPECT_EQ(text.find(u'\n'), std::u16string::npos);
}

// A processor whose CPUID answers from a table (absent leaves read 0).
class FakeProcessor {
 public:
  explicit FakeProcessor(std::map<std::uint32_t, CpuidRegisters> leaves) : leaves_(std::move(leaves)) {
    SetCpuidForTesting([this](std::uint32_t leaf) {
      ++reads_[leaf];
      const auto found = leaves_.find(leaf);
      return found == leaves_.end() ? CpuidRegisters{} : found->second;
    });
  }
  ~FakeProcessor() { SetCpuidForTesting({}); }
  int Reads(std::uint32_t leaf) { return reads_[leaf]; }

 private:
  std::map<std::uint32_t, CpuidRegisters> leaves_;
  std::map<std::uint32_t, int> reads_;
};

constexpr std::uint32_t kSse41 = 1u << 19, kSse42 = 1u << 20, kAvx = 1u << 28, kAvx2 = 1u << 5;

TEST(CpuFeatures, ReadsTheBitsOfSupportedLeavesOnly) {
  struct Case {
    const char *what;
    std::uint32_t highest;
    std::uint32_t leaf1_ecx;
    std::uint32_t leaf7_ebx;
    CpuFeatures expected;
    long copy_mode;  // with no entry mode and no property
  } cases[] = {
      {"everything", 7, kSse41 | kSse42 | kAvx, kAvx2, {1, 1, 1, 1}, 4},
      {"no AVX2", 7, kSse41 | kSse42 | kAvx, 0, {1, 1, 1, 0}, 3},
      {"SSE4.2 alone", 7, kSse42, 0, {0, 1, 0, 0}, 2},
      {"leaf 7 beyond the highest", 6, kSse41, kAvx2, {1, 0, 0, 0}, 3},
      {"no leaf 1 either", 0, kSse41, kAvx2, {0, 0, 0, 0}, 2},
      {"AVX2 without SSE4.1", 7, 0, kAvx2, {0, 0, 0, 1}, 4},
  };
  for (const Case &c : cases) {
    FakeProcessor cpu({{0, {c.highest, 0, 0, 0}}, {1, {0, 0, c.leaf1_ecx, 0}}, {7, {0, c.leaf7_ebx, 0, 0}}});
    const CpuFeatures found = DetectCpuFeatures();
    EXPECT_EQ(found.sse41, c.expected.sse41) << c.what;
    EXPECT_EQ(found.sse42, c.expected.sse42) << c.what;
    EXPECT_EQ(found.avx, c.expected.avx) << c.what;
    EXPECT_EQ(found.avx2, c.expected.avx2) << c.what;
    EXPECT_EQ(cpu.Reads(7), c.highest >= 7 ? 1 : 0) << c.what;
    EXPECT_EQ(ChooseCrossDeviceCopyMode(0, 0, found), c.copy_mode) << c.what;
  }
}

TEST(CpuFeatures, CopyModeOrder) {
  const CpuFeatures avx2{1, 1, 1, 1};
  struct Case {
    unsigned long entry_mode;
    long property;
    long mode;
  } cases[] = {
      {2, 3, 100},  // the entry's Direct3D 12 mode wins over everything
      {1, 100, 100}, {0, 2, 2}, {0, 5, 5}, {1, 3, 3},
      {0, 1, 4}, {0, 6, 4}, {0, -1, 4}, {0, 99, 4},  // out of range: by processor
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ChooseCrossDeviceCopyMode(c.entry_mode, c.property, avx2), c.mode) << c.entry_mode << "/" << c.property;
  }
}

}  // namespace
