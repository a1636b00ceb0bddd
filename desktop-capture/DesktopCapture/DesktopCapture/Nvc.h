#pragma once
// The NVIDIA encoder runtime ("nvEncodeAPI64.dll", API 6.0) as the engine
// reaches it: Nvc::CApi owns the loaded module and its function table,
// Nvc::CEncodeSession one encoder handle. Every call fills one zeroed
// parameter structure with its version word; a non-zero status S becomes
// the engine failure 0xCE560000 | (S & 0xFFFF), thrown, except where a
// method says otherwise. A session has no lock: its owner serialises calls.
#include <cstdint>

#include "DesktopCapture/ErrorInfo.h"
#include "win/atl/atlcom.h"
#include "win/d3d/d3d11.h"
#include "win/libloader.h"
#include "win/nvenc/nvencodeapi.h"

namespace DesktopCapture::Nvc {

constexpr HRESULT NvencFailure(NVENCSTATUS status) {
  return static_cast<HRESULT>(0xCE560000u | (static_cast<std::uint32_t>(status) & 0xFFFFu));
}
// Throws the engine failure of a non-zero status.
void CheckStatus(NVENCSTATUS status);

// Reference-counted; answers IUnknown only; immutable once loaded, so it may
// be shared across threads. Its last release frees the module.
class CApi : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
 public:
  // A new object with no module (reference count 0).
  static HRESULT CreateInstance(CComObject<CApi> **out);

  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<CApi, IUnknown>(this, iid, out);
  }
  void FinalRelease();

  // Loads the module and fills the function table; false when the module,
  // its export or the export's status fails (the module is freed again).
  bool Load();
  bool IsLoaded() const { return m_module != nullptr; }
  HMODULE GetModule() const { return m_module; }
  const NV_ENCODE_API_FUNCTION_LIST &Functions() const { return m_functions; }

 protected:
  CApi() = default;
  virtual ~CApi() = default;

 private:
  HMODULE m_module = nullptr;
  NV_ENCODE_API_FUNCTION_LIST m_functions{};
};

class CEncodeSession {
 public:
  CEncodeSession() = default;
  CEncodeSession(const CEncodeSession &) = delete;
  CEncodeSession &operator=(const CEncodeSession &) = delete;
  // Destroys a still open encoder; its status does not matter any more.
  ~CEncodeSession();

  bool IsOpen() const { return m_encoder != nullptr; }
  void *GetEncoder() const { return m_encoder; }
  CApi *GetApi() const { return m_api; }
  const NV_ENCODE_API_FUNCTION_LIST &Functions() const { return m_api->Functions(); }

  // The raw status (not thrown); on success the session holds api (instead
  // of any earlier one) and the encoder.
  NVENCSTATUS Open(CApi *api, ID3D11Device *device);
  // Destroys the encoder; a failed destroy leaves the session as it was.
  void Close();

  int GetCaps(REFGUID codec, NV_ENC_CAPS caps);
  NV_ENC_INPUT_PTR CreateInputBuffer(std::uint32_t width, std::uint32_t height, NV_ENC_BUFFER_FORMAT format);
  NV_ENC_OUTPUT_PTR CreateBitstreamBuffer();
  // Whether the end-of-stream request was taken (never thrown).
  bool EncodeEndOfStream(HANDLE event);
  void EncodeEndOfStreamChecked(HANDLE event);
  void RegisterAsyncEvent(HANDLE event);
  NV_ENC_REGISTERED_PTR RegisterResource(ID3D11Texture2D *texture, std::uint32_t pitch, NV_ENC_BUFFER_FORMAT format);
  NV_ENC_INPUT_PTR MapInputResource(NV_ENC_REGISTERED_PTR registered);
  // flags: bit 0 resets the encoder, bit 1 forces an IDR.
  void Reconfigure(const NV_ENC_INITIALIZE_PARAMS &params, std::uint32_t flags);
  // SPS and PPS of the current configuration into a 4096-byte buffer; the
  // number of bytes written.
  std::uint32_t GetSequenceParams(std::uint8_t (&buffer)[4096]);
  // Walks the offered codecs, profiles, formats, capabilities and presets
  // for the trace; the engine keeps no trace, failures end it silently.
  void TraceCapabilities();

  // Scoped ends of locks: the input buffer's unlock status is ignored, the
  // bitstream's thrown.
  void UnlockInputBuffer(NV_ENC_INPUT_PTR buffer);
  void UnlockBitstream(NV_ENC_OUTPUT_PTR buffer);

 private:
  CComPtr<CComObject<CApi>> m_api;
  void *m_encoder = nullptr;
};

}  // namespace DesktopCapture::Nvc
