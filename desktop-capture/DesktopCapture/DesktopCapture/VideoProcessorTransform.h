#pragma once
// CVideoProcessorTransform: the DXGI video transform that runs each frame
// texture through a Direct3D 11 video processor: it converts the captured
// B8G8R8A8 image into the format of its output type (NV12 for an encoder),
// scales it to the output frame size and can compose an overlay (the
// pointer image) onto it. Asynchronous as a pipeline node with output
// samples from its own allocator; synchronous inside the capture context,
// which brings its own output sample and may switch the transform's
// keyed-mutex handling off.
//
// Overlay rectangles are computed inclusive (right and bottom are the last
// column and row); the video processor takes them exclusive, so right + 1
// and bottom + 1 are passed, or a column and a row of the overlay are lost.
//
// In asynchronous mode an AcquireSync that fails queues MEError, drops the
// frame and asks for the next input (the request would otherwise be lost
// and the pipeline stall); an abandoned mutex (a positive result) is used
// without holding it, in both modes.
#include "DesktopCapture/DxgiVideoTransform.h"
#include "DesktopCapture/EngineGuids.h"
#include "win/d3d/d3d11.h"

namespace DesktopCapture {

// SET_D3D_MANAGER with a manager whose device has no video device.
inline constexpr HRESULT kNoVideoDevice = EngineFailure(0x037E);

class CVideoProcessorTransform
    : public CComObjectRootEx<CComMultiThreadModelNoCS>,
      public CDxgiVideoTransformT<CVideoProcessorTransform>,
      public CComCoClass<CVideoProcessorTransform, &CLSID_CVideoProcessorTransform> {
 public:
  struct CProcessorState {
    CComPtr<ID3D11VideoProcessorEnumerator> enumerator;
    D3D11_VIDEO_PROCESSOR_CAPS caps{};
    CComPtr<ID3D11VideoProcessor> processor;
    CComPtr<IMFMediaType> pendingOutputType;  // null: no change pending
  };

  // Where an overlay lands: destination and (when clipped) source
  // rectangles, both inclusive; visible false when it is left out.
  struct COverlayPlacement {
    bool visible = false;
    RECT destination{};
    bool clipped = false;
    RECT source{};
  };

  // A new transform without a reference (E_POINTER, E_OUTOFMEMORY or the
  // construction's failure).
  static HRESULT CreateInstance(CComObject<CVideoProcessorTransform> **out);

  HRESULT FinalConstruct();
  HRESULT _InternalQueryInterface(REFIID iid, void **out) { return QueryTransformInterface(iid, out); }

  // Checks other components run before they use a video processor; failures
  // of the calls are raised.
  static bool CheckDeviceManager(IMFDXGIDeviceManager *manager);
  static UINT32 CheckFormatSupport(IMFDXGIDeviceManager *manager, DXGI_FORMAT format);
  static bool SupportsNv12Output(IMFDXGIDeviceManager *manager);
  static bool CheckVideoProcessorFormats(IMFDXGIDeviceManager *manager, DXGI_FORMAT output_format);

  // For good: textures are then used without their keyed mutex.
  void DisableInputKeyedMutex();
  void DisableOutputKeyedMutex();

  // Mode 0: the overlay is scaled with the frame; mode 1: only its position
  // (offset added before and removed after scaling).
  static COverlayPlacement PlaceOverlay(LONG x, LONG y, LONG source_width, LONG source_height, LONG output_width,
                                        LONG output_height, LONG overlay_width, LONG overlay_height, UINT32 mode,
                                        LONG offset_x, LONG offset_y);

  // Hooks of the base.
  void StartStreaming();
  void EndStreaming();
  HRESULT AcceptDeviceManager(IMFDXGIDeviceManager *manager);
  void ShutdownSecondStep() { EndStreaming(); }
  void AppendOwnTelemetryTexts(CTelemetryTexts &texts);
  void ProcessSample(CSampleOperation &operation);

 protected:
  CVideoProcessorTransform() = default;
  virtual ~CVideoProcessorTransform() = default;

 private:
  CProcessorState CreateVideoProcessor(ID3D11VideoDevice *device, IMFMediaType *input_type,
                                       IMFMediaType *output_type);
  // The output type after an input type change (under the lock).
  CComPtr<IMFMediaType> FollowInputType(IMFMediaType *input_type);

  UINT32 m_inputKeyedMutexDisabled = 0;
  UINT32 m_outputKeyedMutexDisabled = 0;
  CComPtr<ID3D11VideoDevice> m_videoDevice;
  CComPtr<ID3D11VideoContext> m_videoContext;
  CProcessorState m_processorState;
};

}  // namespace DesktopCapture
