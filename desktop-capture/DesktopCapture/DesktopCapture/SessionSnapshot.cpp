// Snapshots: a client's request for one captured image on the CPU. The
// request waits in the running context's list until the capture thread
// copies its next frame into a staging texture for it.
#include "DesktopCapture/Session.h"
#include "win/kernel32/synch.h"
#include "win/mf/mferror.h"

namespace DesktopCapture {

namespace {

constexpr DWORD kSnapshotKeyedMutexMs = 100;

}  // namespace

// ---- the snapshot object ----

HRESULT CSession::CSnapshotFrame::CreateInstance(CComObject<CSnapshotFrame> **out) {
  if (out == nullptr) return E_POINTER;
  GetModule();  // CComObject counts the snapshot in the module
  return CComObject<CSnapshotFrame>::CreateInstance(out);
}

HRESULT CSession::CSnapshotFrame::FinalConstruct() {
  m_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return m_ready != nullptr ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

void CSession::CSnapshotFrame::FinalRelease() {
  if (m_mapped_context) m_mapped_context->Unmap(m_mapped_texture, 0);
  m_mapped_context.Release();
  m_mapped_texture.Release();
  m_texture.Release();
  if (m_ready != nullptr) CloseHandle(m_ready);
}

HRESULT CSession::CSnapshotFrame::get_Width(LONG *width) {
  if (width == nullptr) return E_POINTER;
  CComCritSecLock<CComCriticalSection> lock(m_lock);
  *width = m_texture ? static_cast<LONG>(m_desc.Width) : 0;
  return S_OK;
}

HRESULT CSession::CSnapshotFrame::get_Height(LONG *height) {
  if (height == nullptr) return E_POINTER;
  CComCritSecLock<CComCriticalSection> lock(m_lock);
  *height = m_texture ? static_cast<LONG>(m_desc.Height) : 0;
  return S_OK;
}

HRESULT CSession::CSnapshotFrame::get_Pitch(LONG *pitch) {
  if (pitch == nullptr) return E_POINTER;
  CComCritSecLock<CComCriticalSection> lock(m_lock);
  const HRESULT hr = EnsureMapped();
  if (FAILED(hr)) return hr;
  *pitch = static_cast<LONG>(m_pitch);
  return S_OK;
}

HRESULT CSession::CSnapshotFrame::get_Data(BYTE **data) {
  if (data == nullptr) return E_POINTER;
  CComCritSecLock<CComCriticalSection> lock(m_lock);
  const HRESULT hr = EnsureMapped();
  if (FAILED(hr)) return hr;
  *data = m_data;
  return S_OK;
}

HRESULT CSession::CSnapshotFrame::EnsureMapped() {
  if (m_mapped_context) return S_OK;
  // Nothing to map: a request that was never served has no image.
  if (!m_texture) return MF_E_NOT_INITIALIZED;
  CComPtr<ID3D11Device> device;
  m_texture->GetDevice(&device);
  CComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  D3D11_MAPPED_SUBRESOURCE mapped{};
  const HRESULT hr = context->Map(m_texture, 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr)) return hr;
  m_mapped_context = context;
  m_mapped_texture = m_texture;
  m_data = static_cast<BYTE *>(mapped.pData);
  m_pitch = mapped.RowPitch;
  return S_OK;
}

bool CSession::CSnapshotFrame::HasTexture() {
  CComCritSecLock<CComCriticalSection> lock(m_lock);
  return m_texture != nullptr;
}

void CSession::CSnapshotFrame::SetTexture(ID3D11Texture2D *texture, const D3D11_TEXTURE2D_DESC &desc) {
  CComCritSecLock<CComCriticalSection> lock(m_lock);
  m_texture = texture;
  m_desc = desc;
  SetEvent(m_ready);
}

// ---- the context's pending list ----

void CSession::CContext::AddSnapshot(CComObject<CSnapshotFrame> *snapshot) {
  CComCritSecLock<CComCriticalSection> lock(m_snapshot_lock);
  m_snapshots.emplace_back(snapshot);
}

void CSession::CContext::RemoveSnapshot(CComObject<CSnapshotFrame> *snapshot) {
  CComPtr<CComObject<CSnapshotFrame>> removed;
  CComCritSecLock<CComCriticalSection> lock(m_snapshot_lock);
  for (auto it = m_snapshots.begin(); it != m_snapshots.end(); ++it) {
    if (*it == snapshot) {
      removed = *it;
      m_snapshots.erase(it);
      break;
    }
  }
}

std::vector<CComPtr<CComObject<CSession::CSnapshotFrame>>> CSession::CContext::CollectSnapshots() {
  std::vector<CComPtr<CComObject<CSnapshotFrame>>> pending;
  CComCritSecLock<CComCriticalSection> lock(m_snapshot_lock);
  for (const auto &snapshot : m_snapshots) {
    if (!snapshot->HasTexture()) pending.push_back(snapshot);
  }
  return pending;
}

// ---- serving a request ----

void CSession::CFrame::FillSnapshot(CSnapshotFrame &snapshot) {
  if (!EnsureCopied()) return;
  CComPtr<ID3D11Texture2D> view = frame_track->ConsumerTexture();
  D3D11_TEXTURE2D_DESC desc{};
  view->GetDesc(&desc);
  D3D11_TEXTURE2D_DESC staging_desc{};
  staging_desc.Width = desc.Width;
  staging_desc.Height = desc.Height;
  staging_desc.MipLevels = 1;
  staging_desc.ArraySize = 1;
  staging_desc.Format = desc.Format;
  staging_desc.SampleDesc = {1, 0};
  staging_desc.Usage = D3D11_USAGE_STAGING;
  staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  CComPtr<ID3D11Device> device;
  view->GetDevice(&device);
  CComPtr<ID3D11Texture2D> staging;
  const HRESULT made = device->CreateTexture2D(&staging_desc, nullptr, &staging);
  if (FAILED(made)) AtlThrow(made);

  CComQIPtr<IDXGIKeyedMutex> mutex(view);
  bool held = false;
  if (mutex) {
    const HRESULT acquired = mutex->AcquireSync(0, kSnapshotKeyedMutexMs);
    // An abandoned mutex stays abandoned, so waiting for a later frame would
    // starve the request for the rest of the run: copy without it. Anything
    // else but success leaves the request to a later frame.
    if (acquired != S_OK && acquired != DXGI_WAIT_ABANDONED) return;
    held = acquired == S_OK;
  }
  CComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  context->CopyResource(staging, view);
  if (held) mutex->ReleaseSync(0);
  staging->GetDesc(&staging_desc);
  snapshot.SetTexture(staging, staging_desc);
}

}  // namespace DesktopCapture
