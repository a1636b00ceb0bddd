// Device and pipeline texts for the topology construction's diagnostics.
#include "DesktopCapture/PipelineTexts.h"

#include <vector>

#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/MediaTypeText.h"
#include "win/d3d/dxgi.h"
#include "win/mf/mftransform.h"

namespace DesktopCapture {

namespace {

struct NamedLevel {
  UINT value;
  const char16_t *name;
};
// A level missing from this table is still reported, as its hex value; see
// FormatDeviceManagerText.
constexpr NamedLevel kFeatureLevels[] = {
    {0x9100, u"D3D_FEATURE_LEVEL_9_1"},  {0x9200, u"D3D_FEATURE_LEVEL_9_2"},  {0x9300, u"D3D_FEATURE_LEVEL_9_3"},
    {0xA000, u"D3D_FEATURE_LEVEL_10_0"}, {0xA100, u"D3D_FEATURE_LEVEL_10_1"}, {0xB000, u"D3D_FEATURE_LEVEL_11_0"},
    {0xB100, u"D3D_FEATURE_LEVEL_11_1"}, {0xC000, u"D3D_FEATURE_LEVEL_12_0"}, {0xC100, u"D3D_FEATURE_LEVEL_12_1"},
};

// The separator goes only between items, so an empty list gives an empty text and a single item
// stands alone.
CStringW Join(const std::vector<CStringW> &items, const WCHAR *separator) {
  CStringW text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) text += separator;
    text += items[i];
  }
  return text;
}

// Reads the type of stream 0 only. An empty result means there is nothing to print, and
// FormatPipelineText then leaves the line out.
CStringW TypeText(IMFTransform *transform, bool output) {
  if (transform == nullptr) return CStringW();
  CComPtr<IMFMediaType> type;
  const HRESULT hr = output ? transform->GetOutputCurrentType(0, &type) : transform->GetInputCurrentType(0, &type);
  // A type not set yet renders as nothing.
  if (FAILED(hr)) return CStringW();
  return VideoMediaTypeToText(type);
}

// Gives null for a node that is not a transform node, which TypeText turns into an empty text.
// Failed node calls throw.
CComPtr<IMFTransform> NodeTransform(IMFTopologyNode *node) {
  CComPtr<IMFTransform> transform;
  MF_TOPOLOGY_TYPE type = MF_TOPOLOGY_OUTPUT_NODE;
  if (FAILED(node->GetNodeType(&type))) AtlThrow(E_UNEXPECTED);
  if (type != MF_TOPOLOGY_TRANSFORM_NODE) return transform;
  CComPtr<IUnknown> object;
  if (const HRESULT hr = node->GetObject(&object); FAILED(hr)) AtlThrow(hr);
  // The result is not checked: an object without IMFTransform leaves the pointer null, so the node
  // counts as having no type to show.
  if (object) object->QueryInterface(IMFTransform::iid, reinterpret_cast<void **>(&transform.p));
  return transform;
}

}  // namespace

CStringW FormatDeviceManagerText(const CDeviceManagerHolder &holder) {
  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(holder, device);
  std::vector<CStringW> items;
  CComQIPtr<IDXGIDevice> dxgi(static_cast<IUnknown *>(device.p));
  if (dxgi) {
    CComPtr<IDXGIAdapter> adapter;
    if (SUCCEEDED(dxgi->GetAdapter(&adapter)) && adapter) {
      DXGI_ADAPTER_DESC description{};
      if (const HRESULT hr = adapter->GetDesc(&description); FAILED(hr)) AtlThrow(hr);
      items.emplace_back(description.Description);
      items.push_back(FormatString(u"Vendor 0x%04X", description.VendorId));
      items.push_back(FormatString(u"Device 0x%04X", description.DeviceId));
    }
  }
  const UINT level = device->GetFeatureLevel();
  // The hex text is the fallback: 0xB000 becomes D3D_FEATURE_LEVEL_11_0, while 0xC200 matches no
  // entry and stays "0xC200".
  CStringW level_text = FormatString(u"0x%X", level);
  for (const auto &entry : kFeatureLevels) {
    if (entry.value == level) level_text = entry.name;
  }
  items.push_back(level_text);
  return Join(items, u", ");
}

// Walks upstream through input 0 of each node, so branches joining at other inputs do not appear.
// For source, encoder and sink, starting at the sink, the items are the sink's name, the encoder's
// output type, the encoder's name, its input type and the source's name.
CStringW FormatPipelineText(IMFTopologyNode *node) {
  if (node == nullptr) AtlThrow(E_POINTER);
  std::vector<CStringW> items;
  CComPtr<IMFTopologyNode> current(node);
  for (;;) {
    LPWSTR name = nullptr;
    UINT32 length = 0;
    if (SUCCEEDED(current->GetAllocatedString(MF_TOPONODE_NAME, &name, &length)) && name != nullptr) {
      items.emplace_back(name);
      // GetAllocatedString hands the buffer to the caller; the list already holds its own copy.
      CoTaskMemFree(name);
    } else {
      items.emplace_back(u"???");
    }
    DWORD inputs = 0;
    if (const HRESULT hr = current->GetInputCount(&inputs); FAILED(hr)) AtlThrow(hr);
    // A node without inputs is the source end of the branch. Its name is already in the list, and
    // GetInput below needs a connected input.
    if (inputs == 0) break;
    CComPtr<IMFTopologyNode> upstream;
    DWORD upstream_output = 0;
    if (const HRESULT hr = current->GetInput(0, &upstream, &upstream_output); FAILED(hr)) AtlThrow(hr);
    const CStringW output = TypeText(NodeTransform(upstream), true);
    const CStringW input = TypeText(NodeTransform(current), false);
    if (output.GetLength() != 0) items.push_back(FormatString(u"Output: %s", output.GetString()));
    // Equal types on both ends of a connection print once, as the output. When the upstream node
    // has no type to show, as with a source, the input type is printed alone.
    if (input.GetLength() != 0 && (output.GetLength() == 0 || !(input == output)))
      items.push_back(FormatString(u"Input: %s", input.GetString()));
    current = upstream;
  }
  return Join(items, u"\r\n");
}

}  // namespace DesktopCapture
