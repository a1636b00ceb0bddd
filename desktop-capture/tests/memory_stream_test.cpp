// The memory stream, file versions and variant arrays.
#include <optional>
#include <string>
#include <vector>

#include "DesktopCapture/FileVersion.h"
#include "DesktopCapture/MemoryStream.h"
#include "DesktopCapture/VariantArray.h"
#include "engine_fixture.h"
#include "sim/machine.h"

namespace {

using namespace DesktopCapture;
using Stream = CComPtr<CComObject<CMemoryStream>>;

// CreateInstance returns an object with a reference count of zero, so the smart pointer built here
// takes the first reference and the stream lives as long as the returned Stream.
Stream NewStream() {
  CComObject<CMemoryStream> *raw = nullptr;
  EXPECT_EQ(CMemoryStream::CreateInstance(&raw), S_OK);
  return Stream(raw);
}

LARGE_INTEGER Offset(LONGLONG value) {
  LARGE_INTEGER offset{};
  offset.QuadPart = value;
  return offset;
}

ULARGE_INTEGER Size(ULONGLONG value) {
  ULARGE_INTEGER size{};
  size.QuadPart = value;
  return size;
}

// The thread's error information: interface and description.
struct ErrorInfo {
  GUID iid;
  std::u16string description;
};
// GetErrorInfo hands over the thread's error object and clears it, so each error can be taken
// once, and a second call without a new failure gives nullopt. The description comes back as a
// BSTR that the caller owns, so it is copied into the result before being freed.
std::optional<ErrorInfo> TakeErrorInfo() {
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK) return std::nullopt;
  ErrorInfo out{};
  info->GetGUID(&out.iid);
  BSTR text = nullptr;
  info->GetDescription(&text);
  out.description = text != nullptr ? text : u"";
  SysFreeString(text);
  return out;
}

class MemoryStreamTest : public Engine {
 protected:
  // Error information belongs to the thread, not to a stream, so it would outlive the test and
  // could be taken for a later test's error.
  void TearDown() override {
    SetErrorInfo(0, nullptr);
    Engine::TearDown();
  }
};

TEST_F(MemoryStreamTest, GrowsInStepsOf4096) {
  Stream stream = NewStream();
  const BYTE one = 0x5A;
  ULONG written = 0;
  // One byte needs a whole step, so the capacity goes to 4096 while size and position go to 1.
  ASSERT_EQ(stream->Write(&one, 1, &written), S_OK);
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(stream->Size(), 1u);
  EXPECT_EQ(stream->Position(), 1u);
  EXPECT_EQ(stream->Capacity(), 4096u);
  const std::vector<BYTE> more(4096, 0x11);
  // The write starts at position 1 and ends at 4097, one byte past the first step, so the capacity
  // rounds up to 8192. The null count pointer is allowed.
  ASSERT_EQ(stream->Write(more.data(), 4096, nullptr), S_OK);
  EXPECT_EQ(stream->Size(), 4097u);
  EXPECT_EQ(stream->Capacity(), 8192u);
  // Shrinking to 0 frees the block and pulls the position back.
  ASSERT_EQ(stream->SetSize(Size(0)), S_OK);
  EXPECT_EQ(stream->Capacity(), 0u);
  EXPECT_EQ(stream->Position(), 0u);
}

