#pragma once
// The AMD media framework's common vocabulary as the engine uses it: result
// codes, scalar types, the typed variant, interface identifiers and the
// reference-counted interface base with its smart pointer. Debian has no AMF
// headers; these are our own, shaped as the engine calls them, holding only
// what the engine and the stand-in runtime need.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>

namespace amf {

using amf_int8 = std::int8_t;
using amf_uint8 = std::uint8_t;
using amf_int32 = std::int32_t;
using amf_uint32 = std::uint32_t;
using amf_int64 = std::int64_t;
using amf_uint64 = std::uint64_t;
using amf_size = std::size_t;
using amf_long = long;
using amf_double = double;
using amf_bool = bool;
using amf_pts = std::int64_t;  // 100-ns units

enum AMF_RESULT : amf_int32 {
  AMF_OK = 0,
  AMF_FAIL = 1,
  AMF_UNEXPECTED = 2,
  AMF_ACCESS_DENIED = 3,
  AMF_INVALID_ARG = 4,
  AMF_OUT_OF_RANGE = 5,
  AMF_OUT_OF_MEMORY = 6,
  AMF_INVALID_POINTER = 7,
  AMF_NO_INTERFACE = 8,
  AMF_NOT_IMPLEMENTED = 9,
  AMF_NOT_SUPPORTED = 10,
  AMF_NOT_FOUND = 11,
  AMF_ALREADY_INITIALIZED = 12,
  AMF_NOT_INITIALIZED = 13,
  AMF_INVALID_FORMAT = 14,
  AMF_WRONG_STATE = 15,
  AMF_NO_DEVICE = 17,
  AMF_DIRECTX_FAILED = 18,
  AMF_EOF = 23,
  AMF_REPEAT = 24,
  AMF_INPUT_FULL = 25,
  AMF_RESOLUTION_CHANGED = 26,
  AMF_INVALID_DATA_TYPE = 28,
  AMF_INVALID_RESOLUTION = 29,
  AMF_CODEC_NOT_SUPPORTED = 30,
  AMF_SURFACE_FORMAT_NOT_SUPPORTED = 31,
  AMF_ENCODER_NOT_PRESENT = 36,
};

// A runtime version: major, minor, release and build, 16 bits each from the top.
constexpr amf_uint64 AMF_MAKE_FULL_VERSION(amf_uint64 major, amf_uint64 minor, amf_uint64 release,
                                           amf_uint64 build) {
  return (major << 48) | (minor << 32) | (release << 16) | build;
}
constexpr amf_uint64 AMF_GET_MAJOR_VERSION(amf_uint64 v) { return v >> 48; }
constexpr amf_uint64 AMF_GET_MINOR_VERSION(amf_uint64 v) { return (v >> 32) & 0xFFFF; }
// The version the engine asks for: 1.4.23.0.
inline constexpr amf_uint64 AMF_FULL_VERSION = AMF_MAKE_FULL_VERSION(1, 4, 23, 0);

struct AMFSize {
  amf_int32 width;
  amf_int32 height;
};
struct AMFPoint {
  amf_int32 x;
  amf_int32 y;
};
struct AMFRect {
  amf_int32 left;
  amf_int32 top;
  amf_int32 right;
  amf_int32 bottom;
};
struct AMFRate {
  amf_uint32 num;
  amf_uint32 den;
};
struct AMFRatio {
  amf_uint32 num;
  amf_uint32 den;
};
struct AMFColor {
  amf_uint8 r, g, b, a;
};
inline AMFSize AMFConstructSize(amf_int32 width, amf_int32 height) { return {width, height}; }
inline AMFRate AMFConstructRate(amf_uint32 num, amf_uint32 den) { return {num, den}; }

struct AMFGuid {
  amf_uint32 data1;
  std::uint16_t data2;
  std::uint16_t data3;
  amf_uint8 data41, data42, data43, data44, data45, data46, data47, data48;
  bool operator==(const AMFGuid &other) const { return std::memcmp(this, &other, sizeof other) == 0; }
};

// Every reference-counted object of the runtime. QueryInterface adds a
// reference to what it hands out.
class AMFInterface {
 public:
  virtual amf_long Acquire() = 0;
  virtual amf_long Release() = 0;
  virtual AMF_RESULT QueryInterface(const AMFGuid &iid, void **out) = 0;

