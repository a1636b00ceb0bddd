#pragma once
// Media Foundation's core objects: attribute stores, media types, buffers,
// samples, asynchronous results and callbacks, events, collections and
// activation objects, with their published IIDs and slot order.
#include "win/com/interfaces.h"
#include "win/mf/mferror.h"

using UINT8 = std::uint8_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using INT64 = std::int64_t;
using QWORD = std::uint64_t;
using MFTIME = LONGLONG;
using MediaEventType = DWORD;

enum MF_ATTRIBUTE_TYPE {
  MF_ATTRIBUTE_UINT32 = VT_UI4,
  MF_ATTRIBUTE_UINT64 = VT_UI8,
  MF_ATTRIBUTE_DOUBLE = VT_R8,
  MF_ATTRIBUTE_GUID = VT_CLSID,
  MF_ATTRIBUTE_STRING = VT_LPWSTR,
  MF_ATTRIBUTE_BLOB = VT_VECTOR | VT_UI1,
  MF_ATTRIBUTE_IUNKNOWN = VT_UNKNOWN,
};

enum MF_ATTRIBUTES_MATCH_TYPE {
  MF_ATTRIBUTES_MATCH_OUR_ITEMS = 0,
  MF_ATTRIBUTES_MATCH_THEIR_ITEMS = 1,
  MF_ATTRIBUTES_MATCH_ALL_ITEMS = 2,
  MF_ATTRIBUTES_MATCH_INTERSECTION = 3,
  MF_ATTRIBUTES_MATCH_SMALLER = 4,
};

struct IMFAttributes : IUnknown {
  static constexpr IID iid = {0x2CD2D921, 0xC447, 0x44A7, {0xA1, 0x3C, 0x4A, 0xDA, 0xBF, 0xC2, 0x47, 0xE3}};
  virtual HRESULT GetItem(REFGUID key, PROPVARIANT *value) = 0;
  virtual HRESULT GetItemType(REFGUID key, MF_ATTRIBUTE_TYPE *type) = 0;
  virtual HRESULT CompareItem(REFGUID key, REFPROPVARIANT value, BOOL *result) = 0;
  virtual HRESULT Compare(IMFAttributes *theirs, MF_ATTRIBUTES_MATCH_TYPE match, BOOL *result) = 0;
  virtual HRESULT GetUINT32(REFGUID key, UINT32 *value) = 0;
  virtual HRESULT GetUINT64(REFGUID key, UINT64 *value) = 0;
  virtual HRESULT GetDouble(REFGUID key, double *value) = 0;
  virtual HRESULT GetGUID(REFGUID key, GUID *value) = 0;
  virtual HRESULT GetStringLength(REFGUID key, UINT32 *length) = 0;
  virtual HRESULT GetString(REFGUID key, LPWSTR value, UINT32 size, UINT32 *length) = 0;
  virtual HRESULT GetAllocatedString(REFGUID key, LPWSTR *value, UINT32 *length) = 0;
  virtual HRESULT GetBlobSize(REFGUID key, UINT32 *size) = 0;
  virtual HRESULT GetBlob(REFGUID key, UINT8 *buffer, UINT32 size, UINT32 *blob_size) = 0;
  virtual HRESULT GetAllocatedBlob(REFGUID key, UINT8 **buffer, UINT32 *size) = 0;
  virtual HRESULT GetUnknown(REFGUID key, REFIID riid, LPVOID *object) = 0;
  virtual HRESULT SetItem(REFGUID key, REFPROPVARIANT value) = 0;
  virtual HRESULT DeleteItem(REFGUID key) = 0;
  virtual HRESULT DeleteAllItems() = 0;
  virtual HRESULT SetUINT32(REFGUID key, UINT32 value) = 0;
  virtual HRESULT SetUINT64(REFGUID key, UINT64 value) = 0;
  virtual HRESULT SetDouble(REFGUID key, double value) = 0;
  virtual HRESULT SetGUID(REFGUID key, REFGUID value) = 0;
  virtual HRESULT SetString(REFGUID key, LPCWSTR value) = 0;
  virtual HRESULT SetBlob(REFGUID key, const UINT8 *buffer, UINT32 size) = 0;
  virtual HRESULT SetUnknown(REFGUID key, IUnknown *value) = 0;
  virtual HRESULT LockStore() = 0;
  virtual HRESULT UnlockStore() = 0;
  virtual HRESULT GetCount(UINT32 *count) = 0;
  virtual HRESULT GetItemByIndex(UINT32 index, GUID *key, PROPVARIANT *value) = 0;
  virtual HRESULT CopyAllItems(IMFAttributes *dest) = 0;

