// Encoder discovery for a video input and the objects that show its list.
#include "DesktopCapture/VideoInputEncoders.h"
#include "ComResult.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/AmaApi.h"
#include "DesktopCapture/AmaH264Transform.h"
#include "DesktopCapture/AmaHevcEncoderTransform.h"
#include "DesktopCapture/CollectionEnumerator.h"
#include "DesktopCapture/EncoderDiscoveryHelpers.h"
#include "DesktopCapture/EncoderProbe.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/Inm.h"
#include "DesktopCapture/InmH264Transform.h"
#include "DesktopCapture/Module.h"
#include "DesktopCapture/Nvc.h"
#include "DesktopCapture/NvcHevcEncoderTransform.h"
#include "DesktopCapture/NvencH264Transform.h"
#include "DesktopCapture/ProbeGuard.h"
#include "win/com/combase.h"
#include "win/com/oleauto.h"

namespace DesktopCapture {

namespace {

using Guard = CComCritSecLock<CComCriticalSection>;

void CheckPointer(const void *pointer) {
  if (pointer == nullptr) AtlThrow(E_POINTER);
}

// The caller owns the returned BSTR. A zero length still yields a non-null empty BSTR, so null
// here means that memory ran out and not that the text was empty.
BSTR AllocText(const CStringW &text) {
  BSTR made = SysAllocStringLen(text.GetString(), static_cast<UINT>(text.GetLength()));
  if (made == nullptr) AtlThrow(E_OUTOFMEMORY);
  return made;
}

// The interface methods run their bodies through here. A body returns its HRESULT or raises one
// with AtlThrow, and because its locks and holders are locals of the body, unwinding releases them
// on the way out to RunShortForm.
template <typename Body>
HRESULT Slot(Body &&body) {
  CErrorInfoScope scope;
  return RunShortForm(scope, std::forward<Body>(body));
}

// The registry form is 38 characters with its braces and hyphens, so with the terminator it needs
// 39 of the 40 elements.
CStringW GuidText(const GUID &guid) {
  WCHAR text[40] = {};
  StringFromGUID2(guid, text, 40);
  return CStringW(text);
}

// VARIANT_TRUE is -1, not 1, so a plain conversion from bool would hand automation clients a value
// that fails a comparison with VARIANT_TRUE.
VARIANT_BOOL Bool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

DXGI_ADAPTER_DESC1 DescriptionOf(IDXGIAdapter1 *adapter) {
  DXGI_ADAPTER_DESC1 desc{};
  Check(adapter->GetDesc1(&desc));
  // Description is a fixed array that callers use as a C string, so the last element is forced to
  // be a terminator whatever the driver wrote.
  desc.Description[std::size(desc.Description) - 1] = u'\0';
  return desc;
}

// Shared body of the CreateInstance functions. As usual in ATL the new object comes back with a
// reference count of zero, so the caller has to put it in a CComPtr before anything can throw or
// release it.
template <typename T>
HRESULT CreateObject(CComObject<T> **out) {
  GetModule();  // CComObject counts the object in the module
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // A constructor that raises is reported as E_OUTOFMEMORY, so callers of this function see an
  // HRESULT and not a CAtlException.
  try {
    return CComObject<T>::CreateInstance(out);
  } catch (const CAtlException &) {
    return E_OUTOFMEMORY;
  }
}


// What ProbeAdapter passes for one encoder. The probe is borrowed from the CVendorProbes being
// used, so a VendorProbe must not outlive it; here each one is a temporary that lasts for a single
// RunVendorProbe call.
struct VendorProbe {
  const CVendorProbes::Probe *probe;
  GUID class_identifier;
  GUID subtype;
};

// Runs one vendor probe and appends its entry when the encoder works.
void RunVendorProbe(const VendorProbe &vendor, IDXGIAdapter1 *adapter, DWORD probe_identifier,
                    std::vector<VideoEncoderItem> &entries) {
  // A probe may be left unset in CVendorProbes; its encoder is then skipped without an error.
  if (vendor.probe == nullptr || !*vendor.probe) return;
  CComPtr<ID3D11Device> device;
  // Each probe gets a device of its own on the adapter. If none can be created, the encoder is
  // simply not listed and discovery goes on.
  if (!CreateProbeDevice(adapter, device)) return;
  VideoEncoderItem entry;
  if (!(*vendor.probe)(adapter, device, entry)) return;
  const DXGI_ADAPTER_DESC1 desc = DescriptionOf(adapter);
  // Source and encoder adapter start out equal, which describes an encoder on the input's own
  // adapter. ProbeVendorEncoders overwrites source_adapter afterwards for entries found on other
  // adapters.
  entry.source_adapter = desc.AdapterLuid;
  entry.m_EncoderAdapterIdentifier = desc.AdapterLuid;
  // Kind 1 is what get_IsEngineEncoder tests for; enumerated and software entries are not given
  // it, and Visible uses the difference for its filter.
  entry.kind = 1;
  // The names live in string resources this module does not carry.
  entry.friendly_name.Empty();
  entry.class_identifier = vendor.class_identifier;
  // The class is also written to the activation object, because code that has only that object,
  // such as CTransformActivate::GetClassIdentifier without a stored identifier, reads it from this
  // attribute.
  if (entry.activate) Check(entry.activate->SetGUID(MFT_TRANSFORM_CLSID_Attribute, vendor.class_identifier));
  entry.output_subtype = vendor.subtype;
  entry.encoder_adapter = adapter;
  entry.probe_identifier = probe_identifier;
  entries.push_back(entry);
}

// The engine encoders of one adapter, by its vendor.
void ProbeAdapter(CEnumerationContext &context, IDXGIAdapter1 *adapter, const CVendorProbes &probes,
                  std::vector<VideoEncoderItem> &entries) {
  // The vendor decides which probes run. The H.264 and HEVC probes of one adapter share one
  // identifier, taken from the counter before either runs, so a number is used up even if neither
  // encoder works. Starting from a counter of 0, two adapters that reach the first two cases get 1
  // and 2, while entries from the Intel case carry 0.
  switch (DescriptionOf(adapter).VendorId) {
    case 0x1002: {
      const DWORD id = ++context.probe_counter;
      RunVendorProbe({&probes.amf_h264, CLSID_CAmaEncoderTransform,
                      MFVideoFormat_H264},
                     adapter, id, entries);
      RunVendorProbe({&probes.amf_hevc, CLSID_CAmaHevcEncoderTransform,
                      MFVideoFormat_HEVC},
                     adapter, id, entries);
      break;
    }
    case 0x10DE: {
      const DWORD id = ++context.probe_counter;
      RunVendorProbe({&probes.nvenc_h264, CLSID_CNvcEncoderTransform, MFVideoFormat_H264}, adapter, id,
                     entries);
      RunVendorProbe({&probes.nvenc_hevc, CLSID_CNvcHevcEncoderTransform,
                      MFVideoFormat_HEVC},
                     adapter, id, entries);
      break;
    }
    case 0x8086:
      RunVendorProbe({&probes.intel_h264, CLSID_CInmEncoderTransform,
                      MFVideoFormat_H264},
                     adapter, 0, entries);
      break;
    // Adapters of other vendors have no engine encoder, but their enumerated transforms are still
    // picked up later by ProbeVendorEncoders.
    default:
      break;
  }
}

std::atomic<ULONG> g_variant_index{0};

}  // namespace

// The counter is shared by the whole process and atomic, so variants created on different threads
// get different numbers. The increment comes first, so the first variant gets 1.
ULONG NextCodecDataVariantIndex() { return ++g_variant_index; }

// ---- entries ----

void VideoEncoderItem::Trace(CStringW &text) const {
  text.AppendFormat(u"AdapterIdentifier %ls\n", FormatAdapterLuid(source_adapter).GetString());
  text.AppendFormat(u"EncoderFriendlyName %ls\n", friendly_name.GetString());
  if (!(class_identifier == GUID_NULL)) {
    text.AppendFormat(u"EncoderClassIdentifier %ls\n", GuidText(class_identifier).GetString());
  }
  if (IsCrossAdapter()) {
    text.AppendFormat(u"EncoderAdapterIdentifier %ls\n", FormatAdapterLuid(m_EncoderAdapterIdentifier).GetString());
  }
  if (cross_adapter_mode != 0) text.AppendFormat(u"CrossAdapterMode %u\n", cross_adapter_mode);
}

namespace {

// Whether NVENC encodes the codec on the device: a session opens, the codec
// has profiles, takes NV12 input and encodes asynchronously. The session is
// destroyed again in every case; failing queries are raised.
bool ProbeNvenc(Nvc::CApi *api, ID3D11Device *device, const GUID &codec) {
  Nvc::CEncodeSession session;
  // A session that cannot be opened is an ordinary "no". The same goes for a failed or zero
  // profile count below, which means the codec is not offered; failures after that point are
  // raised through CheckStatus.
  if (session.Open(api, device) != NV_ENC_SUCCESS) return false;
  const auto &functions = session.Functions();
  void *encoder = session.GetEncoder();
  bool usable = false;
  std::uint32_t profiles = 0;
  if (functions.nvEncGetEncodeProfileGUIDCount(encoder, codec, &profiles) == NV_ENC_SUCCESS && profiles != 0) {
    std::uint32_t count = 0;
    Nvc::CheckStatus(functions.nvEncGetInputFormatCount(encoder, codec, &count));
    if (count != 0) {
      std::vector<NV_ENC_BUFFER_FORMAT> formats(count);
      std::uint32_t listed = 0;
      Nvc::CheckStatus(functions.nvEncGetInputFormats(encoder, codec, formats.data(), count, &listed));
      // The second call reports its own number of formats. It is limited to the size of the vector
      // because the search below runs to begin() + listed: with count 4 and a reported 5, the
      // search still ends after the fourth element.
      listed = std::min(listed, count);
      const bool nv12 = std::find(formats.begin(), formats.begin() + listed, NV_ENC_BUFFER_FORMAT_NV12) !=
                        formats.begin() + listed;
      // The capability is queried only when NV12 was found, since either missing feature alone
      // already rules the encoder out.
      usable = nv12 && session.GetCaps(codec, NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT) != 0;
    }
  }
  session.Close();
  return usable;
}

// Whether AMF's encoder component (H.264 or HEVC) can be made on the
// device: a context, its Direct3D 11 initialisation and the component all
// succeed. What was made is released again.
bool ProbeAmfComponent(ID3D11Device *device, const wchar_t *component_name) {
  amf::AMFFactory *factory = Ama::GetFactory();
  if (factory == nullptr) return false;
  amf::AMFInterfacePtr_T<amf::AMFContext> context;
  if (factory->CreateContext(&context) != amf::AMF_OK) return false;
  if (context->InitDX11(device, amf::AMF_DX11_0) != amf::AMF_OK) return false;
  // Declared after the context, so it is destroyed first and the component is released before the
  // context it was made from.
  amf::AMFInterfacePtr_T<amf::AMFComponent> component;
  return factory->CreateComponent(context, component_name, &component) == amf::AMF_OK;
}

}  // namespace

// Builds the probes as closures over shared runtime objects. Copies of the returned CVendorProbes
// share those runtimes through the shared_ptr captures, and a runtime lives until the last closure
// that refers to it is gone. Nothing is loaded here; that waits for the first probe of each
// vendor.
CVendorProbes CVendorProbes::Default() {
  CVendorProbes probes;
  // One NVENC runtime per discovery, loaded at its first probe.
  struct Runtime {
    CComPtr<CComObject<Nvc::CApi>> api;
    bool tried = false;
    bool loaded = false;
  };
  auto runtime = std::make_shared<Runtime>();
  auto load = [runtime] {
    if (!runtime->tried) {
      // Set before the attempt, so a load that fails or raises is not repeated: later probes find
      // tried set and loaded still false, and answer no at once.
      runtime->tried = true;
      CComObject<Nvc::CApi> *made = nullptr;
      Check(Nvc::CApi::CreateInstance(&made));
      // The CComPtr takes the object before Load runs, so it is released properly if Load raises.
      runtime->api = made;
      runtime->loaded = made->Load();
    }
    return runtime->loaded;
  };
  probes.nvenc_h264 = [runtime, load](IDXGIAdapter1 *, ID3D11Device *device, VideoEncoderItem &entry) {
    // The order matters: the short circuit keeps ProbeNvenc from using an API object that did not
    // load, and the activation object is made only for an encoder that passed.
    if (!load() || !ProbeNvenc(runtime->api, device, NV_ENC_CODEC_H264_GUID)) return false;
    Check(CNvcEncoderTransform::CreateActivate(&entry.activate));
    return true;
  };
  probes.nvenc_hevc = [runtime, load](IDXGIAdapter1 *, ID3D11Device *device, VideoEncoderItem &entry) {
    if (!load() || !ProbeNvenc(runtime->api, device, NV_ENC_CODEC_HEVC_GUID)) return false;
    Check(CreateEncoderActivate<CNvcHevcEncoderTransform>(&entry.activate, CLSID_CNvcHevcEncoderTransform));
    return true;
  };
  // One AMF runtime object per discovery, initialised at its first probe.
  struct AmfRuntime {
    CComPtr<CComObject<Ama::CApi>> api;
    bool tried = false;
    bool usable = false;
  };
  auto amf_runtime = std::make_shared<AmfRuntime>();
  // Same one-time pattern as the NVENC loader: the first answer, good or bad, serves both AMF
  // probes on all adapters of this discovery.
  auto initialize = [amf_runtime] {
    if (!amf_runtime->tried) {
      amf_runtime->tried = true;
      CComObject<Ama::CApi> *made = nullptr;
      Check(Ama::CApi::CreateInstance(&made));
      amf_runtime->api = made;
      amf_runtime->usable = made->Initialize();
    }
    return amf_runtime->usable;
  };
  probes.amf_h264 = [initialize](IDXGIAdapter1 *, ID3D11Device *device, VideoEncoderItem &entry) {
    if (!initialize() || !ProbeAmfComponent(device, AMFVideoEncoderVCE_AVC)) return false;
    Check(CAmaEncoderTransform::CreateActivate(&entry.activate));
    return true;
  };
  probes.amf_hevc = [initialize](IDXGIAdapter1 *, ID3D11Device *device, VideoEncoderItem &entry) {
    if (!initialize() || !ProbeAmfComponent(device, AMFVideoEncoder_HEVC)) return false;
    Check(CreateEncoderActivate<CAmaHevcEncoderTransform>(&entry.activate, CLSID_CAmaHevcEncoderTransform));
    return true;
  };
  // One Media SDK session object per discovery: it opens at the first Intel
  // probe, and a further Intel adapter gets that answer.
  auto intel = std::make_shared<CComPtr<CComObject<Inm::CApi>>>();
  probes.intel_h264 = [intel](IDXGIAdapter1 *, ID3D11Device *device, VideoEncoderItem &entry) {
    // The session object is created once and kept in the shared holder. Initialize is still called
    // for each adapter, and its answer decides whether the entry is made.
    if (!*intel) {
      CComObject<Inm::CApi> *made = nullptr;
      Check(Inm::CApi::CreateInstance(&made));
      *intel = made;
    }
    if (!(*intel)->Initialize(device)) return false;
    Check(CInmEncoderTransform::CreateActivate(&entry.activate));
    return true;
  };
  return probes;
}

// Fills the context that ProbeVendorEncoders reads: the adapters, the hardware transforms grouped
// by adapter LUID, and the display device names. It has to run first, and once per context, since
// a second run would append the same transforms to the lists again.
void EnumerateAdapterEncoders(CEnumerationContext &context) {
  Check(CreateDXGIFactory2(0, uuid_of<IDXGIFactory2>(), reinterpret_cast<void **>(&context.factory)));
  EnumerateAdapters(context.factory, context.adapters);
  for (const GUID &subtype : {MFVideoFormat_H264, MFVideoFormat_HEVC}) {
    for (const auto &adapter : context.adapters) {
      const DXGI_ADAPTER_DESC1 desc = DescriptionOf(adapter);
      // Software adapters have no encoding hardware, so they are not asked for hardware
      // transforms. They do stay in context.adapters.
      if ((desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0) continue;
      const MFT_REGISTER_TYPE_INFO type{MFMediaType_Video, subtype};
      CInterfaceArray<IMFActivate> found;
      EnumHardwareVideoEncoders(type, &desc.AdapterLuid, found);
      std::vector<CComPtr<IMFActivate>> list;
      // The list takes its own references, so the activation objects survive the release of the
      // array on the next line.
      for (std::size_t i = 0; i < found.GetCount(); ++i) list.emplace_back(found[i]);
      ReleaseInterfaceArray(found);
      if (list.empty()) continue;
      for (const auto &activate : list) {
        // The URL itself is not used. The read acts as a check, because an activation object
        // without the attribute makes Check raise and ends the enumeration.
        WCHAR *url = nullptr;
        UINT32 length = 0;
        Check(activate->GetAllocatedString(MFT_ENUM_HARDWARE_URL_Attribute, &url, &length));
        CoTaskMemFree(url);
      }
      const ULONGLONG luid = LuidValue(desc.AdapterLuid);
      // Transforms of both subtype passes end up in one list per adapter. If an adapter yields two
      // transforms in the H.264 pass and one in the HEVC pass, its list holds three in that order.
      auto slot = std::find_if(context.transforms.begin(), context.transforms.end(),
                               [&](const auto &entry) { return entry.first == luid; });
      if (slot == context.transforms.end()) {
        context.transforms.emplace_back(luid, std::vector<CComPtr<IMFActivate>>{});
        // The search left slot at the old end, which is not an element and which emplace_back may
        // have invalidated, so it has to be moved to the new pair before the insert.
        slot = std::prev(context.transforms.end());
      }
      slot->second.insert(slot->second.end(), list.begin(), list.end());
    }
  }
  CInterfaceArray<IDXGIAdapter1> adapters;
  for (const auto &adapter : context.adapters) adapters.Add(adapter);
  EnumerateAdapterNames(context.display_devices, adapters);
}

// Builds the encoder list for one input, whose adapter is the source. The order is fixed: engine
// encoders on the source adapter, engine encoders on the other adapters, enumerated transforms of
// all adapters, and the software encoder last. Engine entries must precede the enumerated ones,
// because the duplicate check drops an enumerated transform when an entry for the same class and
// adapter is already there.
std::vector<VideoEncoderItem> ProbeVendorEncoders(CEnumerationContext &context, IDXGIAdapter1 *adapter,
                                                  const CVendorProbes &probes) {
  CheckPointer(adapter);
  const LUID source = DescriptionOf(adapter).AdapterLuid;
  std::vector<VideoEncoderItem> entries;
  ProbeAdapter(context, adapter, probes, entries);
  for (const auto &other : context.adapters) {
    // Compared by LUID and not by pointer, because two different IDXGIAdapter1 objects can stand
    // for the same adapter.
    if (LuidValue(DescriptionOf(other).AdapterLuid) == LuidValue(source)) continue;
    // Marks where this adapter's entries begin. If the source adapter gave two entries, first is
    // 2, and only entries from index 2 on are given the input's adapter as their source, which
    // makes them cross-adapter entries.
    const std::size_t first = entries.size();
    ProbeAdapter(context, other, probes, entries);
    for (std::size_t i = first; i < entries.size(); ++i) entries[i].source_adapter = source;
  }
  // The source adapter is included here, so its own enumerated transforms are listed as well.
  for (const auto &other : context.adapters) {
    const DXGI_ADAPTER_DESC1 other_desc = DescriptionOf(other);
    const auto slot = std::find_if(context.transforms.begin(), context.transforms.end(), [&](const auto &entry) {
      return entry.first == LuidValue(other_desc.AdapterLuid);
    });
    if (slot == context.transforms.end()) continue;
    for (const auto &activate : slot->second) {
      WCHAR *name = nullptr;
      UINT32 length = 0;
      Check(activate->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length));
      const CStringW friendly(name);
      // The attribute string was allocated for the caller and friendly already holds a copy, so it
      // is freed before the next call that may raise.
      CoTaskMemFree(name);
      GUID clsid{};
      Check(activate->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid));
      // Both class and adapter have to match. Two cards offering the same transform class
      // therefore give two entries, while a class that came up twice on one card, for instance
      // once per subtype pass, gives one.
      const bool listed = std::any_of(entries.begin(), entries.end(), [&](const VideoEncoderItem &e) {
        return e.class_identifier == clsid &&
               LuidValue(e.m_EncoderAdapterIdentifier) == LuidValue(other_desc.AdapterLuid);
      });
      if (listed) continue;
      VideoEncoderItem entry;
      entry.source_adapter = source;
      entry.friendly_name = friendly;
      entry.class_identifier = clsid;
      entry.activate = activate;
      // One list per adapter keeps no pass: every enumerated entry is H.264.
      entry.output_subtype = MFVideoFormat_H264;
      entry.m_EncoderAdapterIdentifier = other_desc.AdapterLuid;
      entry.encoder_adapter = other;
      entries.push_back(entry);
    }
  }
  // Added whatever the probes found, so the list is not empty even on a machine without a hardware
  // encoder. No adapter is set on it; the properties below take an encoder adapter LUID of zero to
  // mean software.
  VideoEncoderItem software;
  software.friendly_name = kSoftwareEncoderName;
  software.class_identifier = CLSID_MicrosoftSoftwareH264Encoder;
  software.output_subtype = MFVideoFormat_H264;
  entries.push_back(software);
  for (auto &entry : entries) {
    if (!entry.IsCrossAdapter()) continue;
    for (POSITION at = context.display_devices.GetHeadPosition(); at != nullptr;) {
      const CAdapterName &device = context.display_devices.GetNext(at);
      if (LuidValue(device.luid) == LuidValue(entry.source_adapter)) {
        entry.instance_identifier = device.instance_id;
        break;
      }
    }
  }
  return entries;
}

