#pragma once
// The capture session: one capture of one display (video input). A client
// sets the session's sites and properties and calls Start; a capture thread
// then builds the run's capture context (devices, duplication, texture
// pools, output type), acquires desktop images, copies each into a pooled
// texture, turns it into a Media Foundation sample and hands it to the
// extended site's internal interface, until Stop.
//
// Lock order: the thread lock (Start, Stop from another thread,
// EnableProcessMask) before the object lock; the capture thread never takes
// the thread lock. Sites are called on the capture thread only, never under
// the object lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "DesktopCapture/DataFlowHistory.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/KeyValueRecord.h"
#include "DesktopCapture/Pool.h"
#include "DesktopCapture/ProcessMask.h"
#include "DesktopCapture/PropertyMap.h"
#include "DesktopCapture/TexturePools.h"
#include "DesktopCapture/Thread.h"
#include "DesktopCapture/VideoInputs.h"
#include "win/atl/atlbase.h"
#include "win/atl/atlcom.h"
#include "win/d2d1.h"
#include "win/d3d/d3d11.h"
#include "win/dwrite.h"
#include "win/mf/dxgi_manager.h"
#include "win/mf/mfidl.h"
#include "win/mf/mftransform.h"

// The IID of what `pp` points to and `pp` as void**, for QueryInterface and
// the creation functions.
#define ZP_IID_PPV_ARGS(pp) \
  uuid_of<std::remove_pointer_t<std::remove_pointer_t<decltype(pp)>>>(), reinterpret_cast<void **>(pp)

namespace DesktopCapture {

struct ISession;
struct ISessionProperties1;
struct ISessionSnapshot;
struct ISessionProduceSite;

// What a run hands its sites as its context.
struct ISessionContext : IUnknown {
  static constexpr IID iid = IID_ISessionContext;
  virtual HRESULT GetSourceSize(UINT32 *width, UINT32 *height) = 0;
  virtual HRESULT GetOutputSize(UINT32 *width, UINT32 *height) = 0;
  virtual HRESULT GetOutputType(IMFMediaType **type) = 0;

 protected:
  ~ISessionContext() = default;
};

struct ISessionSite : IUnknown {
  static constexpr IID iid = IID_ISessionSite;
  virtual HRESULT OnCaptureStarted(ISession *session, ISessionContext *context) = 0;
  virtual HRESULT OnCaptureStopped(ISession *session, ISessionContext *context, LONG reserved) = 0;
  virtual HRESULT OnDuplicationRestarted(ISession *session, ISessionContext *context, HRESULT result) = 0;

 protected:
  ~ISessionSite() = default;
};

struct ISessionSiteEx : IUnknown {
  static constexpr IID iid = IID_ISessionSiteEx;
  virtual HRESULT OnCaptureStarted(ISession *session, ISessionContext *context) = 0;
  virtual HRESULT OnCaptureStopped(ISession *session, ISessionContext *context, LONG reserved) = 0;
  // Slots the session never calls.
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT OnDuplicationRestarted(ISession *session, ISessionContext *context, HRESULT result) = 0;

 protected:
  ~ISessionSiteEx() = default;
};

// A producer of the host application's own frames (produce mode).
struct ISessionProduce : IUnknown {
  static constexpr IID iid = IID_ISessionProduce;
  virtual HRESULT Start(IUnknown *device, ISessionProduceSite *site) = 0;
  // stop: the run's stop event; due: the time left until the next frame
  // slot (100-ns units), a signed value carried in 32 bits, negative when
  // the slot has passed.
  virtual HRESULT Next(HANDLE stop, ULONG due) = 0;
  virtual HRESULT Stop() = 0;

 protected:
  ~ISessionProduce() = default;
};

// The session's side of produce mode: the producer announces its device and
// texture format and submits each texture it made.
struct ISessionProduceSite : IUnknown {
  static constexpr IID iid = IID_ISessionProduceSite;
  virtual HRESULT AttachDevice(IUnknown *device) = 0;
  virtual HRESULT SetTextureFormat(const D3D11_TEXTURE2D_DESC *desc) = 0;
  virtual HRESULT SubmitTexture(IUnknown *texture) = 0;