 protected:
  ~IMFAttributes() = default;
};

// IsEqual flags: which parts of two types agree.
inline constexpr DWORD MF_MEDIATYPE_EQUAL_MAJOR_TYPES = 0x1;
inline constexpr DWORD MF_MEDIATYPE_EQUAL_FORMAT_TYPES = 0x2;
inline constexpr DWORD MF_MEDIATYPE_EQUAL_FORMAT_DATA = 0x4;
inline constexpr DWORD MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x8;

struct IMFMediaType : IMFAttributes {
  static constexpr IID iid = {0x44AE0FA8, 0xEA31, 0x4109, {0x8D, 0x2E, 0x4C, 0xAE, 0x49, 0x97, 0xC5, 0x55}};
  virtual HRESULT GetMajorType(GUID *major) = 0;
  virtual HRESULT IsCompressedFormat(BOOL *compressed) = 0;
  // S_OK only when the types are equal; S_FALSE with the flags of what agrees.
  virtual HRESULT IsEqual(IMFMediaType *other, DWORD *flags) = 0;
  virtual HRESULT GetRepresentation(GUID representation, LPVOID *data) = 0;
  virtual HRESULT FreeRepresentation(GUID representation, LPVOID data) = 0;

 protected:
  ~IMFMediaType() = default;
};

#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
inline constexpr WORD WAVE_FORMAT_PCM = 1;
inline constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

struct IMFAudioMediaType : IMFMediaType {
  static constexpr IID iid = {0x26A0ADC3, 0xCE26, 0x4672, {0x93, 0x04, 0x69, 0x55, 0x2E, 0xDD, 0x3F, 0xAF}};
  // The format the type was made from; valid while the type lives.
  virtual const WAVEFORMATEX *GetAudioFormat() = 0;

 protected:
  ~IMFAudioMediaType() = default;
};

// The AM_MEDIA_TYPE representation of a type (GetRepresentation).
struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown *pUnk;
  ULONG cbFormat;
  BYTE *pbFormat;
};
inline constexpr GUID AM_MEDIA_TYPE_REPRESENTATION = {0xE2E42AD2, 0x132C, 0x491E, {0xA2, 0x68, 0x3C, 0x7C, 0x2D, 0xCA, 0x18, 0x1F}};
inline constexpr GUID FORMAT_WaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

struct IMFMediaBuffer : IUnknown {
  static constexpr IID iid = {0x045FA593, 0x8799, 0x42B8, {0xBC, 0x8D, 0x89, 0x68, 0xC6, 0x45, 0x35, 0x07}};
  virtual HRESULT Lock(BYTE **buffer, DWORD *max_length, DWORD *current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(DWORD *length) = 0;
  virtual HRESULT SetCurrentLength(DWORD length) = 0;
  virtual HRESULT GetMaxLength(DWORD *length) = 0;

 protected:
  ~IMFMediaBuffer() = default;
};

struct IMF2DBuffer : IUnknown {
  static constexpr IID iid = {0x7DC9D5F9, 0x9ED9, 0x44EC, {0x9B, 0xBF, 0x06, 0x00, 0xBB, 0x58, 0x9F, 0xBB}};
  virtual HRESULT Lock2D(BYTE **scanline0, LONG *pitch) = 0;
  virtual HRESULT Unlock2D() = 0;
  virtual HRESULT GetScanline0AndPitch(BYTE **scanline0, LONG *pitch) = 0;
  virtual HRESULT IsContiguousFormat(BOOL *contiguous) = 0;
  virtual HRESULT GetContiguousLength(DWORD *length) = 0;
  virtual HRESULT ContiguousCopyTo(BYTE *dest, DWORD size) = 0;
  virtual HRESULT ContiguousCopyFrom(const BYTE *source, DWORD size) = 0;

 protected:
  ~IMF2DBuffer() = default;
};

struct IMFDXGIBuffer : IUnknown {
  static constexpr IID iid = {0xE7174CFA, 0x1C9E, 0x48B1, {0x88, 0x66, 0x62, 0x62, 0x26, 0xBF, 0xC2, 0x58}};
  virtual HRESULT GetResource(REFIID riid, LPVOID *object) = 0;
  virtual HRESULT GetSubresourceIndex(UINT *index) = 0;
  virtual HRESULT GetUnknown(REFIID key, REFIID riid, LPVOID *object) = 0;
  virtual HRESULT SetUnknown(REFIID key, IUnknown *object) = 0;

