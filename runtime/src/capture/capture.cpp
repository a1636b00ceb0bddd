#include "capture/capture.hpp"

#include <fmt/format.h>

#include "win/user32.h"

namespace zp::capture {

namespace {

BOOL collect_monitor(HMONITOR monitor, HDC, RECT *, LPARAM data) {
  auto *out = reinterpret_cast<std::vector<VideoInput> *>(data);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (GetMonitorInfoW(monitor, &info)) {
    const RECT &r = info.rcMonitor;
    out->push_back({{r.left, r.top, r.right - r.left, r.bottom - r.top},
                    (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
  }
  return TRUE;
}

}  // namespace

Result<std::shared_ptr<Capture>> Capture::create() {
  std::shared_ptr<Capture> capture(new Capture());
  if (!EnumDisplayMonitors(nullptr, nullptr, collect_monitor,
                           reinterpret_cast<LPARAM>(&capture->video_inputs_))) {
    const DWORD code = GetLastError();
    return Error(ErrorKind::Platform, fmt::format("Couldn't list the video inputs (os error {})", code), code);
  }
  for (std::size_t i = 0; i < capture->video_inputs_.size(); ++i) {
    if (capture->video_inputs_[i].primary) {
      capture->primary_video_ = i;
      return capture;
    }
  }
  return Error(ErrorKind::NotFound, "No primary video input");
}

}  // namespace zp::capture