// Without a profile among the attributes the media type stays as it is. The value is read as ulVal
// without a look at its variant type, so the map must hold the profile as a 32-bit unsigned value.
void ApplyCodecDataVariantProfile(const CAttributeMap &attributes, IMFMediaType *type) {
  const auto found = attributes.find(MF_MT_MPEG2_PROFILE);
  if (found == attributes.end()) return;
  Check(type->SetUINT32(MF_MT_MPEG2_PROFILE, found->second.ulVal));
}

// ---- the collection ----

HRESULT CVideoInputEncoders::CreateInstance(CComObject<CVideoInputEncoders> **out) { return CreateObject(out); }

HRESULT CVideoInputEncoders::_InternalQueryInterface(REFIID iid, void **object) {
  return AtlQueryInterfaces<CVideoInputEncoders, IVideoInputEncoders, IDispatch, ISupportErrorInfo>(this, iid, object);
}

// Wraps each entry in a COM object in the given order, which the unfiltered indices of
// GetItemByIndex and FindItem then follow. It appends to what is there, so it is meant to be
// called once per collection.
void CVideoInputEncoders::Populate(IVideoInput *input, const std::vector<VideoEncoderItem> &entries) {
  Guard lock(m_lock);
  m_input = input;
  // Taken by value so that the mode can be adjusted without changing the caller's list.
  for (VideoEncoderItem entry : entries) {
    // An encoder without an adapter has nothing to share a texture with across adapters. Storing a
    // nonzero mode now also makes ProbeCrossAdapter return early for it.
    if (entry.cross_adapter_mode == 0 && LuidValue(entry.m_EncoderAdapterIdentifier) == 0) {
      entry.cross_adapter_mode = kCrossAdapterUnusable;
    }
    CComObject<CVideoInputEncoder> *made = nullptr;
    Check(CVideoInputEncoder::CreateInstance(&made));
    // Takes the first reference before Initialize, so the object is released if anything after
    // this line raises.
    CComPtr<IVideoInputEncoder> holder(made);
    made->Initialize(input, entry);
    m_encoders.push_back(holder);
  }
}