 protected:
  ~ISessionProduceSite() = default;
};

// One captured image, readable on the CPU.
struct ISessionSnapshot : IDispatch {
  static constexpr IID iid = IID_ISessionSnapshot;
  virtual HRESULT get_Width(LONG *width) = 0;
  virtual HRESULT get_Height(LONG *height) = 0;
  virtual HRESULT get_Pitch(LONG *pitch) = 0;
  virtual HRESULT get_Data(BYTE **data) = 0;

 protected:
  ~ISessionSnapshot() = default;
};

struct ISession : IDispatch {
  static constexpr IID iid = IID_ISession;
  virtual HRESULT get_Site(ISessionSite **ppSite) = 0;
  virtual HRESULT put_Site(ISessionSite *pSite) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT get_PerformanceData(BSTR *psPerformanceData) = 0;
  virtual HRESULT SetResolution(LONG nWidth, LONG nHeight) = 0;
  virtual HRESULT ResetResolution() = 0;
  virtual HRESULT SetProperty(BSTR sName, VARIANT vValue) = 0;
  virtual HRESULT get_SiteEx(ISessionSiteEx **ppSiteEx) = 0;
  virtual HRESULT put_SiteEx(ISessionSiteEx *pSiteEx) = 0;
  virtual HRESULT GetProperty(BSTR sName, VARIANT *pvValue) = 0;
  virtual HRESULT get_Properties(ISessionProperties1 **ppProperties) = 0;
  virtual HRESULT TakeSnapshot(ISessionSnapshot **ppSnapshot) = 0;

 protected:
  ~ISession() = default;
};

struct ISessionEx : IUnknown {
  static constexpr IID iid = IID_ISessionEx;
  virtual HRESULT EnableProcessMask(BOOL bEnable) = 0;
  virtual HRESULT ClearProcessMaskProcesses() = 0;
  virtual HRESULT SetProcessMaskProcesses(SAFEARRAY *pProcesses) = 0;
  virtual HRESULT RefreshProcessMask() = 0;
  virtual HRESULT HitTest(LONG x, LONG y, BOOL *InProcessMask) = 0;
  virtual HRESULT ProcessMaskWindows(UINT32 *pWindows, UINT32 *WindowCount) = 0;
  virtual HRESULT GetProduce(ISessionProduce **Produce) = 0;
  virtual HRESULT SetProduce(ISessionProduce *pProduce) = 0;

 protected:
  ~ISessionEx() = default;
};

struct ISessionProperties1 : IDispatch {
  static constexpr IID iid = IID_ISessionProperties1;
  virtual HRESULT put_FrameRate(LONG value) = 0;
  virtual HRESULT put_FramePoolCapacity(LONG value) = 0;
  virtual HRESULT put_ResolutionMismatchMode(LONG value) = 0;
  virtual HRESULT put_SingleDeviceMode(LONG value) = 0;
  virtual HRESULT put_PointerMode(LONG value) = 0;
  virtual HRESULT put_TexturePoolCapacity(LONG value) = 0;
  virtual HRESULT put_FrameOverlayMode(LONG value) = 0;
  virtual HRESULT put_KeyValueMode(LONG value) = 0;

 protected:
  ~ISessionProperties1() = default;
};

// A frame as the multiplexer sees it.
struct IFrame : IUnknown {
  virtual HRESULT GetTime(LONGLONG *time) = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;

 protected:
  ~IFrame() = default;
};

// The pooled textures one sample uses; the textures go back to their pools
// when the last reference to the collection goes.
class CSampleTrackCollection : public CPoolItemT<CSampleTrackCollection>, public IUnknown {
 public:
  static constexpr std::size_t kCapacity = 16;
  // HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW): a seventeenth track.
  static constexpr HRESULT kFull = static_cast<HRESULT>(0x8007006F);

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
  }
  void ResetPoolItem();
  // Keeps a reference; kFull (raised) when 16 are held.
  void Append(IUnknown *track);
  std::size_t GetCount();

 protected:
  CSampleTrackCollection() = default;
  ~CSampleTrackCollection();

 private:
  SRWLOCK m_lock = SRWLOCK_INIT;
  IUnknown *m_tracks[kCapacity] = {};
  std::size_t m_count = 0;
};