 protected:
  ~IMFDXGIBuffer() = default;
};

// The sample is a random-access point (UINT32, published value).
inline constexpr GUID MFSampleExtension_CleanPoint = {0x9CDF01D8, 0xA0F0, 0x43BA, {0xB0, 0x77, 0xEA, 0xA0, 0x6C, 0xBD, 0x72, 0x8A}};
// The token of the request a sample answers (IUnknown, published value).
inline constexpr GUID MFSampleExtension_Token = {0x8294DA66, 0xF328, 0x4805, {0xB5, 0x51, 0x00, 0xDE, 0xB4, 0xC5, 0x7A, 0x61}};

struct IMFSample : IMFAttributes {
  static constexpr IID iid = {0xC40A00F2, 0xB93A, 0x4D80, {0xAE, 0x8C, 0x5A, 0x1C, 0x63, 0x4F, 0x58, 0xE4}};
  virtual HRESULT GetSampleFlags(DWORD *flags) = 0;
  virtual HRESULT SetSampleFlags(DWORD flags) = 0;
  virtual HRESULT GetSampleTime(LONGLONG *time) = 0;
  virtual HRESULT SetSampleTime(LONGLONG time) = 0;
  virtual HRESULT GetSampleDuration(LONGLONG *duration) = 0;
  virtual HRESULT SetSampleDuration(LONGLONG duration) = 0;
  virtual HRESULT GetBufferCount(DWORD *count) = 0;
  virtual HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer **buffer) = 0;
  virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer **buffer) = 0;
  virtual HRESULT AddBuffer(IMFMediaBuffer *buffer) = 0;
  virtual HRESULT RemoveBufferByIndex(DWORD index) = 0;
  virtual HRESULT RemoveAllBuffers() = 0;
  virtual HRESULT GetTotalLength(DWORD *length) = 0;
  virtual HRESULT CopyToBuffer(IMFMediaBuffer *buffer) = 0;

 protected:
  ~IMFSample() = default;
};

struct IMFAsyncResult : IUnknown {
  static constexpr IID iid = {0xAC6B7889, 0x0740, 0x4D51, {0x86, 0x19, 0x90, 0x59, 0x94, 0xA5, 0x5C, 0xC6}};
  virtual HRESULT GetState(IUnknown **state) = 0;
  virtual HRESULT GetStatus() = 0;
  virtual HRESULT SetStatus(HRESULT status) = 0;
  virtual HRESULT GetObject(IUnknown **object) = 0;
  virtual IUnknown *GetStateNoAddRef() = 0;

 protected:
  ~IMFAsyncResult() = default;
};

struct IMFAsyncCallback : IUnknown {
  static constexpr IID iid = {0xA27003CF, 0x2354, 0x4F2A, {0x8D, 0x6A, 0xAB, 0x7C, 0xFF, 0x15, 0x43, 0x7E}};
  // E_NOTIMPL: the standard queue and no flags.
  virtual HRESULT GetParameters(DWORD *flags, DWORD *queue) = 0;
  virtual HRESULT Invoke(IMFAsyncResult *result) = 0;

 protected:
  ~IMFAsyncCallback() = default;
};

struct IMFMediaEvent : IMFAttributes {
  static constexpr IID iid = {0xDF598932, 0xF10C, 0x4E39, {0xBB, 0xA2, 0xC3, 0x08, 0xF1, 0x01, 0xDA, 0xA3}};
  virtual HRESULT GetType(MediaEventType *type) = 0;
  virtual HRESULT GetExtendedType(GUID *type) = 0;
  virtual HRESULT GetStatus(HRESULT *status) = 0;
  virtual HRESULT GetValue(PROPVARIANT *value) = 0;

 protected:
  ~IMFMediaEvent() = default;
};

inline constexpr DWORD MF_EVENT_FLAG_NO_WAIT = 0x00000001;

