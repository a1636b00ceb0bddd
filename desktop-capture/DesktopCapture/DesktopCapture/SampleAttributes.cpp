#include "DesktopCapture/SampleAttributes.h"

#include <cstdint>
#include <cstring>

#include "DesktopCapture/EngineGuids.h"
#include "win/atl/atlbase.h"

namespace DesktopCapture {
namespace {

template <typename T>
void Put(COutputDescriptionBytes &bytes, std::size_t at, T value) {
  static_assert(sizeof(T) <= 8);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[at + i] = static_cast<BYTE>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
}
template <typename T>
T Take(const COutputDescriptionBytes &bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return static_cast<T>(value);
}

}  // namespace

COutputDescriptionBytes SerializeOutputDescription(const DXGI_OUTPUT_DESC &desc) {
  COutputDescriptionBytes bytes{};
  for (std::size_t i = 0; i < 32; ++i) Put(bytes, 2 * i, static_cast<std::uint16_t>(desc.DeviceName[i]));
  Put(bytes, 64, static_cast<std::uint32_t>(desc.DesktopCoordinates.left));
  Put(bytes, 68, static_cast<std::uint32_t>(desc.DesktopCoordinates.top));
  Put(bytes, 72, static_cast<std::uint32_t>(desc.DesktopCoordinates.right));
  Put(bytes, 76, static_cast<std::uint32_t>(desc.DesktopCoordinates.bottom));
  Put(bytes, 80, static_cast<std::uint32_t>(desc.AttachedToDesktop));
  Put(bytes, 84, static_cast<std::uint32_t>(desc.Rotation));
  Put(bytes, 88, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(desc.Monitor)));
  return bytes;
}

DXGI_OUTPUT_DESC ParseOutputDescription(const COutputDescriptionBytes &bytes) {
  DXGI_OUTPUT_DESC desc{};
  for (std::size_t i = 0; i < 32; ++i) desc.DeviceName[i] = static_cast<WCHAR>(Take<std::uint16_t>(bytes, 2 * i));
  desc.DesktopCoordinates.left = static_cast<LONG>(Take<std::int32_t>(bytes, 64));
  desc.DesktopCoordinates.top = static_cast<LONG>(Take<std::int32_t>(bytes, 68));
  desc.DesktopCoordinates.right = static_cast<LONG>(Take<std::int32_t>(bytes, 72));
  desc.DesktopCoordinates.bottom = static_cast<LONG>(Take<std::int32_t>(bytes, 76));
  desc.AttachedToDesktop = static_cast<BOOL>(Take<std::int32_t>(bytes, 80));
  desc.Rotation = static_cast<DXGI_MODE_ROTATION>(Take<std::uint32_t>(bytes, 84));
  desc.Monitor = reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(Take<std::uint64_t>(bytes, 88)));
  return desc;
}

void SetOutputDescription(IMFAttributes *attributes, const DXGI_OUTPUT_DESC &desc) {
  const COutputDescriptionBytes bytes = SerializeOutputDescription(desc);
  const HRESULT hr = attributes->SetBlob(MFSampleExtension_OutputDescription, bytes.data(), kOutputDescriptionSize);
  if (FAILED(hr)) AtlThrow(hr);
}

bool GetOutputDescription(IMFAttributes *attributes, DXGI_OUTPUT_DESC &desc) {
  UINT32 size = 0;
  if (FAILED(attributes->GetBlobSize(MFSampleExtension_OutputDescription, &size)) || size != kOutputDescriptionSize) {
    return false;
  }
  COutputDescriptionBytes bytes{};
  UINT32 copied = 0;
  if (FAILED(attributes->GetBlob(MFSampleExtension_OutputDescription, bytes.data(), kOutputDescriptionSize, &copied)) ||
      copied != kOutputDescriptionSize) {
    return false;
  }
  desc = ParseOutputDescription(bytes);
  return true;
}

}  // namespace DesktopCapture
