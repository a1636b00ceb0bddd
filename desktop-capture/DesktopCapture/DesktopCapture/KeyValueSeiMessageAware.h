#pragma once
// IKeyValueSeiMessageAware: switches a pipeline stage's per-frame key/value
// entries on (the frame-rate transform, the encoders, the fragmented-MP4
// stream sink). One declaration for every stage.
#include "DesktopCapture/EngineGuids.h"
#include "win/com/unknown.h"

namespace DesktopCapture {

struct IKeyValueSeiMessageAware : IUnknown {
  static constexpr IID iid = IID_IKeyValueSeiMessageAware;
  // Non-zero turns the key/value entries on.
  virtual HRESULT SetKeyValueSeiMode(int mode) = 0;

 protected:
  ~IKeyValueSeiMessageAware() = default;
};

}  // namespace DesktopCapture
