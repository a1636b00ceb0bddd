#pragma once
// The process mask of one capture context: the visible top-level windows of
// chosen processes and their descendants. Frames are black outside them, the
// client can list them, and a refresh keeps them streamable (restored, inside
// the output, above other applications' windows). One process-wide WinEvent
// hook thread tells every mask when windows change; otherwise the window set
// is enumerated again every 2000 ms.
//
// Locks: the set-up lock and the data lock are never held together; window
// actions run with neither held, since they send messages that may wait for
// other threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "win/types.h"
#include "win/user32.h"

namespace DesktopCapture {

class ProcessMask {
 public:
  struct WindowSet {
    struct Window {
      HWND handle;
      UINT32 process_id;
      UINT32 thread_id;
      RECT bounds;  // the extended frame bounds when the window manager knows them, else the window rectangle
    };
    // 0: hides what lies beneath, 1: shown where visible, 2: neither.
    enum SelectWindowResult { NotSelected = 0, Selected = 1, Ignored = 2 };
    std::vector<Window> windows;  // topmost first
  };

  // The process-wide hook; held by shared references, the process keeps a
  // weak one.
  class Hook;

  static constexpr ULONGLONG kEnumerationPeriodMs = 2000;

  ProcessMask() = default;
  ~ProcessMask();
  ProcessMask(const ProcessMask &) = delete;
  ProcessMask &operator=(const ProcessMask &) = delete;

  // Once per run: takes the session's list (none: std::logic_error, which
  // ends the run with E_FAIL), enumerates the windows, obtains the hook and
  // keeps the output's desktop rectangle. A hook failure is raised as its
  // HRESULT.
  void SetUp(const std::optional<std::vector<UINT32>> &process_ids, const RECT &output);
  void Teardown();
  bool IsSetUp();

  // RefreshProcessMask: refresh when due, then restore, move into the output
  // and raise the selected windows.
  void EnumerateWindows();
  // Per frame: the visible parts of the selected windows, desktop
  // coordinates, in region order.
  std::vector<RECT> GetMaskRects();
  // The selected windows of the current window set, topmost first (also
  // those whose visible part is empty).
  std::vector<HWND> SelectedWindows();

 private:
  struct Region {
    WindowSet::Window window;
    std::vector<RECT> rects;
  };
  enum class ActionKind { Restore, MoveIntoOutput, Raise };
  struct Action {
    ActionKind kind;
    HWND window = nullptr;
    RECT bounds{};
    std::vector<std::pair<HWND, HWND>> raises;  // (window, insert after)
  };
  using TreeCache = std::vector<std::pair<UINT32, bool>>;

  // With the data lock held.
  void Enumerate();
  void RefreshWhenDue(bool force);
  bool InProcessTree(UINT32 process_id, TreeCache &cache);
  WindowSet::SelectWindowResult Select(const WindowSet::Window &window, TreeCache &cache);
  std::vector<Region> BuildRegions();
  std::vector<Action> CollectActions();
  static void RunAction(const Action &action, const RECT &output);

  std::mutex m_setup_lock;
  std::mutex m_data_lock;
  std::unique_ptr<WindowSet> m_window_set;
  std::shared_ptr<Hook> m_hook;
  RECT m_output{};
  std::vector<UINT32> m_process_ids;
  bool m_dirty = false;
  ULONGLONG m_last_enumeration = 0;
  LONG m_last_generation = 0;
  std::vector<Region> m_regions;
};

// The window-placement function object: moves a window back into a
// rectangle (the mask's MoveIntoOutput).
struct CWindowPlacement {
  HWND window;
  RECT rectangle;
  void operator()() const;
};

}  // namespace DesktopCapture
