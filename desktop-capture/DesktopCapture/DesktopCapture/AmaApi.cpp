#include "DesktopCapture/AmaApi.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "win/kernel32/time.h"
#include "win/libloader.h"

namespace DesktopCapture::Ama {

namespace {

// The shared loader: one per process. The first load runs under the mutex,
// so two objects initialising at once load the module once, and a failed
// load leaves nothing behind: the next object starts from the beginning.
struct CSharedLoader {
  std::mutex mutex;
  HMODULE module = nullptr;
  amf::AMFFactory *factory = nullptr;
  amf::AMFTrace *trace = nullptr;
  amf::AMFDebug *debug = nullptr;
  amf::amf_uint64 version = 0;
  long references = 0;

  void Clear() {
    module = nullptr;
    factory = nullptr;
    trace = nullptr;
    debug = nullptr;
    version = 0;
  }

  amf::AMF_RESULT Init() {
    std::lock_guard lock(mutex);
    if (module != nullptr) {
      ++references;
      return amf::AMF_OK;
    }
    HMODULE loaded = LoadLibraryExW(AMF_DLL_NAME, nullptr, 0x1E00);
    if (loaded == nullptr) return amf::AMF_FAIL;
    auto fail = [&](amf::AMF_RESULT result) {
      (void)FreeLibrary(loaded);
      Clear();
      return result;
    };
    const auto init = reinterpret_cast<AMFInit_Fn>(GetProcAddress(loaded, AMF_INIT_FUNCTION_NAME));
    const auto query = reinterpret_cast<AMFQueryVersion_Fn>(GetProcAddress(loaded, AMF_QUERY_VERSION_FUNCTION_NAME));
    if (init == nullptr || query == nullptr) return fail(amf::AMF_FAIL);
    amf::AMFFactory *made = nullptr;
    if (const amf::AMF_RESULT r = init(amf::AMF_FULL_VERSION, &made); r != amf::AMF_OK) return fail(r);
    if (made == nullptr) return fail(amf::AMF_FAIL);
    amf::amf_uint64 runtime = 0;
    if (const amf::AMF_RESULT r = query(&runtime); r != amf::AMF_OK) return fail(r);
    amf::AMFTrace *t = nullptr;
    amf::AMFDebug *d = nullptr;
    (void)made->GetTrace(&t);
    (void)made->GetDebug(&d);
    module = loaded;
    factory = made;
    trace = t;
    debug = d;
    version = runtime;
    ++references;
    return amf::AMF_OK;
  }

  void Release() {
    std::lock_guard lock(mutex);
    if (references == 0 || --references != 0) return;
    (void)FreeLibrary(module);
    Clear();
  }
};

CSharedLoader &Loader() {
  static auto *loader = new CSharedLoader;  // outlives every object
  return *loader;
}

struct CLiveList {
  std::mutex mutex;
  std::vector<const CApi *> objects;
};

CLiveList &LiveList() {
  static auto *list = new CLiveList;
  return *list;
}

}  // namespace

void CheckResult(amf::AMF_RESULT result) {
  if (result != amf::AMF_OK) AtlThrow(AmfFailure(result));
}

amf::AMFFactory *GetFactory() {
  CSharedLoader &loader = Loader();
  std::lock_guard lock(loader.mutex);
  return loader.factory;
}

std::size_t LiveApiCount() {
  CLiveList &list = LiveList();
  std::lock_guard lock(list.mutex);
  return list.objects.size();
}

bool RuntimeLoaded() {
  CSharedLoader &loader = Loader();
  std::lock_guard lock(loader.mutex);
  return loader.module != nullptr;
}

// ---- CTraceWriter ----

void CApi::CTraceWriter::Write(const wchar_t *, const wchar_t *message) {
  const DWORD tick = GetTickCount();
  AcquireSRWLockExclusive(&m_lock);
  try {
    CEntry &entry = m_entries[m_next];
    entry.tick = tick;
    entry.message = message != nullptr ? message : L"";
  } catch (...) {
    // A line that cannot be copied is dropped; the runtime's thread goes on.
  }
  m_next = (m_next + 1) % kCapacity;
  m_count = std::min(m_count + 1, kCapacity);
  ReleaseSRWLockExclusive(&m_lock);
}

void CApi::CTraceWriter::Clear() {
  AcquireSRWLockExclusive(&m_lock);
  m_next = 0;
  m_count = 0;
  ReleaseSRWLockExclusive(&m_lock);
}

std::vector<CApi::CTraceWriter::CEntry> CApi::CTraceWriter::Entries() const {
  AcquireSRWLockShared(&m_lock);
  std::vector<CEntry> out;
  const std::size_t first = (m_next + kCapacity - m_count) % kCapacity;
  for (std::size_t i = 0; i < m_count; ++i) out.push_back(m_entries[(first + i) % kCapacity]);
  ReleaseSRWLockShared(&m_lock);
  return out;
}

std::size_t CApi::CTraceWriter::NextIndex() const {
  AcquireSRWLockShared(&m_lock);
  const std::size_t n = m_next;
  ReleaseSRWLockShared(&m_lock);
  return n;
}

std::size_t CApi::CTraceWriter::Count() const {
  AcquireSRWLockShared(&m_lock);
  const std::size_t n = m_count;
  ReleaseSRWLockShared(&m_lock);
  return n;
}

// ---- CApi ----

HRESULT CApi::CreateInstance(CComObject<CApi> **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return CComObject<CApi>::CreateInstance(out);
}

HRESULT CApi::FinalConstruct() {
  CLiveList &list = LiveList();
  std::lock_guard lock(list.mutex);
  list.objects.push_back(this);
  return S_OK;
}

void CApi::FinalRelease() {
  if (m_trace != nullptr) {
    m_trace->UnregisterWriter(m_writerId.c_str());
    m_trace = nullptr;
    m_writerId.clear();
    m_writer.Clear();
  }
  if (m_holdsRuntime) {
    m_holdsRuntime = false;
    Loader().Release();
  }
  CLiveList &list = LiveList();
  std::lock_guard lock(list.mutex);
  list.objects.erase(std::remove(list.objects.begin(), list.objects.end(), this), list.objects.end());
}

bool CApi::Initialize() {
  if (m_initialized) return m_loadResult == amf::AMF_OK;
  m_loadResult = Loader().Init();
  m_initialized = true;
  if (m_loadResult != amf::AMF_OK) return false;
  m_holdsRuntime = true;
  amf::AMFFactory *factory = GetFactory();
  amf::AMFTrace *trace = nullptr;
  if (factory != nullptr && factory->GetTrace(&trace) == amf::AMF_OK && trace != nullptr) {
    trace->SetGlobalLevel(amf::AMF_TRACE_WARNING);
    wchar_t id[64];
    std::swprintf(id, 64, L"CTraceWriter-0x%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&m_writer)));
    m_writerId = id;
    trace->RegisterWriter(m_writerId.c_str(), &m_writer, true);
    m_trace = trace;
  }
  return true;
}

}  // namespace DesktopCapture::Ama