class CSession : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                 public IDispatchImpl<ISession, &IID_ISession>,
                 public IProvideClassInfo2Impl<&CLSID_Session, nullptr>,
                 public CMfSupportErrorInfoT<CSession, ISession>,
                 public ISessionEx {
 public:
  using CDualTexturePool = DesktopCapture::CDualTexturePool;
  using CTexturePool = DesktopCapture::CTexturePool;
  class CContext;
  class CFrame;
  class CPointerData;
  class CProduceSite;
  class CProduceFrame;
  class CSnapshotFrame;

  // The interface through which a run hands frames, missed frame slots and
  // pointer records to the multiplexer's session site.
  struct IInternalSessionSite : IUnknown {
    static constexpr IID iid = IID_IInternalSessionSite;
    // Takes the sample: keeps its own reference, or takes the caller's by
    // setting *sample to null.
    virtual HRESULT OnFrame(IMFSample **sample) = 0;
    virtual HRESULT OnFrameMissed(LONG index) = 0;
    virtual HRESULT OnPointer(CPointerData *pointer) = 0;

   protected:
    ~IInternalSessionSite() = default;
  };

  // What each run is given.
  struct CConfiguration {
    LONG change_count = 0;
    std::optional<SIZE> requested_size;
    DXGI_FORMAT pixel_format = DXGI_FORMAT_B8G8R8A8_UNORM;
    std::optional<std::pair<UINT32, UINT32>> frame_rate;
    std::shared_ptr<CPropertyMap> properties = std::make_shared<CPropertyMap>();
    bool process_mask_enabled = false;
    std::optional<std::vector<UINT32>> process_ids;

    // A copy with its own property snapshot.
    CConfiguration Copy() const;
    // The snapshot's value as VT_I4, else the default; a value that does
    // not convert is raised with the conversion's HRESULT.
    LONG Read(const WCHAR *name, LONG default_value) const;
  };

  // A pointer record: the pointer as the duplication last reported it.
  class CPointerData : public CPoolItemT<CPointerData>, public IUnknown {
   public:
    struct CShape {
      std::vector<BYTE> bytes;
      DXGI_OUTDUPL_POINTER_SHAPE_INFO info{};
      CComPtr<ID3D11Texture2D> texture;  // made on first use
    };

    HRESULT _InternalQueryInterface(REFIID iid, void **out) {
      return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
    }
    void ResetPoolItem();

    // Fills the record from the frame info (and the duplication's shape),
    // carrying counts and shape over from the previous record.
    void Update(SIZE image_size, IDXGIOutputDuplication *duplication, const DXGI_OUTDUPL_FRAME_INFO &info,
                CPointerData *previous);
    // The shape as a B8G8R8A8 texture on the device (made once and shared
    // while the shape is unchanged); false when invisible or shapeless.
    bool GetShapeTexture(ID3D11Device *device, CComPtr<ID3D11Texture2D> &texture, POINT &position, POINT &hot_spot);
    // Shape bytes converted to B8G8R8A8 pixels, and their size.
    static std::vector<UINT32> ConvertShape(const CShape &shape, UINT &width, UINT &height);

    SIZE image_size{};
    POINT position{};
    bool visible = false;
    UINT32 update_count = 0;
    UINT32 shape_count = 0;
    std::shared_ptr<CShape> shape;

   protected:
    CPointerData() = default;
    ~CPointerData() = default;
  };

  // Everything one run needs on the graphics side.
  class CContext : public CComObjectRootEx<CComMultiThreadModelNoCS>, public ISessionContext {
   public:
    static HRESULT CreateInstance(CComObject<CContext> **out);
    // ISessionContext, IUnknown, and the native identifier answered with
    // the object itself.
    HRESULT _InternalQueryInterface(REFIID iid, void **out);

    HRESULT GetSourceSize(UINT32 *width, UINT32 *height) override;
    HRESULT GetOutputSize(UINT32 *width, UINT32 *height) override;
    HRESULT GetOutputType(IMFMediaType **type) override;

    // Sets the context up for a duplication run; raises on failure.
    void Initialize(const CVideoInputDescription &input, const CConfiguration &configuration);
    // Sets the context up for a produce run: a consumer device and the
    // output type only. A run without requested size or frame rate ends
    // with E_FAIL (raised as a plain exception, not a session error).
    void InitializeProduce(const CVideoInputDescription &input, const CConfiguration &configuration);
    void BuildOutputType();
    // The output type of the size and rate given, in the configured format.
    void ApplyOutputType(UINT32 width, UINT32 height, UINT32 numerator, UINT32 denominator);
    // (Re)makes the scaler when the frame textures do not match the image:
    // the video-processor transform on the capture device where it can
    // process B8G8R8A8, else the Video Resizer DSP through a staging copy.
    void SetUpScaler();
    // (Re)makes the video-processor transform that draws the pointer into
    // composed frames ("PointerMode" 3 only).
    void SetUpPointerProcessor();
    void ApplyConfiguration(const CConfiguration &configuration);
    void Shutdown();
    CComPtr<IMFMediaType> GetMediaType();
    CComPtr<IDXGIAdapter1> GetAdapter();
    CStringW FormatDescription();
    LONGLONG GetSampleTime();
    // Recomputes whether the pool matches the duplication's image and raises
    // the pool's generation when the image became smaller.
    void CheckPoolAfterRestart();

    void CopyFrame(CFrame &frame, CDualTexturePool::CTrack &track);
    // The frame's sample (one reference for the caller), or null when the
    // run's stop ended a pool wait.
    CComPtr<IMFSample> ProduceFrame(CFrame &frame);
    void ComposeFrame(CFrame &frame, CTexturePool::CTrack &track);
    // The overlay's text block: the statistics, the pools' use and the
    // pipeline text, trailing tabs and line breaks removed.
    CStringW FormatOverlayText();
    // Draws the text block on a black, 60 % opaque background into the
    // top-left corner of the target (between BeginDraw and EndDraw).
    void DrawOverlayText(ID2D1RenderTarget *target);

    // Pending snapshot requests: TakeSnapshot adds and removes them, the
    // capture thread collects those not yet served.
    void AddSnapshot(CComObject<CSnapshotFrame> *snapshot);
    void RemoveSnapshot(CComObject<CSnapshotFrame> *snapshot);
    std::vector<CComPtr<CComObject<CSnapshotFrame>>> CollectSnapshots();

    // The frame rate a requested rate gives on a display of this refresh
    // rate (within 1 % keeps the refresh rate, within 1 % of its half gets
    // exactly half), terms halved while the numerator is 2^26 or more.
    static std::pair<UINT32, UINT32> ChooseFrameRate(std::pair<UINT32, UINT32> refresh,
                                                     std::optional<std::pair<UINT32, UINT32>> requested);

    CVideoInputDescription input;
    CConfiguration configuration;
    CComPtr<IDXGIOutput1> output;
    DXGI_OUTPUT_DESC output_desc{};
    CComPtr<ID3D11Device> capture_device;
    CComPtr<ID3D11DeviceContext> capture_context;
    CComPtr<IDXGIOutputDuplication> duplication;
    DXGI_OUTDUPL_DESC duplication_desc{};
    UINT32 frame_rate_numerator = 0;
    UINT32 frame_rate_denominator = 1;
    CComPtr<IMFMediaType> output_type;
    bool type_changed = false;
    CComPtr<IMFPresentationTimeSource> time_source;
    CComPtr<ID3D11Device> consumer_device;
    CComPtr<ID3D11DeviceContext> consumer_context;
    bool single_device = false;
    CComPtr<CComObject<CDualTexturePool>> frame_pool;
    bool pool_matches = false;
    CComPtr<CComObject<CTexturePool>> composition_pool;
    CComPtr<CComObject<CPoolT<CSampleTrackCollection, CStaticPoolStrategy>>> collection_pool;
    CComPtr<IMFDXGIDeviceManager> device_manager;
    UINT device_manager_token = 0;
    LONG pointer_mode = 0;
    LONG mismatch_mode = 0;
    CComPtr<IMFTransform> scaler;
    bool scaler_is_video_processor = false;
    CComPtr<ID3D11Texture2D> scaler_staging;
    UINT32 scaler_sample_count = 0;
    CComPtr<IMFTransform> pointer_processor;
    LONG key_value_mode = 1;
    // Drawing: the factories when "FrameOverlayMode" is 2 outside
    // single-device mode or the mask is enabled; the text format and the
    // overlay flag for the overlay only.
    CComPtr<ID2D1Factory> d2d_factory;
    CComPtr<IDWriteFactory> dwrite_factory;
    CComPtr<IDWriteTextFormat> text_format;
    bool overlay = false;
    // Attached by the pipeline construction when it builds with the overlay
    // on; the statistics provider lives as long as the context.
    CComPtr<ICommonDataFlowDataProvider> statistics_provider;
    CStringW pipeline_text;
    // Set up for a duplication run with the mask enabled; read by the
    // composition and by the session's mask calls.
    ProcessMask process_mask;
    // The encoder's mean bit rate, written by the pipeline construction.
    LONG mean_bit_rate = 0;
    EXECUTION_STATE saved_execution_state = 0;

   private:
    CComAutoCriticalSection m_snapshot_lock;
    std::vector<CComPtr<CComObject<CSnapshotFrame>>> m_snapshots;

   protected:
    CContext() = default;
    ~CContext();
  };

  // A desktop image of a run, its copy and its sample's makings.
  class CFrame : public CPoolItemT<CFrame>, public IFrame {
   public:
    HRESULT _InternalQueryInterface(REFIID iid, void **out) {
      return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
    }
    void ResetPoolItem();

    HRESULT GetTime(LONGLONG *time) override;
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }

    void Initialize(CContext *context, HANDLE stop_event, LONGLONG origin, LONGLONG present_time,
                    LONGLONG acquire_time);
    // Copies the acquired texture into a pooled texture once; false when
    // the run's stop ended the wait for one.
    bool EnsureCopied();
    // Serves a snapshot request with a CPU-readable copy of the frame's
    // image; a keyed mutex held elsewhere for 100 ms leaves it pending.
    void FillSnapshot(CSnapshotFrame &snapshot);

    CComPtr<CComObject<CContext>> context;
    HANDLE stop_event = nullptr;
    CComPtr<ID3D11Texture2D> acquired_texture;
    CComPtr<CComObject<CPointerData>> pointer;
    CComPtr<CDualTexturePool::TrackObject> frame_track;
    CComPtr<IMFMediaBuffer> memory_buffer;
    CComPtr<IMFMediaType> new_media_type;
    CComPtr<CTexturePool::TrackObject> composition_track;
    std::vector<RECT> mask_rects;
    CKeyValueBuffer1024 key_values;
    LONGLONG origin = 0;
    LONGLONG present_offset = 0;
    LONGLONG acquire_offset = 0;
    UINT32 index = 0;
    LONGLONG time = 0;
    UINT32 delivery_count = 0;

   protected:
    CFrame() = default;
    ~CFrame() = default;
  };

  static HRESULT CreateInstance(CComObject<CSession> **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **out);
  // A running session released by everyone but its capture thread stops.
  ULONG InternalRelease();

  // Binds the session to its video input (done once by its creator).
  void Initialize(IVideoInput *input);

  // ISession
  HRESULT get_Site(ISessionSite **ppSite) override;
  HRESULT put_Site(ISessionSite *pSite) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT get_PerformanceData(BSTR *psPerformanceData) override;
  HRESULT SetResolution(LONG nWidth, LONG nHeight) override;
  HRESULT ResetResolution() override;
  HRESULT SetProperty(BSTR sName, VARIANT vValue) override;
  HRESULT get_SiteEx(ISessionSiteEx **ppSiteEx) override;
  HRESULT put_SiteEx(ISessionSiteEx *pSiteEx) override;
  HRESULT GetProperty(BSTR sName, VARIANT *pvValue) override;
  HRESULT get_Properties(ISessionProperties1 **ppProperties) override;
  HRESULT TakeSnapshot(ISessionSnapshot **ppSnapshot) override;

  // ISessionEx
  HRESULT EnableProcessMask(BOOL bEnable) override;
  HRESULT ClearProcessMaskProcesses() override;
  HRESULT SetProcessMaskProcesses(SAFEARRAY *pProcesses) override;
  HRESULT RefreshProcessMask() override;
  HRESULT HitTest(LONG x, LONG y, BOOL *InProcessMask) override;
  HRESULT ProcessMaskWindows(UINT32 *pWindows, UINT32 *WindowCount) override;
  HRESULT GetProduce(ISessionProduce **Produce) override;
  HRESULT SetProduce(ISessionProduce *pProduce) override;

  // Opens the input desktop and makes it the thread's; on failure appends
  // "OpenInputDesktopResult 0x%08X" or "SetThreadDesktopResult 0x%08X" to
  // the list (when given) and answers false.
  static bool SwitchToInputDesktop(std::vector<CStringW> *texts);
  // The frame index of a time: slots reached one sixteenth early.
  static LONGLONG FrameIndex(LONGLONG time, LONGLONG start, UINT32 numerator, UINT32 denominator);
  static LONGLONG FrameTime(LONGLONG index, UINT32 numerator, UINT32 denominator);
  // max(1, MulDiv(1000, denominator, 3 * numerator)), compared unsigned.
  static UINT TimerPeriod(UINT32 numerator, UINT32 denominator);

  CStringW FormatInputText();
  // For tests.
  CComPtr<CComObject<CContext>> GetContext();
  HRESULT GetThreadError(CStringW *description);

  [[noreturn]] static void Fail(HRESULT hr, const CSourceReference &source);

 protected:
  CSession() = default;
  ~CSession();

 private:
  using ThreadObject = CComObject<CThreadT<CSession>>;
  using Guard = CComCritSecLock<CComCriticalSection>;

  HRESULT ThreadEntry(CThreadT<CSession> *thread, HANDLE &started_event, HANDLE &stop_event);
  void CaptureThread(HANDLE started_event, HANDLE stop_event);
  void ProduceThread(HANDLE started_event, HANDLE stop_event);
  void StoreThreadError(HRESULT hr, const CStringW &description);

  CComAutoCriticalSection m_lock;         // the object lock
  CComAutoCriticalSection m_thread_lock;  // Start, Stop, EnableProcessMask
  CComPtr<ISessionSite> m_site;
  CComPtr<ISessionSiteEx> m_site_ex;
  CComPtr<CComObject<CContext>> m_pContext;
  CComPtr<ThreadObject> m_pThread;
  HRESULT m_thread_error = S_OK;
  CStringW m_thread_error_description;
  DWORD m_capture_thread_id = 0;
  std::atomic<LONG> m_end_count{0};
  // The capture thread's own reference to the session, and its stop event.
  std::atomic<bool> m_thread_reference{false};
  std::atomic<HANDLE> m_stop_event{nullptr};
  CConfiguration m_configuration;
  CPropertyMap m_properties;
  CComPtr<ISessionProduce> m_producer;
  CComPtr<IVideoInput> m_input;
  CVideoInputDescription m_input_description;
};

