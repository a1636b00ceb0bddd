/*
 * Small wrappers that turn raw Direct3D and DXGI calls into owning pointers and exceptions.
 * Opening a shared texture is the main one: it reads how the texture was created, obtains the
 * matching kind of handle from it and opens that on the second device, so both devices then work
 * on the same memory.
 */
#include "DesktopCapture/TextureHelpers.h"

#include "win/kernel32/handles.h"

namespace DesktopCapture {

namespace {

// Any failed query is reported as E_NOINTERFACE, whatever code the object returned. The object
// must not be null.
template <typename T>
CComPtr<T> QueryOrThrow(IUnknown *object) {
  CComPtr<T> out;
  if (FAILED(object->QueryInterface(uuid_of<T>(), reinterpret_cast<void **>(&out)))) AtlThrow(E_NOINTERFACE);
  return out;
}

// Closes a kernel handle when the scope ends, so a failed open does not
// leak it.
class CHandleCloser {
 public:
  explicit CHandleCloser(HANDLE handle) : m_handle(handle) {}
  CHandleCloser(const CHandleCloser &) = delete;
  CHandleCloser &operator=(const CHandleCloser &) = delete;
  ~CHandleCloser() {
    if (m_handle != nullptr) CloseHandle(m_handle);
  }

 private:
  HANDLE m_handle;
};

}  // namespace

void QueryKeyedMutex(CComPtr<IDXGIKeyedMutex> &holder, ID3D11Texture2D *texture) {
  // Emptied before the query, so a throw leaves no mutex of an earlier texture behind.
  holder.Release();
  // Detach and Attach move the reference without counting it up and down again.
  if (texture != nullptr) holder.Attach(QueryOrThrow<IDXGIKeyedMutex>(texture).Detach());
}

bool HasKeyedMutex(ID3D11Texture2D *texture) {
  if (texture == nullptr) return false;
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  return (desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0;
}

CComPtr<ID3D11Device> GetResourceDevice(ID3D11Resource *resource) {
  CComPtr<ID3D11Device> device;
  if (resource != nullptr) resource->GetDevice(&device);
  return device;
}

CComPtr<ID3D11DeviceContext> GetImmediateContext(ID3D11Device *device) {
  CComPtr<ID3D11DeviceContext> context;
  if (device != nullptr) device->GetImmediateContext(&context);
  return context;
}

CComPtr<ID3D11Texture2D> OpenSharedTexture(ID3D11Texture2D *texture, ID3D11Device *device) {
  if (texture == nullptr || device == nullptr) AtlThrow(E_POINTER);
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  CComPtr<ID3D11Texture2D> opened;
  // The two kinds of handle do not mix: a texture made for NT handles can't be shared through
  // GetSharedHandle, and the other way round.
  if ((desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) != 0) {
    const auto resource = QueryOrThrow<IDXGIResource1>(texture);
    const auto device1 = QueryOrThrow<ID3D11Device1>(device);
    HANDLE handle = nullptr;
    // Read and write: the access rights DXGI defines for shared handles.
    if (const HRESULT hr = resource->CreateSharedHandle(
            nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr, &handle);
        FAILED(hr)) {
      AtlThrow(hr);
    }
    // The handle is needed just for the opening; the opened texture keeps the shared memory alive
    // on its own.
    const CHandleCloser closer(handle);
    if (const HRESULT hr =
            device1->OpenSharedResource1(handle, uuid_of<ID3D11Texture2D>(), reinterpret_cast<void **>(&opened));
        FAILED(hr)) {
      AtlThrow(hr);
    }
  } else {
    const auto resource = QueryOrThrow<IDXGIResource>(texture);
    HANDLE handle = nullptr;
    // A legacy shared handle is no kernel handle and takes no reference, so it must not be closed.
    if (const HRESULT hr = resource->GetSharedHandle(&handle); FAILED(hr)) AtlThrow(hr);
    if (const HRESULT hr =
            device->OpenSharedResource(handle, uuid_of<ID3D11Texture2D>(), reinterpret_cast<void **>(&opened));
        FAILED(hr)) {
      AtlThrow(hr);
    }
  }
  return opened;
}

}  // namespace DesktopCapture
