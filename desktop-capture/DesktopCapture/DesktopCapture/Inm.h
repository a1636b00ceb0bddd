#pragma once
// Intel's media runtime as the engine reaches it, through the Media SDK
// dispatcher (API 1.x) and the SDK's wrapper classes: Inm::CApi opens one
// session on a device, Inm::CFrameAllocator serves the runtime's surfaces and
// the engine's own input textures from one registry, and the wrapper
// subclasses keep the encoder's and VPP's surface allocations next to the
// runtime handle. A negative mfxStatus S becomes the engine failure
// 0xC94E0000 | -S.
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "win/atl/atlcom.h"
#include "win/d3d/d3d11.h"
#include "win/mfx.h"

#include <mfx/mfxvideo++.h>

namespace DesktopCapture {

constexpr HRESULT MfxFailure(mfxStatus status) {
  return static_cast<HRESULT>(0xC94E0000u | static_cast<std::uint32_t>(-static_cast<std::int32_t>(status)));
}
// Throws the engine failure of a negative status; warnings pass.
void CheckMfx(mfxStatus status);

namespace Inm {
class CFrameAllocator;
}

// The SDK's session wrapper, nothing added.
class CMfxVideoSession : public MFXVideoSession {
 public:
  mfxSession GetHandle() const { return m_session; }
};

// The SDK's encoder wrapper with the encoder's input surface request and the
// allocator's response to it. Bound to a session by SetSession.
class CMfxVideoEncode : public MFXVideoENCODE {
 public:
  CMfxVideoEncode() : MFXVideoENCODE(nullptr) {}
  ~CMfxVideoEncode() override { CMfxVideoEncode::Close(); }
  mfxSession GetSession() const { return m_session; }
  void SetSession(mfxSession session) { m_session = session; }
  // MFXVideoENCODE_Close when bound, then unbound; 0 without a session.
  mfxStatus Close() override;
  // Frees the response's surfaces (when it has any) and zeroes it.
  void FreeSurfaces(Inm::CFrameAllocator &allocator);

  mfxFrameAllocRequest m_request{};
  mfxFrameAllocResponse m_response{};
};

// The SDK's VPP wrapper: requests and responses for VPP's input (0) and
// output (1), and the allocations retired by resets to a new size, which
// frames may still refer to until the encoder closes.
class CMfxVideoProcessing : public MFXVideoVPP {
 public:
  struct CAllocation {
    mfxFrameAllocRequest requests[2]{};
    mfxFrameAllocResponse responses[2]{};
  };
  CMfxVideoProcessing() : MFXVideoVPP(nullptr) {}
  ~CMfxVideoProcessing() override { CMfxVideoProcessing::Close(); }
  mfxSession GetSession() const { return m_session; }
  void SetSession(mfxSession session) { m_session = session; }
  mfxStatus Close() override;
  void FreeSurfaces(Inm::CFrameAllocator &allocator);
  // QueryIOSurf, then both allocations; the output request grows by extra.
  void AllocateSurfaces(mfxVideoParam &parameters, Inm::CFrameAllocator &allocator, mfxU16 extra);
  // The current allocation moves to the retired queue; the current is cleared.
  void RetireSurfaces();
  // Frees every retired allocation, from the back.
  void FreeRetiredSurfaces(Inm::CFrameAllocator &allocator);

  CAllocation m_current;
  std::deque<CAllocation> m_retired;
};

// API conditions ("1.6 or later"): Major first, then Minor.
constexpr bool MfxVersionAtLeast(const mfxVersion &version, mfxU16 major, mfxU16 minor) {
  return version.Major > major || (version.Major == major && version.Minor >= minor);
}

namespace Inm {

class CFrameAllocator : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
 public:
  // A new allocator (reference count 0) whose callback table points at it.
  static HRESULT CreateInstance(CComObject<CFrameAllocator> **out);

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CFrameAllocator, IUnknown>(this, iid, out);
  }

  // The table handed to MFXVideoCORE_SetFrameAllocator; pthis is this object.
  mfxFrameAllocator *GetTable() { return &m_table; }
  void SetDevice(ID3D11Device *device, ID3D11DeviceContext *context);
  void ReleaseDevice();

  // An external texture of owner's: its memory id (the same one for a
  // texture registered before, whatever the subresource).
  mfxMemId RegisterSurface(const void *owner, ID3D11Texture2D *texture, UINT subresource);
  void RemoveOwner(const void *owner);

  // The callbacks' bodies (the table's functions check pthis and call these).
  mfxStatus Alloc(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response);
  mfxStatus Lock(mfxMemId id, mfxFrameData *data);
  mfxStatus Unlock(mfxMemId id, mfxFrameData *data);
  mfxStatus GetHDL(mfxMemId id, mfxHDL *handle);
  mfxStatus Free(mfxFrameAllocResponse *response);

  std::size_t GetRecordCount() const;
  std::size_t GetOwnerCount(const void *owner) const;

 protected:
  CFrameAllocator();
  virtual ~CFrameAllocator() = default;

 private:
  struct CRecord {
    mfxU32 id = 0;
    const void *owner = nullptr;
    CComPtr<ID3D11Texture2D> texture;
    UINT subresource = 0;
    CComPtr<ID3D11Texture2D> staging;  // made at the first Lock
  };
  using CRecords = std::list<CRecord>;

  CRecords::iterator Find(mfxMemId id);
  void Erase(CRecords::iterator it);

  mfxFrameAllocator m_table{};
  mutable std::shared_mutex m_lock;
  CComPtr<ID3D11Device> m_device;
  CComPtr<ID3D11DeviceContext> m_context;
  mfxU32 m_nextId = 1;
  CRecords m_records;
  std::map<mfxU32, CRecords::iterator> m_byId;
  std::map<ID3D11Texture2D *, CRecords::iterator> m_byTexture;
  std::map<const void *, std::size_t> m_ownerCounts;
  std::list<std::vector<mfxMemId>> m_allocations;
};

// The runtime session of one transform, probe or listing.
class CApi : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
 public:
  static HRESULT CreateInstance(CComObject<CApi> **out);

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CApi, IUnknown>(this, iid, out);
  }
  void FinalRelease();

  // Opens the session on the device at the first call only; true when it is
  // usable. A device the runtime refuses (MFX_ERR_INVALID_HANDLE) leaves it
  // unusable without a failure; other negative statuses are thrown.
  bool Initialize(ID3D11Device *device);

  bool IsTried() const { return m_tried; }
  mfxStatus GetStatus() const { return m_status; }
  const mfxVersion &GetVersion() const { return m_version; }
  mfxSession GetSession() { return m_session; }
  CFrameAllocator *GetAllocator() const { return m_allocator; }

 protected:
  CApi() = default;
  virtual ~CApi() = default;

 private:
  bool m_tried = false;
  mfxStatus m_status = MFX_ERR_NONE;
  CMfxVideoSession m_session;
  mfxVersion m_version{};
  CComPtr<CComObject<CFrameAllocator>> m_allocator;
};

}  // namespace Inm

}  // namespace DesktopCapture
