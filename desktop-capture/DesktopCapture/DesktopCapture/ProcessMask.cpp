/*
 * Works out which parts of an output show windows of the given processes or their descendants, and
 * can bring those windows into view. Enumeration lists visible windows from top to bottom; the
 * regions are built by walking that list while adding up what is already covered, and are cached
 * until marked dirty. A shared hook thread counts window events, and a changed count or an elapsed
 * period makes the list due again. SetUp must come first, as queries without a window set yield
 * nothing. m_data_lock guards list and cache; m_setup_lock is taken before it and keeps SetUp and
 * Teardown apart.
 */
#include "DesktopCapture/ProcessMask.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "win/atl/atlbase.h"
#include "win/dwmapi.h"
#include "win/gdi32.h"
#include "win/kernel32/handles.h"
#include "win/kernel32/thread.h"
#include "win/kernel32/time.h"
#include "win/libloader.h"
#include "win/ntdll.h"
#include "win/process.h"

namespace DesktopCapture {

namespace {

// A window of this class in the process tree is left out of the mask and does not count as
// covering what lies below it.
constexpr WCHAR kDragImageClass[] = u"SysDragImage";

bool IsEmpty(const RECT &r) { return r.right <= r.left || r.bottom <= r.top; }

bool SameRect(const RECT &a, const RECT &b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The smallest rectangle around both. If it equals one of the two, the other lies inside that one,
// which is how CollectActions tests for containment.
RECT Union(const RECT &a, const RECT &b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// A GDI region owned here: regions combine exactly, so a visible part stays
// a list of whole-pixel rectangles.
class CRegion {
 public:
  explicit CRegion(const RECT &r) : m_region(CreateRectRgn(r.left, r.top, r.right, r.bottom)) {
    if (m_region == nullptr) AtlThrow(E_OUTOFMEMORY);
  }
  // Leaves null behind, so the region is deleted once; a moved-from object may only be destroyed.
  CRegion(CRegion &&other) noexcept : m_region(std::exchange(other.m_region, nullptr)) {}
  CRegion(const CRegion &) = delete;
  CRegion &operator=(const CRegion &) = delete;
  CRegion &operator=(CRegion &&) = delete;
  ~CRegion() {
    if (m_region != nullptr) DeleteObject(m_region);
  }

  // this := this op other
  void Combine(const CRegion &other, int mode) {
    // An empty result is a valid region and not an error. GDI allows the destination to be one of
    // the sources.
    if (CombineRgn(m_region, m_region, other.m_region, mode) == ERROR) AtlThrow(E_FAIL);
  }

  std::vector<RECT> Rects() const {
    // The first call only reports the size, the second must fill exactly that much. An empty
    // region has a header with no rectangles and gives an empty list.
    const DWORD size = GetRegionData(m_region, 0, nullptr);
    if (size < sizeof(RGNDATAHEADER)) AtlThrow(E_FAIL);
    std::vector<BYTE> data(size);
    if (GetRegionData(m_region, size, reinterpret_cast<RGNDATA *>(data.data())) != size) AtlThrow(E_FAIL);
    RGNDATAHEADER header{};
    std::memcpy(&header, data.data(), sizeof(header));
    // A count the size does not hold is not read past.
    const std::size_t count = std::min<std::size_t>(header.nCount, (size - sizeof(header)) / sizeof(RECT));
    std::vector<RECT> rects(count);
    if (count != 0) std::memcpy(rects.data(), data.data() + sizeof(header), count * sizeof(RECT));
    return rects;
  }

 private:
  HRGN m_region;
};

// ntdll's export, looked up once per process.
NtQueryInformationProcessFn QueryInformationProcess() {
  // Initialisation of a local static is thread-safe. A failed lookup is kept as null too, and
  // InProcessTree then finds only the listed processes themselves.
  static const NtQueryInformationProcessFn fn = [] {
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    if (ntdll == nullptr) ntdll = LoadLibraryW(u"ntdll.dll");
    return ntdll == nullptr ? nullptr
                            : reinterpret_cast<NtQueryInformationProcessFn>(GetProcAddress(ntdll, "NtQueryInformationProcess"));
  }();
  return fn;
}

// Returns TRUE in every case, since FALSE would end the enumeration. Windows of other processes
// are kept as well, because they cover the selected ones. EnumWindows goes from the top of the
// z-order down, and BuildRegions relies on that order.
BOOL EnumWindowsProc(HWND handle, LPARAM data) {
  auto &set = *reinterpret_cast<ProcessMask::WindowSet *>(data);
  if (!IsWindowVisible(handle)) return TRUE;
  RECT bounds{};
  if (!GetWindowRect(handle, &bounds)) return TRUE;
  // The visible frame, without the invisible resize borders, when the
  // window manager knows it.
  RECT frame{};
  if (SUCCEEDED(DwmGetWindowAttribute(handle, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof(frame)))) {
    bounds = frame;
  }
  DWORD process_id = 0;
  const DWORD thread_id = GetWindowThreadProcessId(handle, &process_id);
  // No thread id means the window went away in the meantime.
  if (thread_id == 0) return TRUE;
  set.windows.push_back({handle, process_id, thread_id, bounds});
  return TRUE;
}

}  // namespace

// ---- the process-wide hook ----

class ProcessMask::Hook {
 public:
  // Masks share one hook. Only a weak reference is kept here, so the hook lives as long as some
  // mask holds it.
  static std::shared_ptr<Hook> Obtain() {
    std::lock_guard lock(Mutex());
    if (auto existing = Current().lock()) return existing;
    auto made = std::shared_ptr<Hook>(new Hook);
    // Started before it is published: if this throws, no other mask can find a half-made hook, and
    // its destructor closes what was opened.
    made->Start();
    Current() = made;
    Instance() = made.get();
    return made;
  }

  // Clears the process-wide reference when `hook` is its last holder.
  static void Release(std::shared_ptr<Hook> &hook) {
    std::shared_ptr<Hook> last;
    {
      // Counted and dropped under the mutex, so that two masks letting go
      // at once cannot both see the other's reference.
      std::lock_guard lock(Mutex());
      if (hook.use_count() == 1) {
        // Forgotten before it is stopped, so an Obtain arriving meanwhile makes a new hook instead
        // of picking up the ending one.
        Current().reset();
        Instance() = nullptr;
        last = std::move(hook);
      } else {
        hook.reset();
      }
    }
    // The last release stops the thread, outside the mutex its callback takes.
    last.reset();
  }

  // The thread works on this object, so it must have ended before the members go. The event is
  // closed last because the thread waits on it. Both handles may be null after a failed Start.
  ~Hook() {
    m_stopping = true;
    if (m_stop_event != nullptr) SetEvent(m_stop_event);
    if (m_thread != nullptr) {
      WaitForSingleObject(m_thread, INFINITE);
      CloseHandle(m_thread);
    }
    if (m_stop_event != nullptr) CloseHandle(m_stop_event);
  }

  LONG Generation() const { return m_generation.load(); }

 private:
  Hook() = default;

  static std::mutex &Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::weak_ptr<Hook> &Current() {
    static std::weak_ptr<Hook> current;
    return current;
  }
  // The same hook for the callback, which must never hold a reference: a
  // last release on the hook thread would wait for that thread itself.
  static Hook *&Instance() {
    static Hook *instance = nullptr;
    return instance;
  }

  void Start() {
    // Manual reset, so the stop request stays signalled once it is set.
    m_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_stop_event == nullptr) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
    unsigned id = 0;
    m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Hook::ThreadProc, this, 0, &id));
    if (m_thread == nullptr) AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
  }