// The produce run's site: copies each submitted texture into a pooled
// texture on the producer's device and keeps the latest one for the run.
class CSession::CProduceSite : public CComObjectRootEx<CComMultiThreadModelNoCS>, public ISessionProduceSite {
 public:
  static constexpr HRESULT kFormatWithoutDevice = static_cast<HRESULT>(0xA7650E3A);
  static constexpr HRESULT kSubmitWithoutDevice = static_cast<HRESULT>(0xA7650E50);
  static constexpr std::uint32_t kPoolSize = 16;

  static HRESULT CreateInstance(HANDLE stop_event, CComObject<CProduceSite> **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CProduceSite, ISessionProduceSite>(this, iid, out);
  }

  HRESULT AttachDevice(IUnknown *device) override;
  HRESULT SetTextureFormat(const D3D11_TEXTURE2D_DESC *desc) override;
  HRESULT SubmitTexture(IUnknown *texture) override;

  // The most recently submitted texture's track, handed over (none when
  // nothing came since the last call).
  CComPtr<CTexturePool::TrackObject> TakeLatest();
  // Drops the pool, the latest track and the device.
  void Close();

 protected:
  CProduceSite() = default;
  ~CProduceSite() { Close(); }

 private:
  void DropPool();

  CComAutoCriticalSection m_lock;
  HANDLE m_stop_event = nullptr;
  CComPtr<ID3D11Device> m_device;
  D3D11_TEXTURE2D_DESC m_desc{};
  CComPtr<CComObject<CTexturePool>> m_pool;
  CComPtr<CTexturePool::TrackObject> m_latest;
};

