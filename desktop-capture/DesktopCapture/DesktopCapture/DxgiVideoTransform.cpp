#include "DesktopCapture/DxgiVideoTransform.h"

#include <limits>

#include "DesktopCapture/ComResult.h"
#include "win/atl/atlstr.h"

namespace DesktopCapture {

// ---- CSampleOperationCallback ----

HRESULT CSampleOperationCallback::CreateInstance(CComObject<CSampleOperationCallback> **out) {
  if (out == nullptr) return E_POINTER;
  GetModule();  // CComObject counts the callback in the module
  return CComObject<CSampleOperationCallback>::CreateInstance(out);
}

void CSampleOperationCallback::SetQueue(DWORD queue) {
  Lock();
  m_queue = queue;
  Unlock();
}

HRESULT CSampleOperationCallback::GetParameters(DWORD *flags, DWORD *queue) {
  if (flags == nullptr || queue == nullptr) return E_POINTER;
  Lock();
  *flags = 0;
  *queue = m_queue;
  Unlock();
  return S_OK;
}

HRESULT CSampleOperationCallback::Invoke(IMFAsyncResult *result) {
  if (result == nullptr) return E_INVALIDARG;
  try {
    RunQueuedOperation(result);
  } catch (const CAtlException &e) {
    (void)result->SetStatus(e.m_hr);
    return e.m_hr;
  } catch (...) {
    (void)result->SetStatus(E_FAIL);
    return E_FAIL;
  }
  return S_OK;
}

// ---- CDxgiVideoTransformBase ----

void CDxgiVideoTransformBase::ConstructBase() {
  CheckResult(MFCreateAttributes(&m_attributes, 8));
  CheckResult(m_attributes->SetUINT32(MF_TRANSFORM_ASYNC, 1));
  CheckResult(m_attributes->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 1));
  CheckResult(m_attributes->SetUINT32(MF_SA_D3D11_AWARE, 1));
  CheckResult(m_attributes->SetUINT32(MFT_INPUT_REQUEST_COUNT, 1));
  CheckResult(MFCreateAttributes(&m_outputAttributes, 8));
  CheckResult(m_outputAttributes->SetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 4));
  CheckResult(m_outputAttributes->SetUINT32(MF_SA_INITIAL_SAMPLE_COUNT, 2));
  CheckResult(m_outputAttributes->SetUINT32(MF_SA_D3D11_BINDFLAGS, 0));
  CheckResult(m_outputAttributes->SetUINT32(MF_SA_D3D11_USAGE, 3));
  CheckResult(m_outputAttributes->SetUINT32(MF_SA_D3D11_SHARED, 0));
}

void CDxgiVideoTransformBase::CreateSampleAllocator(IMFMediaType *output_type) {
  CComObject<CVideoSampleAllocator> *made = nullptr;
  CheckResult(CVideoSampleAllocator::CreateInstance(&made));
  CComPtr<CComObject<CVideoSampleAllocator>> allocator(made);
  CheckResult(allocator->SetDirectXManager(m_deviceManager));
  UINT32 maximum = 0, initial = 0;
  CheckResult(m_outputAttributes->GetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, &maximum));
  CheckResult(m_outputAttributes->GetUINT32(MF_SA_INITIAL_SAMPLE_COUNT, &initial));
  CheckResult(allocator->InitializeSampleAllocatorEx(initial, maximum, m_outputAttributes, output_type));
  UINT32 wait_for_sample = 0;
  if (SUCCEEDED(m_attributes->GetUINT32(MFT_WAIT_FOR_OUTPUT_SAMPLE, &wait_for_sample)) && wait_for_sample != 0) {
    allocator->EnsureReady();
  }
  RetireSampleAllocator();
  m_allocator = allocator;
}

void CDxgiVideoTransformBase::RetireSampleAllocator() {
  if (!m_allocator) return;
  CComPtr<IUnknown> retired(static_cast<IMFVideoSampleAllocatorEx *>(m_allocator.p));
  m_allocator.Release();
  m_retiredAllocators.push_back(std::move(retired));
}

void CDxgiVideoTransformBase::AppendEntry(std::deque<CSampleEntry> &entries, CSampleEntry entry) {
  if (entries.size() >= std::numeric_limits<UINT32>::max()) AtlThrow(kEntryArrayFull);
  try {
    entries.push_back(std::move(entry));
  } catch (const std::bad_alloc &) {
    AtlThrow(E_OUTOFMEMORY);
  }
}

void CDxgiVideoTransformBase::AppendBaseTelemetryTexts(CTelemetryTexts &texts) const {
  CStringW text;
  if (m_synchronous) texts.Add(CStringW(u"S"));
  if (m_inputSampleIndex) {
    text.Format(u"InputSampleIndex %u", *m_inputSampleIndex);
    texts.Add(text);
  }
  if (!m_inputEntries.empty()) {
    text.Format(u"InputSampleArray.Count %zu", m_inputEntries.size());
    texts.Add(text);
  }
  if (!m_outputEntries.empty()) {
    text.Format(u"OutputSampleArray.Count %zu", m_outputEntries.size());
    texts.Add(text);
  }
  if (m_outputSampleIndex) {
    text.Format(u"OutputSampleIndex %u", *m_outputSampleIndex);
    texts.Add(text);
  }
}

BOOL CDxgiVideoTransformBase::WriteTelemetryCounters(UINT32 *values, UINT32 capacity, UINT32 *count) const {
  if (capacity < 2 || values == nullptr || count == nullptr) return FALSE;
  UINT32 written = 0;
  if (m_inputSampleIndex) values[written++] = *m_inputSampleIndex;
  if (m_outputSampleIndex) values[written++] = *m_outputSampleIndex;
  *count = written;
  return TRUE;
}

}  // namespace DesktopCapture