  static unsigned ThreadProc(void *self) {
    static_cast<Hook *>(self)->Run();
    return 0;
  }

  void Run() {
    // Out-of-context events are delivered to the thread that set the hook, through its message
    // queue. That is why this thread pumps messages and also does the unhooking. If the hook
    // cannot be set, the count stands still and only the period makes the list due.
    const HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_CREATE, 0x80FF, GetModuleHandleW(nullptr), &Hook::OnWinEvent,
                                               0, 0, WINEVENT_OUTOFCONTEXT);
    for (;;) {
      const DWORD woke = MsgWaitForMultipleObjects(1, &m_stop_event, FALSE, INFINITE, QS_ALLEVENTS);
      // A failed wait ends the loop too; otherwise it would spin.
      if (woke == WAIT_OBJECT_0 || m_stopping || woke == WAIT_FAILED) break;
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    if (hook != nullptr) UnhookWinEvent(hook);
  }

  static void OnWinEvent(HWINEVENTHOOK, DWORD event, HWND window, LONG object_id, LONG, DWORD, DWORD) {
    // Only events of a window itself matter, not those of its parts such as the caret or a scroll
    // bar.
    if (window == nullptr || object_id != OBJID_WINDOW) return;
    if (GetWindowLongW(window, GWL_STYLE) & static_cast<LONG>(WS_CHILD)) return;
    // Hidden windows are not in the list, so their coming and going does not change it.
    if ((event == EVENT_OBJECT_CREATE || event == EVENT_OBJECT_DESTROY) && !IsWindowVisible(window)) return;
    std::lock_guard lock(Mutex());
    // The count tells only that something changed; masks compare it with the value they last saw,
    // so a burst of events costs one enumeration.
    if (Hook *current = Instance()) ++current->m_generation;
  }

