// Key/value records byte for byte, and the buffer that gathers a sample's
// key/value blob.
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/SampleAttributes.h"
#include "engine_fixture.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;

namespace {

using Bytes = std::vector<BYTE>;

// A value owning its task-memory block, as a writer would build it.
PROPVARIANT Value(VARTYPE type, ULONGLONG number = 0) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = type;
  v.uhVal = number;
  return v;
}
PROPVARIANT Narrow(const char *text) {
  PROPVARIANT v = Value(VT_LPSTR);
  v.pszVal = static_cast<LPSTR>(CoTaskMemAlloc(std::strlen(text) + 1));
  std::memcpy(v.pszVal, text, std::strlen(text) + 1);
  return v;
}
PROPVARIANT Wide(const std::u16string &text) {
  PROPVARIANT v = Value(VT_LPWSTR);
  v.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * 2));
  std::memcpy(v.pwszVal, text.c_str(), (text.size() + 1) * 2);
  return v;
}
template <typename T>
PROPVARIANT Vector(VARTYPE element, std::vector<T> items) {
  PROPVARIANT v = Value(static_cast<VARTYPE>(VT_VECTOR | element));
  v.caub.cElems = static_cast<ULONG>(items.size());
  v.caub.pElems = static_cast<BYTE *>(CoTaskMemAlloc(items.size() * sizeof(T) + 1));
  if (!items.empty()) std::memcpy(v.caub.pElems, items.data(), items.size() * sizeof(T));
  return v;
}

Bytes Serialize(UINT32 key, PROPVARIANT value) {
  CKeyValueRecord<1> record;
  record.Add(key, value);
  PropVariantClear(&value);
  Bytes bytes(record.GetSerializedSize());
  record.Serialize(bytes.data());
  return bytes;
}

constexpr UINT32 kItas = KeyValueKey("ITAS");

