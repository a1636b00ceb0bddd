#pragma once
// COM run-time calls: apartments (counted per thread, not enforced), the
// class table behind CoCreateInstance (filled by sim::register_com_class),
// task memory and GUID texts.
#include "win/com/unknown.h"

using LPOLESTR = WCHAR *;
using LPCOLESTR = const WCHAR *;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// First call on a thread S_OK; again in the same model S_FALSE; in the other
// model RPC_E_CHANGED_MODE (not counted). Each success needs a CoUninitialize.
HRESULT CoInitializeEx(LPVOID reserved, DWORD co_init);
void CoUninitialize();
// REGDB_E_CLASSNOTREG for an unknown class; CLASS_E_NOAGGREGATION when an
// outer object is given to a class that cannot be aggregated.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD context, REFIID iid, LPVOID *object);

LPVOID CoTaskMemAlloc(SIZE_T size);
LPVOID CoTaskMemRealloc(LPVOID memory, SIZE_T size);
void CoTaskMemFree(LPVOID memory);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": 39 characters with the NUL, 0
// when the buffer is smaller.
int StringFromGUID2(REFGUID guid, LPOLESTR out, int size);
// The braced form only; CO_E_CLASSSTRING and GUID_NULL otherwise.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID *clsid);
