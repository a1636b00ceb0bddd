/*
 * Lists the desktop outputs of the DXGI adapters as COM objects and reads or writes the
 * per-program GPU preference in the registry. Creating a collection starts Media Foundation and
 * then walks adapters and outputs once, storing one entry per output. An entry holds a plain
 * description, and its input object is made on first request and kept, so later requests get the
 * same object. An input copies that description, starts the media platform for itself and answers
 * from the copy; only device, duplication and encoder questions reach the hardware. Both classes
 * guard their state with their own lock, and method bodies report failure by raising an HRESULT.
 */
#include "DesktopCapture/VideoInputs.h"
#include "ComResult.h"

#include <cwchar>
#include <iterator>
#include <vector>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/CollectionEnumerator.h"
#include "DesktopCapture/Module.h"
#include "DesktopCapture/VideoInputEncoders.h"
#include "win/advapi32.h"
#include "win/com/oleauto.h"
#include "win/kernel32/text.h"
#include "win/d3d/d3d11.h"
#include "win/libloader.h"
#include "win/mf/mfapi.h"

namespace DesktopCapture {

namespace {

using Guard = CComCritSecLock<CComCriticalSection>;

// Under this per-user key each program has one value, named by the path of its executable, whose
// text is a list of ";"-separated settings.
const WCHAR kGpuPreferenceKey[] = u"Software\\Microsoft\\DirectX\\UserGpuPreferences";
const WCHAR kGpuPreferenceName[] = u"GpuPreference";
// The length of kGpuPreferenceName without its terminator; the two must change together, since the
// field tests use it as the index of the "=".
constexpr std::size_t kGpuPreferenceNameLength = 13;

// Runs before an out parameter is first written, so a null one raises E_POINTER instead of being
// dereferenced.
void CheckPointer(const void *pointer) {
  if (pointer == nullptr) AtlThrow(E_POINTER);
}

// The new string belongs to the caller, who frees it with SysFreeString. The length is passed
// explicitly, so an empty text still yields an allocated BSTR and null can only mean a lack of
// memory.
BSTR AllocText(const CStringW &text) {
  BSTR made = SysAllocStringLen(text.GetString(), static_cast<UINT>(text.GetLength()));
  if (made == nullptr) AtlThrow(E_OUTOFMEMORY);
  return made;
}

// Wraps the COM method bodies so that they can leave through AtlThrow or Check at any depth; the
// method returns the HRESULT that RunShortForm hands back. Locks taken inside a body are released
// by their guards on the way out.
template <typename Body>
HRESULT Slot(Body &&body) {
  CErrorInfoScope scope;
  return RunShortForm(scope, std::forward<Body>(body));
}

// Loads "mfplat.dll" and starts the media platform: an unloadable platform
// is kMediaPlatformUnusable (for the caller to decide), a failed start is
// stored and raised.
bool StartMediaPlatform(HMODULE &module, HRESULT &startup) {
  if (module == nullptr) module = LoadLibraryW(u"mfplat.dll");
  if (module == nullptr) return false;
  // The result goes to the caller's variable before it is checked, because StopMediaPlatform later
  // uses it to decide whether a shutdown is owed.
  startup = MFStartup(MF_VERSION, MFSTARTUP_FULL);
  Check(startup);
  return true;
}

// Balances one start: MFShutdown is called only for an MFStartup that succeeded, and before the
// library reference is dropped, since the platform's code has to stay loaded while it shuts down.
void StopMediaPlatform(HMODULE module, HRESULT startup) {
  if (SUCCEEDED(startup)) MFShutdown();
  if (module != nullptr) FreeLibrary(module);
}

// A new multithread-protected device on the adapter; false when none can be
// made, E_NOINTERFACE raised when it lacks multithread protection.
bool CreateProtectedDevice(IDXGIAdapter1 *adapter, CComPtr<ID3D11Device> &device, HRESULT *failure = nullptr) {
  // An explicit adapter requires the driver type "unknown"; Direct3D rejects a hardware type
  // combined with an adapter.
  const HRESULT hr = D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, kDeviceFeatureLevels,
                                       static_cast<UINT>(std::size(kDeviceFeatureLevels)), D3D11_SDK_VERSION, &device,
                                       nullptr, nullptr);
  if (FAILED(hr)) {
    // The optional failure code is written only on this path, so callers set it to a success value
    // beforehand.
    if (failure != nullptr) *failure = hr;
    return false;
  }
  CComPtr<ID3D10Multithread> multithread;
  if (FAILED(device->QueryInterface(uuid_of<ID3D10Multithread>(), reinterpret_cast<void **>(&multithread)))) {
    AtlThrow(E_NOINTERFACE);
  }
  // Makes Direct3D serialise calls on the device's immediate context, which is otherwise not meant
  // for use from several threads at once.
  multithread->SetMultithreadProtected(TRUE);
  return true;
}

// The ";"-separated fields of a preference text: an empty field between two
// separators counts, one after the last does not.
std::vector<std::u16string> SplitFields(const std::u16string &text) {
  // For example "a;;b;" gives "a", "" and "b": after the last separator start equals the text's
  // size and the loop ends without adding a field.
  std::vector<std::u16string> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(u';', start);
    if (end == std::u16string::npos) {
      fields.push_back(text.substr(start));
      break;
    }
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// Requires the exact name, a "=" and at least one character after it, so 15 characters or more.
// The comparison is case-sensitive, and "GpuPreference=" with nothing behind it is not counted as
// the setting.
bool IsPreferenceField(const std::u16string &field) {
  return field.size() >= kGpuPreferenceNameLength + 2 &&
         field.compare(0, kGpuPreferenceNameLength, kGpuPreferenceName) == 0 && field[kGpuPreferenceNameLength] == u'=';
}

// The setting's value as a decimal number; false when the text holds none
// (0 counts only when the whole text is a valid number).
bool ParseDecimal(const std::u16string &text, long &value) {
  // Reads an optional sign and then digits, and ignores what follows a nonzero number: "2x" gives
  // 2, while "0x" is refused because a zero must end the text. Leading blanks are not skipped, so
  // " 2" has no digits and fails.
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
  long long parsed = 0;
  std::size_t digits = 0;
  for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at, ++digits) {
    parsed = parsed * 10 + (text[at] - u'0');
    // Checking after each digit keeps the 64-bit accumulator far from overflow, however long the
    // digit run is.
    if (parsed > 0x7FFFFFFFLL) return false;  // out of range is an error
  }
  if (digits == 0) return false;
  value = static_cast<long>(negative ? -parsed : parsed);
  return value != 0 || at == text.size();
}

// A null module handle means the executable of the running process, so its path serves as the
// registry value's name.
std::u16string ModulePath() {
  WCHAR path[260] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, 260);
  return std::u16string(path, length);
}