// Takes a reference only while another one still exists, for a holder whose pointer does not count
// as one. The compare-exchange repeats if the count moved in between: when two threads both read
// 1, one makes it 2, and the other fails, reads 2 and makes it 3. A plain AddRef could revive an
// object whose destruction has begun.
bool CVideoInputEncoders::TryAddRef() {
  for (;;) {
    const LONG count = m_dwRef;
    // 0 or below: the last reference is gone (the final release is running).
    if (count <= 0) return false;
    if (InterlockedCompareExchange(&m_dwRef, count + 1, count) == count) return true;
  }
}

// The owner's pointer to this collection is about to dangle, so it is told to drop it. The owner
// is held as a plain pointer here and must still exist at this point.
void CVideoInputEncoders::FinalRelease() {
  if (m_owner != nullptr) m_owner->ForgetEncoders(this);
}

// Applies the two filters and keeps the stored order. The caller must hold m_lock, and may use the
// returned raw pointers only while it does, since m_encoders holds the references. GetItem takes
// the encoder's own lock inside the collection's, so code holding an encoder's lock must not call
// into the collection, or two threads could deadlock.
std::vector<CComObject<CVideoInputEncoder> *> CVideoInputEncoders::Visible() {
  std::vector<CComObject<CVideoInputEncoder> *> visible;
  for (const auto &encoder : m_encoders) {
    auto *object = static_cast<CComObject<CVideoInputEncoder> *>(encoder.p);
    const VideoEncoderItem item = object->GetItem();
    const bool enumerated = item.kind == 0 && LuidValue(item.m_EncoderAdapterIdentifier) != 0;
    if (!m_include_enumerated && enumerated) continue;
    if (m_exclude_hevc && item.output_subtype == MFVideoFormat_HEVC) continue;
    visible.push_back(object);
  }
  return visible;
}

