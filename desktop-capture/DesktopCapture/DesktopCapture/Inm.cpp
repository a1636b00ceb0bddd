/*
 * Runs an Intel Media SDK session on a Direct3D 11 device and supplies the textures that its
 * encoder and video processor work on. Initialize opens the session and hands it a callback table
 * that leads back to the frame allocator. The allocator's registry holds the textures it makes for
 * the runtime and those registered from outside, and finds either kind by a numeric memory id. The
 * encoder and VPP wrappers keep the allocator's responses and give them back through the same
 * allocator. One shared mutex guards the registry: adding and erasing records takes it
 * exclusively, lookups share it.
 */
#include "DesktopCapture/Inm.h"

#include <algorithm>
#include <mutex>

#include "DesktopCapture/ComResult.h"

namespace DesktopCapture {

// MFX errors are negative and warnings positive, so a warning counts as success here. A status of
// -4, for example, is thrown as 0xC94E0004.
void CheckMfx(mfxStatus status) {
  if (status < MFX_ERR_NONE) AtlThrow(MfxFailure(status));
}

// ---- wrappers ----

mfxStatus CMfxVideoEncode::Close() {
  if (m_session == nullptr) return MFX_ERR_NONE;
  const mfxStatus status = MFXVideoENCODE_Close(m_session);
  // Unbinds even when the close failed, so a second Close, or the destructor after an explicit
  // one, does nothing. The session itself stays open.
  m_session = nullptr;
  return status;
}

void CMfxVideoEncode::FreeSurfaces(Inm::CFrameAllocator &allocator) {
  if (m_response.mids != nullptr) allocator.Free(&m_response);
  // Zeroing drops the pointer to the freed ids, so a repeated call finds null mids and frees
  // nothing.
  m_response = {};
}

mfxStatus CMfxVideoProcessing::Close() {
  if (m_session == nullptr) return MFX_ERR_NONE;
  const mfxStatus status = MFXVideoVPP_Close(m_session);
  m_session = nullptr;
  return status;
}

void CMfxVideoProcessing::FreeSurfaces(Inm::CFrameAllocator &allocator) {
  for (auto &response : m_current.responses) {
    if (response.mids != nullptr) allocator.Free(&response);
    response = {};
  }
}

// Overwrites the current responses, so earlier surfaces must be freed or retired first. If the
// output allocation throws, the input response is already stored and FreeSurfaces can still
// release it.
void CMfxVideoProcessing::AllocateSurfaces(mfxVideoParam &parameters, Inm::CFrameAllocator &allocator, mfxU16 extra) {
  CheckMfx(QueryIOSurf(&parameters, m_current.requests));
  CheckMfx(allocator.Alloc(&m_current.requests[0], &m_current.responses[0]));
  // The allocator makes NumFrameSuggested textures, so that is the count which takes effect: 3
  // suggested with an extra of 2 gives 5. The minimum is raised alongside to keep the request
  // consistent.
  m_current.requests[1].NumFrameMin = static_cast<mfxU16>(m_current.requests[1].NumFrameMin + extra);
  m_current.requests[1].NumFrameSuggested = static_cast<mfxU16>(m_current.requests[1].NumFrameSuggested + extra);
  CheckMfx(allocator.Alloc(&m_current.requests[1], &m_current.responses[1]));
}

void CMfxVideoProcessing::RetireSurfaces() {
  m_retired.push_back(m_current);
  // The copy in the queue now holds the same mids pointers. Clearing the current allocation keeps
  // FreeSurfaces from freeing surfaces that retired frames may still use.
  m_current = {};
}

void CMfxVideoProcessing::FreeRetiredSurfaces(Inm::CFrameAllocator &allocator) {
  while (!m_retired.empty()) {
    for (auto &response : m_retired.back().responses) {
      if (response.mids != nullptr) allocator.Free(&response);
    }
    m_retired.pop_back();
  }
}

namespace Inm {

// ---- the frame allocator ----

namespace {

// The cast must name the exact type whose pointer the constructor stored in pthis, because a void
// pointer carries no type to adjust from.
CFrameAllocator *AllocatorOf(mfxHDL pthis) { return static_cast<CFrameAllocator *>(pthis); }

constexpr UINT kInmEncoderInternal = MFX_MEMTYPE_VIDEO_MEMORY_ENCODER_TARGET | MFX_MEMTYPE_INTERNAL_FRAME;
constexpr UINT kInmProcessorTypes =
    MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_FROM_VPPOUT | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET;

// Picks the bind flags from the runtime's memory type. Both encoder bits must be set to count as
// internal, while a single processor bit is enough. A type with none of these bits gets a plain
// shader resource.
UINT InmBindFlags(mfxU16 type) {
  const bool internal = (type & kInmEncoderInternal) == kInmEncoderInternal;
  const bool processor = (type & kInmProcessorTypes) != 0;
  if (internal) return processor ? 0x620u : D3D11_BIND_DECODER | D3D11_BIND_VIDEO_ENCODER;
  return processor ? D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE : D3D11_BIND_SHADER_RESOURCE;
}

}  // namespace

// Lambdas without captures convert to the plain function pointers the C table needs, and pthis
// carries the object instead. The table lies inside this object, so the object must outlive the
// session's use of it.
CFrameAllocator::CFrameAllocator() {
  m_table.pthis = this;
  m_table.Alloc = [](mfxHDL pthis, mfxFrameAllocRequest *request, mfxFrameAllocResponse *response) {
    return pthis == nullptr ? MFX_ERR_MEMORY_ALLOC : AllocatorOf(pthis)->Alloc(request, response);
  };
  m_table.Lock = [](mfxHDL pthis, mfxMemId id, mfxFrameData *data) {
    return pthis == nullptr ? MFX_ERR_MEMORY_ALLOC : AllocatorOf(pthis)->Lock(id, data);
  };
  m_table.Unlock = [](mfxHDL pthis, mfxMemId id, mfxFrameData *data) {
    return pthis == nullptr ? MFX_ERR_MEMORY_ALLOC : AllocatorOf(pthis)->Unlock(id, data);
  };
  m_table.GetHDL = [](mfxHDL pthis, mfxMemId id, mfxHDL *handle) {
    return pthis == nullptr ? MFX_ERR_MEMORY_ALLOC : AllocatorOf(pthis)->GetHDL(id, handle);
  };
  m_table.Free = [](mfxHDL pthis, mfxFrameAllocResponse *response) {
    return pthis == nullptr ? MFX_ERR_MEMORY_ALLOC : AllocatorOf(pthis)->Free(response);
  };
}

HRESULT CFrameAllocator::CreateInstance(CComObject<CFrameAllocator> **out) {
  if (out == nullptr) return E_POINTER;
  return CComObject<CFrameAllocator>::CreateInstance(out);
}

void CFrameAllocator::SetDevice(ID3D11Device *device, ID3D11DeviceContext *context) {
  std::unique_lock lock(m_lock);
  m_device = device;
  m_context = context;
}

// Records and their textures stay registered. Alloc, Lock and Unlock fail from here on, while
// GetHDL and Free still work.
void CFrameAllocator::ReleaseDevice() {
  std::unique_lock lock(m_lock);
  m_device.Release();
  m_context.Release();
}

// The id is a number carried in a pointer, not an address. Numbering starts at 1, so the first id
// differs from null. The caller must hold m_lock, and an unknown id yields m_records.end().
CFrameAllocator::CRecords::iterator CFrameAllocator::Find(mfxMemId id) {
  const auto key = static_cast<mfxU32>(reinterpret_cast<std::uintptr_t>(id));
  auto it = m_byId.find(key);
  return it == m_byId.end() ? m_records.end() : it->second;
}

void CFrameAllocator::Erase(CRecords::iterator it) {
  m_byId.erase(it->id);
  if (it->texture) {
    auto t = m_byTexture.find(it->texture.p);
    // Textures made by Alloc are not in this index, so the entry may be absent. It is removed only
    // if it refers to this very record.
    if (t != m_byTexture.end() && t->second == it) m_byTexture.erase(t);
  }
  m_records.erase(it);
}

mfxStatus CFrameAllocator::Alloc(mfxFrameAllocRequest *request, mfxFrameAllocResponse *response) {
  if (request == nullptr || response == nullptr) return MFX_ERR_MEMORY_ALLOC;
  std::unique_lock lock(m_lock);
  if (!m_device) return MFX_ERR_MEMORY_ALLOC;
  // P8 surfaces are staging buffers, which this platform's Direct3D does not
  // make: they count as a failed creation.
  if (request->Info.FourCC == MFX_FOURCC_P8) return MFX_ERR_MEMORY_ALLOC;
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = request->Info.Width;
  desc.Height = request->Info.Height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  // Every format other than NV12 that gets this far is made as 32-bit BGRA.
  desc.Format = request->Info.FourCC == MFX_FOURCC_NV12 ? DXGI_FORMAT_NV12 : DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc = {1, 0};
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = InmBindFlags(request->Type);
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
  // All textures are made before the first record is added, so a failed creation leaves the
  // registry as it was.
  std::vector<CComPtr<ID3D11Texture2D>> made;
  for (mfxU16 i = 0; i < request->NumFrameSuggested; ++i) {
    CComPtr<ID3D11Texture2D> texture;
    if (FAILED(m_device->CreateTexture2D(&desc, nullptr, &texture))) return MFX_ERR_MEMORY_ALLOC;  // made ones go
    made.push_back(texture);
  }
  std::vector<mfxMemId> ids;
  for (auto &texture : made) {
    CRecord record;
    record.id = m_nextId++;
    record.texture = texture;
    m_records.push_back(record);
    auto it = std::prev(m_records.end());
    // List iterators stay valid while other records come and go, which lets both indexes store
    // them.
    m_byId[record.id] = it;
    ids.push_back(reinterpret_cast<mfxMemId>(static_cast<std::uintptr_t>(record.id)));
  }
  m_allocations.push_back(std::move(ids));
  // The runtime gets a pointer into storage this allocator owns. The outer list never moves its
  // vectors, so the pointer holds until Free, which also recognises the allocation by it.
  response->mids = m_allocations.back().data();
  response->NumFrameActual = request->NumFrameSuggested;
  return MFX_ERR_NONE;
}

mfxStatus CFrameAllocator::Lock(mfxMemId id, mfxFrameData *data) {
  if (id == nullptr || data == nullptr) return MFX_ERR_LOCK_MEMORY;
  std::shared_lock lock(m_lock);
  auto it = Find(id);
  if (it == m_records.end() || !it->texture || !m_device || !m_context) return MFX_ERR_LOCK_MEMORY;
  D3D11_TEXTURE2D_DESC desc{};
  it->texture->GetDesc(&desc);
  if (!it->staging) {
    // A default-usage texture cannot be mapped for the CPU, so reads go through a staging copy.
    // Staging textures allow no bind flags, and one slice is enough because only the record's
    // subresource is copied.
    D3D11_TEXTURE2D_DESC staging = desc;
    staging.MipLevels = 1;
    staging.ArraySize = 1;
    staging.Usage = D3D11_USAGE_STAGING;
    staging.BindFlags = 0;
    staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    staging.MiscFlags = 0;
    // Records are only added and erased under the exclusive lock; the
    // staging slot of one record is filled once, by the runtime's one user.
    if (FAILED(m_device->CreateTexture2D(&staging, nullptr, &it->staging))) return MFX_ERR_LOCK_MEMORY;
  }
  m_context->CopySubresourceRegion(it->staging, 0, 0, 0, 0, it->texture, it->subresource, nullptr);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(m_context->Map(it->staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &mapped))) {
    return MFX_ERR_LOCK_MEMORY;
  }
  auto *bytes = static_cast<mfxU8 *>(mapped.pData);
  data->Pitch = static_cast<mfxU16>(mapped.RowPitch);
  switch (desc.Format) {
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      data->B = bytes;
      data->G = bytes + 1;
      data->R = bytes + 2;
      data->A = bytes + 3;
      return MFX_ERR_NONE;
    case DXGI_FORMAT_NV12:
      data->Y = bytes;
      // In NV12 the interleaved chroma rows follow all the luma rows. With a row pitch of 2048 and
      // a height of 1080, UV starts 2,211,840 bytes in.
      data->UV = bytes + static_cast<std::size_t>(mapped.RowPitch) * desc.Height;
      return MFX_ERR_NONE;
    default:
      // A failed Lock leaves no pointers to work with, so the mapping is undone here.
      m_context->Unmap(it->staging, 0);
      return MFX_ERR_LOCK_MEMORY;
  }
}

mfxStatus CFrameAllocator::Unlock(mfxMemId id, mfxFrameData *data) {
  if (id == nullptr || data == nullptr) return MFX_ERR_LOCK_MEMORY;
  std::shared_lock lock(m_lock);
  auto it = Find(id);
  if (it == m_records.end() || !it->staging || !m_context) return MFX_ERR_LOCK_MEMORY;
  // Unmapping comes first because Direct3D does not copy from a resource that is still mapped.
  m_context->Unmap(it->staging, 0);
  m_context->CopySubresourceRegion(it->texture, it->subresource, 0, 0, 0, it->staging, 0, nullptr);
  data->Pitch = 0;
  data->Y = nullptr;
  data->UV = nullptr;
  data->V = nullptr;
  data->A = nullptr;
  return MFX_ERR_NONE;
}

mfxStatus CFrameAllocator::GetHDL(mfxMemId id, mfxHDL *handle) {
  if (id == nullptr || handle == nullptr) return MFX_ERR_UNKNOWN;
  std::shared_lock lock(m_lock);
  auto it = Find(id);
  if (it == m_records.end()) return MFX_ERR_UNKNOWN;
  // For Direct3D 11 the runtime passes room for a pair: the texture, then its subresource index
  // stored as a pointer value. No reference is added, so the record keeps the texture alive.
  auto *pair = reinterpret_cast<mfxHDLPair *>(handle);
  pair->first = static_cast<ID3D11Texture2D *>(it->texture);
  pair->second = reinterpret_cast<mfxHDL>(static_cast<std::uintptr_t>(it->subresource));
  return MFX_ERR_NONE;
}

mfxStatus CFrameAllocator::Free(mfxFrameAllocResponse *response) {
  if (response == nullptr || response->mids == nullptr) return MFX_ERR_UNKNOWN;
  std::unique_lock lock(m_lock);
  auto allocation = std::find_if(m_allocations.begin(), m_allocations.end(),
                                 [&](const std::vector<mfxMemId> &ids) { return ids.data() == response->mids; });
  // An allocation this registry does not know, such as one already freed, counts as success.
  if (allocation == m_allocations.end()) return MFX_ERR_NONE;
  auto it = allocation->empty() ? m_records.end() : Find(allocation->front());
  for (std::size_t i = 0; i < allocation->size() && it != m_records.end(); ++i) {
    // Alloc appended these records in one go under the exclusive lock, so they are neighbours in
    // the list and one lookup serves them all. The id check stops the walk before it erases
    // another allocation's record.
    if (it->id != static_cast<mfxU32>(reinterpret_cast<std::uintptr_t>((*allocation)[i]))) break;
    auto next = std::next(it);
    Erase(it);
    it = next;
  }
  m_allocations.erase(allocation);
  return MFX_ERR_NONE;
}

mfxMemId CFrameAllocator::RegisterSurface(const void *owner, ID3D11Texture2D *texture, UINT subresource) {
  std::unique_lock lock(m_lock);
  // The record holds a reference to its texture, so the address cannot be reused by a new texture
  // while it serves as a key. A known texture adds no record and leaves the owner's count alone.
  if (auto known = m_byTexture.find(texture); known != m_byTexture.end()) {
    return reinterpret_cast<mfxMemId>(static_cast<std::uintptr_t>(known->second->id));
  }
  std::size_t &count = m_ownerCounts[owner];
  // A stream whose textures keep changing would grow the registry without
  // bound: an owner over 255 records loses its 192 oldest.
  if (count > 255) {
    std::size_t erased = 0;
    // New records go to the back of the list, so walking from the front meets the oldest first.
    // Ids erased here can no longer be looked up.
    for (auto it = m_records.begin(); it != m_records.end() && erased < 192;) {
      auto next = std::next(it);
      if (it->owner == owner) {
        Erase(it);
        ++erased;
      }
      it = next;
    }
    // Erase does not touch the counts. An owner with 256 records drops to 64, and the new record
    // makes 65.
    count -= erased;
  }
  CRecord record;
  record.id = m_nextId++;
  record.owner = owner;
  record.texture = texture;
  record.subresource = subresource;
  m_records.push_back(record);
  auto it = std::prev(m_records.end());
  m_byId[record.id] = it;
  m_byTexture[texture] = it;
  ++count;
  return reinterpret_cast<mfxMemId>(static_cast<std::uintptr_t>(record.id));
}

void CFrameAllocator::RemoveOwner(const void *owner) {
  std::unique_lock lock(m_lock);
  for (auto it = m_records.begin(); it != m_records.end();) {
    // The successor is taken first because erasing invalidates the current iterator.
    auto next = std::next(it);
    if (it->owner == owner) Erase(it);
    it = next;
  }
  m_ownerCounts.erase(owner);
}

std::size_t CFrameAllocator::GetRecordCount() const {
  std::shared_lock lock(m_lock);
  return m_records.size();
}

std::size_t CFrameAllocator::GetOwnerCount(const void *owner) const {
  std::shared_lock lock(m_lock);
  // Uses find, since the index operator would insert an entry for an unknown owner while the lock
  // is only shared.
  auto it = m_ownerCounts.find(owner);
  return it == m_ownerCounts.end() ? 0 : it->second;
}

// ---- the session ----

HRESULT CApi::CreateInstance(CComObject<CApi> **out) {
  if (out == nullptr) return E_POINTER;
  return CComObject<CApi>::CreateInstance(out);
}

void CApi::FinalRelease() {
  if (!m_tried) return;
  // The session closes first because it was given the allocator's callback table. The device is
  // then dropped explicitly, even if someone else still holds the allocator.
  m_session.Close();
  if (m_allocator) {
    m_allocator->ReleaseDevice();
    m_allocator.Release();
  }
}

bool CApi::Initialize(ID3D11Device *device) {
  if (!m_tried) {
    mfxInitParam parameters{};
    parameters.Implementation = MFX_IMPL_HARDWARE_ANY | MFX_IMPL_VIA_D3D11;
    // Asks for API 1.0 as the minimum; QueryVersion then stores the version the session really
    // has.
    parameters.Version.Major = 1;
    parameters.Version.Minor = 0;
    // A failure to open is not thrown: it stays in m_status and makes this call and later ones
    // return false.
    m_status = m_session.InitEx(parameters);
    m_tried = true;
    if (m_status == MFX_ERR_NONE) {
      CheckMfx(m_session.QueryVersion(&m_version));
      const mfxStatus handle = m_session.SetHandle(MFX_HANDLE_D3D11_DEVICE, device);
      if (handle == MFX_ERR_INVALID_HANDLE) {
        m_status = handle;
      } else {
        CheckMfx(handle);
        CComObject<CFrameAllocator> *made = nullptr;
        Check(CFrameAllocator::CreateInstance(&made));
        // The new object starts with no references, and this assignment takes the first.
        m_allocator = made;
        CComPtr<ID3D11DeviceContext> context;
        device->GetImmediateContext(&context);
        // The allocator needs its device before the session learns of it, because Alloc fails
        // without one.
        m_allocator->SetDevice(device, context);
        CheckMfx(m_session.SetFrameAllocator(m_allocator->GetTable()));
      }
    }
  }
  return m_tried && m_status == MFX_ERR_NONE;
}

}  // namespace Inm

}  // namespace DesktopCapture