// The current text of the preference value, empty when there is none.
std::u16string ReadPreferenceText(HKEY key, const std::u16string &name, LSTATUS *status = nullptr) {
  DWORD type = 0;
  DWORD size = 0;
  // The first query only asks for the size in bytes, the second fetches the data. A value of size
  // zero leaves the status at success with an empty text.
  LSTATUS s = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  std::u16string text;
  if (s == ERROR_SUCCESS && size != 0) {
    std::vector<BYTE> bytes(size);
    s = RegQueryValueExW(key, name.c_str(), nullptr, &type, bytes.data(), &size);
    if (s == ERROR_SUCCESS) {
      // The size is in bytes and may include the stored terminator, so it is halved and the
      // trailing nulls are stripped; otherwise the last field would carry a null character.
      text.assign(reinterpret_cast<const WCHAR *>(bytes.data()), size / sizeof(WCHAR));
      while (!text.empty() && text.back() == u'\0') text.pop_back();
    }
  }
  if (status != nullptr) *status = s;
  return text;
}

CStringW LuidText(const LUID &luid) { return FormatAdapterLuid(luid); }

}  // namespace

// ---- description ----

CStringW CVideoInputDescription::Format() const {
  DXGI_OUTPUT_DESC now{};
  // The output's name is asked for afresh rather than taken from the stored output_desc. Without
  // an output the name stays empty, and a failed query raises.
  if (output) Check(output->GetDesc(&now));
  CStringW text;
  text.Format(u"Adapter \"%ls\", LUID %ls, Output \"%ls\"", adapter_desc.Description,
              LuidText(adapter_desc.AdapterLuid).GetString(), now.DeviceName);
  return text;
}

// ---- one input ----