TEST_F(MemoryStreamTest, SeekAndReadAroundTheEnd) {
  Stream stream = NewStream();
  const BYTE ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(stream->Write(ten, 10, nullptr), S_OK);
  ULARGE_INTEGER position{};
  // The offset is added to the size: 10 - 1 = 9, which leaves one byte to read.
  ASSERT_EQ(stream->Seek(Offset(-1), STREAM_SEEK_END, &position), S_OK);
  EXPECT_EQ(position.QuadPart, 9u);
  BYTE out[5] = {};
  ULONG read = 99;
  // Five bytes are asked for and one is left; a short read still returns S_OK, so only the count
  // shows the end.
  ASSERT_EQ(stream->Read(out, 5, &read), S_OK);
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(out[0], 9);

  // Beyond the end: reads nothing; a write grows the stream to there, and
  // the gap reads as zero.
  ASSERT_EQ(stream->Seek(Offset(20), STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(stream->Read(out, 5, &read), S_OK);
  EXPECT_EQ(read, 0u);
  // The empty read left the position at 20, so two bytes written there make the size 22.
  ASSERT_EQ(stream->Write(ten, 2, nullptr), S_OK);
  EXPECT_EQ(stream->Size(), 22u);
  ASSERT_EQ(stream->Seek(Offset(10), STREAM_SEEK_SET, nullptr), S_OK);
  // Filled with 0xFF so that the zeros compared below must have come from the stream.
  std::vector<BYTE> rest(12, 0xFF);
  ASSERT_EQ(stream->Read(rest.data(), 12, &read), S_OK);
  // Bytes 10 to 19 are the gap; the last two, 0 and 1, are the bytes just written at 20 and 21.
  EXPECT_EQ(rest, (std::vector<BYTE>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

  // Shrinking inside the block and growing again shows zeros, not old bytes.
  ASSERT_EQ(stream->SetSize(Size(2)), S_OK);
  // Bytes 2 and 3 held the values 2 and 3 before the shrink. The block keeps its size, so no fresh
  // memory hides them if they are not zeroed.
  ASSERT_EQ(stream->SetSize(Size(4)), S_OK);
  ASSERT_EQ(stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr), S_OK);
  BYTE four[4] = {};
  ASSERT_EQ(stream->Read(four, 4, &read), S_OK);
  EXPECT_EQ(std::vector<BYTE>(four, four + 4), (std::vector<BYTE>{0, 1, 0, 0}));
}

TEST_F(MemoryStreamTest, PositionsAndSizesThatCannotBe) {
  Stream stream = NewStream();
  ASSERT_EQ(stream->Write("abc", 3, nullptr), S_OK);
  struct Case {
    const char *name;
    LONGLONG offset;
    DWORD origin;
  };
  // The position and the size are both 3, so -4 leads to -1 from either one. The last row uses the
  // first value after STREAM_SEEK_END, which is 2.
  const Case refused[] = {
      {"before the start", -1, STREAM_SEEK_SET},
      {"before the start from here", -4, STREAM_SEEK_CUR},
      {"before the start from the end", -4, STREAM_SEEK_END},
      {"no such origin", 0, 3},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream->Seek(Offset(c.offset), c.origin, nullptr), E_INVALIDARG);
    EXPECT_EQ(stream->Position(), 3u);
    const auto info = TakeErrorInfo();
    ASSERT_TRUE(info);
    // The error names the interface that declares the failing method: IStream for Seek, but
    // ISequentialStream for Write further down.
    EXPECT_EQ(info->iid, IStream::iid);
  }

  // An end past 64 bits, and one whose rounding to 4096 is: no block can
  // have it, and nothing is written outside the block.
  const ULONGLONG wraps = 0xFFFFFFFFFFFFFFF0ull;
  // With 26 bytes to write, the first position wraps past 64 bits to an end of 10. The second ends
  // at 0xFFFFFFFFFFFFF01B, which still fits, but rounding that up to a multiple of 4096 gives
  // 2^64, which wraps to 0.
  const ULONGLONG rounding_wraps = 0xFFFFFFFFFFFFF001ull;
  for (ULONGLONG position : {wraps, rounding_wraps}) {
    // Seek takes a signed offset, so a position above 0x7FFFFFFFFFFFFFFF needs two moves: the
    // largest offset from the start, then the remainder from there.
    ASSERT_EQ(stream->Seek(Offset(0x7FFFFFFFFFFFFFFF), STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(stream->Seek(Offset(static_cast<LONGLONG>(position - 0x7FFFFFFFFFFFFFFFull)), STREAM_SEEK_CUR, nullptr),
              S_OK);
    EXPECT_EQ(stream->Write("0123456789abcdef0123456789", 26, nullptr), E_OUTOFMEMORY);
    EXPECT_EQ(stream->Size(), 3u);
    const auto info = TakeErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->iid, ISequentialStream::iid);
  }
  EXPECT_EQ(stream->SetSize(Size(~0ull)), E_OUTOFMEMORY);
  EXPECT_EQ(stream->Capacity(), 4096u);

  // The allocator says no: the stream keeps what it had.
  ASSERT_EQ(stream->Seek(Offset(4096), STREAM_SEEK_SET, nullptr), S_OK);
  // Writing one byte at 4096 ends at 4097, beyond the current block, so the stream has to ask for
  // more memory and meets the failure set up here.
  sim::fail_call("CoTaskMemRealloc", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(stream->Write("x", 1, nullptr), E_OUTOFMEMORY);
  EXPECT_EQ(stream->Size(), 3u);
  EXPECT_EQ(stream->Capacity(), 4096u);
}

TEST_F(MemoryStreamTest, CopyToAnotherStream) {
  Stream source = NewStream();
  Stream target = NewStream();
  ASSERT_EQ(source->Write("abcdef", 6, nullptr), S_OK);
  ASSERT_EQ(source->Seek(Offset(2), STREAM_SEEK_SET, nullptr), S_OK);
  ULARGE_INTEGER read{}, written{};
  // Asking for 100 bytes copies the 4 that remain after position 2; running out of source is not
  // an error, and both counts report 4.
  ASSERT_EQ(source->CopyTo(target, Size(100), &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 4u);
  EXPECT_EQ(written.QuadPart, 4u);
  EXPECT_EQ(source->Position(), 6u);
  EXPECT_EQ(target->Size(), 4u);
  EXPECT_EQ(source->CopyTo(nullptr, Size(1), nullptr, nullptr), E_POINTER);
}

TEST_F(MemoryStreamTest, UnimplementedMethodsSayWhy) {
  // 0x80004001 is E_NOTIMPL, so this is the system text that the error description is expected to
  // carry, line break included.
  sim::set_message_text("kernel32.dll", 0x80004001, "Not done here.\r\n");
  Stream stream = NewStream();
  STATSTG stat{};
  EXPECT_EQ(stream->Stat(&stat, 0), E_NOTIMPL);
  auto info = TakeErrorInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->iid, IStream::iid);
  EXPECT_EQ(info->description, u"Not done here.\r\n");  // untrimmed
  EXPECT_EQ(stream->Commit(0), E_NOTIMPL);
  EXPECT_EQ(stream->Revert(), E_NOTIMPL);
  EXPECT_EQ(stream->LockRegion(Size(0), Size(1), 0), E_NOTIMPL);
  EXPECT_EQ(stream->UnlockRegion(Size(0), Size(1), 0), E_NOTIMPL);
  // A non-null start value, so that the null found afterwards shows that Clone cleared the output
  // although it failed.
  IStream *copy = reinterpret_cast<IStream *>(1);
  EXPECT_EQ(stream->Clone(&copy), E_NOTIMPL);
  EXPECT_EQ(copy, nullptr);
  // Drops anything left by the calls above, so the check below shows that a null output pointer
  // yields E_POINTER without error information.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(stream->Clone(nullptr), E_POINTER);
  EXPECT_FALSE(TakeErrorInfo());

  void *out = nullptr;
  // A successful QueryInterface adds a reference, which has to be released here or the stream
  // would leak.
  ASSERT_EQ(stream->QueryInterface(ISequentialStream::iid, &out), S_OK);
  static_cast<IUnknown *>(out)->Release();
  EXPECT_EQ(stream->QueryInterface(IDispatch::iid, &out), E_NOINTERFACE);
}

using FileVersionTest = Engine;

TEST_F(FileVersionTest, VersionsAndTheirTexts) {
  // Four 16-bit parts, highest first: 10, 0, 4 and 1 give the text 10.0.4.1.
  const ULONGLONG version = (10ull << 48) | (0ull << 32) | (4ull << 16) | 1;
  sim::set_file_version("C:\\Vendor\\runtime.dll",
                        sim::FileVersion{version, version, 0x04B00409, {{"FileVersion", "10.0.4.1 (vendor)"}}});
  EXPECT_EQ(GetFileVersion(u"C:\\Vendor\\runtime.dll"), version);
  EXPECT_EQ(FormatFileVersion(version, u"%d.%d.%d.%d").str(), u"10.0.4.1");
  // Zero is also what GetFileVersion returns for a missing file, so it formats as empty text, not
  // as 0.0.0.0.
  EXPECT_EQ(FormatFileVersion(0, u"%d.%d.%d.%d").str(), u"");
  EXPECT_EQ(GetFileVersionString(u"C:\\Vendor\\runtime.dll", u"FileVersion").str(), u"10.0.4.1 (vendor)");
  EXPECT_EQ(GetFileVersionString(u"C:\\Vendor\\runtime.dll", u"ProductName").str(), u"");
  EXPECT_EQ(GetFileVersion(u"C:\\Vendor\\missing.dll"), 0u);
  EXPECT_EQ(GetFileVersionString(u"C:\\Vendor\\missing.dll", u"FileVersion").str(), u"");

  // A resource larger than the fixed buffer is read into the heap.
  const std::string long_text(800, 'x');
  sim::set_file_version("C:\\Vendor\\big.dll",
                        sim::FileVersion{version, version, 0x04B00409, {{"Comments", long_text}, {"Name", "big"}}});
  EXPECT_EQ(GetFileVersionString(u"C:\\Vendor\\big.dll", u"Name").str(), u"big");
  // The full length shows that the long value was not cut off at the size of the fixed buffer.
  EXPECT_EQ(GetFileVersionString(u"C:\\Vendor\\big.dll", u"Comments").GetLength(), 800);
}

// A file time counts 100-nanosecond ticks from 1601. The value is 13348638245 seconds; less the
// 11644473600 seconds up to 1970, that is Unix time 1704164645, the moment named below.
TEST_F(FileVersionTest, FileTimeText) {
  // 2024-01-02 03:04:05 UTC, in the machine's fixed formats.
  EXPECT_EQ(FileTimeToText(133486382450000000ull).str(), u"2024-01-02 03:04:05");
}

using VariantArrayTest = Engine;

TEST_F(VariantArrayTest, ElementsAreCopies) {
  CComVariant number(LONG{42});
  CComVariant text(u"abc");
  SAFEARRAY *array = MakeVariantSafeArray({&number, &text});
  ASSERT_NE(array, nullptr);
  LONG upper = -1;
  ASSERT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
  // The upper bound is the last index, not the count: two elements starting at 0 give 1.
  EXPECT_EQ(upper, 1);
  void *data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
  const auto *elements = static_cast<const VARIANT *>(data);
  EXPECT_EQ(elements[0].vt, VT_I4);
  EXPECT_EQ(elements[0].lVal, 42);
  EXPECT_EQ(elements[1].vt, VT_BSTR);
  // The array must own its own string. Destroying it frees each element's BSTR, and text frees its
  // own later, so a shared pointer would be freed twice.
  EXPECT_NE(elements[1].bstrVal, text.bstrVal);
  EXPECT_EQ(std::u16string(elements[1].bstrVal), u"abc");
  // The access above locks the array, and SafeArrayDestroy refuses a locked one, so this has to
  // come first.
  SafeArrayUnaccessData(array);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);

  // An empty list gives a real array without elements, so null is not used to mean empty.
  SAFEARRAY *empty = MakeVariantSafeArray({});
  ASSERT_NE(empty, nullptr);
  SafeArrayDestroy(empty);

  // A copy that fails is raised; the half-made array goes.
  sim::fail_call("SysAllocStringLen", ERROR_NOT_ENOUGH_MEMORY);
  try {
    // Copying the number allocates no string, so the failure comes at the second element, when the
    // array already exists and holds the first.
    MakeVariantSafeArray({&number, &text});
    ADD_FAILURE() << "no exception";
  } catch (const CAtlException &error) {
    EXPECT_EQ(error.m_hr, E_OUTOFMEMORY);
  }
  sim::fail_call("SafeArrayCreateVector", ERROR_NOT_ENOUGH_MEMORY);
  // Here the array itself cannot be created, and this too is raised as an exception instead of
  // returning null.
  EXPECT_THROW(MakeVariantSafeArray({&number}), CAtlException);
}

}  // namespace