// A frame of a produce run: the pooled copy of one submitted texture and
// its slot on the run's time line.
class CSession::CProduceFrame : public CPoolItemT<CProduceFrame>, public IFrame {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return QueryInterfaceUnknownOnly(static_cast<IUnknown *>(this), iid, out);
  }
  void ResetPoolItem();

  HRESULT GetTime(LONGLONG *time) override;
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }

  // The frame's sample: its texture, time source, capture time, index and
  // the track as the frame reference.
  CComPtr<IMFSample> CreateSample();

  HANDLE stop_event = nullptr;
  CComPtr<CTexturePool::TrackObject> track;
  CComPtr<IMFPresentationTimeSource> time_source;
  LONGLONG origin = 0;
  UINT32 index = 0;
  LONGLONG time = 0;

 protected:
  CProduceFrame() = default;
  ~CProduceFrame() = default;
};

// A snapshot request and, once served, its CPU-readable image. The image
// is mapped on the first read of its pitch or data and stays mapped until
// the object goes.
class CSession::CSnapshotFrame : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                                 public IDispatchImpl<ISessionSnapshot, &IID_ISessionSnapshot> {
 public:
  static HRESULT CreateInstance(CComObject<CSnapshotFrame> **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CSnapshotFrame, ISessionSnapshot, IDispatch>(this, iid, out);
  }
  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT get_Width(LONG *width) override;
  HRESULT get_Height(LONG *height) override;
  HRESULT get_Pitch(LONG *pitch) override;
  HRESULT get_Data(BYTE **data) override;

