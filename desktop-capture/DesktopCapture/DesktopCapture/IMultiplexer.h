#pragma once
// The multiplexer's interfaces: IMultiplexer (what the capture bridge
// drives), IMultiplexerEx (the outside audio producer), the property object,
// the producer's interfaces, the session site that feeds it frames directly
// and the data accumulator. On their own so that a client needs nothing of
// the multiplexer's implementation.
#include <cstdint>

#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/MultiplexerSite.h"
#include "win/com/interfaces.h"
#include "win/com/oleauto.h"
#include "win/mf/mfobjects.h"

namespace DesktopCapture {

struct ISessionContext;
struct IVideoInputEncoder;
struct IVideoInputEncoderCodecDataVariant;
struct IMultiplexerProperties;

struct IMultiplexer : IDispatch {
  static constexpr IID iid = IID_IMultiplexer;
  // Always E_NOTIMPL; the argument is not read.
  virtual HRESULT deprecated_InitializeFile(BSTR sFileName) = 0;
  // Binds the capture context, an optional audio input and the site.
  virtual HRESULT InitializeSite(ISessionContext *Context, IUnknown *AudioInput, IMultiplexerSite *Site) = 0;
  virtual HRESULT SetProperty(BSTR sName, VARIANT vValue) = 0;
  // Builds and starts the pipeline.
  virtual HRESULT BeginWrite() = 0;
  // Stops the pipeline and the worker threads; S_FALSE when nothing runs.
  virtual HRESULT EndWrite() = 0;
  virtual HRESULT get_Available(VARIANT_BOOL *pbAvailable) = 0;
  // One captured frame (the capture session's frame object).
  virtual HRESULT WriteFrame(IUnknown *pFrame) = 0;
  // The encoder identifier text: the class identifier and, on a second
  // line, the encoder adapter's device instance identifier.
  virtual HRESULT get_Encoder(BSTR *psEncoderIdentifier) = 0;
  virtual HRESULT put_Encoder(BSTR sEncoderIdentifier) = 0;
  virtual HRESULT GetProperty(BSTR sName, VARIANT *pvValue) = 0;
  // Whether frames of the video input can be copied to the adapter of the
  // encoder the text names.
  virtual HRESULT ProbeCrossDeviceTextureTransform(IUnknown *pVideoInput, BSTR sEncoderIdentifier,
                                                   VARIANT_BOOL *pbResult) = 0;
  virtual HRESULT get_Properties(IMultiplexerProperties **ppProperties) = 0;
  // The key/value bytes collected since the last call (null when none).
  virtual HRESULT GetKeyValueData(SAFEARRAY **ppData) = 0;
  virtual HRESULT put_VideoInputEncoder(IVideoInputEncoder *pVideoInputEncoder) = 0;
  // A new initialization segment at the next key frame, and a key frame now.
  virtual HRESULT RestartStream() = 0;
  virtual HRESULT ForceKeyFrame() = 0;
  virtual HRESULT put_VideoInputEncoderCodecDataVariant(
      IVideoInputEncoderCodecDataVariant *pVideoInputEncoderCodecDataVariant) = 0;
  // Releases the pipeline and every binding.
  virtual HRESULT Terminate() = 0;

 protected:
  ~IMultiplexer() = default;
};

// Where a produced audio stream goes: the producer announces its format
// once and then hands over its bytes.
struct IMultiplexerProduceAudioSink : IUnknown {
  static constexpr IID iid = IID_IMultiplexerProduceAudioSink;
  // A WAVEFORMATEX, or a WAVEFORMATEXTENSIBLE behind one.
  virtual HRESULT SetFormat(const void *format) = 0;
  virtual HRESULT PushData(ULONG flags, const BYTE *data, ULONG length) = 0;

 protected:
  ~IMultiplexerProduceAudioSink() = default;
};

// An outside producer of a pipeline's audio (the host application's own).
struct IMultiplexerProduce : IUnknown {
  static constexpr IID iid = IID_IMultiplexerProduce;
  virtual HRESULT Start(IMultiplexerProduceAudioSink *sink) = 0;
  virtual HRESULT Stop() = 0;

 protected:
  ~IMultiplexerProduce() = default;
};

struct IMultiplexerEx : IUnknown {
  static constexpr IID iid = IID_IMultiplexerEx;
  virtual HRESULT GetProduce(IMultiplexerProduce **Produce) = 0;
  // Only before a context is bound; the producer already set gives S_FALSE.
  virtual HRESULT SetProduce(IMultiplexerProduce *pProduce) = 0;

 protected:
  ~IMultiplexerEx() = default;
};

// Named setters over the multiplexer's SetProperty.
struct IMultiplexerProperties : IDispatch {
  static constexpr IID iid = IID_IMultiplexerProperties;
  virtual HRESULT put_ScaleWidth(LONG value) = 0;
  virtual HRESULT put_ScaleHeight(LONG value) = 0;
  virtual HRESULT put_Nv12ConversionMode(LONG value) = 0;
  virtual HRESULT put_SoftwareEncoderMode(LONG value) = 0;
  virtual HRESULT put_TextureDeviceTransformMode(LONG value) = 0;
  virtual HRESULT put_CrossDeviceTextureTransformCopyMode(LONG value) = 0;
  virtual HRESULT put_AudioMode(BSTR value) = 0;
  virtual HRESULT put_AudioSinkAdjustmentTime(LONG value) = 0;
  virtual HRESULT put_KeyValueSeiMessageMode(LONG value) = 0;
  virtual HRESULT put_KeyValueStreamMode(LONG value) = 0;
  virtual HRESULT put_FrameRateTransformTimerMode(LONG value) = 0;

 protected:
  ~IMultiplexerProperties() = default;
};

// The capture session's extended site that feeds a multiplexer directly.
struct IMultiplexerSessionSiteEx : IDispatch {
  static constexpr IID iid = IID_IMultiplexerSessionSiteEx;
  // The object must be a multiplexer of this engine.
  virtual HRESULT put_Multiplexer(IMultiplexer *pMultiplexer) = 0;

 protected:
  ~IMultiplexerSessionSiteEx() = default;
};

// A site that collects byte-stream output and hands it downstream at once.
struct IMultiplexerDataAccumulator : IDispatch {
  static constexpr IID iid = IID_IMultiplexerDataAccumulator;
  virtual HRESULT put_Site(IMultiplexerSite *pSite) = 0;
  virtual HRESULT Clear() = 0;

 protected:
  ~IMultiplexerDataAccumulator() = default;
};

}  // namespace DesktopCapture