struct IMFMediaEventGenerator : IUnknown {
  static constexpr IID iid = {0x2CD0BD52, 0xBCD5, 0x4B89, {0xB6, 0x2C, 0xEA, 0xDC, 0x0C, 0x03, 0x1E, 0x7D}};
  virtual HRESULT GetEvent(DWORD flags, IMFMediaEvent **event) = 0;
  virtual HRESULT BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) = 0;
  virtual HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) = 0;
  virtual HRESULT QueueEvent(MediaEventType type, REFGUID extended, HRESULT status, const PROPVARIANT *value) = 0;

 protected:
  ~IMFMediaEventGenerator() = default;
};

struct IMFMediaEventQueue : IUnknown {
  static constexpr IID iid = {0x36F846FC, 0x2256, 0x48B6, {0xB5, 0x8E, 0xE2, 0xB6, 0x38, 0x31, 0x65, 0x81}};
  virtual HRESULT GetEvent(DWORD flags, IMFMediaEvent **event) = 0;
  virtual HRESULT BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) = 0;
  virtual HRESULT EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) = 0;
  virtual HRESULT QueueEvent(IMFMediaEvent *event) = 0;
  virtual HRESULT QueueEventParamVar(MediaEventType type, REFGUID extended, HRESULT status,
                                     const PROPVARIANT *value) = 0;
  virtual HRESULT QueueEventParamUnk(MediaEventType type, REFGUID extended, HRESULT status, IUnknown *value) = 0;
  virtual HRESULT Shutdown() = 0;

 protected:
  ~IMFMediaEventQueue() = default;
};

struct IMFCollection : IUnknown {
  static constexpr IID iid = {0x5BC8A76B, 0x869A, 0x46A3, {0x9B, 0x03, 0xFA, 0x21, 0x8A, 0x66, 0xAE, 0xBE}};
  virtual HRESULT GetElementCount(DWORD *count) = 0;
  virtual HRESULT GetElement(DWORD index, IUnknown **element) = 0;
  virtual HRESULT AddElement(IUnknown *element) = 0;
  virtual HRESULT RemoveElement(DWORD index, IUnknown **element) = 0;
  virtual HRESULT InsertElementAt(DWORD index, IUnknown *element) = 0;
  virtual HRESULT RemoveAllElements() = 0;

 protected:
  ~IMFCollection() = default;
};

struct IMFActivate : IMFAttributes {
  static constexpr IID iid = {0x7FEE9E9A, 0x4A89, 0x47A6, {0x89, 0x9C, 0xB6, 0xA5, 0x3A, 0x70, 0xFB, 0x67}};
  virtual HRESULT ActivateObject(REFIID riid, void **object) = 0;
  virtual HRESULT ShutdownObject() = 0;
  virtual HRESULT DetachObject() = 0;

 protected:
  ~IMFActivate() = default;
};

enum MFBYTESTREAM_SEEK_ORIGIN { msoBegin = 0, msoCurrent = 1 };

struct IMFByteStream : IUnknown {
  static constexpr IID iid = {0xAD4C1B00, 0x4BF7, 0x422F, {0x91, 0x75, 0x75, 0x66, 0x93, 0xD9, 0x13, 0x0D}};
  virtual HRESULT GetCapabilities(DWORD *capabilities) = 0;
  virtual HRESULT GetLength(QWORD *length) = 0;
  virtual HRESULT SetLength(QWORD length) = 0;
  virtual HRESULT GetCurrentPosition(QWORD *position) = 0;
  virtual HRESULT SetCurrentPosition(QWORD position) = 0;
  virtual HRESULT IsEndOfStream(BOOL *end) = 0;
  virtual HRESULT Read(BYTE *buffer, ULONG size, ULONG *read) = 0;
  virtual HRESULT BeginRead(BYTE *buffer, ULONG size, IMFAsyncCallback *callback, IUnknown *state) = 0;
  virtual HRESULT EndRead(IMFAsyncResult *result, ULONG *read) = 0;
  virtual HRESULT Write(const BYTE *buffer, ULONG size, ULONG *written) = 0;
  virtual HRESULT BeginWrite(const BYTE *buffer, ULONG size, IMFAsyncCallback *callback, IUnknown *state) = 0;
  virtual HRESULT EndWrite(IMFAsyncResult *result, ULONG *written) = 0;
  virtual HRESULT Seek(MFBYTESTREAM_SEEK_ORIGIN origin, LONGLONG offset, DWORD flags, QWORD *position) = 0;
  virtual HRESULT Flush() = 0;
  virtual HRESULT Close() = 0;

 protected:
  ~IMFByteStream() = default;
};