  bool HasTexture();
  // Stores the copy and signals the request's waiter.
  void SetTexture(ID3D11Texture2D *texture, const D3D11_TEXTURE2D_DESC &desc);
  HANDLE ReadyEvent() const { return m_ready; }

 protected:
  CSnapshotFrame() = default;
  ~CSnapshotFrame() = default;

 private:
  HRESULT EnsureMapped();

  CComAutoCriticalSection m_lock;
  CComPtr<ID3D11Texture2D> m_texture;
  D3D11_TEXTURE2D_DESC m_desc{};
  CComPtr<ID3D11DeviceContext> m_mapped_context;
  CComPtr<ID3D11Texture2D> m_mapped_texture;
  BYTE *m_data = nullptr;
  UINT m_pitch = 0;
  HANDLE m_ready = nullptr;
};

// The session's property object: each setter stores one named property.
class CSessionProperties : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                           public IDispatchImpl<ISessionProperties1, &IID_ISessionProperties1>,
                           public IProvideClassInfo2Impl<&CLSID_SessionProperties, nullptr>,
                           public CSimpleSupportErrorInfoT<CSessionProperties, ISessionProperties1> {
 public:
  static HRESULT CreateInstance(CSession *session, ISessionProperties1 **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CSessionProperties, ISessionProperties1, IDispatch, IProvideClassInfo,
                              IProvideClassInfo2, ISupportErrorInfo>(this, iid, out);
  }
  HRESULT put_FrameRate(LONG value) override { return Set(u"MF_MT_FRAME_RATE", value); }
  HRESULT put_FramePoolCapacity(LONG value) override { return Set(u"FramePoolCapacity", value); }
  HRESULT put_ResolutionMismatchMode(LONG value) override { return Set(u"ResolutionMismatchMode", value); }
  HRESULT put_SingleDeviceMode(LONG value) override { return Set(u"SingleDeviceMode", value); }
  HRESULT put_PointerMode(LONG value) override { return Set(u"PointerMode", value); }
  HRESULT put_TexturePoolCapacity(LONG value) override { return Set(u"TexturePoolCapacity", value); }
  HRESULT put_FrameOverlayMode(LONG value) override { return Set(u"FrameOverlayMode", value); }
  HRESULT put_KeyValueMode(LONG value) override { return Set(u"KeyValueMode", value); }

 protected:
  CSessionProperties() = default;
  ~CSessionProperties() = default;

 private:
  HRESULT Set(const WCHAR *name, LONG value);
  CComPtr<ISession> m_session;
};