  std::atomic<bool> m_stopping{false};
  HANDLE m_stop_event = nullptr;
  HANDLE m_thread = nullptr;
  std::atomic<LONG> m_generation{0};
};

// ---- the mask ----

ProcessMask::~ProcessMask() { Teardown(); }

void ProcessMask::SetUp(const std::optional<std::vector<UINT32>> &process_ids, const RECT &output) {
  {
    std::lock_guard lock(m_data_lock);
    if (!process_ids) throw std::logic_error("process mask without processes");
    // The same ids in another order count as a change, which costs no more than a rebuild.
    if (*process_ids != m_process_ids) {
      m_process_ids = *process_ids;
      m_dirty = true;
    }
  }
  std::lock_guard lock(m_setup_lock);
  // Filled as a local set, so other threads can go on using the old list while the windows are
  // enumerated.
  auto set = std::make_unique<WindowSet>();
  EnumWindows(&EnumWindowsProc, reinterpret_cast<LPARAM>(set.get()));
  const ULONGLONG now = GetTickCount64();
  std::shared_ptr<Hook> hook = Hook::Obtain();
  const LONG generation = hook->Generation();
  std::lock_guard data(m_data_lock);
  m_window_set = std::move(set);
  m_last_enumeration = now;
  m_last_generation = generation;
  m_hook = std::move(hook);
  m_output = output;
  // The next GetMaskRects enumerates once more, which also catches events between the enumeration
  // above and the reading of the count.
  m_dirty = true;
}

void ProcessMask::Teardown() {
  std::lock_guard lock(m_setup_lock);
  std::shared_ptr<Hook> hook;
  {
    std::lock_guard data(m_data_lock);
    // The hook is moved out here and released after m_data_lock is free, since the last release
    // waits for the hook thread. A second Teardown finds no hook and does nothing.
    hook = std::move(m_hook);
    m_window_set.reset();
    m_regions.clear();
  }
  if (hook) Hook::Release(hook);
}

bool ProcessMask::IsSetUp() {
  std::lock_guard lock(m_data_lock);
  return m_window_set != nullptr;
}

// Callers hold m_data_lock and have checked that the window set exists. The callback only appends,
// so the list is emptied first.
void ProcessMask::Enumerate() {
  m_window_set->windows.clear();
  EnumWindows(&EnumWindowsProc, reinterpret_cast<LPARAM>(m_window_set.get()));
  m_last_enumeration = GetTickCount64();
  m_last_generation = m_hook ? m_hook->Generation() : 0;
  m_dirty = true;
}

void ProcessMask::RefreshWhenDue(bool force) {
  if (!m_window_set) return;
  const LONG generation = m_hook ? m_hook->Generation() : 0;
  // The list is kept only if all three hold: not forced, no event since the last enumeration, and
  // the period not yet over.
  if (!force && generation == m_last_generation && GetTickCount64() - m_last_enumeration < kEnumerationPeriodMs) return;
  Enumerate();
}

