// Virtual modules as the engine reads them: message tables through
// FormatMessageW, the PE header's TimeDateStamp, versions and ordinals.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "fixture.h"
#include "win/kernel32/text.h"
#include "win/libloader.h"
#include "win/version.h"

namespace {

using Resources = Machine;

std::u16string message(DWORD flags, HMODULE module, DWORD id) {
  LPWSTR text = nullptr;
  // In allocate mode the function stores a new pointer through its buffer argument, hence the
  // address of text under a cast and a size of 0.
  const DWORD length = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                                      id, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (length == 0) return u"<none>";
  std::u16string out(text, length);
  // LocalFree returns null when it has freed the block.
  EXPECT_EQ(LocalFree(text), nullptr);
  return out;
}

TEST_F(Resources, MessageTablesOfModulesAndTheSystem) {
  HMODULE mferror = LoadLibraryExW(u"mferror.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HMODULE kernel32 = LoadLibraryExW(u"kernel32.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(mferror, nullptr);
  ASSERT_NE(kernel32, nullptr);
  // Setting the text here lets the test expect exact words without relying on the module's
  // built-in messages.
  sim::set_message_text("mferror.dll", 0xC00D36B4, "Ours for the test.\r\n");
  EXPECT_EQ(message(FORMAT_MESSAGE_FROM_HMODULE, mferror, 0xC00D36B4), u"Ours for the test.\r\n");
  // No system flag is given, so a miss in the module's own table is final.
  EXPECT_EQ(message(FORMAT_MESSAGE_FROM_HMODULE, mferror, 0xC00D0001), u"<none>");
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  // The system finds a Win32 code through its HRESULT too; texts end ".\r\n".
  const auto direct = message(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_PARAMETER);
  // The low half 0x57 is 87, the value of ERROR_INVALID_PARAMETER, so both ids must reach the same
  // text.
  EXPECT_EQ(message(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x80070057), direct);
  EXPECT_EQ(direct.substr(direct.size() - 3), u".\r\n");
  // kernel32's own table holds the graphics texts.
  EXPECT_NE(message(FORMAT_MESSAGE_FROM_HMODULE, kernel32, 0x887A0005), u"<none>");

  // A caller's buffer: too small reports it, large enough gets the text.
  WCHAR small[4];
  // Four characters leave room for three and the NUL, too few for the text of error 5.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0, small, 4,
                           nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  WCHAR big[256];
  const DWORD written =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0, big, 256, nullptr);
  EXPECT_GT(written, 0u);
  // The view stops at the NUL, so this checks both that the text is terminated and that the count
  // leaves the NUL out.
  EXPECT_EQ(written, std::u16string_view(big).size());
  FreeLibrary(mferror);
  FreeLibrary(kernel32);

  WCHAR resource[8] = u"x";
  // The buffer starts as "x" to show that a failed load still empties it.
  EXPECT_EQ(LoadStringW(nullptr, 101, resource, 8), 0);
  EXPECT_EQ(resource[0], 0);
}

TEST_F(Resources, HandlePointsAtAPeHeaderWithItsTimeDateStamp) {
  HMODULE slc = LoadLibraryExW(u"slc.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(slc, nullptr);
  // The handle is the address of the image, so the headers can be read straight through it.
  const auto *image = reinterpret_cast<const BYTE *>(slc);
  EXPECT_EQ(image[0], 'M');
  EXPECT_EQ(image[1], 'Z');
  LONG pe = 0;
  // Offset 0x3C of a DOS header holds the offset of the PE signature.
  std::memcpy(&pe, image + 0x3C, 4);
  EXPECT_EQ(std::memcmp(image + pe, "PE\0\0", 4), 0);
  DWORD stamp = 0;
  std::memcpy(&stamp, image + pe + 4 + 4, 4);  // signature, Machine and NumberOfSections
  EXPECT_NE(stamp, 0u);
  WCHAR path[260];
  const DWORD length = GetModuleFileNameW(slc, path, 260);
  EXPECT_EQ(std::u16string(path, length), u"C:\\Windows\\System32\\slc.dll");
  // When the path does not fit, the result is the buffer size, 5, not the length that would be
  // needed.
  EXPECT_EQ(GetModuleFileNameW(slc, path, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  FreeLibrary(slc);
}

TEST_F(Resources, FromAddressGivesTheSharedObjectHoldingIt) {
  HMODULE module = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&dlopen), &module));
  Dl_info info{};
  // dladdr gives the expected answer independently: the base address of the shared object that
  // holds dlopen.
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&dlopen), &info), 0);
  EXPECT_EQ(static_cast<void *>(module), info.dli_fbase);
  WCHAR path[4096];
  EXPECT_GT(GetModuleFileNameW(module, path, 4096), 0u);
  // module still holds the handle from the first call, so the null checked next shows that a
  // failing call clears it.
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nullptr, &module));
  EXPECT_EQ(module, nullptr);
}

TEST_F(Resources, VersionBlocksOfModulesAndRegisteredPaths) {
  // Registered with forward slashes and one mix of case, then asked for with backslashes and
  // another: both must lead to the same entry.
  sim::set_file_version("D:/Drivers/nvEncodeAPI64.dll",
                        sim::FileVersion{0x001F'0000'000F'1234, 0x001F'0000'000F'1234, 0x04B00409,
                                         {{"ProductVersion", "31.0.15.4660"}}});
  const char16_t *path = u"d:\\drivers\\NVENCODEAPI64.DLL";
  // Starts at a value other than zero so that the write of 0 can be seen.
  DWORD handle = 7;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::string block(size, '\0');
  // One byte short must be refused; a partial block is never a success.
  EXPECT_FALSE(GetFileVersionInfoW(path, 0, size - 1, block.data()));
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
  void *value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto *fixed = static_cast<VS_FIXEDFILEINFO *>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The 64-bit version splits into 0x001F0000 and 0x000F1234, which as four parts read
  // 31.0.15.4660, the same as the string.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x001F0000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x000F1234u);
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length));
  const DWORD translation = *static_cast<DWORD *>(value);
  EXPECT_EQ(translation & 0xFFFF, 0x0409u);
  // The key is the language 0409 followed by the code page 04b0, the reverse of their order in the
  // translation value 0x04B00409.
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value, &length));
  // Built from the pointer alone, so it relies on the NUL stored with the value.
  EXPECT_EQ(std::u16string(static_cast<WCHAR *>(value)), u"31.0.15.4660");
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\Missing", &value, &length));
  // The name exists, but a key with code page 0000 does not match the block's translation, so the
  // name is not even looked for.
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\04090000\\ProductVersion", &value, &length));

  // Simulated modules carry one by name and by system path; unknown files none.
  EXPECT_GT(GetFileVersionInfoSizeW(u"C:\\Windows\\System32\\kernel32.dll", nullptr), 0u);
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\nowhere.dll", nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  // Passing nullopt takes the registration away, and the path is unknown again.
  sim::set_file_version("D:/Drivers/nvEncodeAPI64.dll", std::nullopt);
  EXPECT_EQ(GetFileVersionInfoSizeW(path, nullptr), 0u);
}

}  // namespace
