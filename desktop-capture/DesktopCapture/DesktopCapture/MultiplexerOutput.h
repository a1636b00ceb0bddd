#pragma once
// What carries a pipeline's output to the multiplexer and frames into it:
// the write-only byte stream a sink writes to (CByteStreamT), the capture
// session's extended site that feeds a multiplexer directly
// (CMultiplexerSessionSiteEx) and a site that collects byte-stream output
// (CMultiplexerDataAccumulator).
#include <cstddef>

#include "DesktopCapture/ByteStream.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/ErrorInfo.h"
#include "DesktopCapture/IMultiplexer.h"
#include "DesktopCapture/Session.h"
#include "win/atl/atlbase.h"
#include "win/atl/atlcom.h"
#include "win/mf/mfidl.h"

namespace DesktopCapture {

class CMultiplexer;

// A write-only byte stream that hands every write to its owner's
// QueueWrite with its delivery mode; it counts the bytes written and, with
// a key-frame byte interval, tells the frame path when a key frame is due.
template <typename Owner, typename Position>
class CByteStreamT : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                     public IMFByteStream,
                     public IMFSampleOutputStream,
                     public IMFGetService,
                     public IInternalByteStream {
 public:
  // Failure codes of writes without an owner.
  static constexpr HRESULT kWriteWithoutOwner = static_cast<HRESULT>(0xA7650AF7);
  static constexpr HRESULT kRequestWithoutOwner = static_cast<HRESULT>(0xA7650B92);

  static HRESULT CreateInstance(CComObject<CByteStreamT> **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **out);
  IUnknown *GetIdentity() { return static_cast<IMFByteStream *>(this); }

  // Owner and delivery mode; position, interval and last forced position
  // back to 0. A null owner detaches the stream.
  void SetOwner(Owner *owner, Position mode);
  void SetKeyFrameByteInterval(Position interval);
  // Whether a key frame is due by volume; when it is, the last forced
  // position becomes the position.
  bool TakeKeyFrameDue();
  Position GetPosition();
  // "m_nPosition %I64u", for error contexts.
  CStringW FormatText();

  // IMFByteStream
  HRESULT GetCapabilities(DWORD *capabilities) override;
  HRESULT GetLength(QWORD *length) override;
  HRESULT SetLength(QWORD length) override;
  HRESULT GetCurrentPosition(QWORD *position) override;
  HRESULT SetCurrentPosition(QWORD position) override;
  HRESULT IsEndOfStream(BOOL *end) override;
  HRESULT Read(BYTE *buffer, ULONG size, ULONG *read) override;
  HRESULT BeginRead(BYTE *buffer, ULONG size, IMFAsyncCallback *callback, IUnknown *state) override;
  HRESULT EndRead(IMFAsyncResult *result, ULONG *read) override;
  HRESULT Write(const BYTE *buffer, ULONG size, ULONG *written) override;
  HRESULT BeginWrite(const BYTE *buffer, ULONG size, IMFAsyncCallback *callback, IUnknown *state) override;
  HRESULT EndWrite(IMFAsyncResult *result, ULONG *written) override;
  HRESULT Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD flags, QWORD *position) override;
  HRESULT Flush() override;
  HRESULT Close() override;

  // IMFSampleOutputStream
  HRESULT BeginWriteSample(IMFSample *sample, IMFAsyncCallback *callback, IUnknown *state) override;
  HRESULT EndWriteSample(IMFAsyncResult *result) override;

  // IMFGetService
  HRESULT GetService(REFGUID service, REFIID riid, LPVOID *object) override;

  // IInternalByteStream
  HRESULT WriteRequest(const SWriteRequest *request) override;

 protected:
  CByteStreamT() = default;
  ~CByteStreamT() = default;

 private:
  using Guard = CComCritSecLock<CComCriticalSection>;
  CComPtr<IUnknown> TakeOwnerReference(Owner *&owner);

  CComAutoCriticalSection m_lock;
  CComPtr<IUnknown> m_owner_reference;
  Owner *m_owner = nullptr;
  Position m_mode = 0;
  Position m_position = 0;
  Position m_key_frame_interval = 0;
  Position m_last_forced_position = 0;
};

extern template class CByteStreamT<CMultiplexer, LONGLONG>;