// Counts all stored encoders, filtered or not, unlike get_Item. With an engine, an enumerated and
// a software encoder stored and enumerated ones hidden, index 1 is the enumerated encoder here and
// the software encoder in get_Item.
CComPtr<IVideoInputEncoder> CVideoInputEncoders::GetItemByIndex(std::size_t index) {
  Guard lock(m_lock);
  if (index >= m_encoders.size()) AtlThrow(E_INVALIDARG);
  return m_encoders[index];
}

std::size_t CVideoInputEncoders::GetItemCount() {
  Guard lock(m_lock);
  return m_encoders.size();
}

// The reference from GetItemByIndex keeps the encoder alive after the collection's lock is
// released, so GetItem runs without that lock.
VideoEncoderItem CVideoInputEncoders::FindItem(std::size_t index) {
  CComPtr<IVideoInputEncoder> encoder = GetItemByIndex(index);
  return static_cast<CComObject<CVideoInputEncoder> *>(encoder.p)->GetItem();
}

HRESULT CVideoInputEncoders::get__NewEnum(IUnknown **enumerator) {
  return Slot([&] {
    CheckPointer(enumerator);
    *enumerator = nullptr;
    CCollectionEnumerator items;
    Guard lock(m_lock);
    // The enumerator receives the encoders visible at this moment; changing a filter later does
    // not alter an enumerator already handed out.
    for (auto *encoder : Visible()) items.Add(static_cast<IVideoInputEncoder *>(encoder));
    items.Make(enumerator);
    return S_OK;
  });
}