TEST(KeyValueRecord, EntriesSerialiseByteForByte) {
  EXPECT_EQ(kItas, 0x53415449u);
  struct Case {
    const char *what;
    PROPVARIANT value;
    Bytes expected;
  };
  auto with_key = [](std::initializer_list<BYTE> rest) {
    Bytes all = {0x49, 0x54, 0x41, 0x53};
    for (const BYTE b : rest) all.push_back(b);
    return all;
  };
  Case cases[] = {
      {"VT_I8", Value(VT_I8, 0x0123456789ABCDEFull),
       with_key({0x14, 0x00, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01})},
      {"VT_UI8", Value(VT_UI8, 0x8000000000000001ull), with_key({0x15, 0x00, 1, 0, 0, 0, 0, 0, 0, 0x80})},
      {"VT_R8", Value(VT_R8, 0x3FF0000000000000ull), with_key({0x05, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"VT_UI4", Value(VT_UI4, 0xAABBCCDDull), with_key({0x13, 0x00, 0xDD, 0xCC, 0xBB, 0xAA})},
      {"VT_I4", Value(VT_I4, 0xFFFFFFFEull), with_key({0x03, 0x00, 0xFE, 0xFF, 0xFF, 0xFF})},
      {"VT_R4", Value(VT_R4, 0x3F800000ull), with_key({0x04, 0x00, 0x00, 0x00, 0x80, 0x3F})},
      {"VT_UI2", Value(VT_UI2, 0x1234), with_key({0x12, 0x00, 0x34, 0x12})},
      {"VT_I2", Value(VT_I2, 0xFFFF), with_key({0x02, 0x00, 0xFF, 0xFF})},
      {"VT_UI1", Value(VT_UI1, 0x7F), with_key({0x11, 0x00, 0x7F})},
      {"VT_I1", Value(VT_I1, 0x80), with_key({0x10, 0x00, 0x80})},
      {"VT_LPSTR", Narrow("abc"), with_key({0x1E, 0x00, 'a', 'b', 'c', 0})},
      {"VT_LPWSTR", Wide(u"ab"), with_key({0x1F, 0x00, 'a', 0, 'b', 0, 0, 0})},
      {"VT_VECTOR|VT_UI1", Vector<BYTE>(VT_UI1, {9, 8}), with_key({0x11, 0x10, 2, 0, 0, 0, 9, 8})},
      {"VT_VECTOR|VT_UI2", Vector<USHORT>(VT_UI2, {0x0102}), with_key({0x12, 0x10, 1, 0, 0, 0, 2, 1})},
      {"VT_VECTOR|VT_UI4", Vector<ULONG>(VT_UI4, {0x01020304}), with_key({0x13, 0x10, 1, 0, 0, 0, 4, 3, 2, 1})},
      {"VT_VECTOR|VT_UI8", Vector<ULONGLONG>(VT_UI8, {1, 2}),
       with_key({0x15, 0x10, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})},
      {"empty vector", Vector<ULONG>(VT_UI4, {}), with_key({0x13, 0x10, 0, 0, 0, 0})},
      {"VT_EMPTY", Value(VT_EMPTY), with_key({0x00, 0x00})},
      {"VT_BOOL (no value bytes)", Value(VT_BOOL, 0xFFFF), with_key({0x0B, 0x00})},
  };
  for (auto &c : cases) EXPECT_EQ(Serialize(kItas, c.value), c.expected) << c.what;
}

TEST(KeyValueRecord, EntriesFollowEachOtherInOrder) {
  CKeyValueRecord<3> record;
  PROPVARIANT text = Narrow("abc");
  record.Add(KeyValueKey("ATXT"), text);
  PropVariantClear(&text);  // the record keeps its own copy
  record.AddUInt32(KeyValueKey("ATLF"), 1000);
  record.AddUInt64(KeyValueKey("ITLF"), 7);
  EXPECT_EQ(record.GetSerializedSize(), 10u + 10u + 14u);
  Bytes bytes(record.GetSerializedSize());
  record.Serialize(bytes.data());
  const Bytes expected = {'A', 'T', 'X', 'T', 0x1E, 0, 'a', 'b', 'c', 0,     //
                          'A', 'T', 'L', 'F', 0x13, 0, 0xE8, 0x03, 0, 0,    //
                          'I', 'T', 'L', 'F', 0x15, 0, 7, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(Thrown([&] { record.AddUInt32(1, 1); }), E_UNEXPECTED) << "a full record refuses more";
}

using KeyValueBuffer = Engine;

TEST_F(KeyValueBuffer, SampleBlobIsAppendedAfterTheUsedBytes) {
  CComPtr<IMFSample> with_blob, without_blob, empty_blob;
  ASSERT_EQ(MFCreateSample(&with_blob), S_OK);
  ASSERT_EQ(MFCreateSample(&without_blob), S_OK);
  ASSERT_EQ(MFCreateSample(&empty_blob), S_OK);
  const Bytes blob = {1, 2, 3, 4, 5};
  ASSERT_EQ(with_blob->SetBlob(MFSampleExtension_KeyValueData, blob.data(), 5), S_OK);
  ASSERT_EQ(empty_blob->SetBlob(MFSampleExtension_KeyValueData, blob.data(), 0), S_OK);

  CKeyValueBuffer4096 buffer;
  const BYTE head[] = {0xAA, 0xBB};
  buffer.Append(head, 2);
  EXPECT_FALSE(AppendSampleBlob(without_blob, buffer, 0));
  EXPECT_FALSE(AppendSampleBlob(empty_blob, buffer, 0));
  EXPECT_EQ(buffer.GetUsed(), 2u);
  ASSERT_TRUE(AppendSampleBlob(with_blob, buffer, 0));
  EXPECT_EQ(Bytes(buffer.Data(), buffer.Data() + buffer.GetUsed()), (Bytes{0xAA, 0xBB, 1, 2, 3, 4, 5}));

  // Room for what follows: past the inline 4096 bytes the data moves to the
  // heap and keeps its bytes.
  ASSERT_TRUE(AppendSampleBlob(with_blob, buffer, 5000));
  EXPECT_GE(buffer.GetCapacity(), 12u + 5000u);
  EXPECT_EQ(buffer.GetUsed(), 12u);
  EXPECT_EQ(Bytes(buffer.Data(), buffer.Data() + 12), (Bytes{0xAA, 0xBB, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(AppendSampleBlob(without_blob, buffer, 9000));
  EXPECT_GE(buffer.GetCapacity(), 12u + 9000u);

  // Back to the inline part: the bytes come along.
  buffer.SetCapacity(16);
  EXPECT_EQ(buffer.GetCapacity(), 4096u);
  EXPECT_EQ(Bytes(buffer.Data(), buffer.Data() + 12), (Bytes{0xAA, 0xBB, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Thrown([&] { CKeyValueBuffer4096::AddChecked(buffer.GetUsed(), SIZE_MAX - 5); }), kArithmeticOverflow);
}

TEST(KeyValueRecord, TheTwoKeyConventionsGiveTheirBytes) {
  // A key named by its u32 value: 'DATC' is 0x44415443, bytes 43 54 41 44.
  // A key named by its letters in memory order: 'ITAS' gives 49 54 41 53.
  struct Case {
    UINT32 key;
    UINT32 value;
    Bytes bytes;
  } cases[] = {
      {KeyValueValueKey("DATC"), 0x44415443u, {0x43, 0x54, 0x41, 0x44}},
      {KeyValueValueKey("SREC"), 0x53524543u, {0x43, 0x45, 0x52, 0x53}},
      {KeyValueKey("ITAS"), 0x53415449u, {0x49, 0x54, 0x41, 0x53}},
      {KeyValueKey("ATLF"), 0x464C5441u, {'A', 'T', 'L', 'F'}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.key, c.value);
    const Bytes entry = Serialize(c.key, Value(VT_UI2, 3));
    EXPECT_EQ(Bytes(entry.begin(), entry.begin() + 4), c.bytes);
  }
}

TEST(KeyValueRecord, AppendToGrowsTheBufferOnceAndMovesToTheHeapPast256Bytes) {
  CKeyValueBuffer256 buffer;
  CKeyValueRecord<1> small;
  small.Add(KeyValueValueKey("DNAR"), Value(VT_UI4, 0x887A0026));
  small.AppendTo(buffer);
  small.AppendTo(buffer);
  EXPECT_EQ(buffer.GetUsed(), 20u);
  EXPECT_EQ(buffer.GetCapacity(), 256u);
  const Bytes one = {0x52, 0x41, 0x4E, 0x44, 0x13, 0x00, 0x26, 0x00, 0x7A, 0x88};
  Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  EXPECT_EQ(Bytes(buffer.Data(), buffer.Data() + buffer.GetUsed()), two);

  // A record that does not fit the inline part: the buffer grows to exactly
  // what is needed, on the heap, and keeps the earlier entries.
  CKeyValueRecord<1> large;
  PROPVARIANT blob = Vector<BYTE>(VT_UI1, Bytes(300, 0x5A));
  large.Add(KeyValueValueKey("BLOB"), blob);
  PropVariantClear(&blob);
  large.AppendTo(buffer);
  EXPECT_EQ(buffer.GetUsed(), 20u + 6u + 4u + 300u);
  EXPECT_EQ(buffer.GetCapacity(), buffer.GetUsed());
  EXPECT_EQ(Bytes(buffer.Data(), buffer.Data() + 20), two);
  EXPECT_EQ(buffer.Data()[buffer.GetUsed() - 1], 0x5A);
}

TEST(SampleAttributes, OutputDescriptionIsItsNinetySixBytes) {
  DXGI_OUTPUT_DESC desc{};
  const char16_t name[] = u"\\\\.\\DISPLAY2";
  for (std::size_t i = 0; i < sizeof name / 2; ++i) desc.DeviceName[i] = static_cast<WCHAR>(name[i]);
  desc.DesktopCoordinates = RECT{-1920, 0, 0, 1080};
  desc.AttachedToDesktop = TRUE;
  desc.Rotation = DXGI_MODE_ROTATION_IDENTITY;
  desc.Monitor = reinterpret_cast<HMONITOR>(std::uintptr_t{0x0001000200030004});

  const COutputDescriptionBytes bytes = SerializeOutputDescription(desc);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{'\\', 0, '\\', 0, '.', 0}));
  EXPECT_EQ(bytes[62], 0);
  EXPECT_EQ(Bytes(bytes.begin() + 64, bytes.begin() + 68), (Bytes{0x80, 0xF8, 0xFF, 0xFF}));  // -1920
  EXPECT_EQ(Bytes(bytes.begin() + 76, bytes.begin() + 80), (Bytes{0x38, 0x04, 0, 0}));        // 1080
  EXPECT_EQ(Bytes(bytes.begin() + 80, bytes.begin() + 88), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 88, bytes.end()), (Bytes{4, 0, 3, 0, 2, 0, 1, 0}));

  CComPtr<IMFSample> sample;
  ASSERT_EQ(MFCreateSample(&sample), S_OK);
  DXGI_OUTPUT_DESC back{};
  EXPECT_FALSE(GetOutputDescription(sample, back));
  SetOutputDescription(sample, desc);
  ASSERT_TRUE(GetOutputDescription(sample, back));
  EXPECT_EQ(std::memcmp(&back, &desc, sizeof desc), 0);
  ASSERT_EQ(sample->SetBlob(MFSampleExtension_OutputDescription, bytes.data(), 95), S_OK);
  EXPECT_FALSE(GetOutputDescription(sample, back)) << "a blob of another length is not read";
}

}  // namespace
