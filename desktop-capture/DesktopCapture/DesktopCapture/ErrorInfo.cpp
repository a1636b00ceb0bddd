#include "DesktopCapture/ErrorInfo.h"

#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/MessageModules.h"
#include "DesktopCapture/Module.h"
#include "DesktopCapture/ResultNames.h"
#include "win/kernel32/thread.h"

namespace DesktopCapture {

namespace {

// ErrorScopeRegistry: the open scopes of all threads in the order they
// registered, a doubly linked list whose nodes come in blocks of 10 (one
// scope opens per COM call, per-frame calls included). It exists only while
// a scope is open. Guarded by ModuleLock.
constexpr std::size_t kNodesPerBlock = 10;

struct Node {
  Node *prev;
  Node *next;
  CErrorInfoScope *scope;
};
struct Block {
  Block *next_block;
  Node nodes[kNodesPerBlock];
};
struct Registry {
  Node *head;
  Node *tail;
  Node *free_nodes;
  Block *blocks;
  std::size_t count;
};

Registry *g_registry = nullptr;

void FreeRegistry() {
  for (Block *block = g_registry->blocks; block != nullptr;) {
    Block *next = block->next_block;
    CoTaskMemFree(block);
    block = next;
  }
  CoTaskMemFree(g_registry);
  g_registry = nullptr;
}

// False when memory is short: the scope then stays unregistered.
bool Register(CErrorInfoScope *scope) {
  if (g_registry == nullptr) {
    g_registry = static_cast<Registry *>(CoTaskMemAlloc(sizeof(Registry)));
    if (g_registry == nullptr) return false;
    *g_registry = Registry{nullptr, nullptr, nullptr, nullptr, 0};
  }
  if (g_registry->free_nodes == nullptr) {
    auto *block = static_cast<Block *>(CoTaskMemAlloc(sizeof(Block)));
    if (block == nullptr) {
      if (g_registry->count == 0) FreeRegistry();
      return false;
    }
    block->next_block = g_registry->blocks;
    g_registry->blocks = block;
    for (Node &node : block->nodes) {
      node.next = g_registry->free_nodes;
      g_registry->free_nodes = &node;
    }
  }
  Node *node = g_registry->free_nodes;
  g_registry->free_nodes = node->next;
  *node = Node{g_registry->tail, nullptr, scope};
  if (g_registry->tail != nullptr) {
    g_registry->tail->next = node;
  } else {
    g_registry->head = node;
  }
  g_registry->tail = node;
  ++g_registry->count;
  return true;
}

void Unregister(CErrorInfoScope *scope) {
  if (g_registry == nullptr) return;
  for (Node *node = g_registry->tail; node != nullptr; node = node->prev) {
    if (node->scope != scope) continue;
    (node->prev != nullptr ? node->prev->next : g_registry->head) = node->next;
    (node->next != nullptr ? node->next->prev : g_registry->tail) = node->prev;
    node->next = g_registry->free_nodes;
    g_registry->free_nodes = node;
    if (--g_registry->count == 0) FreeRegistry();
    return;
  }
}

}  // namespace

// ---- scopes ----

CErrorInfoScope::CErrorInfoScope() : thread_id(GetCurrentThreadId()) {
  {
    CModuleLockGuard lock;
    m_registered = Register(this);
  }
  // A method of a reporting class never reports what an earlier call left.
  SetErrorInfo(0, nullptr);
}

CErrorInfoScope::~CErrorInfoScope() {
  if (!m_registered) return;
  CModuleLockGuard lock;
  Unregister(this);
}

CErrorInfoScope *CErrorInfoScope::FindCurrent() {
  const DWORD thread = GetCurrentThreadId();
  CModuleLockGuard lock;
  if (g_registry == nullptr) return nullptr;
  for (Node *node = g_registry->tail; node != nullptr; node = node->prev) {
    if (node->scope->thread_id == thread) return node->scope;
  }
  return nullptr;
}

bool CErrorInfoScope::RegistryExists() {
  CModuleLockGuard lock;
  return g_registry != nullptr;
}

std::size_t CErrorInfoScope::RegisteredCount() {
  CModuleLockGuard lock;
  return g_registry == nullptr ? 0 : g_registry->count;
}

void CErrorInfoScope::AppendContextText(CStringW &description, CErrorInfoScope *scope) {
  if (scope == nullptr) return;
  for (auto *context = scope->head; context != nullptr; context = context->next) {
    if (!description.IsEmpty() && description.str().back() != u'\n') description += u'\n';
    description += FormatString(u"Context: %s", context->GetText().GetString());
  }
}

CStringW CErrorInfoScope::FormatDescription(CErrorInfoScope *scope, HRESULT hr) {
  CStringW text = GetSystemMessageText(static_cast<DWORD>(hr));
  TrimMessageText(text);
  if (!text.IsEmpty()) {
    text += FormatString(u" (0x%08X)", static_cast<DWORD>(hr));
  } else {
    text = FormatString(u"Error 0x%08X", static_cast<DWORD>(hr));
  }
  text += u'\n';
  if (scope != nullptr) {
    for (const CStringW &entry : scope->history) {
      text += u"Context History: ";
      text += entry;
      text += u'\n';
    }
  }
  return TrimMessageText(text);
}

HRESULT CErrorInfoScope::ReportResult(HRESULT hr, CErrorInfoScope *scope) {
  if (FAILED(hr) && scope != nullptr && !scope->history.empty()) {
    AtlSetErrorInfo(GUID_NULL, FormatDescription(scope, hr).GetString(), 0, nullptr, GUID_NULL, hr, nullptr);
  }
  return hr;
}

// ---- contexts ----

void CSupportErrorInfoBase::CErrorContext::Push() {
  scope = CErrorInfoScope::FindCurrent();
  if (scope == nullptr) return;
  next = scope->head;
  scope->head = this;
  scope->history.clear();
}

void CSupportErrorInfoBase::CErrorContext::Pop() {
  if (scope == nullptr) return;
  try {
    scope->history.push_back(GetText());
  } catch (const std::bad_alloc &) {
    // A lost history line must not end the process from a destructor.
  }
  scope->head = next;
}

CSupportErrorInfoBase::CTextErrorContext::CTextErrorContext(const WCHAR *text) : m_text(text) { Push(); }

CSupportErrorInfoBase::CTextErrorContext::~CTextErrorContext() { Pop(); }

void CSupportErrorInfoBase::CTextErrorContext::SetText(const WCHAR *text) { m_text = CStringW(text); }

// ---- composition ----

CStringW FormatResultText(HRESULT hr, const WCHAR *fallback_format) {
  CStringW text = GetResultText(hr);
  if (text.IsEmpty()) text = GetSystemMessageText(static_cast<DWORD>(hr));
  TrimMessageText(text);
  if (text.IsEmpty() && fallback_format != nullptr) text = FormatString(fallback_format, static_cast<DWORD>(hr));
  return text;
}

CStringW ComposeErrorDescription(HRESULT hr, const WCHAR *message, const CSourceReference *source) {
  CStringW description(message);
  const CStringW result_text = FormatResultText(hr, u"Error 0x%08X");
  if (description.IsEmpty()) {
    description = result_text;
  } else {
    description += FormatString(u" (%s)", result_text.GetString());
  }
  if (source != nullptr) {
    description += FormatString(u"\nReference: %hs(%d): %hs", source->file, static_cast<int>(source->line),
                                source->function);
    if (source->expression != nullptr) description += FormatString(u"\nExpression: %hs", source->expression);
  }
  return description;
}

void ThrowSessionError(HRESULT hr, const WCHAR *message, const CSourceReference *source) {
  throw CSessionError(hr, ComposeErrorDescription(hr, message, source).GetString());
}

void ThrowMultiplexerError(HRESULT hr, const WCHAR *message, const CSourceReference *source) {
  throw CMultiplexerError(hr, ComposeErrorDescription(hr, message, source).GetString());
}

void ThrowDesktopCaptureError(HRESULT hr, const WCHAR *message, const CSourceReference *source) {
  throw CDesktopCaptureError(hr, ComposeErrorDescription(hr, message, source).GetString());
}

bool GetErrorInfoDescription(IErrorInfo *info, CStringW &description) {
  if (info == nullptr) return false;
  BSTR text = nullptr;
  info->GetDescription(&text);
  description = CStringW(text);
  SysFreeString(text);
  return !description.IsEmpty();
}

bool GetThreadErrorDescription(CStringW &description) {
  CComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, &info) != S_OK) return false;
  return GetErrorInfoDescription(info, description);
}

HRESULT SetErrorInfoFromResult(HRESULT hr, const WCHAR *text) {
  CStringW description(text);
  if (description.IsEmpty()) {
    description = GetResultText(hr);
    if (description.IsEmpty()) description = GetSystemMessageText(static_cast<DWORD>(hr));
    TrimMessageText(description);
    if (description.IsEmpty()) description = FormatString(u"Error 0x%08X", static_cast<DWORD>(hr));
  }
  return AtlSetErrorInfo(GUID_NULL, description.GetString(), 0, nullptr, GUID_NULL, hr, nullptr);
}

}  // namespace DesktopCapture