// Accepts a class identifier string or a number. A class returns the first visible encoder that
// has it; on several adapters that is the one listed earliest. A string that matches no class goes
// on to the numeric conversion, so "2" works as index 2, while an unmatched GUID fails in
// VariantChangeType.
HRESULT CVideoInputEncoders::get_Item(VARIANT index, IVideoInputEncoder **encoder) {
  return Slot([&] {
    CheckPointer(encoder);
    *encoder = nullptr;
    Guard lock(m_lock);
    const auto visible = Visible();
    if (index.vt == VT_BSTR && index.bstrVal != nullptr) {
      CLSID clsid{};
      if (SUCCEEDED(CLSIDFromString(index.bstrVal, &clsid))) {
        for (auto *candidate : visible) {
          if (candidate->GetItem().class_identifier == clsid) {
            *encoder = static_cast<IVideoInputEncoder *>(candidate);
            (*encoder)->AddRef();
            return S_OK;
          }
        }
      }
    }
    VARIANT number;
    VariantInit(&number);
    Check(VariantChangeType(&number, &index, 0, VT_I4));
    // The index is zero-based and counts visible encoders: with three visible, 0 to 2 are valid,
    // and -1 or 3 gives E_INVALIDARG.
    if (number.lVal < 0 || static_cast<std::size_t>(number.lVal) >= visible.size()) AtlThrow(E_INVALIDARG);
    *encoder = static_cast<IVideoInputEncoder *>(visible[static_cast<std::size_t>(number.lVal)]);
    (*encoder)->AddRef();
    return S_OK;
  });
}

// Counts visible encoders, the same range that get_Item accepts, so both change together when a
// filter is switched.
HRESULT CVideoInputEncoders::get_Count(LONG *count) {
  return Slot([&] {
    CheckPointer(count);
    Guard lock(m_lock);
    *count = static_cast<LONG>(Visible().size());
    return S_OK;
  });
}

// Copying into a temporary CComPtr adds the reference, and Detach passes it to the caller. With no
// input stored the result is a null pointer and S_OK.
HRESULT CVideoInputEncoders::get_VideoInput(IVideoInput **input) {
  return Slot([&] {
    CheckPointer(input);
    Guard lock(m_lock);
    *input = CComPtr<IVideoInput>(m_input).Detach();
    return S_OK;
  });
}

HRESULT CVideoInputEncoders::ProbeCrossAdapter() {
  return Slot([&] {
    Guard lock(m_lock);
    // The first failing encoder ends the loop with its error; those probed before it keep their
    // modes. Encoders hidden by the filters are not probed.
    for (auto *encoder : Visible()) Check(encoder->ProbeCrossAdapter());
    return S_OK;
  });
}

// S_FALSE covers both an unreadable class identifier and the absence of a match. In the first case
// the function returns before it checks or writes the output pointer, so callers must compare with
// S_OK before they use it.
HRESULT CVideoInputEncoders::FindEncoder(BSTR class_identifier, BSTR instance_identifier,
                                         IVideoInputEncoder **encoder) {
  return Slot([&] {
    CLSID clsid{};
    if (class_identifier == nullptr || FAILED(CLSIDFromString(class_identifier, &clsid))) return S_FALSE;
    CheckPointer(encoder);
    *encoder = nullptr;
    const CStringW instance(instance_identifier);
    Guard lock(m_lock);
    for (auto *candidate : Visible()) {
      const VideoEncoderItem item = candidate->GetItem();
      if (!(item.class_identifier == clsid)) continue;
      // An empty instance identifier matches only entries with a source adapter LUID of zero;
      // otherwise the stored instance identifier has to be equal.
      const bool match = instance.IsEmpty() ? LuidValue(item.source_adapter) == 0 : item.instance_identifier == instance;
      if (!match) continue;
      *encoder = static_cast<IVideoInputEncoder *>(candidate);
      (*encoder)->AddRef();
      return S_OK;
    }
    return S_FALSE;
  });
}