HRESULT CVideoInput::CreateInstance(CComObject<CVideoInput> **out) {
  GetModule();  // CComObject counts the input in the module
  if (out == nullptr) return E_POINTER;
  try {
    return CComObject<CVideoInput>::CreateInstance(out);
  } catch (const CAtlException &) {
    // Construction can raise, and this function is outside Slot, so the exception is turned into a
    // return code here.
    return E_OUTOFMEMORY;
  }
}

HRESULT CVideoInput::_InternalQueryInterface(REFIID iid, void **object) {
  // Asking for the class identifier yields the CVideoInput pointer itself, not an interface
  // pointer. GetVideoInputAdapter relies on this to recognise the engine's own inputs; the result
  // is counted and has to be released like any other.
  if (object != nullptr && iid == CLSID_VideoInput) {
    *object = this;
    static_cast<IVideoInput *>(this)->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CVideoInput, IVideoInput, IDispatch, IProvideClassInfo, IProvideClassInfo2,
                            ISupportErrorInfo>(this, iid, object);
}

CVideoInput::~CVideoInput() { StopMediaPlatform(m_mfplat, m_startup); }

void CVideoInput::Initialize(const CVideoInputDescription &description) {
  Guard lock(m_lock);
  // The platform is started only on the first call; a later call just replaces the description.
  // The library handle marks that the start was already attempted.
  if (m_mfplat == nullptr) {
    m_mfplat = LoadLibraryW(u"mfplat.dll");
    if (m_mfplat == nullptr) AtlThrow(kMediaPlatformUnusable);
    m_startup = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    Check(m_startup);
  }
  m_description = description;
}

// Returns a copy made under the lock; its smart pointers hold their own references, so the caller
// can use it after the lock is gone.
CVideoInputDescription CVideoInput::GetDescription() {
  Guard lock(m_lock);
  return m_description;
}

HRESULT CVideoInput::get_AdapterDescription(BSTR *text) {
  return Slot([&] {
    CheckPointer(text);
    Guard lock(m_lock);
    *text = AllocText(m_description.adapter_desc.Description);
    return S_OK;
  });
}

HRESULT CVideoInput::get_Name(BSTR *text) {
  return Slot([&] {
    CheckPointer(text);
    Guard lock(m_lock);
    *text = AllocText(m_description.name);
    return S_OK;
  });
}

HRESULT CVideoInput::get_AdapterIdentifier(BSTR *text) {
  return Slot([&] {
    CheckPointer(text);
    Guard lock(m_lock);
    *text = AllocText(LuidText(m_description.adapter_desc.AdapterLuid));
    return S_OK;
  });
}

// Creates a real device on each call and drops it again; nothing is cached. A device without
// multithread protection raises E_NOINTERFACE instead of answering false.
HRESULT CVideoInput::get_CanCreateDevice(VARIANT_BOOL *can) {
  return Slot([&] {
    CheckPointer(can);
    Guard lock(m_lock);
    CComPtr<ID3D11Device> device;
    *can = CreateProtectedDevice(m_description.adapter, device) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

HRESULT CVideoInput::get_VendorId(LONG *vendor) {
  return Slot([&] {
    CheckPointer(vendor);
    Guard lock(m_lock);
    *vendor = static_cast<LONG>(m_description.adapter_desc.VendorId);
    return S_OK;
  });
}

HRESULT CVideoInput::get_Encoders(IVideoInputEncoders **encoders) {
  return Slot([&] {
    CheckPointer(encoders);
    *encoders = nullptr;
    Guard lock(m_lock);
    // m_encoders is a plain pointer without a reference, because the collection holds the input
    // and a counted pointer back would form a cycle. The collection may be in its final release on
    // another thread, so it is reused only if TryAddRef still gets a reference; otherwise a new
    // one is built.
    if (m_encoders != nullptr && m_encoders->TryAddRef()) {
      *encoders = m_encoders;
      return S_OK;
    }
    m_encoders = nullptr;
    // The context is filled once; a failed discovery stores no collection.
    if (!m_encoder_context) m_encoder_context = std::make_shared<CEnumerationContext>();
    // The factory pointer doubles as the mark that the context is filled. The adapter and
    // transform lists are thus reused for later collections, while the vendor probes run again for
    // each new one.
    if (!m_encoder_context->factory) EnumerateAdapterEncoders(*m_encoder_context);
    const auto entries = ProbeVendorEncoders(*m_encoder_context, m_description.adapter, CVendorProbes::Default());
    CComObject<CVideoInputEncoders> *made = nullptr;
    Check(CVideoInputEncoders::CreateInstance(&made));
    // The holder owns the collection while it is being filled, so a raise in Populate releases it.
    // The input remembers the collection only after that, and the holder's reference then passes
    // to the caller.
    CComPtr<IVideoInputEncoders> holder(made);
    made->Populate(this, entries);
    made->SetOwner(this);
    m_encoders = made;
    *encoders = holder.Detach();
    return S_OK;
  });
}

// Called with the collection that is going away. The comparison matters because get_Encoders may
// already have replaced it with a newer one, which must not be forgotten.
void CVideoInput::ForgetEncoders(CVideoInputEncoders *encoders) {
  Guard lock(m_lock);
  if (m_encoders == encoders) m_encoders = nullptr;
}

HRESULT CVideoInput::get_Adapter(IUnknown **adapter) {
  return Slot([&] {
    CheckPointer(adapter);
    // Set once at initialisation: no lock.
    *adapter = m_description.adapter;
    if (*adapter != nullptr) (*adapter)->AddRef();
    return S_OK;
  });
}

HRESULT CVideoInput::get_Reserved(IUnknown **reserved) {
  return Slot([&] {
    CheckPointer(reserved);
    return E_NOTIMPL;
  });
}

// The value set by CVideoInputs::Enumerate: 1 for the system's minimum-power adapter, 2 for its
// high-performance one, 0 for neither or when both are the same.
HRESULT CVideoInput::get_AdapterPreference(LONG *preference) {
  return Slot([&] {
    CheckPointer(preference);
    Guard lock(m_lock);
    *preference = static_cast<LONG>(m_description.adapter_preference);
    return S_OK;
  });
}

HRESULT CVideoInput::get_CanDuplicateOutput(VARIANT_BOOL *can) {
  return Slot([&] {
    CheckPointer(can);
    Guard lock(m_lock);
    // The probe runs once and its result is kept for the input's lifetime, so later changes do not
    // alter the answer. If CreateProtectedDevice raises, the flag stays unset and the next call
    // probes again.
    if (!m_duplication_probed) {
      HRESULT result = S_OK;
      CComPtr<ID3D11Device> device;
      if (CreateProtectedDevice(m_description.adapter, device, &result)) {
        CComPtr<IDXGIOutput1> output1;
        // An input without an output is recorded as E_NOINTERFACE and so answers false.
        result = m_description.output ? m_description.output->QueryInterface(uuid_of<IDXGIOutput1>(),
                                                                             reinterpret_cast<void **>(&output1))
                                      : E_NOINTERFACE;
        if (SUCCEEDED(result)) {
          CComPtr<IDXGIOutputDuplication> duplication;
          // Actually starting a duplication is the test; the duplication object is released at the
          // end of this block, leaving the output free for the real capture.
          result = output1->DuplicateOutput(device, &duplication);
        }
      }
      m_duplication_result = result;
      m_duplication_probed = true;
    }
    *can = SUCCEEDED(m_duplication_result) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

// The size in desktop coordinates as they were at enumeration. An output spanning 1920 to 4480
// across and 0 to 1440 down gives 2560 by 1440, wherever it lies on the desktop.
HRESULT CVideoInput::GetSize(LONG *width, LONG *height) {
  return Slot([&] {
    CheckPointer(width);
    CheckPointer(height);
    Guard lock(m_lock);
    const RECT &r = m_description.output_desc.DesktopCoordinates;
    *width = r.right - r.left;
    *height = r.bottom - r.top;
    return S_OK;
  });
}

HRESULT CVideoInput::get_Monitor(HMONITOR *monitor) {
  return Slot([&] {
    CheckPointer(monitor);
    *monitor = m_description.output_desc.Monitor;  // set once: no lock
    return S_OK;
  });
}

// ---- the collection ----

HRESULT CVideoInputs::CreateInstance(CComObject<CVideoInputs> **out) {
  GetModule();  // CComObject counts the collection in the module
  if (out == nullptr) return E_POINTER;
  CComObject<CVideoInputs> *made = nullptr;
  try {
    if (const HRESULT hr = CComObject<CVideoInputs>::CreateInstance(&made); FAILED(hr)) return hr;
  } catch (const CAtlException &) {
    return E_OUTOFMEMORY;
  }
  // Holds a temporary reference during Start, so that a reference taken and dropped there cannot
  // destroy the object. On failure Release brings the count to zero and deletes it; on success
  // InternalRelease lowers the count without deleting.
  made->AddRef();
  CErrorInfoScope scope;
  const HRESULT hr = RunShortForm(scope, [&] {
    made->Start();
    return S_OK;
  });
  if (FAILED(hr)) {
    made->Release();
    return hr;
  }
  made->InternalRelease();  // back to 0: the caller takes the first reference
  *out = made;
  return S_OK;
}

// As with a single input, the class identifier gives the object itself, with a reference added.
HRESULT CVideoInputs::_InternalQueryInterface(REFIID iid, void **object) {
  if (object != nullptr && iid == CLSID_VideoInputs) {
    *object = this;
    static_cast<IVideoInputs *>(this)->AddRef();
    return S_OK;
  }
  return AtlQueryInterfaces<CVideoInputs, IVideoInputs, IDispatch, IProvideClassInfo, IProvideClassInfo2,
                            ISupportErrorInfo>(this, iid, object);
}

CVideoInputs::~CVideoInputs() {
  // The lists go first so that the inputs and DXGI objects the entries hold are released while the
  // collection's media platform is still running.
  m_entries.RemoveAll();
  m_adapters.RemoveAll();
  StopMediaPlatform(m_mfplat, m_startup);
}

void CVideoInputs::Start() {
  {
    Guard lock(m_lock);
    // No media platform: an empty collection.
    if (!StartMediaPlatform(m_mfplat, m_startup)) return;
  }
  // Reached only with a running platform: a failed start raises out of StartMediaPlatform and
  // makes CreateInstance fail, whereas an absent library leaves a valid collection with a count of
  // 0.
  Enumerate();
}

void CVideoInputs::Enumerate() {
  Guard lock(m_lock);
  m_entries.RemoveAll();
  if (FAILED(m_startup)) AtlThrow(kMediaPlatformUnusable);

  CComPtr<IDXGIFactory2> factory;
  Check(CreateDXGIFactory2(0, uuid_of<IDXGIFactory2>(), reinterpret_cast<void **>(&factory)));

  bool minimum_known = false, high_known = false;
  LUID minimum{}, high{};
  CComPtr<IDXGIFactory6> factory6;
  // IDXGIFactory6 is missing on older Windows 10 versions and before; both flags then stay false
  // and each adapter gets preference 0.
  if (SUCCEEDED(factory->QueryInterface(uuid_of<IDXGIFactory6>(), reinterpret_cast<void **>(&factory6)))) {
    const auto preferred = [&](DXGI_GPU_PREFERENCE preference, LUID &luid) {
      CComPtr<IDXGIAdapter1> adapter;
      // Index 0 in the order for a given preference is the system's best match for it.
      if (FAILED(factory6->EnumAdapterByGpuPreference(0, preference, uuid_of<IDXGIAdapter1>(),
                                                      reinterpret_cast<void **>(&adapter)))) {
        return false;
      }
      DXGI_ADAPTER_DESC1 desc{};
      Check(adapter->GetDesc1(&desc));
      luid = desc.AdapterLuid;
      return true;
    };
    minimum_known = preferred(DXGI_GPU_PREFERENCE_MINIMUM_POWER, minimum);
    high_known = preferred(DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, high);
  }

  // The adapters are collected before any of them is examined; the first failing index, normally
  // the one past the end, ends the list.
  std::vector<CComPtr<IDXGIAdapter1>> adapters;
  for (UINT i = 0;; ++i) {
    CComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(i, &adapter))) break;
    adapters.push_back(adapter);
  }
  for (const auto &adapter : adapters) {
    DXGI_ADAPTER_DESC1 adapter_desc{};
    Check(adapter->GetDesc1(&adapter_desc));
    DWORD preference = 0;
    // With a single GPU both queries return the same adapter, so the distinction means nothing and
    // the preference stays 0. With two GPUs the power-saving one gets 1 and the fast one 2, the
    // values the registry setting uses; a third adapter keeps 0.
    if (minimum_known && high_known && minimum == high) {
      preference = 0;
    } else if (minimum_known && minimum == adapter_desc.AdapterLuid) {
      preference = 1;
    } else if (high_known && high == adapter_desc.AdapterLuid) {
      preference = 2;
    }
    // One entry per output: an adapter with two monitors adds two entries, and one without outputs
    // adds none.
    for (UINT j = 0;; ++j) {
      CComPtr<IDXGIOutput> output;
      if (FAILED(adapter->EnumOutputs(j, &output))) break;
      Entry entry;
      entry.description.factory = factory;
      entry.description.adapter = adapter;
      entry.description.adapter_desc = adapter_desc;
      entry.description.adapter_preference = preference;
      entry.description.output = output;
      Check(output->GetDesc(&entry.description.output_desc));
      entry.description.name = entry.description.output_desc.DeviceName;
      m_entries.AddTail(entry);
    }
  }
}

// Call with m_lock held, since it may write the entry. The input is stored only after Initialize
// has succeeded, so a failed one is released and the next request tries again.
CComPtr<IVideoInput> CVideoInputs::InputOf(Entry &entry) {
  if (!entry.input) {
    CComObject<CVideoInput> *made = nullptr;
    Check(CVideoInput::CreateInstance(&made));
    CComPtr<IVideoInput> input(made);
    made->Initialize(entry.description);
    entry.input = input;
  }
  return entry.input;
}

HRESULT CVideoInputs::get__NewEnum(IUnknown **enumerator) {
  return Slot([&] {
    CheckPointer(enumerator);
    *enumerator = nullptr;
    // The enumerator gets the inputs gathered here, so this call creates those that do not exist
    // yet.
    CCollectionEnumerator items;
    Guard lock(m_lock);
    for (POSITION at = m_entries.GetHeadPosition(); at != nullptr;) items.Add(InputOf(m_entries.GetNext(at)));
    items.Make(enumerator);
    return S_OK;
  });
}

HRESULT CVideoInputs::get_Item(VARIANT index, IVideoInput **input) {
  return Slot([&] {
    CheckPointer(input);
    *input = nullptr;
    Guard lock(m_lock);
    if (index.vt == VT_BSTR && index.bstrVal != nullptr) {
      // Text is matched without regard to case, first against the output names of all entries and
      // then against the adapter descriptions. A name therefore wins over a description, and a
      // description shared by several outputs picks the first of them.
      for (int pass = 0; pass < 2; ++pass) {
        for (POSITION at = m_entries.GetHeadPosition(); at != nullptr;) {
          Entry &entry = m_entries.GetNext(at);
          const WCHAR *candidate =
              pass == 0 ? entry.description.name.GetString() : entry.description.adapter_desc.Description;
          if (_wcsicmp(candidate, index.bstrVal) == 0) {
            *input = InputOf(entry).Detach();
            return S_OK;
          }
        }
      }
    }
    VARIANT position;
    VariantInit(&position);
    // Text that matched nothing is also tried as a number, so "1" selects the second entry; text
    // that cannot be converted raises the conversion's error. The result is a plain integer and
    // needs no VariantClear.
    Check(VariantChangeType(&position, &index, 0, VT_I4));
    const LONG wanted = position.lVal;
    if (wanted < 0 || static_cast<std::size_t>(wanted) >= m_entries.GetCount()) AtlThrow(E_INVALIDARG);
    LONG i = 0;
    for (POSITION at = m_entries.GetHeadPosition(); at != nullptr; ++i) {
      Entry &entry = m_entries.GetNext(at);
      if (i == wanted) {
        *input = InputOf(entry).Detach();
        break;
      }
    }
    return S_OK;
  });
}

HRESULT CVideoInputs::get_Count(LONG *count) {
  return Slot([&] {
    CheckPointer(count);
    Guard lock(m_lock);
    *count = static_cast<LONG>(m_entries.GetCount());
    return S_OK;
  });
}

// Call with m_lock held. The list is built on the first lookup and then kept; the flag is set
// last, so an enumeration that raises is repeated next time.
void CVideoInputs::BuildAdapterList() {
  if (m_adapters_built) return;
  EnumerateAdapters(m_adapters);
  m_adapters_built = true;
}

HRESULT CVideoInputs::GetAdapterInstanceId(BSTR adapter_identifier, BSTR *instance_id) {
  return Slot([&] {
    CheckPointer(instance_id);
    *instance_id = nullptr;
    if (adapter_identifier == nullptr || adapter_identifier[0] == u'\0') AtlThrow(E_INVALIDARG);
    LUID luid{};
    // Malformed text raises its own error, distinct from a well-formed identifier that no adapter
    // has, which ends in S_FALSE with a null string.
    if (!ParseAdapterLuid(adapter_identifier, &luid)) AtlThrow(kBadAdapterIdentifier);
    Guard lock(m_lock);
    BuildAdapterList();
    for (POSITION at = m_adapters.GetHeadPosition(); at != nullptr;) {
      const CAdapterName &adapter = m_adapters.GetNext(at);
      if (adapter.luid == luid) {
        *instance_id = AllocText(adapter.instance_id);
        return S_OK;
      }
    }
    return S_FALSE;
  });
}

// The reverse lookup of GetAdapterInstanceId over the same list. Instance identifiers are compared
// without regard to case, and an unknown one gives S_FALSE.
HRESULT CVideoInputs::GetAdapterIdentifier(BSTR instance_id, BSTR *adapter_identifier) {
  return Slot([&] {
    CheckPointer(adapter_identifier);
    *adapter_identifier = nullptr;
    if (instance_id == nullptr || instance_id[0] == u'\0') AtlThrow(E_INVALIDARG);
    Guard lock(m_lock);
    BuildAdapterList();
    for (POSITION at = m_adapters.GetHeadPosition(); at != nullptr;) {
      const CAdapterName &adapter = m_adapters.GetNext(at);
      if (_wcsicmp(adapter.instance_id.GetString(), instance_id) == 0) {
        *adapter_identifier = AllocText(LuidText(adapter.luid));
        return S_OK;
      }
    }
    return S_FALSE;
  });
}

HRESULT CVideoInputs::get_Primary(IVideoInput **input) {
  return Slot([&] {
    CheckPointer(input);
    *input = nullptr;
    Guard lock(m_lock);
    // An empty collection is no error: the caller gets S_OK with a null input and has to test for
    // it.
    if (m_entries.IsEmpty()) return S_OK;
    for (POSITION at = m_entries.GetHeadPosition(); at != nullptr;) {
      Entry &entry = m_entries.GetNext(at);
      const DXGI_OUTPUT_DESC &desc = entry.description.output_desc;
      const RECT &r = desc.DesktopCoordinates;
      // The primary monitor is the one that contains the desktop's origin. An output from 0 to
      // 1920 passes; a neighbour starting at 1920 fails on its left edge, and one from -1920 to 0
      // fails because its right edge is not above 0. If none qualifies, the first entry is used.
      if (desc.AttachedToDesktop && r.left <= 0 && r.top <= 0 && r.right > 0 && r.bottom > 0) {
        *input = InputOf(entry).Detach();
        return S_OK;
      }
    }
    *input = InputOf(m_entries.GetHead()).Detach();
    return S_OK;
  });
}

HRESULT CVideoInputs::GetGpuPreference(LONG *preference) {
  return Slot([&] {
    CheckPointer(preference);
    *preference = ReadGpuPreference();
    return S_OK;
  });
}

HRESULT CVideoInputs::SetGpuPreference(LONG preference) {
  return Slot([&] {
    const HRESULT hr = WriteGpuPreference(preference);
    Check(hr);
    return hr;
  });
}

// Several entries can share an adapter; the first one is copied out. The description is left
// untouched when the function returns false.
bool CVideoInputs::LookupItemByAdapterIdentifier(const LUID &luid, CVideoInputDescription &description) {
  Guard lock(m_lock);
  for (POSITION at = m_entries.GetHeadPosition(); at != nullptr;) {
    const Entry &entry = m_entries.GetNext(at);
    if (entry.description.adapter_desc.AdapterLuid == luid) {
      description = entry.description;
      return true;
    }
  }
  return false;
}

// ---- engine functions ----

HRESULT GetVideoInputAdapter(IUnknown *object, IDXGIAdapter1 **adapter) {
  if (adapter == nullptr) return E_POINTER;
  *adapter = nullptr;
  if (object == nullptr) return E_NOINTERFACE;
  CVideoInput *input = nullptr;
  // Only an engine input answers to its class identifier, so a foreign object ends in
  // E_NOINTERFACE.
  if (FAILED(object->QueryInterface(CLSID_VideoInput, reinterpret_cast<void **>(&input)))) return E_NOINTERFACE;
  CComPtr<IVideoInput> hold;
  // Attach takes over the reference the query added; a plain assignment would count it twice and
  // leak the input. The adapter's reference comes from the description copy and passes to the
  // caller through Detach.
  hold.Attach(input);
  CVideoInputDescription description = input->GetDescription();
  *adapter = description.adapter.Detach();
  return S_OK;
}

// Builds a fresh collection, so the text describes the outputs present now and not those of an
// existing collection.
CStringW FormatVideoInputsContext() {
  CComObject<CVideoInputs> *made = nullptr;
  Check(CVideoInputs::CreateInstance(&made));
  CComPtr<IVideoInputs> inputs(made);
  CStringW text;
  LONG count = 0;
  Check(inputs->get_Count(&count));
  for (LONG i = 0; i < count; ++i) {
    CComPtr<IVideoInput> input;
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = i;
    Check(inputs->get_Item(index, &input));
    if (i != 0) text += u"; ";
    // The cast holds because the collection hands out only CVideoInput objects.
    text += static_cast<CVideoInput *>(input.p)->GetDescription().Format();
  }
  return text;
}

LONG ReadGpuPreference() {
  HKEY key = nullptr;
  if (const LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, kGpuPreferenceKey, 0, KEY_READ, &key); s != ERROR_SUCCESS) {
    // The reason is left in the thread's last error, since the returned 0 looks the same as "no
    // preference".
    SetLastError(static_cast<DWORD>(s));
    return 0;
  }
  LSTATUS status = ERROR_SUCCESS;
  const std::u16string text = ReadPreferenceText(key, ModulePath(), &status);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return 0;
  for (const auto &field : SplitFields(text)) {
    if (field.size() < kGpuPreferenceNameLength + 2 || field.compare(0, kGpuPreferenceNameLength, kGpuPreferenceName) != 0 ||
        field[kGpuPreferenceNameLength] != u'=') {
      continue;
    }
    long value = 0;
    // A field whose value is no number is passed over and the search goes on; the first one that
    // parses decides. "A=1;GpuPreference=2;" gives 2, while "GpuPreference=3" gives 0.
    if (!ParseDecimal(field.substr(kGpuPreferenceNameLength + 1), value)) continue;
    return value == 1 || value == 2 ? static_cast<LONG>(value) : 0;
  }
  return 0;
}

HRESULT WriteGpuPreference(LONG preference) {
  // The unsigned cast makes negative values large, so one comparison refuses everything outside 0
  // to 2.
  if (static_cast<ULONG>(preference) > 2) return E_INVALIDARG;
  HKEY key = nullptr;
  if (const LSTATUS s =
          RegCreateKeyExW(HKEY_CURRENT_USER, kGpuPreferenceKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
      s != ERROR_SUCCESS) {
    return HRESULT_FROM_WIN32(static_cast<DWORD>(s));
  }
  const std::u16string name = ModulePath();
  std::u16string joined;
  bool first = true;
  // Keeps the other settings in their order, drops the old preference and appends the new one.
  // Writing 2 over "A=1;GpuPreference=1;B=0;" gives "A=1;B=0;GpuPreference=2".
  for (const auto &field : SplitFields(ReadPreferenceText(key, name))) {
    if (IsPreferenceField(field)) continue;
    // A separate flag is used instead of testing joined for emptiness, because a leading empty
    // field leaves joined empty and still needs its separator.
    if (!first) joined += u';';
    joined += field;
    first = false;
  }
  // A preference of 0 is stored as the absence of the setting, and if no other field remains the
  // whole value is deleted below.
  if (preference != 0) {
    CStringW setting;
    setting.Format(u"%ls=%d", kGpuPreferenceName, static_cast<int>(preference));
    if (!first) joined += u';';
    joined += setting.str();
  }
  LSTATUS s = ERROR_SUCCESS;
  if (!joined.empty()) {
    s = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(joined.c_str()),
                       static_cast<DWORD>((joined.size() + 1) * sizeof(WCHAR)));
  } else {
    s = RegDeleteValueW(key, name.c_str());
  }
  RegCloseKey(key);
  return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(s));
}

}  // namespace DesktopCapture
