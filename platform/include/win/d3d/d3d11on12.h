#pragma once
// Direct3D 11 on a Direct3D 12 device: an ID3D11Device of the d3d11 family on
// the D3D12 device's adapter, so that its textures share storage (and NT
// handles) with the other Direct3D 11 devices of that adapter.
#include "win/d3d/d3d11.h"
#include "win/d3d/d3d12.h"

// device: an ID3D12Device of ours (else E_INVALIDARG). Flags as
// D3D11CreateDevice takes them. Levels: null gives the adapter's highest up
// to 12_1; else the first the adapter reaches (DXGI_ERROR_UNSUPPORTED when
// none). At least one queue, each a DIRECT ID3D12CommandQueue of `device`
// (else E_INVALIDARG). Node mask 0 or 1. Every out pointer may be null.
HRESULT D3D11On12CreateDevice(IUnknown *device, UINT flags, const D3D_FEATURE_LEVEL *levels, UINT level_count,
                              IUnknown *const *queues, UINT queue_count, UINT node_mask, ID3D11Device **d3d11_device,
                              ID3D11DeviceContext **context, D3D_FEATURE_LEVEL *chosen_level);
