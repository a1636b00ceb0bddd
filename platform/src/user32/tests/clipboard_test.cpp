// The clipboard's data calls: one change notification per closed update.
#include <cstring>
#include <string>
#include <thread>

#include "fixture.h"
#include "win/user32.h"

namespace {

using Clipboard = Machine;

// The block is one byte longer than the text so that the closing NUL goes along; read_text finds
// the end of the text by it. The caller owns the handle until SetClipboardData accepts it.
HGLOBAL text_memory(const std::string &text) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
  auto *bytes = static_cast<char *>(GlobalLock(memory));
  std::memcpy(bytes, text.c_str(), text.size() + 1);
  GlobalUnlock(memory);
  return memory;
}

// Opens and closes the clipboard itself, so the writer must have closed it first. Missing text
// gives an empty string, while a failed open gives a marker that differs from each text expected
// here.
std::string read_text() {
  if (!OpenClipboard(nullptr)) return "<not open>";
  std::string out;
  if (HANDLE data = GetClipboardData(CF_TEXT)) {
    out = static_cast<const char *>(GlobalLock(data));
    GlobalUnlock(data);
  }
  CloseClipboard();
  return out;
}

TEST_F(Clipboard, UpdatesNotifyListenersOncePerClose) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; };
  wc.lpszClassName = "clipboard-test";
  ASSERT_NE(RegisterClassExA(&wc), 0);
  HWND window = CreateWindowExA(0, "clipboard-test", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_TRUE(AddClipboardFormatListener(window));

  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL memory = text_memory("from the library");
  EXPECT_EQ(SetClipboardData(CF_TEXT, memory), memory);
  MSG msg{};
  EXPECT_FALSE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));  // not before closing
  ASSERT_TRUE(CloseClipboard());
  // Emptying and setting were two changes in one open session, yet this peek finds one message and
  // the next finds none.
  ASSERT_TRUE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_CLIPBOARDUPDATE);
  EXPECT_FALSE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));
  EXPECT_EQ(sim::clipboard_text(), "from the library");
  EXPECT_EQ(read_text(), "from the library");
  EXPECT_FALSE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));  // reading changes nothing

  sim::set_clipboard_text("from elsewhere");
  ASSERT_TRUE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));
  EXPECT_EQ(read_text(), "from elsewhere");
  DestroyWindow(window);
}

TEST_F(Clipboard, OneThreadAtATimeAndOnlyWhileOpen) {
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
  EXPECT_FALSE(CloseClipboard());

  ASSERT_TRUE(OpenClipboard(nullptr));
  // The open clipboard belongs to the thread that opened it. The last error is kept per thread, so
  // it has to be read inside the lambda.
  std::thread([] {
    EXPECT_FALSE(OpenClipboard(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }).join();
  EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);  // empty
  HGLOBAL memory = text_memory("x");
  EXPECT_EQ(SetClipboardData(7, memory), nullptr);  // only CF_TEXT
  // The refused call left the block with its caller, so it can be freed here; GlobalFree returns
  // null on success. The dead handle then serves as the bad input below.
  EXPECT_EQ(GlobalFree(memory), nullptr);
  EXPECT_EQ(SetClipboardData(CF_TEXT, memory), nullptr);  // freed: refused
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ASSERT_TRUE(CloseClipboard());
}

}  // namespace
