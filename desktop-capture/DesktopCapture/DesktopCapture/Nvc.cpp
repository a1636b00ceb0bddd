#include "DesktopCapture/Nvc.h"

#include <cstring>
#include <vector>

namespace DesktopCapture::Nvc {

void CheckStatus(NVENCSTATUS status) {
  if (status != NV_ENC_SUCCESS) AtlThrow(NvencFailure(status));
}

// ---- CApi ----

HRESULT CApi::CreateInstance(CComObject<CApi> **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return CComObject<CApi>::CreateInstance(out);
}

void CApi::FinalRelease() {
  if (m_module != nullptr) {
    (void)FreeLibrary(m_module);
    m_module = nullptr;
  }
}

bool CApi::Load() {
  if (m_module != nullptr) return true;
  HMODULE module = LoadLibraryW(u"nvEncodeAPI64.dll");
  if (module == nullptr) return false;
  const auto create = reinterpret_cast<PNVENCODEAPICREATEINSTANCE>(GetProcAddress(module, "NvEncodeAPICreateInstance"));
  NV_ENCODE_API_FUNCTION_LIST functions{};
  functions.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  if (create == nullptr || create(&functions) != NV_ENC_SUCCESS) {
    (void)FreeLibrary(module);
    return false;
  }
  m_functions = functions;
  m_module = module;
  return true;
}

// ---- CEncodeSession ----

CEncodeSession::~CEncodeSession() {
  if (m_encoder != nullptr && m_api) (void)m_api->Functions().nvEncDestroyEncoder(m_encoder);
}

NVENCSTATUS CEncodeSession::Open(CApi *api, ID3D11Device *device) {
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
  params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  params.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
  params.device = device;
  params.apiVersion = NVENCAPI_VERSION;
  void *encoder = nullptr;
  const NVENCSTATUS status = api->Functions().nvEncOpenEncodeSessionEx(&params, &encoder);
  if (status == NV_ENC_SUCCESS) {
    m_api = static_cast<CComObject<CApi> *>(api);
    m_encoder = encoder;
  }
  return status;
}

void CEncodeSession::Close() {
  if (m_encoder != nullptr) CheckStatus(Functions().nvEncDestroyEncoder(m_encoder));
  m_encoder = nullptr;
  m_api.Release();
}

int CEncodeSession::GetCaps(REFGUID codec, NV_ENC_CAPS caps) {
  NV_ENC_CAPS_PARAM params{};
  params.version = NV_ENC_CAPS_PARAM_VER;
  params.capsToQuery = caps;
  int value = 0;
  CheckStatus(Functions().nvEncGetEncodeCaps(m_encoder, codec, &params, &value));
  return value;
}

NV_ENC_INPUT_PTR CEncodeSession::CreateInputBuffer(std::uint32_t width, std::uint32_t height,
                                                   NV_ENC_BUFFER_FORMAT format) {
  NV_ENC_CREATE_INPUT_BUFFER params{};
  params.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
  params.width = width;
  params.height = height;
  params.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
  params.bufferFmt = format;
  CheckStatus(Functions().nvEncCreateInputBuffer(m_encoder, &params));
  return params.inputBuffer;
}

NV_ENC_OUTPUT_PTR CEncodeSession::CreateBitstreamBuffer() {
  NV_ENC_CREATE_BITSTREAM_BUFFER params{};
  params.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  params.size = 2048;
  params.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
  CheckStatus(Functions().nvEncCreateBitstreamBuffer(m_encoder, &params));
  return params.bitstreamBuffer;
}

namespace {
NV_ENC_PIC_PARAMS EndOfStreamParams(HANDLE event) {
  NV_ENC_PIC_PARAMS params{};
  params.version = NV_ENC_PIC_PARAMS_VER;
  params.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
  params.completionEvent = event;
  return params;
}
}  // namespace

bool CEncodeSession::EncodeEndOfStream(HANDLE event) {
  NV_ENC_PIC_PARAMS params = EndOfStreamParams(event);
  return Functions().nvEncEncodePicture(m_encoder, &params) == NV_ENC_SUCCESS;
}

void CEncodeSession::EncodeEndOfStreamChecked(HANDLE event) {
  NV_ENC_PIC_PARAMS params = EndOfStreamParams(event);
  CheckStatus(Functions().nvEncEncodePicture(m_encoder, &params));
}

void CEncodeSession::RegisterAsyncEvent(HANDLE event) {
  NV_ENC_EVENT_PARAMS params{};
  params.version = NV_ENC_EVENT_PARAMS_VER;
  params.completionEvent = event;
  CheckStatus(Functions().nvEncRegisterAsyncEvent(m_encoder, &params));
}

NV_ENC_REGISTERED_PTR CEncodeSession::RegisterResource(ID3D11Texture2D *texture, std::uint32_t pitch,
                                                       NV_ENC_BUFFER_FORMAT format) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  NV_ENC_REGISTER_RESOURCE params{};
  params.version = NV_ENC_REGISTER_RESOURCE_VER;
  params.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
  params.width = desc.Width;
  params.height = desc.Height;
  params.pitch = pitch;
  params.subResourceIndex = 0;
  params.resourceToRegister = texture;
  params.bufferFormat = format;
  CheckStatus(Functions().nvEncRegisterResource(m_encoder, &params));
  return params.registeredResource;
}