// Climbs from parent to parent until it meets a listed id or a known answer. With 100 listed,
// process 300 whose parent is 200, itself a child of 100, walks 300 and 200, then finds 100 and
// caches both as inside. The cache lives for one pass only, so a process id reused later cannot
// bring back an old answer.
bool ProcessMask::InProcessTree(UINT32 process_id, TreeCache &cache) {
  const auto listed = [&](UINT32 id) {
    return std::find(m_process_ids.begin(), m_process_ids.end(), id) != m_process_ids.end();
  };
  if (listed(process_id)) return true;
  std::vector<UINT32> walk;
  bool result = false;
  UINT32 p = process_id;
  for (;;) {
    const auto cached = std::find_if(cache.begin(), cache.end(), [&](const auto &e) { return e.first == p; });
    if (cached != cache.end()) {
      result = cached->second;
      break;
    }
    // Parent ids of ended processes can be reused and form a cycle: meeting
    // an id twice ends the walk outside the tree.
    if (std::find(walk.begin(), walk.end(), p) != walk.end()) break;
    walk.push_back(p);
    const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, p);
    const NtQueryInformationProcessFn query = QueryInformationProcess();
    PROCESS_BASIC_INFORMATION info{};
    ULONG returned = 0;
    const NTSTATUS status = process == nullptr || query == nullptr
                                ? STATUS_INVALID_HANDLE
                                : query(process, ProcessBasicInformation, &info, sizeof(info), &returned);
    if (process != nullptr) CloseHandle(process);
    // A process that cannot be opened or queried ends the climb, and the ids walked so far count
    // as outside.
    if (!NT_SUCCESS(status) || returned < sizeof(info)) break;
    p = static_cast<UINT32>(info.InheritedFromUniqueProcessId);
    if (listed(p)) {
      result = true;
      break;
    }
  }
  // The ids walked form one chain of descendants, so the answer holds for each of them.
  for (UINT32 id : walk) cache.emplace_back(id, result);
  return result;
}

ProcessMask::WindowSet::SelectWindowResult ProcessMask::Select(const WindowSet::Window &window, TreeCache &cache) {
  // Tested before the class name, so a drag image of a foreign process is still an ordinary
  // covering window.
  if (!InProcessTree(window.process_id, cache)) return WindowSet::NotSelected;
  WCHAR name[64] = {};
  RealGetWindowClassW(window.handle, name, 64);
  if (std::u16string_view(name) == kDragImageClass) return WindowSet::Ignored;
  return WindowSet::Selected;
}

// With an output of 0,0-100,100, a foreign window at 0,0-50,100 and below it a selected one at
// 0,0-100,50, the uncovered part is 50,0-100,100 and the selected window's visible part
// 50,0-100,50.
std::vector<ProcessMask::Region> ProcessMask::BuildRegions() {
  std::vector<Region> regions;
  if (!m_window_set) return regions;
  TreeCache cache;
  std::optional<CRegion> covered;
  for (const auto &window : m_window_set->windows) {
    const auto selection = Select(window, cache);
    if (selection == WindowSet::Ignored) continue;
    CRegion bounds(window.bounds);
    if (selection == WindowSet::Selected) {
      CRegion visible(m_output);
      if (covered) visible.Combine(*covered, RGN_DIFF);
      visible.Combine(bounds, RGN_AND);
      // A fully hidden window is still added, with no rectangles, so SelectedWindows reports it
      // too.
      regions.push_back({window, visible.Rects()});
    }
    if (covered) {
      // Selected windows cover as well, so where two of them overlap the area is listed once.
      covered->Combine(bounds, RGN_OR);
    } else {
      covered.emplace(std::move(bounds));
    }
  }
  return regions;
}

std::vector<RECT> ProcessMask::GetMaskRects() {
  std::vector<RECT> rects;
  rects.reserve(64);
  std::lock_guard lock(m_data_lock);
  if (!m_window_set) return rects;
  // A dirty mark left by SetUp or EnumerateWindows forces a new enumeration, and each enumeration
  // sets the mark, so the regions below are rebuilt from the new list.
  RefreshWhenDue(m_dirty);
  if (m_dirty) {
    m_regions = BuildRegions();
    m_dirty = false;
  }
  for (const auto &region : m_regions) rects.insert(rects.end(), region.rects.begin(), region.rects.end());
  return rects;
}

std::vector<HWND> ProcessMask::SelectedWindows() {
  std::lock_guard lock(m_data_lock);
  std::vector<HWND> out;
  // Builds from the list as it stands, without a refresh, and leaves the cached regions and the
  // dirty mark alone.
  for (const auto &region : BuildRegions()) out.push_back(region.window.handle);
  return out;
}