// A key/value key from its four letters as written, first letter in the
// high byte ('DATC' is 0x44415443).
constexpr UINT32 FourLetterKey(const char (&letters)[5]) {
  return static_cast<UINT32>(static_cast<BYTE>(letters[0])) << 24 |
         static_cast<UINT32>(static_cast<BYTE>(letters[1])) << 16 |
         static_cast<UINT32>(static_cast<BYTE>(letters[2])) << 8 | static_cast<UINT32>(static_cast<BYTE>(letters[3]));
}

// One integer entry of the given type (VT_UI1, VT_I2, VT_UI2, VT_UI4,
// VT_I8).
template <std::size_t N>
void AddKeyValue(CKeyValueRecord<N> &record, UINT32 key, VARTYPE type, LONGLONG value) {
  PROPVARIANT entry;
  PropVariantInit(&entry);
  entry.vt = type;
  switch (type) {
    case VT_UI1: entry.bVal = static_cast<BYTE>(value); break;
    case VT_I2: entry.iVal = static_cast<SHORT>(value); break;
    case VT_UI2: entry.uiVal = static_cast<USHORT>(value); break;
    case VT_UI4: entry.ulVal = static_cast<ULONG>(value); break;
    default: entry.hVal = value; break;
  }
  record.Add(key, entry);
}

}  // namespace DesktopCapture