NV_ENC_INPUT_PTR CEncodeSession::MapInputResource(NV_ENC_REGISTERED_PTR registered) {
  NV_ENC_MAP_INPUT_RESOURCE params{};
  params.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  params.registeredResource = registered;
  CheckStatus(Functions().nvEncMapInputResource(m_encoder, &params));
  return params.mappedResource;
}

void CEncodeSession::Reconfigure(const NV_ENC_INITIALIZE_PARAMS &init, std::uint32_t flags) {
  NV_ENC_RECONFIGURE_PARAMS params{};
  params.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  std::memcpy(&params.reInitEncodeParams, &init, sizeof init);
  params.resetEncoder = flags & 1u;
  params.forceIDR = (flags >> 1) & 1u;
  CheckStatus(Functions().nvEncReconfigureEncoder(m_encoder, &params));
}

std::uint32_t CEncodeSession::GetSequenceParams(std::uint8_t (&buffer)[4096]) {
  std::uint32_t size = 0;
  NV_ENC_SEQUENCE_PARAM_PAYLOAD params{};
  params.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
  params.inBufferSize = sizeof buffer;
  params.spsId = 0;
  params.ppsId = 0;
  params.spsppsBuffer = buffer;
  params.outSPSPPSPayloadSize = &size;
  CheckStatus(Functions().nvEncGetSequenceParams(m_encoder, &params));
  return size;
}

void CEncodeSession::UnlockInputBuffer(NV_ENC_INPUT_PTR buffer) {
  (void)Functions().nvEncUnlockInputBuffer(m_encoder, buffer);
}

void CEncodeSession::UnlockBitstream(NV_ENC_OUTPUT_PTR buffer) {
  CheckStatus(Functions().nvEncUnlockBitstream(m_encoder, buffer));
}

void CEncodeSession::TraceCapabilities() {
  if (m_encoder == nullptr) return;
  const NV_ENCODE_API_FUNCTION_LIST &f = Functions();
  // Lists read in full; the walk stops at the first failure.
  auto read_guids = [](std::uint32_t count, auto &&fill) {
    std::vector<GUID> list(count);
    std::uint32_t got = 0;
    if (count != 0 && fill(list.data(), count, &got) != NV_ENC_SUCCESS) return std::vector<GUID>{};
    list.resize(got < count ? got : count);
    return list;
  };
  std::uint32_t codec_count = 0;
  if (f.nvEncGetEncodeGUIDCount(m_encoder, &codec_count) != NV_ENC_SUCCESS) return;
  const std::vector<GUID> codecs = read_guids(codec_count, [&](GUID *g, std::uint32_t n, std::uint32_t *got) {
    return f.nvEncGetEncodeGUIDs(m_encoder, g, n, got);
  });
  for (const GUID &codec : codecs) {
    std::uint32_t count = 0;
    if (f.nvEncGetEncodeProfileGUIDCount(m_encoder, codec, &count) != NV_ENC_SUCCESS) return;
    (void)read_guids(count, [&](GUID *g, std::uint32_t n, std::uint32_t *got) {
      return f.nvEncGetEncodeProfileGUIDs(m_encoder, codec, g, n, got);
    });
    if (f.nvEncGetInputFormatCount(m_encoder, codec, &count) != NV_ENC_SUCCESS) return;
    std::vector<NV_ENC_BUFFER_FORMAT> formats(count);
    std::uint32_t got = 0;
    if (count != 0 && f.nvEncGetInputFormats(m_encoder, codec, formats.data(), count, &got) != NV_ENC_SUCCESS) return;
    for (std::uint32_t caps = 0; caps <= 36; ++caps) {
      if (caps == 9) continue;
      NV_ENC_CAPS_PARAM params{};
      params.version = NV_ENC_CAPS_PARAM_VER;
      params.capsToQuery = static_cast<NV_ENC_CAPS>(caps);
      int value = 0;
      if (f.nvEncGetEncodeCaps(m_encoder, codec, &params, &value) != NV_ENC_SUCCESS) return;
    }
    if (f.nvEncGetEncodePresetCount(m_encoder, codec, &count) != NV_ENC_SUCCESS) return;
    const std::vector<GUID> presets = read_guids(count, [&](GUID *g, std::uint32_t n, std::uint32_t *got_count) {
      return f.nvEncGetEncodePresetGUIDs(m_encoder, codec, g, n, got_count);
    });
    for (const GUID &preset : presets) {
      NV_ENC_PRESET_CONFIG config{};
      config.version = NV_ENC_PRESET_CONFIG_VER;
      config.presetCfg.version = NV_ENC_CONFIG_VER;
      (void)f.nvEncGetEncodePresetConfig(m_encoder, codec, preset, &config);  // a failing one is skipped
    }
  }
}

}  // namespace DesktopCapture::Nvc
