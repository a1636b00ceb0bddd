// The key/value stream: blocks of 64 KiB filled in order, one drain of
// everything, then nothing.
#include <gtest/gtest.h>

#include <vector>

#include "DesktopCapture/KeyValueStream.h"
#include "engine_fixture.h"

using namespace DesktopCapture;

namespace {

using KeyValueStream = Engine;

std::vector<BYTE> Drained(CFmp4MediaSink::CKeyValueStream *stream, HRESULT expected = S_OK) {
  SAFEARRAY *array = nullptr;
  EXPECT_EQ(stream->Drain(&array), expected);
  std::vector<BYTE> bytes;
  if (array == nullptr) return bytes;
  void *data = nullptr;
  SafeArrayAccessData(array, &data);
  LONG upper = -1;
  SafeArrayGetUBound(array, 1, &upper);
  VARTYPE vt = VT_EMPTY;
  SafeArrayGetVartype(array, &vt);
  EXPECT_EQ(vt, VT_UI1);
  bytes.assign(static_cast<BYTE *>(data), static_cast<BYTE *>(data) + upper + 1);
  SafeArrayUnaccessData(array);
  SafeArrayDestroy(array);
  return bytes;
}

TEST_F(KeyValueStream, FillsBlocksAndDrainsOnceInOrder) {
  CComObject<CFmp4MediaSink::CKeyValueStream> *raw = nullptr;
  ASSERT_EQ(CFmp4MediaSink::CKeyValueStream::CreateInstance(&raw), S_OK);
  CComPtr<CFmp4MediaSink::CKeyValueStream> stream(raw);

  std::vector<BYTE> bytes(70000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 7 + i / 251);
  // Two appends that meet inside the first block.
  ASSERT_EQ(stream->Append(bytes.data(), 1000), S_OK);
  ASSERT_EQ(stream->Append(bytes.data() + 1000, bytes.size() - 1000), S_OK);
  EXPECT_EQ(stream->Append(nullptr, 0), S_OK);
  EXPECT_EQ(stream->GetBlockCount(), 2u);
  EXPECT_EQ(stream->GetSize(), 70000u);
  EXPECT_EQ(stream->GetSize() - CFmp4MediaSink::CKeyValueStream::kBlockSize, 4464u);

  EXPECT_EQ(Drained(stream), bytes);
  EXPECT_EQ(stream->GetBlockCount(), 0u);
  SAFEARRAY *array = reinterpret_cast<SAFEARRAY *>(1);
  EXPECT_EQ(stream->Drain(&array), S_OK);
  EXPECT_EQ(array, nullptr);

  // Usable again after the drain.
  ASSERT_EQ(stream->Append(bytes.data(), 3), S_OK);
  EXPECT_EQ(Drained(stream), std::vector<BYTE>(bytes.begin(), bytes.begin() + 3));
  EXPECT_EQ(stream->Drain(nullptr), E_POINTER);
}

TEST_F(KeyValueStream, AnswersOnlyIUnknown) {
  CComObject<CFmp4MediaSink::CKeyValueStream> *raw = nullptr;
  ASSERT_EQ(CFmp4MediaSink::CKeyValueStream::CreateInstance(&raw), S_OK);
  CComPtr<CFmp4MediaSink::CKeyValueStream> stream(raw);
  CComPtr<IUnknown> unknown;
  EXPECT_EQ(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown)), S_OK);
  void *other = nullptr;
  EXPECT_EQ(stream->QueryInterface(IMFAttributes::iid, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(stream->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

}  // namespace