HRESULT CVideoInputEncoders::get_IncludeEnumeratedTransforms(VARIANT_BOOL *include) {
  return Slot([&] {
    CheckPointer(include);
    Guard lock(m_lock);
    *include = Bool(m_include_enumerated);
    return S_OK;
  });
}

HRESULT CVideoInputEncoders::put_IncludeEnumeratedTransforms(VARIANT_BOOL include) {
  return Slot([&] {
    Guard lock(m_lock);
    // Any nonzero value counts as true, so a client passing 1 in place of VARIANT_TRUE gets the
    // same effect. The filter is applied at the next call of Visible, and indices for get_Item may
    // shift with it.
    m_include_enumerated = include != 0;
    return S_OK;
  });
}

HRESULT CVideoInputEncoders::get_ExcludeHevc(VARIANT_BOOL *exclude) {
  return Slot([&] {
    CheckPointer(exclude);
    Guard lock(m_lock);
    *exclude = Bool(m_exclude_hevc);
    return S_OK;
  });
}

HRESULT CVideoInputEncoders::put_ExcludeHevc(VARIANT_BOOL exclude) {
  return Slot([&] {
    Guard lock(m_lock);
    m_exclude_hevc = exclude != 0;
    return S_OK;
  });
}

// ---- one encoder ----

HRESULT CVideoInputEncoder::CreateInstance(CComObject<CVideoInputEncoder> **out) { return CreateObject(out); }

HRESULT CVideoInputEncoder::_InternalQueryInterface(REFIID iid, void **object) {
  return AtlQueryInterfaces<CVideoInputEncoder, IVideoInputEncoder, IDispatch, ISupportErrorInfo>(this, iid, object);
}

void CVideoInputEncoder::Initialize(IVideoInput *input, const VideoEncoderItem &item) {
  Guard lock(m_lock);
  m_input = input;
  m_item = item;
}

// Returns a copy made under the lock. The getters take one copy and read all their fields from it,
// so a probe finishing on another thread cannot give them a mixture of old and new values.
VideoEncoderItem CVideoInputEncoder::GetItem() {
  Guard lock(m_lock);
  return m_item;
}

bool CVideoInputEncoder::IsHevc() { return GetItem().output_subtype == MFVideoFormat_HEVC; }

HRESULT CVideoInputEncoder::get_VideoInput(IVideoInput **input) {
  return Slot([&] {
    CheckPointer(input);
    Guard lock(m_lock);
    *input = CComPtr<IVideoInput>(m_input).Detach();
    return S_OK;
  });
}

