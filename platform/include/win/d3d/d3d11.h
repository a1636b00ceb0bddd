#pragma once
// Direct3D 11: the two-dimensional texture as far as the host's submitted
// frames use it (references and the description). The slots before GetDesc
// are kept as placeholders so that GetDesc sits at its published slot (10);
// nothing here calls them.
#include "win/com/unknown.h"
#include "win/d3d/dxgi.h"

enum D3D11_USAGE : UINT {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};

// Slots 3 to 6: GetDevice, GetPrivateData, SetPrivateData, SetPrivateDataInterface.
struct ID3D11DeviceChild : IUnknown {
  virtual void DeviceChildSlot3() = 0;
  virtual void DeviceChildSlot4() = 0;
  virtual void DeviceChildSlot5() = 0;
  virtual void DeviceChildSlot6() = 0;

 protected:
  ~ID3D11DeviceChild() = default;
};

// Slots 7 to 9: GetType, SetEvictionPriority, GetEvictionPriority.
struct ID3D11Resource : ID3D11DeviceChild {
  virtual void ResourceSlot7() = 0;
  virtual void ResourceSlot8() = 0;
  virtual void ResourceSlot9() = 0;

 protected:
  ~ID3D11Resource() = default;
};

struct ID3D11Texture2D : ID3D11Resource {
  static constexpr IID iid = {0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};
  virtual void GetDesc(D3D11_TEXTURE2D_DESC *desc) = 0;

 protected:
  ~ID3D11Texture2D() = default;
};