// Only decides; the caller holds m_data_lock here and carries the actions out after letting go of
// it. Visibility is asked again because the list may be older than the window's present state.
std::vector<ProcessMask::Action> ProcessMask::CollectActions() {
  std::vector<Action> actions;
  TreeCache cache;
  HWND first_foreign = nullptr;
  HWND insert_after = nullptr;
  std::vector<std::pair<HWND, HWND>> raises;
  for (const auto &window : m_window_set->windows) {
    if (!IsWindowVisible(window.handle)) continue;
    if (InProcessTree(window.process_id, cache)) {
      if (!IsWindowEnabled(window.handle)) continue;
      if (IsIconic(window.handle)) {
        actions.push_back({ActionKind::Restore, window.handle, window.bounds, {}});
      } else if (!IsEmpty(window.bounds)) {
        // For an output 1920 wide, a window reaching to 2000 widens the union and has to be moved.
        // A window moved in this pass is not raised in it.
        if (!SameRect(Union(m_output, window.bounds), m_output)) {
          actions.push_back({ActionKind::MoveIntoOutput, window.handle, window.bounds, {}});
        } else if (first_foreign != nullptr) {
          if (insert_after == nullptr) insert_after = GetWindow(first_foreign, GW_HWNDPREV);
          // Put in front, so RunAction begins with the lowest window.
          raises.insert(raises.begin(), {window.handle, insert_after});
          insert_after = GetWindow(window.handle, GW_HWNDPREV);
        }
      }
    } else if (first_foreign == nullptr && (GetWindowLongW(window.handle, GWL_EXSTYLE) & WS_EX_TOPMOST) == 0) {
      // Topmost windows do not count: they stay above normal windows however those are ordered.
      first_foreign = window.handle;
    }
  }
  // One action for all raises, because their order matters; it comes after the restores and moves.
  if (!raises.empty()) actions.push_back({ActionKind::Raise, nullptr, {}, std::move(raises)});
  return actions;
}

void ProcessMask::RunAction(const Action &action, const RECT &output) {
  // Results are ignored: a window may be gone or refuse, and the next
  // refresh looks again.
  switch (action.kind) {
    case ActionKind::Restore:
      // Returns only once the window's own thread has handled the message, so a busy application
      // can hold up the caller.
      SendMessageW(action.window, WM_SYSCOMMAND, SC_RESTORE, 0);
      break;
    case ActionKind::MoveIntoOutput:
      CWindowPlacement{action.window, output}();
      break;
    case ActionKind::Raise:
      for (const auto &[window, after] : action.raises) {
        SetForegroundWindow(window);
        SetWindowPos(window, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
      }
      break;
  }
}

void ProcessMask::EnumerateWindows() {
  std::vector<Action> actions;
  RECT output{};
  {
    std::lock_guard lock(m_data_lock);
    if (!m_window_set) return;
    RefreshWhenDue(false);
    actions = CollectActions();
    // The next refresh enumerates again, whatever the hook saw.
    if (!actions.empty()) --m_last_generation;
    output = m_output;
  }
  if (actions.empty()) return;
  // Runs without m_data_lock: these calls may wait for other processes, and GetMaskRects must not
  // wait with them.
  for (const auto &action : actions) RunAction(action, output);
  std::lock_guard lock(m_data_lock);
  // Teardown may have run while the lock was free, hence the second test.
  if (m_window_set) Enumerate();
}

void CWindowPlacement::operator()() const {
  RECT b{};
  if (!GetWindowRect(window, &b)) return;
  const RECT &o = rectangle;
  const RECT u = Union(o, b);
  // A window that fits is only shifted. It can stick out on one side per axis at most, so one
  // correction each is enough: 1800 to 2200 against a right edge of 1920 gives dx = -280 and lands
  // at 1520 to 1920.
  if (o.right - o.left >= b.right - b.left && o.bottom - o.top >= b.bottom - b.top) {
    LONG dx = 0, dy = 0;
    if (u.left < o.left) {
      dx = o.left - u.left;
    } else if (o.right < u.right) {
      dx = -(u.right - o.right);
    }
    if (u.top < o.top) {
      dy = o.top - u.top;
    } else if (o.bottom < u.bottom) {
      dy = -(u.bottom - o.bottom);
    }
    // The flags make the null z-order handle and the zero size be ignored.
    SetWindowPos(window, nullptr, b.left + dx, b.top + dy, 0, 0, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSIZE);
    return;
  }
  WINDOWPLACEMENT placement{};
  // Windows requires the length to be set before the structure is passed.
  placement.length = sizeof(placement);
  if (!GetWindowPlacement(window, &placement)) return;
  // Too large to fit: a maximized window becomes a normal one with the output's rectangle, and any
  // other is maximized at the output's top left corner.
  if (placement.showCmd == SW_SHOWMAXIMIZED) {
    placement.showCmd = SW_SHOWNORMAL;
    placement.rcNormalPosition = o;
  } else {
    placement.showCmd = SW_SHOWMAXIMIZED;
    placement.ptMaxPosition = {o.left, o.top};
  }
  SetWindowPlacement(window, &placement);
}

}  // namespace DesktopCapture
