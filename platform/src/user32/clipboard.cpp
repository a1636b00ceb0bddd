// The clipboard's data calls and the global memory its data travels in.
#include <cstring>
#include <memory>
#include <set>

#include "base/fault.h"
#include "base/state.h"
#include "user32/display.h"
#include "user32/window_state.h"

namespace {

using namespace zp::platform;

// One allocation. The HGLOBAL handed out is the address of this record, not of the data, so
// callers must go through GlobalLock to reach `bytes`. The lock count only feeds GlobalUnlock's
// answer; it doesn't stop a block from being freed.
struct GlobalBlock {
  std::size_t size;
  std::unique_ptr<char[]> bytes;
  int locks = 0;
};

// Live blocks, so a stale or foreign handle is refused instead of followed.
struct GlobalHeap {
  // Guards the set and the contents of the records in it. Clipboard calls take it while already
  // holding the window lock, so code holding this one must not go on to take the window lock.
  std::mutex mutex;
  std::set<GlobalBlock *> blocks;
};

GlobalHeap &heap() {
  static auto *h = new GlobalHeap;  // never destroyed, like the other state
  return *h;
}

// Only compares the pointer value, so a bad handle is never dereferenced. The caller holds the
// heap lock, and must keep it for as long as it uses the result.
GlobalBlock *live_block(GlobalHeap &h, HGLOBAL memory) {
  auto *block = static_cast<GlobalBlock *>(memory);
  return h.blocks.contains(block) ? block : nullptr;
}

HGLOBAL allocate(std::size_t bytes, bool zero) {
  auto block = std::make_unique<GlobalBlock>();
  block->size = bytes;
  // A request for 0 bytes still gets one real byte, so locking it yields a usable pointer, while
  // `size` stays 0. The trailing () is what zeroes the memory.
  block->bytes.reset(zero ? new char[bytes == 0 ? 1 : bytes]() : new char[bytes == 0 ? 1 : bytes]);
  auto &h = heap();
  std::lock_guard lock(h.mutex);
  // Ownership passes from the unique_ptr to the set; from here only release() deletes the record.
  return *h.blocks.insert(block.release()).first;
}

void release(HGLOBAL memory) {
  auto &h = heap();
  std::lock_guard lock(h.mutex);
  if (auto *block = live_block(h, memory)) {
    h.blocks.erase(block);
    delete block;
  }
}

// With the window lock held: whether the calling thread has the clipboard
// open; sets ERROR_CLIPBOARD_NOT_OPEN when not.
bool opened_here(WindowState &state) {
  // The null test comes first so that a closed clipboard never counts as opened by the caller.
  if (state.clipboard_opener != nullptr && state.clipboard_opener == this_thread_queue(state).get()) {
    return true;
  }
  SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
  return false;
}

// Frees the block but keeps the text, from which GetClipboardData can build a new one. Clearing
// the field prevents a second release.
void drop_clipboard_memory(WindowState &state) {
  if (state.clipboard_memory != nullptr) release(state.clipboard_memory);
  state.clipboard_memory = nullptr;
}

}  // namespace

namespace zp::platform {

// Needs no open clipboard and tells listeners at once instead of at close. The old block must go,
// or GetClipboardData would keep handing out the previous text.
void replace_clipboard_text(WindowState &state, std::optional<std::string> text) {
  drop_clipboard_memory(state);
  state.clipboard_text = std::move(text);
  post_to_each(state, state.clipboard_listeners, WM_CLIPBOARDUPDATE, 0, 0);
}

void free_clipboard_memory(WindowState &state) { drop_clipboard_memory(state); }

std::optional<std::vector<BYTE>> clipboard_memory_bytes(WindowState &state) {
  if (state.clipboard_memory == nullptr) return std::nullopt;
  auto &h = heap();
  std::lock_guard lock(h.mutex);
  auto *block = live_block(h, state.clipboard_memory);
  if (block == nullptr) return std::nullopt;
  const auto *bytes = reinterpret_cast<const BYTE *>(block->bytes.get());
  // Copies the whole block, terminator included: "abc" prepared by GetClipboardData comes back as
  // 4 bytes.
  return std::vector<BYTE>(bytes, bytes + block->size);
}

}  // namespace zp::platform

HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes) {
  if (injected_failure("GlobalAlloc")) return nullptr;
  return allocate(bytes, (flags & GMEM_ZEROINIT) != 0);
}

LPVOID GlobalLock(HGLOBAL memory) {
  auto &h = heap();
  std::lock_guard lock(h.mutex);
  auto *block = live_block(h, memory);
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++block->locks;
  return block->bytes.get();
}

BOOL GlobalUnlock(HGLOBAL memory) {
  auto &h = heap();
  std::lock_guard lock(h.mutex);
  auto *block = live_block(h, memory);
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // From 2 locks the answer is TRUE, from 1 it is FALSE, and an unlocked block stays at 0 instead
  // of going negative.
  if (block->locks > 0) --block->locks;
  // FALSE with no error: the last lock is gone.
  SetLastError(ERROR_SUCCESS);
  return block->locks > 0 ? TRUE : FALSE;
}

std::size_t GlobalSize(HGLOBAL memory) {
  auto &h = heap();
  std::lock_guard lock(h.mutex);
  auto *block = live_block(h, memory);
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return block->size;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  {
    // The braces end the lock before release() takes the same mutex, which would otherwise
    // deadlock. Returning the handle signals failure; null means freed.
    auto &h = heap();
    std::lock_guard lock(h.mutex);
    if (live_block(h, memory) == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return memory;
    }
  }
  release(memory);
  return nullptr;
}

BOOL OpenClipboard(HWND owner) {
  if (injected_failure("OpenClipboard")) return FALSE;
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  if (owner != nullptr && find_window(state, owner) == nullptr) return FALSE;
  const MessageQueue *self = this_thread_queue(state).get();
  // The thread that already has the clipboard open may open it again; only another one is turned
  // away.
  if (state.clipboard_opener != nullptr && state.clipboard_opener != self) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  state.clipboard_opener = self;
  state.clipboard_changed = false;
  return TRUE;
}

BOOL CloseClipboard() {
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  if (!opened_here(state)) return FALSE;
  state.clipboard_opener = nullptr;
  // Listeners hear of a change once, when the changer lets go.
  if (state.clipboard_changed) {
    post_to_each(state, state.clipboard_listeners, WM_CLIPBOARDUPDATE, 0, 0);
  }
  state.clipboard_changed = false;
  return TRUE;
}

BOOL EmptyClipboard() {
  if (injected_failure("EmptyClipboard")) return FALSE;
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  if (!opened_here(state)) return FALSE;
  drop_clipboard_memory(state);
  state.clipboard_text.reset();
  state.clipboard_changed = true;
  return TRUE;
}

HANDLE GetClipboardData(UINT format) {
  if (injected_failure("GetClipboardData")) return nullptr;
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  if (!opened_here(state)) return nullptr;
  if (format != CF_TEXT || !state.clipboard_text) {
    // Clears the error so a caller can tell "no text here" from a failed call.
    SetLastError(ERROR_SUCCESS);
    return nullptr;
  }
  if (state.clipboard_memory == nullptr) {
    const auto &text = *state.clipboard_text;
    // One extra zeroed byte supplies the terminator. The block is kept in the state, so repeated
    // calls return the same handle until the contents change.
    HGLOBAL memory = allocate(text.size() + 1, true);
    std::memcpy(static_cast<GlobalBlock *>(memory)->bytes.get(), text.data(), text.size());
    state.clipboard_memory = memory;
  }
  return state.clipboard_memory;
}

HANDLE SetClipboardData(UINT format, HANDLE memory) {
  if (injected_failure("SetClipboardData")) return nullptr;
  auto &state = window_state();
  std::lock_guard lock(state.mutex);
  if (!opened_here(state)) return nullptr;
  if (format != CF_TEXT || memory == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string text;
  {
    auto &h = heap();
    std::lock_guard heap_lock(h.mutex);
    auto *block = live_block(h, memory);
    if (block == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // Text ends at the first NUL, or at the block's end if it has none, so the read never leaves
    // the block.
    text.assign(block->bytes.get(), strnlen(block->bytes.get(), block->size));
  }
  // From here the clipboard owns the block. Setting the handle it already holds must not free it.
  if (state.clipboard_memory != memory) drop_clipboard_memory(state);
  state.clipboard_memory = memory;
  state.clipboard_text = std::move(text);
  state.clipboard_changed = true;
  return memory;
}
