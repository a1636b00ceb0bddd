#include "DesktopCapture/ResourceGuards.h"

namespace DesktopCapture {

CDuplicationFrame::CDuplicationFrame(IDXGIOutputDuplication *duplication, UINT timeout_ms,
                                     DXGI_OUTDUPL_FRAME_INFO *info)
    : m_duplication(duplication) {
  if (duplication != nullptr) m_result = duplication->AcquireNextFrame(timeout_ms, info, &m_resource);
}

CDuplicationFrame::~CDuplicationFrame() {
  if (SUCCEEDED(m_result)) {
    m_resource.Release();
    m_duplication->ReleaseFrame();
  }
  // A failed acquisition may still have stored a resource: it is released
  // with the guard's other references.
}

HRESULT CKeyedMutexLock::Acquire(IDXGIKeyedMutex *mutex, UINT64 key, DWORD milliseconds) {
  Release();
  if (mutex == nullptr) return E_POINTER;
  m_mutex = mutex;
  m_key = key;
  const HRESULT hr = mutex->AcquireSync(key, milliseconds);
  m_acquired = hr == S_OK;
  return hr;
}

void CKeyedMutexLock::Release() {
  // A failed ReleaseSync leaves nothing to retry: the mutex is dropped
  // either way, so the flag cannot outlive it.
  if (m_acquired) m_mutex->ReleaseSync(m_key);
  m_acquired = false;
  m_mutex.Release();
}

void CMappedSubresource::Map(ID3D11DeviceContext *context, ID3D11Resource *resource, UINT subresource,
                             D3D11_MAP type) {
  Unmap();
  if (context == nullptr || resource == nullptr) AtlThrow(E_POINTER);
  D3D11_MAPPED_SUBRESOURCE mapping{};
  if (const HRESULT hr = context->Map(resource, subresource, type, 0, &mapping); FAILED(hr)) AtlThrow(hr);
  m_context = context;
  m_resource = resource;
  m_subresource = subresource;
  m_mapping = mapping;
}

void CMappedSubresource::Unmap() {
  if (m_resource != nullptr) m_context->Unmap(m_resource, m_subresource);
  m_resource.Release();
  m_context.Release();
  m_mapping = {};
}

}  // namespace DesktopCapture
