#include "DesktopCapture/KeyValueStream.h"

#include <cstdlib>
#include <cstring>

namespace DesktopCapture {

HRESULT CFmp4MediaSink::CKeyValueStream::CreateInstance(CComObject<CKeyValueStream> **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  try {
    return CComObject<CKeyValueStream>::CreateInstance(out);
  } catch (const CAtlException &e) {
    return e.m_hr;
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CFmp4MediaSink::CKeyValueStream::_InternalQueryInterface(REFIID iid, void **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown) return E_NOINTERFACE;
  *out = GetIdentity();
  GetIdentity()->AddRef();
  return S_OK;
}

CFmp4MediaSink::CKeyValueStream::~CKeyValueStream() { FreeAll(); }

CFmp4MediaSink::CKeyValueStream::SBlock *CFmp4MediaSink::CKeyValueStream::NewBlock() {
  auto *bytes = static_cast<BYTE *>(std::malloc(kBlockSize));
  if (bytes == nullptr) return nullptr;
  if (m_chunks == nullptr || m_chunks->handed_out == 10) {
    auto *chunk = static_cast<SNodeChunk *>(std::calloc(1, sizeof(SNodeChunk)));
    if (chunk == nullptr) {
      std::free(bytes);
      return nullptr;
    }
    chunk->next = m_chunks;
    m_chunks = chunk;
  }
  SBlock *block = &m_chunks->nodes[m_chunks->handed_out++];
  block->next = nullptr;
  block->used = 0;
  block->bytes = bytes;
  if (m_last != nullptr)
    m_last->next = block;
  else
    m_first = block;
  m_last = block;
  return block;
}

void CFmp4MediaSink::CKeyValueStream::FreeAll() {
  for (SBlock *block = m_first; block != nullptr; block = block->next) std::free(block->bytes);
  m_first = m_last = nullptr;
  while (m_chunks != nullptr) {
    SNodeChunk *next = m_chunks->next;
    std::free(m_chunks);
    m_chunks = next;
  }
}

HRESULT CFmp4MediaSink::CKeyValueStream::Append(const BYTE *bytes, std::size_t length) {
  if (length == 0) return S_OK;
  if (bytes == nullptr) return E_POINTER;
  MF::CLockGuard guard(m_lock);
  while (length != 0) {
    SBlock *block = m_last;
    if (block == nullptr || block->used == kBlockSize) {
      block = NewBlock();
      if (block == nullptr) return E_OUTOFMEMORY;
    }
    const std::size_t room = kBlockSize - block->used;
    const std::size_t part = length < room ? length : room;
    std::memcpy(block->bytes + block->used, bytes, part);
    block->used += part;
    bytes += part;
    length -= part;
  }
  return S_OK;
}

HRESULT CFmp4MediaSink::CKeyValueStream::Drain(SAFEARRAY **out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  MF::CLockGuard guard(m_lock);
  std::size_t total = 0;
  for (SBlock *block = m_first; block != nullptr; block = block->next) total += block->used;
  if (total == 0) return S_OK;
  if (total > 0xFFFFFFFFu) return E_OUTOFMEMORY;
  SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(total));
  if (array == nullptr) return E_OUTOFMEMORY;
  void *data = nullptr;
  if (const HRESULT hr = SafeArrayAccessData(array, &data); FAILED(hr)) {
    SafeArrayDestroy(array);
    return hr;
  }
  auto *at = static_cast<BYTE *>(data);
  for (SBlock *block = m_first; block != nullptr; block = block->next) {
    std::memcpy(at, block->bytes, block->used);
    at += block->used;
  }
  SafeArrayUnaccessData(array);
  FreeAll();
  *out = array;
  return S_OK;
}

std::size_t CFmp4MediaSink::CKeyValueStream::GetSize() {
  MF::CLockGuard guard(m_lock);
  std::size_t total = 0;
  for (SBlock *block = m_first; block != nullptr; block = block->next) total += block->used;
  return total;
}

std::size_t CFmp4MediaSink::CKeyValueStream::GetBlockCount() {
  MF::CLockGuard guard(m_lock);
  std::size_t count = 0;
  for (SBlock *block = m_first; block != nullptr; block = block->next) ++count;
  return count;
}

}  // namespace DesktopCapture