// An encoder adapter LUID of zero means no adapter, hence software.
HRESULT CVideoInputEncoder::get_IsSoftware(VARIANT_BOOL *value) {
  return Slot([&] {
    CheckPointer(value);
    *value = Bool(LuidValue(GetItem().m_EncoderAdapterIdentifier) == 0);
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::get_IsEngineEncoder(VARIANT_BOOL *value) {
  return Slot([&] {
    CheckPointer(value);
    *value = Bool(GetItem().kind == 1);
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::get_IsCrossAdapter(VARIANT_BOOL *value) {
  return Slot([&] {
    CheckPointer(value);
    *value = Bool(GetItem().IsCrossAdapter());
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::get_FriendlyName(BSTR *text) {
  return Slot([&] {
    CheckPointer(text);
    *text = AllocText(GetItem().friendly_name);
    return S_OK;
  });
}

// For an encoder on another adapter the adapter's description is added, so a friendly name
// "Encoder" on an adapter described as "Card" becomes "Encoder on Card". Otherwise the friendly
// name is returned unchanged.
HRESULT CVideoInputEncoder::get_DisplayName(BSTR *text) {
  return Slot([&] {
    CheckPointer(text);
    const VideoEncoderItem item = GetItem();
    CStringW name = item.friendly_name;
    if (item.IsCrossAdapter() && item.encoder_adapter) {
      name.AppendFormat(u" on %ls", DescriptionOf(item.encoder_adapter).Description);
    }
    *text = AllocText(name);
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::get_VendorId(ULONG *vendor) {
  return Slot([&] {
    CheckPointer(vendor);
    const VideoEncoderItem item = GetItem();
    *vendor = 0;
    // Software encoders report vendor 0. For others the entry's own adapter is asked first, and
    // the video input serves as the fallback when the entry holds no adapter.
    if (LuidValue(item.m_EncoderAdapterIdentifier) == 0) return S_OK;
    if (item.encoder_adapter) {
      *vendor = DescriptionOf(item.encoder_adapter).VendorId;
    } else {
      CComPtr<IVideoInput> input;
      {
        // The lock is held just long enough to copy the pointer, so the call into the input below
        // runs without it and cannot deadlock on this encoder.
        Guard lock(m_lock);
        input = m_input;
      }
      LONG id = 0;
      if (input) Check(input->get_VendorId(&id));
      *vendor = static_cast<ULONG>(id);
    }
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::get_ClassIdentifier(BSTR *text) {
  return Slot([&] {
    CheckPointer(text);
    *text = AllocText(GuidText(GetItem().class_identifier));
    return S_OK;
  });
}

// The text is empty when the encoder sits on the input's own adapter, so a nonempty result by
// itself tells the caller that the adapters differ.
HRESULT CVideoInputEncoder::get_EncoderAdapterIdentifier(BSTR *text) {
  return Slot([&] {
    CheckPointer(text);
    const VideoEncoderItem item = GetItem();
    const bool other = LuidValue(item.m_EncoderAdapterIdentifier) != LuidValue(item.source_adapter);
    *text = AllocText(other ? FormatAdapterLuid(item.m_EncoderAdapterIdentifier) : CStringW());
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::get_EncoderInstanceIdentifier(BSTR *text) {
  return Slot([&] {
    CheckPointer(text);
    const VideoEncoderItem item = GetItem();
    const bool other = LuidValue(item.m_EncoderAdapterIdentifier) != LuidValue(item.source_adapter);
    *text = AllocText(other ? item.instance_identifier : CStringW());
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::get_EncoderAdapterDescription(BSTR *text) {
  return Slot([&] {
    CheckPointer(text);
    const VideoEncoderItem item = GetItem();
    CStringW description;
    if (item.IsCrossAdapter() && item.encoder_adapter) description = DescriptionOf(item.encoder_adapter).Description;
    *text = AllocText(description);
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::ProbeCrossAdapter() {
  return Slot([&] {
    // Held for the whole guarded probe: one probe per encoder at a time.
    Guard lock(m_lock);
    // A nonzero mode is an earlier answer, or the mark set by Populate, and is kept. Encoders on
    // the input's own adapter need no probe and succeed with the mode left at 0.
    if (m_item.cross_adapter_mode != 0 || !m_item.IsCrossAdapter()) return S_OK;
    CComPtr<IDXGIAdapter1> source;
    Check(GetVideoInputAdapter(m_input, &source));
    m_item.cross_adapter_mode = CrossAdapterProbeGuard::Run(source, m_item.encoder_adapter);
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::get_CrossAdapterMode(ULONG *mode) {
  return Slot([&] {
    CheckPointer(mode);
    *mode = GetItem().cross_adapter_mode;
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::get_IsEnumeratedTransform(VARIANT_BOOL *value) {
  return Slot([&] {
    CheckPointer(value);
    // Must stay the same test as the one in Visible, so that this property names exactly the
    // encoders that IncludeEnumeratedTransforms hides.
    const VideoEncoderItem item = GetItem();
    *value = Bool(item.kind == 0 && LuidValue(item.m_EncoderAdapterIdentifier) != 0);
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::get_OutputSubtype(BSTR *text) {
  return Slot([&] {
    CheckPointer(text);
    *text = AllocText(GuidText(GetItem().output_subtype));
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::get_ProbeIdentifier(ULONG *identifier) {
  return Slot([&] {
    CheckPointer(identifier);
    *identifier = GetItem().probe_identifier;
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::CreateMode(IVideoInputEncoderMode **mode) {
  return Slot([&] {
    CheckPointer(mode);
    *mode = nullptr;
    CComObject<CMode> *made = nullptr;
    Check(CMode::CreateInstance(&made));
    // The holder takes the first reference and Detach hands that same one to the caller, so no
    // extra AddRef is needed.
    CComPtr<IVideoInputEncoderMode> holder(made);
    *mode = holder.Detach();
    return S_OK;
  });
}

// Runs the encoder probe for the size and rate of a mode and returns one variant object per
// result, as an array of VT_DISPATCH variants. When the probe reports nothing, the call succeeds
// and the output stays VT_EMPTY, so callers must check the type before they use the array.
HRESULT CVideoInputEncoder::GetCodecDataVariants(IUnknown *mode, VARIANT *variants) {
  return Slot([&] {
    if (mode == nullptr) AtlThrow(E_INVALIDARG);
    CheckPointer(variants);
    VariantInit(variants);
    CComObject<CMode> *own = nullptr;
    // Asking for the class identifier returns the CMode object itself, which other implementations
    // of the mode interface would not answer; a mode therefore has to come from CreateMode.
    if (FAILED(mode->QueryInterface(CLSID_VideoInputEncoderMode, reinterpret_cast<void **>(&own)))) {
      AtlThrow(E_INVALIDARG);
    }
    CComPtr<IVideoInputEncoderMode> mode_holder;
    // QueryInterface already added a reference, so the pointer is attached and not assigned, which
    // would add a second one and leak the mode.
    mode_holder.Attach(own);
    LONG width = 0, height = 0;
    double rate = 0;
    // From here on the mode rejects changes, so the variants, which refer back to it, keep
    // describing the values they were probed with.
    own->Freeze(width, height, rate);
    VideoEncoderItem item;
    CComPtr<IVideoInput> input;
    {
      // Item and input are copied under one lock, and the probe then works on the copies, so
      // property reads on this encoder are not blocked while it runs.
      Guard lock(m_lock);
      item = m_item;
      input = m_input;
    }
    std::vector<CComPtr<IDispatch>> made;
    ProbeEncoder(item, input, width, height, rate,
                 [&](const CStringW &name, const std::vector<BYTE> &codec_data, const CAttributeMap &attributes) {
                   CComObject<CCodecDataVariant> *variant = nullptr;
                   Check(CCodecDataVariant::CreateInstance(&variant));
                   // The holder owns the variant before Initialize, which may raise while it
                   // copies attributes.
                   CComPtr<IDispatch> holder(static_cast<IVideoInputEncoderCodecDataVariant *>(variant));
                   variant->Initialize(mode_holder, name, attributes, codec_data);
                   made.push_back(holder);
                 });
    if (made.empty()) return S_OK;
    SAFEARRAY *array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(made.size()));
    if (array == nullptr) AtlThrow(E_OUTOFMEMORY);
    for (std::size_t i = 0; i < made.size(); ++i) {
      VARIANT element;
      VariantInit(&element);
      element.vt = VT_DISPATCH;
      // The element only borrows the pointer. SafeArrayPutElement copies the VARIANT and adds a
      // reference for the array, so the element is not cleared, and the holders in made release
      // their own references later.
      element.pdispVal = made[i];
      const LONG at = static_cast<LONG>(i);
      if (const HRESULT hr = SafeArrayPutElement(array, &at, &element); FAILED(hr)) {
        SafeArrayDestroy(array);
        AtlThrow(hr);
      }
    }
    // The output is set only once the array is complete, so a failure above leaves it VT_EMPTY and
    // not pointing at a destroyed array.
    variants->vt = VT_ARRAY | VT_VARIANT;
    variants->parray = array;
    return S_OK;
  });
}

// ---- mode ----

HRESULT CVideoInputEncoder::CMode::CreateInstance(CComObject<CMode> **out) { return CreateObject(out); }

HRESULT CVideoInputEncoder::CMode::_InternalQueryInterface(REFIID iid, void **object) {
  // Lets GetCodecDataVariants get from a caller's IUnknown to this object: the class identifier
  // serves as an interface identifier and yields the CMode pointer itself. The reference added
  // here belongs to the caller, as with any QueryInterface.
  if (object != nullptr && iid == CLSID_VideoInputEncoderMode) {
    *object = this;
    static_cast<IVideoInputEncoderMode *>(this)->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CMode, IVideoInputEncoderMode, IDispatch>(this, iid, object);
}

// Sets the flag and reads the three values in one exclusive section, so no setter can slip in
// between and leave the mode different from what the probe is given. The flag is not cleared again
// in this class's methods.
void CVideoInputEncoder::CMode::Freeze(LONG &width, LONG &height, double &rate) {
  AcquireSRWLockExclusive(&m_lock);
  m_frozen = true;
  width = m_width;
  height = m_height;
  rate = m_rate;
  ReleaseSRWLockExclusive(&m_lock);
}

namespace {

template <typename T>
HRESULT ReadShared(SRWLOCK &lock, const T &field, T *out) {
  if (out == nullptr) return E_POINTER;
  AcquireSRWLockShared(&lock);
  *out = field;
  ReleaseSRWLockShared(&lock);
  return S_OK;
}

// The flag comes in by reference so that it is read under the lock; passed by value it would be
// read earlier, and a write could follow a Freeze. An invalid value is refused first, so a frozen
// mode answers E_INVALIDARG to a bad value and E_ACCESSDENIED to a good one.
template <typename T>
HRESULT WriteExclusive(SRWLOCK &lock, const bool &frozen, T &field, T value, bool valid) {
  if (!valid) return E_INVALIDARG;
  AcquireSRWLockExclusive(&lock);
  const HRESULT hr = frozen ? E_ACCESSDENIED : S_OK;
  if (SUCCEEDED(hr)) field = value;
  ReleaseSRWLockExclusive(&lock);
  return hr;
}

}  // namespace

HRESULT CVideoInputEncoder::CMode::get_Width(LONG *width) { return ReadShared(m_lock, m_width, width); }
HRESULT CVideoInputEncoder::CMode::put_Width(LONG width) {
  // The smallest size is 1: a width of 0 or -16 gives E_INVALIDARG and leaves the stored width
  // unchanged.
  return WriteExclusive(m_lock, m_frozen, m_width, width, width >= 1);
}
HRESULT CVideoInputEncoder::CMode::get_Height(LONG *height) { return ReadShared(m_lock, m_height, height); }
HRESULT CVideoInputEncoder::CMode::put_Height(LONG height) {
  return WriteExclusive(m_lock, m_frozen, m_height, height, height >= 1);
}
HRESULT CVideoInputEncoder::CMode::get_FrameRate(double *rate) { return ReadShared(m_lock, m_rate, rate); }
HRESULT CVideoInputEncoder::CMode::put_FrameRate(double rate) {
  // The comparison is also false for NaN, so that is refused along with zero and negative rates.
  return WriteExclusive(m_lock, m_frozen, m_rate, rate, rate > 0);
}

// ---- codec data variant ----

HRESULT CVideoInputEncoder::CCodecDataVariant::CreateInstance(CComObject<CCodecDataVariant> **out) {
  return CreateObject(out);
}

HRESULT CVideoInputEncoder::CCodecDataVariant::_InternalQueryInterface(REFIID iid, void **object) {
  // Same scheme as in CMode: the class identifier yields the concrete object, with a reference
  // added for the caller.
  if (object != nullptr && iid == CLSID_VideoInputEncoderCodecDataVariant) {
    *object = this;
    static_cast<IVideoInputEncoderCodecDataVariant *>(this)->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CCodecDataVariant, IVideoInputEncoderCodecDataVariant, IDispatch>(this, iid, object);
}

CVideoInputEncoder::CCodecDataVariant::~CCodecDataVariant() {
  // The map holds plain PROPVARIANTs, which do not free strings or blobs by themselves. Initialize
  // made deep copies, so they have to be cleared here.
  for (auto &[key, value] : m_attributes) PropVariantClear(&value);
}

// Must run once, before the object is handed out. The getters take no lock and rely on these
// fields not changing afterwards, and emplace would not replace an attribute that is already
// stored.
void CVideoInputEncoder::CCodecDataVariant::Initialize(IVideoInputEncoderMode *mode, const CStringW &name,
                                                       const CAttributeMap &attributes, std::vector<BYTE> codec_data) {
  m_mode = mode;
  m_index = NextCodecDataVariantIndex();
  m_name = name;
  for (const auto &[key, value] : attributes) {
    PROPVARIANT copy;
    PropVariantInit(&copy);
    // A deep copy, so the variant does not depend on the attribute map of the probe, which need
    // not outlive the callback.
    Check(PropVariantCopy(&copy, &value));
    m_attributes.emplace(key, copy);
  }
  m_codec_data = std::move(codec_data);
}

HRESULT CVideoInputEncoder::CCodecDataVariant::get_Name(BSTR *name) {
  return Slot([&] {
    CheckPointer(name);
    *name = AllocText(m_name);
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::CCodecDataVariant::get_CodecData(VARIANT *data) {
  return Slot([&] {
    CheckPointer(data);
    VariantInit(data);
    // Without codec data the result is VT_EMPTY with S_OK, and not an array of length zero.
    if (m_codec_data.empty()) return S_OK;
    SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(m_codec_data.size()));
    if (array == nullptr) AtlThrow(E_OUTOFMEMORY);
    void *bytes = nullptr;
    if (const HRESULT hr = SafeArrayAccessData(array, &bytes); FAILED(hr)) {
      SafeArrayDestroy(array);
      AtlThrow(hr);
    }
    std::memcpy(bytes, m_codec_data.data(), m_codec_data.size());
    // The access lock must be given back before the array is handed out, because SafeArrayDestroy
    // refuses an array that is still locked and the caller could not free it.
    SafeArrayUnaccessData(array);
    data->vt = VT_ARRAY | VT_UI1;
    data->parray = array;
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::CCodecDataVariant::get_Mode(IVideoInputEncoderMode **mode) {
  return Slot([&] {
    // The caller gets a reference of its own to the mode that was frozen for the probe, so width,
    // height and rate can be read back from it.
    CheckPointer(mode);
    *mode = CComPtr<IVideoInputEncoderMode>(m_mode).Detach();
    return S_OK;
  });
}

HRESULT CVideoInputEncoder::CCodecDataVariant::get_Index(ULONG *index) {
  return Slot([&] {
    CheckPointer(index);
    *index = m_index;
    return S_OK;
  });
}

}  // namespace DesktopCapture