 protected:
  ~AMFInterface() = default;
};
inline constexpr AMFGuid IID_AMFInterface = {0x9d872f34, 0x90dc, 0x4b93, 0xb6, 0xb2, 0x6c, 0xa3, 0x7c, 0x85, 0x25, 0xdb};

// Holds one reference; assigning a raw pointer adds one.
template <typename T>
class AMFInterfacePtr_T {
 public:
  AMFInterfacePtr_T() = default;
  AMFInterfacePtr_T(T *p) : p_(p) {  // NOLINT(google-explicit-constructor): as the SDK's
    if (p_ != nullptr) p_->Acquire();
  }
  AMFInterfacePtr_T(const AMFInterfacePtr_T &other) : AMFInterfacePtr_T(other.p_) {}
  AMFInterfacePtr_T(AMFInterfacePtr_T &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ~AMFInterfacePtr_T() { Release(); }
  AMFInterfacePtr_T &operator=(T *p) {
    if (p != nullptr) p->Acquire();
    Release();
    p_ = p;
    return *this;
  }
  AMFInterfacePtr_T &operator=(const AMFInterfacePtr_T &other) { return *this = other.p_; }
  AMFInterfacePtr_T &operator=(AMFInterfacePtr_T &&other) noexcept {
    if (this != std::addressof(other)) {
      Release();
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  // Takes over a reference the caller already owns.
  void Attach(T *p) {
    Release();
    p_ = p;
  }
  T *Detach() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  void Release() {
    if (p_ != nullptr) {
      T *p = p_;
      p_ = nullptr;
      p->Release();
    }
  }
  // For out-parameters: the old reference is dropped first.
  T **operator&() {  // NOLINT(google-runtime-operator): as the SDK's
    Release();
    return &p_;
  }
  T *operator->() const { return p_; }
  T *GetPtr() const { return p_; }
  operator T *() const { return p_; }  // NOLINT(google-explicit-constructor)
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T *p_ = nullptr;
};

// ---- the typed variant ----

enum AMF_VARIANT_TYPE : amf_int32 {
  AMF_VARIANT_EMPTY = 0,
  AMF_VARIANT_BOOL = 1,
  AMF_VARIANT_INT64 = 2,
  AMF_VARIANT_DOUBLE = 3,
  AMF_VARIANT_RECT = 4,
  AMF_VARIANT_SIZE = 5,
  AMF_VARIANT_POINT = 6,
  AMF_VARIANT_RATE = 7,
  AMF_VARIANT_RATIO = 8,
  AMF_VARIANT_COLOR = 9,
  AMF_VARIANT_STRING = 10,
  AMF_VARIANT_WSTRING = 11,
  AMF_VARIANT_INTERFACE = 12,
};

struct AMFVariantStruct {
  AMF_VARIANT_TYPE type;
  union {
    amf_bool boolValue;
    amf_int64 int64Value;
    amf_double doubleValue;
    char *stringValue;          // owned: new[]
    wchar_t *wstringValue;      // owned: new[]
    AMFInterface *pInterface;   // one reference
    AMFRect rectValue;
    AMFSize sizeValue;
    AMFPoint pointValue;
    AMFRate rateValue;
    AMFRatio ratioValue;
    AMFColor colorValue;
  };
};

inline AMF_RESULT AMFVariantInit(AMFVariantStruct *v) {
  if (v == nullptr) return AMF_INVALID_POINTER;
  std::memset(v, 0, sizeof *v);
  v->type = AMF_VARIANT_EMPTY;
  return AMF_OK;
}

inline AMF_RESULT AMFVariantClear(AMFVariantStruct *v) {
  if (v == nullptr) return AMF_INVALID_POINTER;
  switch (v->type) {
    case AMF_VARIANT_STRING: delete[] v->stringValue; break;
    case AMF_VARIANT_WSTRING: delete[] v->wstringValue; break;
    case AMF_VARIANT_INTERFACE:
      if (v->pInterface != nullptr) v->pInterface->Release();
      break;
    default: break;
  }
  return AMFVariantInit(v);
}

// A deep copy: texts duplicated, an interface's reference added.
inline AMF_RESULT AMFVariantCopy(AMFVariantStruct *dest, const AMFVariantStruct *src) {
  if (dest == nullptr || src == nullptr) return AMF_INVALID_POINTER;
  if (dest == src) return AMF_OK;
  AMFVariantClear(dest);
  *dest = *src;
  if (src->type == AMF_VARIANT_STRING && src->stringValue != nullptr) {
    const std::size_t n = std::strlen(src->stringValue);
    dest->stringValue = new char[n + 1];
    std::memcpy(dest->stringValue, src->stringValue, n + 1);
  } else if (src->type == AMF_VARIANT_WSTRING && src->wstringValue != nullptr) {
    const std::size_t n = std::wcslen(src->wstringValue);
    dest->wstringValue = new wchar_t[n + 1];
    std::wmemcpy(dest->wstringValue, src->wstringValue, n + 1);
  } else if (src->type == AMF_VARIANT_INTERFACE && src->pInterface != nullptr) {
    src->pInterface->Acquire();
  }
  return AMF_OK;
}

inline AMFVariantStruct AMFVariantFromBool(bool value) {
  AMFVariantStruct v;
  AMFVariantInit(&v);
  v.type = AMF_VARIANT_BOOL;
  v.boolValue = value;
  return v;
}
inline AMFVariantStruct AMFVariantFromInt64(amf_int64 value) {
  AMFVariantStruct v;
  AMFVariantInit(&v);
  v.type = AMF_VARIANT_INT64;
  v.int64Value = value;
  return v;
}
inline AMFVariantStruct AMFVariantFromSize(AMFSize value) {
  AMFVariantStruct v;
  AMFVariantInit(&v);
  v.type = AMF_VARIANT_SIZE;
  v.sizeValue = value;
  return v;
}
inline AMFVariantStruct AMFVariantFromRate(AMFRate value) {
  AMFVariantStruct v;
  AMFVariantInit(&v);
  v.type = AMF_VARIANT_RATE;
  v.rateValue = value;
  return v;
}

// Owns one variant and clears it at the end.
class AMFVariant : public AMFVariantStruct {
 public:
  AMFVariant() { AMFVariantInit(this); }
  AMFVariant(const AMFVariant &other) : AMFVariant() { AMFVariantCopy(this, &other); }
  AMFVariant &operator=(const AMFVariant &other) {
    AMFVariantCopy(this, &other);
    return *this;
  }
  ~AMFVariant() { AMFVariantClear(this); }
};

}  // namespace amf