// The capture session's extended site when the session feeds a
// multiplexer: frames, repeat requests and pointer items go to the attached
// multiplexer, taken with a reference under the lock and called after it.
class CMultiplexerSessionSiteEx : public CComObjectRootEx<CComMultiThreadModelNoCS>,
                                  public IProvideClassInfo2Impl<&CLSID_MultiplexerSessionSiteEx, nullptr>,
                                  public IDispatchImpl<IMultiplexerSessionSiteEx, &IID_IMultiplexerSessionSiteEx>,
                                  public ISupportErrorInfoImpl<&IID_IMultiplexerSessionSiteEx>,
                                  public ISessionSiteEx,
                                  public CSession::IInternalSessionSite {
 public:
  static HRESULT CreateInstance(CComObject<CMultiplexerSessionSiteEx> **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **out);
  IUnknown *GetIdentity() { return static_cast<IMultiplexerSessionSiteEx *>(this); }

  // IMultiplexerSessionSiteEx
  HRESULT put_Multiplexer(IMultiplexer *pMultiplexer) override;

  // ISessionSiteEx
  HRESULT OnCaptureStarted(ISession *session, ISessionContext *context) override;
  HRESULT OnCaptureStopped(ISession *session, ISessionContext *context, LONG reserved) override;
  HRESULT Reserved5() override;
  HRESULT Reserved6() override;
  HRESULT OnDuplicationRestarted(ISession *session, ISessionContext *context, HRESULT result) override;

  // CSession::IInternalSessionSite
  HRESULT OnFrame(IMFSample **sample) override;
  HRESULT OnFrameMissed(LONG index) override;
  HRESULT OnPointer(CSession::CPointerData *pointer) override;

 protected:
  CMultiplexerSessionSiteEx() = default;
  ~CMultiplexerSessionSiteEx() = default;

 private:
  CComPtr<IMultiplexer> TakeMultiplexer();

  CComAutoCriticalSection m_lock;
  CComPtr<IMultiplexer> m_pMultiplexer;
};

// A site that collects the bytes of OnBytes and hands them downstream as
// one array on OnData.
class CMultiplexerDataAccumulator
    : public CComObjectRootEx<CComMultiThreadModelNoCS>,
      public IProvideClassInfo2Impl<&CLSID_MultiplexerDataAccumulator, nullptr>,
      public IDispatchImpl<IMultiplexerDataAccumulator, &IID_IMultiplexerDataAccumulator>,
      public ISupportErrorInfoImpl<&IID_IMultiplexerDataAccumulator>,
      public IMultiplexerSite {
 public:
  static constexpr std::size_t kGrowth = 0x100000;  // capacity grows in whole MiB

  static HRESULT CreateInstance(CComObject<CMultiplexerDataAccumulator> **out);
  HRESULT _InternalQueryInterface(REFIID iid, void **out);
  IUnknown *GetIdentity() { return static_cast<IMultiplexerDataAccumulator *>(this); }

  // IMultiplexerDataAccumulator
  HRESULT put_Site(IMultiplexerSite *pSite) override;
  HRESULT Clear() override;

  // IMultiplexerSite
  HRESULT OnData(IMultiplexer *multiplexer, SAFEARRAY *data, MultiplexerSiteDataFlag flags, LONGLONG time1,
                 LONGLONG time2, IUnknown *sample) override;
  HRESULT OnBytes(IMultiplexer *multiplexer, SAFEARRAY *data) override;
  HRESULT OnError(IMultiplexer *multiplexer, IUnknown *error) override;
  HRESULT OnPointer(IMultiplexer *multiplexer, UINT32 output_width, UINT32 output_height, SAFEARRAY *png,
                    UINT32 width, UINT32 height, std::int32_t hotspot_x, std::int32_t hotspot_y, VARIANT_BOOL visible,
                    std::int32_t x, std::int32_t y) override;

  // For tests.
  std::size_t GetCapacity();
  std::size_t GetCount();

 protected:
  CMultiplexerDataAccumulator() = default;
  ~CMultiplexerDataAccumulator();

 private:
  using Guard = CComCritSecLock<CComCriticalSection>;
  void FreeBuffer();

  CComAutoCriticalSection m_lock;
  CComPtr<IMultiplexerSite> m_pSite;
  BYTE *m_pBuffer = nullptr;
  ULONGLONG m_nCapacity = 0;
  ULONGLONG m_nCount = 0;
};

}  // namespace DesktopCapture
