// The simulated AMD encoder runtime behind "amfrt64.dll": its factory,
// contexts on the stand-in's Direct3D 11 devices, surfaces over their
// textures, and the H.264 encoder component on the stand-in's lossless
// encoder. There is no GPU: a submitted frame is read from its texture and
// encoded at once on the submitting thread; its output waits in the
// component until QueryOutput takes it.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "amf/amf.h"
#include "base/fault.h"
#include "base/state.h"
#include "codec/h264_encoder.h"
#include "codec/hevc_writer.h"
#include "d3d11/graphics.h"
#include "d3d11/objects.h"
#include "sim/pixels.h"

namespace zp::platform {

using namespace amf;

// Moving generation on is what cuts off encoders made earlier. An encoder that took generation 4
// and record 0 may outlive the reset, and a new encoder then also gets record 0, under generation
// 5. The old one's late calls fail the generation test and do not land in the new record. No lock
// is taken here.
void AmfState::restore_defaults() {
  behaviour = {};
  records.clear();
  ++generation;
  init_count = 0;
  trace_level = AMF_TRACE_WARNING;
}

AmfState &amf_state() { return machine_state<AmfState>(); }

// The count lives outside AmfState, so restore_defaults leaves it alone: objects that survive a
// reset are still counted. Each Counted constructor adds one and each destructor takes one away.
std::atomic<std::size_t> &amf_live_objects() {
  static std::atomic<std::size_t> count{0};
  return count;
}

AmfTraceWriters &amf_trace_writers() { return machine_state<AmfTraceWriters>(); }

// One capable adapter is enough for this answer. CreateComponent asks again about the particular
// adapter behind the context's device, so it can still refuse when this returns true.
bool amf_runtime_available() {
  const auto adapters = current_adapters();
  return std::any_of(adapters.begin(), adapters.end(), [](const sim::Adapter &a) { return a.amf_encoder; });
}

namespace {

// An empty result means the call goes on as usual. A present result ends the call, whatever status
// it holds, so an injected AMF_OK would also skip the call's work.
std::optional<AMF_RESULT> injected(std::string_view call) {
  if (auto status = injected_status(call)) return static_cast<AMF_RESULT>(*status);
  return std::nullopt;
}

// Returns from the function that uses it, so it fits only functions whose result can be built from
// an AMF_RESULT. Placed first in a body, it makes an injected fault win over the argument checks.
#define ZP_AMF_FAULT(name)                 \
  if (auto fault = injected(name)) return *fault

// Takes each wchar_t as one whole code point, and turns a null pointer into an empty string, so a
// null property name can still be logged.
std::string utf8_of(const wchar_t *text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) {
    const auto c = static_cast<std::uint32_t>(*text);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // Two bytes carry 5 and 6 bits. U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits. U+20AC gives 0xE2, 0x82, 0xAC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // Four bytes carry 3, 6, 6 and 6 bits. U+1F600 gives 0xF0, 0x9F, 0x98, 0x80.
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Copies out the one union member that the type tag selects, since reading another would be
// meaningless. Strings are copied as text, so the log does not depend on the caller's pointers.
// Types not listed, such as interfaces, leave only their tag.
sim::AmfValue logged_value(const AMFVariantStruct &v) {
  sim::AmfValue out;
  out.type = v.type;
  switch (v.type) {
    case AMF_VARIANT_BOOL: out.b = v.boolValue; break;
    case AMF_VARIANT_INT64: out.i = v.int64Value; break;
    case AMF_VARIANT_DOUBLE: out.d = v.doubleValue; break;
    case AMF_VARIANT_SIZE: out.size = v.sizeValue; break;
    case AMF_VARIANT_RATE: out.rate = v.rateValue; break;
    case AMF_VARIANT_STRING: out.text = v.stringValue != nullptr ? v.stringValue : ""; break;
    case AMF_VARIANT_WSTRING: out.text = utf8_of(v.wstringValue); break;
    default: break;
  }
  return out;
}

// Reference counting and the live count shared by every object.
template <typename Base>
class Counted : public Base {
 public:
  Counted() { ++amf_live_objects(); }
  Counted(const Counted &) = delete;
  Counted &operator=(const Counted &) = delete;
  virtual ~Counted() { --amf_live_objects(); }
  amf_long Acquire() override { return ++refs_; }
  // The result of the decrement is kept in n because refs_ may not be read again: once this
  // reference is gone, another thread may drop the last one and delete the object.
  amf_long Release() override {
    const amf_long n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  // An object is born with one reference, which belongs to whoever called new. The create
  // functions hand that reference straight to their caller without a further Acquire.
  std::atomic<amf_long> refs_{1};
};

// Free-form named values (contexts, surfaces, buffers, caps). Under its own
// lock: the engine sets a surface's properties while the runtime reads them.
class Properties {
 public:
  // operator[] makes an empty variant for a new name, and the copy then fills it or replaces the
  // old value. The store keeps its own copy, so the caller still owns what it passed in.
  AMF_RESULT set(const wchar_t *name, const AMFVariantStruct &value) {
    if (name == nullptr) return AMF_INVALID_POINTER;
    std::lock_guard lock(mutex_);
    AMFVariantCopy(&values_[name], &value);
    return AMF_OK;
  }
  // The caller receives its own copy, and must clear it if it holds a string or an interface. When
  // the name is not found, value is left untouched.
  AMF_RESULT get(const wchar_t *name, AMFVariantStruct *value) const {
    if (name == nullptr || value == nullptr) return AMF_INVALID_POINTER;
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return AMF_NOT_FOUND;
    // AMFVariantCopy clears its target first, so the caller's possibly uninitialised struct must
    // be made empty before it. Otherwise stray bytes could be taken for a string or an interface
    // to free.
    AMFVariantInit(value);
    return AMFVariantCopy(value, &it->second);
  }
  bool has(const wchar_t *name) const {
    if (name == nullptr) return false;
    std::lock_guard lock(mutex_);
    return values_.count(name) != 0;
  }
  amf_size count() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }
  // The index is a position in the map's sorted order, so adding or erasing a name between two
  // calls can shift the entries after it.
  AMF_RESULT at(amf_size index, wchar_t *name, amf_size name_size, AMFVariantStruct *value) const {
    if (name == nullptr || value == nullptr) return AMF_INVALID_POINTER;
    if (name_size == 0) return AMF_INVALID_ARG;
    std::lock_guard lock(mutex_);
    if (index >= values_.size()) return AMF_OUT_OF_RANGE;
    auto it = std::next(values_.begin(), static_cast<std::ptrdiff_t>(index));
    // One place is kept for the terminator and a longer name is cut without an error. "FrameSize"
    // with name_size 5 comes back as "Fram". A name_size of 0 was refused above, so the
    // subtraction cannot wrap.
    const std::size_t n = std::min<std::size_t>(it->first.size(), name_size - 1);
    std::wmemcpy(name, it->first.data(), n);
    name[n] = 0;
    AMFVariantInit(value);
    return AMFVariantCopy(value, &it->second);
  }
  // A value of another type counts as absent, so callers fall back to their default through
  // value_or. The name must not be null, as there is no check for it here.
  std::optional<std::int64_t> int64(const wchar_t *name) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end() || it->second.type != AMF_VARIANT_INT64) return std::nullopt;
    return it->second.int64Value;
  }
  void erase(const wchar_t *name) {
    std::lock_guard lock(mutex_);
    values_.erase(name);
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::map<std::wstring, AMFVariant> values_;
};

// Forwards the property calls straight to a store, with no check of names or types. Encoder writes
// these methods out instead, because it checks values against a schema, logs the sets and can
// inject faults.
#define ZP_AMF_PROPERTIES(store)                                                                          \
  AMF_RESULT SetProperty(const wchar_t *name, AMFVariantStruct value) override { return store.set(name, value); } \
  AMF_RESULT GetProperty(const wchar_t *name, AMFVariantStruct *value) const override {                   \
    return store.get(name, value);                                                                        \
  }                                                                                                       \
  bool HasProperty(const wchar_t *name) const override { return store.has(name); }                        \
  amf_size GetPropertyCount() const override { return store.count(); }                                    \
  AMF_RESULT GetPropertyAt(amf_size index, wchar_t *name, amf_size name_size, AMFVariantStruct *value)    \
      const override {                                                                                    \
    return store.at(index, name, name_size, value);                                                       \
  }

// Clears *out before the lookup, so a refused query leaves null and not an old pointer. On success
// the caller owns one added reference. Self's own address goes out untyped, which relies on the
// classes having a single inheritance chain: a second base would sit at another address.
template <typename Self>
AMF_RESULT query(Self *self, const AMFGuid &iid, void **out, std::initializer_list<AMFGuid> answered) {
  if (out == nullptr) return AMF_INVALID_POINTER;
  *out = nullptr;
  if (std::find(answered.begin(), answered.end(), iid) == answered.end()) return AMF_NO_INTERFACE;
  self->Acquire();
  *out = self;
  return AMF_OK;
}

// Carries either one encoded frame or the parameter sets. The bytes are fixed at construction, so
// the pointer from GetNative and the size stay valid as long as a reference is held.
class Buffer final : public Counted<AMFBuffer> {
 public:
  explicit Buffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  AMF_RESULT QueryInterface(const AMFGuid &iid, void **out) override {
    return query(this, iid, out, {IID_AMFInterface, IID_AMFPropertyStorage, IID_AMFData, IID_AMFBuffer});
  }
  ZP_AMF_PROPERTIES(properties_)
  AMF_DATA_TYPE GetDataType() override { return AMF_DATA_BUFFER; }
  AMF_MEMORY_TYPE GetMemoryType() override { return AMF_MEMORY_HOST; }
  void SetPts(amf_pts pts) override { pts_ = pts; }
  amf_pts GetPts() override { return pts_; }
  void SetDuration(amf_pts duration) override { duration_ = duration; }
  amf_pts GetDuration() override { return duration_; }
  amf_size GetSize() override { return bytes_.size(); }
  void *GetNative() override { return bytes_.data(); }

 private:
  Properties properties_;
  std::vector<std::uint8_t> bytes_;
  std::atomic<amf_pts> pts_{0};
  std::atomic<amf_pts> duration_{0};
};

class Context;

// Wraps a texture without copying its pixels. What gets encoded is what the texture holds when
// SubmitInput reads it, not what it held when the surface was made.
class Surface final : public Counted<AMFSurface> {
 public:
  Surface(Context *context, Texture *texture, AMF_SURFACE_FORMAT format, AMFSurfaceObserver *observer);
  ~Surface() override;
  AMF_RESULT QueryInterface(const AMFGuid &iid, void **out) override {
    return query(this, iid, out, {IID_AMFInterface, IID_AMFPropertyStorage, IID_AMFData, IID_AMFSurface});
  }
  ZP_AMF_PROPERTIES(properties_)
  AMF_DATA_TYPE GetDataType() override { return AMF_DATA_SURFACE; }
  AMF_MEMORY_TYPE GetMemoryType() override { return AMF_MEMORY_DX11; }
  void SetPts(amf_pts pts) override { pts_ = pts; }
  amf_pts GetPts() override { return pts_; }
  void SetDuration(amf_pts duration) override { duration_ = duration; }
  amf_pts GetDuration() override { return duration_; }
  AMF_SURFACE_FORMAT GetFormat() override { return format_; }
  // Width and height come from the texture's description, so they cannot drift from the storage
  // that submit reads.
  amf_int32 GetWidth() override { return static_cast<amf_int32>(texture_->storage()->desc.Width); }
  amf_int32 GetHeight() override { return static_cast<amf_int32>(texture_->storage()->desc.Height); }

  // These accessors lend their pointers without adding a reference, unlike Context::device(), so
  // the caller must keep the surface alive while using them.
  Context *context() const { return context_; }
  Texture *texture() const { return texture_; }
  const Properties &properties() const { return properties_; }

 private:
  Properties properties_;
  Context *context_;  // a reference held
  Texture *texture_;  // a reference held
  AMF_SURFACE_FORMAT format_;
  AMFSurfaceObserver *observer_;
  std::atomic<amf_pts> pts_{0};
  std::atomic<amf_pts> duration_{0};
};

// Holds the device that surfaces and encoders share. InitDX11 has to come before either can be
// created, and both keep the context alive through references of their own.
class Context final : public Counted<AMFContext> {
 public:
  ~Context() override { drop_device(); }
  AMF_RESULT QueryInterface(const AMFGuid &iid, void **out) override {
    return query(this, iid, out, {IID_AMFInterface, IID_AMFPropertyStorage, IID_AMFContext});
  }
  ZP_AMF_PROPERTIES(properties_)
  AMF_RESULT Terminate() override {
    // Leaves the context usable: with device_ null again, a later InitDX11 is accepted. Encoders
    // that are still alive get AMF_NOT_INITIALIZED from SubmitInput until then.
    drop_device();
    return AMF_OK;
  }
  AMF_RESULT InitDX11(void *device, AMF_DX_VERSION version) override {
    ZP_AMF_FAULT("AMFContext::InitDX11");
    if (device == nullptr) return AMF_INVALID_ARG;
    if (version != AMF_DX11_0 && version != AMF_DX11_1) return AMF_NOT_SUPPORTED;
    // A void pointer carries no type, so it is first read as the interface the caller passed. The
    // dynamic_cast then turns away a device that is not this implementation's own class.
    auto *ours = dynamic_cast<Device *>(static_cast<ID3D11Device *>(device));
    if (ours == nullptr) return AMF_NO_DEVICE;
    std::lock_guard lock(mutex_);
    // Tested and set under one lock, so of two simultaneous calls only one can store its device.
    // The other gets AMF_ALREADY_INITIALIZED and adds no reference.
    if (device_ != nullptr) return AMF_ALREADY_INITIALIZED;
    ours->AddRef();
    device_ = ours;
    return AMF_OK;
  }
  void *GetDX11Device(AMF_DX_VERSION) override {
    std::lock_guard lock(mutex_);
    // Cast to ID3D11Device before it becomes void, so the caller can cast it back to that same
    // interface. No reference is added.
    return device_ != nullptr ? static_cast<ID3D11Device *>(device_) : nullptr;
  }
  AMF_RESULT CreateSurfaceFromDX11Native(void *dx_surface, AMFSurface **surface,
                                         AMFSurfaceObserver *observer) override {
    ZP_AMF_FAULT("AMFContext::CreateSurfaceFromDX11Native");
    if (surface == nullptr) return AMF_INVALID_POINTER;
    *surface = nullptr;
    if (dx_surface == nullptr) return AMF_INVALID_ARG;
    std::lock_guard lock(mutex_);
    if (device_ == nullptr) return AMF_NOT_INITIALIZED;
    auto *texture = texture_of(static_cast<ID3D11Texture2D *>(dx_surface));
    // A texture of another device is refused, because submit later reads it on behalf of this
    // context's device.
    if (texture == nullptr || texture->device() != device_) return AMF_INVALID_ARG;
    const DXGI_FORMAT format = texture->storage()->desc.Format;
    // UNKNOWN doubles as the "no match" mark. Only the two texture formats below replace it, and
    // they are the same two that Encoder::init accepts.
    AMF_SURFACE_FORMAT amf_format = AMF_SURFACE_UNKNOWN;
    if (format == DXGI_FORMAT_NV12) amf_format = AMF_SURFACE_NV12;
    if (format == DXGI_FORMAT_B8G8R8A8_UNORM) amf_format = AMF_SURFACE_BGRA;
    if (amf_format == AMF_SURFACE_UNKNOWN) return AMF_SURFACE_FORMAT_NOT_SUPPORTED;
    *surface = new Surface(this, texture, amf_format, observer);
    return AMF_OK;
  }

  // The device, a reference added; null before InitDX11.
  Device *device() {
    // The reference is added while the lock is held, so a Terminate on another thread cannot
    // release the device between reading the pointer and using it. The caller must Release what it
    // gets.
    std::lock_guard lock(mutex_);
    if (device_ != nullptr) device_->AddRef();
    return device_;
  }

 private:
  // The pointer is taken out under the lock but released after it, so a device teardown does not
  // run with mutex_ held. A second call finds null and does nothing, which lets Terminate and the
  // destructor both use it.
  void drop_device() {
    Device *device = nullptr;
    {
      std::lock_guard lock(mutex_);
      std::swap(device, device_);
    }
    if (device != nullptr) device->Release();
  }

  Properties properties_;
  std::mutex mutex_;
  Device *device_ = nullptr;  // a reference held
};

Surface::Surface(Context *context, Texture *texture, AMF_SURFACE_FORMAT format, AMFSurfaceObserver *observer)
    : context_(context), texture_(texture), format_(format), observer_(observer) {
  context_->Acquire();
  texture_->AddRef();
}

Surface::~Surface() {
  // The observer is told first, while the texture and context are still held. The count is already
  // zero here, so an Acquire and Release pair inside the callback would delete the surface a
  // second time.
  if (observer_ != nullptr) observer_->OnSurfaceDataRelease(this);
  texture_->Release();
  context_->Release();
}

class IOCaps final : public Counted<AMFIOCaps> {
 public:
  AMF_RESULT QueryInterface(const AMFGuid &iid, void **out) override {
    return query(this, iid, out, {IID_AMFInterface});
  }
  amf_int32 GetNumOfFormats() const override { return static_cast<amf_int32>(formats_.size()); }
  // The native pointer is optional, and where given it is set to true for both formats. The index
  // is checked for a negative value before the cast to an unsigned type, which would turn -1 into
  // a huge number.
  AMF_RESULT GetFormatAt(amf_int32 index, AMF_SURFACE_FORMAT *format, amf_bool *native) const override {
    if (format == nullptr) return AMF_INVALID_POINTER;
    if (index < 0 || static_cast<std::size_t>(index) >= formats_.size()) return AMF_OUT_OF_RANGE;
    *format = formats_[static_cast<std::size_t>(index)];
    if (native != nullptr) *native = true;
    return AMF_OK;
  }

 private:
  std::vector<AMF_SURFACE_FORMAT> formats_{AMF_SURFACE_NV12, AMF_SURFACE_BGRA};
};

// Each GetInputCaps call makes a new IOCaps whose first reference goes to the caller. The property
// store starts empty, so a lookup gives AMF_NOT_FOUND until something is set.
class Caps final : public Counted<AMFCaps> {
 public:
  AMF_RESULT QueryInterface(const AMFGuid &iid, void **out) override {
    return query(this, iid, out, {IID_AMFInterface, IID_AMFPropertyStorage});
  }
  ZP_AMF_PROPERTIES(properties_)
  AMF_RESULT GetInputCaps(AMFIOCaps **caps) override {
    if (caps == nullptr) return AMF_INVALID_POINTER;
    *caps = new IOCaps;
    return AMF_OK;
  }
  // Outputs report the same list of surface formats as inputs.
  AMF_RESULT GetOutputCaps(AMFIOCaps **caps) override { return GetInputCaps(caps); }

 private:
  Properties properties_;
};

// What tells the two encoder components apart: their id, property names and
// types (the parameter sets are read-only and exist from Init on).
struct CodecFace {
  // Narrow text that goes into the encoder's record. CreateComponent matches the caller's id
  // against the wide AMF constants, not against this field.
  const char *id;
  bool hevc;
  const wchar_t *frame_size;
  const wchar_t *frame_rate;
  const wchar_t *idr_period;
  const wchar_t *rate_control;
  const wchar_t *low_latency;
  const wchar_t *extra_data;
  const wchar_t *force_picture_type;
  const wchar_t *output_data_type;
  // The values written under output_data_type on each finished buffer, one for an IDR frame and
  // one for any other.
  std::int64_t output_idr;
  std::int64_t output_p;
  // A function and not the map itself, so the map is built at first use and does not depend on the
  // order in which globals are initialised.
  const std::map<std::wstring, AMF_VARIANT_TYPE> &(*schema)();
};

// Declared ahead because kAvcFace takes its address before the definition.
const std::map<std::wstring, AMF_VARIANT_TYPE> &encoder_schema();

// Low latency is an integer here but a bool in the H.264 table, which is why init accepts both
// types. The forced picture type and the output data type are missing because they live on
// surfaces and buffers, so setting them on the component gives AMF_NOT_FOUND.
const std::map<std::wstring, AMF_VARIANT_TYPE> &hevc_encoder_schema() {
  static const std::map<std::wstring, AMF_VARIANT_TYPE> schema = {
      {AMF_VIDEO_ENCODER_HEVC_PROFILE_LEVEL, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_HEVC_QUALITY_PRESET, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_HEVC_LOWLATENCY_MODE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_HEVC_FRAMESIZE, AMF_VARIANT_SIZE},
      {AMF_VIDEO_ENCODER_HEVC_FRAMERATE, AMF_VARIANT_RATE},
      {AMF_VIDEO_ENCODER_HEVC_ENFORCE_HRD, AMF_VARIANT_BOOL},
      {AMF_VIDEO_ENCODER_HEVC_GOP_SIZE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_HEVC_TARGET_BITRATE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_HEVC_PEAK_BITRATE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_HEVC_VBV_BUFFER_SIZE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_HEVC_QP_I, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_HEVC_QP_P, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_HEVC_EXTRADATA, AMF_VARIANT_INTERFACE},
  };
  return schema;
}

// Encoders keep a reference to one of these two constants, so they must outlive every encoder.
const CodecFace kAvcFace{"AMFVideoEncoderVCE_AVC",
                         false,
                         AMF_VIDEO_ENCODER_FRAMESIZE,
                         AMF_VIDEO_ENCODER_FRAMERATE,
                         AMF_VIDEO_ENCODER_IDR_PERIOD,
                         AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD,
                         AMF_VIDEO_ENCODER_LOWLATENCY_MODE,
                         AMF_VIDEO_ENCODER_EXTRADATA,
                         AMF_VIDEO_ENCODER_FORCE_PICTURE_TYPE,
                         AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE,
                         AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_IDR,
                         AMF_VIDEO_ENCODER_OUTPUT_DATA_TYPE_P,
                         &encoder_schema};
// The GOP size fills the slot that the IDR period has for H.264, so config_for can read either
// through idr_period.
const CodecFace kHevcFace{"AMFVideoEncoderHW_HEVC",
                          true,
                          AMF_VIDEO_ENCODER_HEVC_FRAMESIZE,
                          AMF_VIDEO_ENCODER_HEVC_FRAMERATE,
                          AMF_VIDEO_ENCODER_HEVC_GOP_SIZE,
                          AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD,
                          AMF_VIDEO_ENCODER_HEVC_LOWLATENCY_MODE,
                          AMF_VIDEO_ENCODER_HEVC_EXTRADATA,
                          AMF_VIDEO_ENCODER_HEVC_FORCE_PICTURE_TYPE,
                          AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE,
                          AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE_IDR,
                          AMF_VIDEO_ENCODER_HEVC_OUTPUT_DATA_TYPE_P,
                          &hevc_encoder_schema};

// The H.264 component's properties: each name with its type; "ExtraData" is
// read-only and exists from Init on.
const std::map<std::wstring, AMF_VARIANT_TYPE> &encoder_schema() {
  // Built once, on the first call, and never changed afterwards, so set_property can search it
  // without a lock.
  static const std::map<std::wstring, AMF_VARIANT_TYPE> schema = {
      {AMF_VIDEO_ENCODER_PROFILE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_PROFILE_LEVEL, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_MAX_NUM_REFRAMES, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_QUALITY_PRESET, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_LOWLATENCY_MODE, AMF_VARIANT_BOOL},
      {AMF_VIDEO_ENCODER_FRAMESIZE, AMF_VARIANT_SIZE},
      {AMF_VIDEO_ENCODER_FRAMERATE, AMF_VARIANT_RATE},
      {AMF_VIDEO_ENCODER_ENFORCE_HRD, AMF_VARIANT_BOOL},
      {AMF_VIDEO_ENCODER_IDR_PERIOD, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_B_PIC_PATTERN, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_INTRA_REFRESH_NUM_MBS_PER_SLOT, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_TARGET_BITRATE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_PEAK_BITRATE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_VBV_BUFFER_SIZE, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_QP_I, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_QP_P, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_QP_B, AMF_VARIANT_INT64},
      {AMF_VIDEO_ENCODER_EXTRADATA, AMF_VARIANT_INTERFACE},
  };
  return schema;
}

class Encoder final : public Counted<AMFComponent> {
 public:
  // The defaults go straight into the store, past SetProperty, so they are neither logged nor open
  // to injected faults. No frame size is among them: until one is set, GetProperty reports
  // AMF_NOT_FOUND and submit keeps the size given to Init.
  Encoder(Context *context, std::size_t adapter, const CodecFace &face) : face_(face), context_(context) {
    context_->Acquire();
    // The runtime's defaults, readable before anything is set.
    if (face_.hevc) {
      properties_.set(AMF_VIDEO_ENCODER_HEVC_PROFILE_LEVEL, AMFVariantFromInt64(186));  // 6.2, as level_idc x 3
      properties_.set(AMF_VIDEO_ENCODER_HEVC_QUALITY_PRESET, AMFVariantFromInt64(0));
      properties_.set(AMF_VIDEO_ENCODER_HEVC_LOWLATENCY_MODE, AMFVariantFromInt64(0));
      properties_.set(AMF_VIDEO_ENCODER_HEVC_FRAMERATE, AMFVariantFromRate({30, 1}));
      properties_.set(AMF_VIDEO_ENCODER_HEVC_GOP_SIZE, AMFVariantFromInt64(60));
      properties_.set(AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD,
                      AMFVariantFromInt64(AMF_VIDEO_ENCODER_HEVC_RATE_CONTROL_METHOD_PEAK_CONSTRAINED_VBR));
      properties_.set(AMF_VIDEO_ENCODER_HEVC_TARGET_BITRATE, AMFVariantFromInt64(20'000'000));
    } else {
      properties_.set(AMF_VIDEO_ENCODER_PROFILE, AMFVariantFromInt64(AMF_VIDEO_ENCODER_PROFILE_MAIN));
      properties_.set(AMF_VIDEO_ENCODER_PROFILE_LEVEL, AMFVariantFromInt64(42));
      properties_.set(AMF_VIDEO_ENCODER_MAX_NUM_REFRAMES, AMFVariantFromInt64(4));
      properties_.set(AMF_VIDEO_ENCODER_QUALITY_PRESET, AMFVariantFromInt64(0));
      properties_.set(AMF_VIDEO_ENCODER_LOWLATENCY_MODE, AMFVariantFromBool(false));
      properties_.set(AMF_VIDEO_ENCODER_FRAMERATE, AMFVariantFromRate({30, 1}));
      properties_.set(AMF_VIDEO_ENCODER_IDR_PERIOD, AMFVariantFromInt64(30));
      properties_.set(AMF_VIDEO_ENCODER_RATE_CONTROL_METHOD, AMFVariantFromInt64(1));
      properties_.set(AMF_VIDEO_ENCODER_TARGET_BITRATE, AMFVariantFromInt64(20'000'000));
    }
    // The generation, the index and the new record are taken under one lock. Otherwise another
    // encoder or a reset could come between them and number_ would point at the wrong record.
    auto &s = amf_state();
    std::lock_guard lock(s.mutex);
    generation_ = s.generation;
    number_ = s.records.size();
    s.records.push_back({adapter, face_.id, true, {}});
  }
  ~Encoder() override {
    {
      auto &s = amf_state();
      std::lock_guard lock(s.mutex);
      // Both tests are needed: after a reset the same index may belong to a newer encoder or may
      // not exist yet.
      if (generation_ == s.generation && number_ < s.records.size()) s.records[number_].alive = false;
    }
    // Released after the state lock is dropped, since this may be the last reference and so run
    // the context's destructor.
    context_->Release();
  }
  AMF_RESULT QueryInterface(const AMFGuid &iid, void **out) override {
    return query(this, iid, out, {IID_AMFInterface, IID_AMFPropertyStorage, IID_AMFComponent});
  }

  // Refused sets are logged along with accepted ones, each with its result. mutex_ is not taken,
  // so a property may change while a frame is being encoded. Frame rate and GOP length are read
  // only when the codec is configured, so a change to them waits for the next Init or resize.
  AMF_RESULT SetProperty(const wchar_t *name, AMFVariantStruct value) override {
    sim::AmfCall call{"SetProperty", utf8_of(name), logged_value(value)};
    const AMF_RESULT result = set_property(name, value);
    call.result = result;
    log(std::move(call));
    return result;
  }
  AMF_RESULT GetProperty(const wchar_t *name, AMFVariantStruct *value) const override {
    ZP_AMF_FAULT("AMFComponent::GetProperty");
    return properties_.get(name, value);
  }
  bool HasProperty(const wchar_t *name) const override { return properties_.has(name); }
  amf_size GetPropertyCount() const override { return properties_.count(); }
  AMF_RESULT GetPropertyAt(amf_size index, wchar_t *name, amf_size name_size,
                           AMFVariantStruct *value) const override {
    return properties_.at(index, name, name_size, value);
  }

  // The component's lock is released before log takes the state lock. The result is stored in the
  // record first, so failed calls are logged too.
  AMF_RESULT Init(AMF_SURFACE_FORMAT format, amf_int32 width, amf_int32 height) override {
    sim::AmfCall call{"Init", {}, {}, format, width, height};
    {
      std::lock_guard lock(mutex_);
      call.result = init(format, width, height);
    }
    log(call);
    return call.result;
  }
  // Takes the component down and brings it up again with the old format and the new size, keeping
  // all properties but the extra data. If init then fails, the component stays uninitialised. This
  // call is not logged.
  AMF_RESULT ReInit(amf_int32 width, amf_int32 height) override {
    std::lock_guard lock(mutex_);
    if (!initialized_) return AMF_NOT_INITIALIZED;
    const AMF_SURFACE_FORMAT format = format_;
    terminate();
    return init(format, width, height);
  }
  // Succeeds even when the component was not initialised, and logs that call as well.
  AMF_RESULT Terminate() override {
    {
      std::lock_guard lock(mutex_);
      terminate();
    }
    log({"Terminate"});
    return AMF_OK;
  }
  // Only raises a flag. QueryOutput still hands out the waiting frames and then gives one AMF_EOF;
  // until that is taken, SubmitInput answers AMF_EOF.
  AMF_RESULT Drain() override {
    sim::AmfCall call{"Drain"};
    if (auto fault = injected("AMFComponent::Drain")) {
      call.result = *fault;
    } else {
      std::lock_guard lock(mutex_);
      if (!initialized_) {
        call.result = AMF_NOT_INITIALIZED;
      } else {
        draining_ = true;
      }
    }
    log(call);
    return call.result;
  }
  // Drops waiting frames and cancels a drain, so no AMF_EOF follows for it. The codec itself is
  // not reset, and the next frame continues its sequence.
  AMF_RESULT Flush() override {
    std::lock_guard lock(mutex_);
    outputs_.clear();
    draining_ = false;
    return AMF_OK;
  }
  // Encoding runs with the lock held, so a QueryOutput on another thread waits until the frame is
  // finished.
  AMF_RESULT SubmitInput(AMFData *data) override {
    sim::AmfCall call{"SubmitInput"};
    if (auto fault = injected("AMFComponent::SubmitInput")) {
      call.result = *fault;
    } else {
      std::lock_guard lock(mutex_);
      call.result = submit(data, call);
    }
    log(call);
    return call.result;
  }
  // AMF_REPEAT means "nothing yet, ask again". With two frames waiting and a drain asked for,
  // successive calls give AMF_OK, AMF_OK, AMF_EOF and then AMF_REPEAT.
  AMF_RESULT QueryOutput(AMFData **data) override {
    if (auto fault = injected("AMFComponent::QueryOutput")) return *fault;
    if (data == nullptr) return AMF_INVALID_POINTER;
    *data = nullptr;
    sim::AmfCall call{"QueryOutput"};
    {
      std::lock_guard lock(mutex_);
      if (!initialized_) return AMF_NOT_INITIALIZED;
      // Holding comes before both the queue and the drain flag, so it withholds AMF_EOF as well.
      // The frames stay queued and still count against the input capacity.
      const bool held = with_lock(amf_state(), [](AmfState &s) { return s.behaviour.hold_outputs; });
      if (held) return AMF_REPEAT;
      if (!outputs_.empty()) {
        *data = outputs_.front().Detach();
        // Detach has already moved the queue's reference to the caller, so this removes an empty
        // pointer and leaves the buffer alive.
        outputs_.pop_front();
        call.a = (*data)->GetPts();
      } else if (draining_) {
        // Cleared as the end is reported, so it is reported once per Drain and new input is
        // accepted afterwards.
        draining_ = false;
        call.result = AMF_EOF;
      } else {
        // Not logged: a poll runs every millisecond while frames are out.
        return AMF_REPEAT;
      }
    }
    log(call);
    return call.result;
  }
  // Lends the pointer without adding a reference.
  AMFContext *GetContext() override { return context_; }
  AMF_RESULT GetCaps(AMFCaps **caps) override {
    if (caps == nullptr) return AMF_INVALID_POINTER;
    *caps = new Caps;
    return AMF_OK;
  }

 private:
  // The checks run from the name to the type to the value, and the value checks read union members
  // that are valid only once the type has matched. A refused value leaves the earlier one in
  // place.
  AMF_RESULT set_property(const wchar_t *name, const AMFVariantStruct &value) {
    if (auto fault = injected("AMFComponent::SetProperty")) return *fault;
    if (name == nullptr) return AMF_INVALID_POINTER;
    const auto &schema = face_.schema();
    auto it = schema.find(name);
    if (it == schema.end()) return AMF_NOT_FOUND;
    // Compares the text, since it->first is a wstring. publish_extra_data writes this name
    // directly to the store and so does not meet this refusal.
    if (it->first == face_.extra_data) return AMF_ACCESS_DENIED;
    if (value.type != it->second) return AMF_INVALID_DATA_TYPE;
    if (it->first == face_.rate_control) {
      const bool refused = with_lock(amf_state(), [&](AmfState &s) {
        return s.behaviour.refused_rate_control_methods.count(value.int64Value) != 0;
      });
      // Methods 0 to 3 exist here, and the behaviour settings can refuse any of them as well. Both
      // cases give the same answer.
      if (refused || value.int64Value < 0 || value.int64Value > 3) return AMF_NOT_SUPPORTED;
    }
    // Concerns the H.264 component only, as the HEVC table has no such name. The accepted value
    // later becomes the codec's profile_idc unchanged.
    if (it->first == AMF_VIDEO_ENCODER_PROFILE && value.int64Value != 66 && value.int64Value != 77 &&
        value.int64Value != 100) {
      return AMF_INVALID_ARG;
    }
    // Sizes must be even because NV12 stores one chroma sample pair for every 2 x 2 block of
    // pixels.
    if (it->first == face_.frame_size &&
        (value.sizeValue.width <= 0 || value.sizeValue.height <= 0 || value.sizeValue.width % 2 != 0 ||
         value.sizeValue.height % 2 != 0)) {
      return AMF_INVALID_RESOLUTION;
    }
    if (it->first == face_.frame_rate && (value.rateValue.num == 0 || value.rateValue.den == 0)) {
      return AMF_INVALID_ARG;
    }
    return properties_.set(name, value);
  }

  // Builds the codec settings from the current properties. Only profile, frame rate and IDR period
  // are passed on; bitrates, quantisers and the rate control method are stored and checked but do
  // not affect the stream.
  codec::H264Config config_for(std::int32_t width, std::int32_t height) const {
    codec::H264Config c;
    c.width = static_cast<std::uint32_t>(width);
    c.height = static_cast<std::uint32_t>(height);
    if (!face_.hevc) {
      c.profile_idc = static_cast<std::uint32_t>(properties_.int64(AMF_VIDEO_ENCODER_PROFILE).value_or(77));
    }
    AMFVariant rate;
    // The type is checked before rateValue is read. If no rate is found, the codec configuration
    // keeps its own default.
    if (properties_.get(face_.frame_rate, &rate) == AMF_OK && rate.type == AMF_VARIANT_RATE) {
      c.frame_rate_num = rate.rateValue.num;
      c.frame_rate_den = rate.rateValue.den;
    }
    const std::int64_t period = properties_.int64(face_.idr_period).value_or(30);
    // Zero or less means no periodic IDR. A period of 60 passes as 60, 0 becomes kInfiniteGop, and
    // a missing property counts as 30.
    c.gop_length = period <= 0 ? codec::kInfiniteGop : static_cast<std::uint32_t>(period);
    return c;
  }

  // The HEVC writer takes what it knows of the same configuration (always Main).
  static codec::HevcConfig hevc_config_of(const codec::H264Config &c) {
    // The profile is not carried over, and neither is any other H.264 setting beyond size, frame
    // rate and GOP length.
    codec::HevcConfig h;
    h.width = c.width;
    h.height = c.height;
    h.frame_rate_num = c.frame_rate_num;
    h.frame_rate_den = c.frame_rate_den;
    h.gop_length = c.gop_length;
    return h;
  }
  bool configure_codec(std::int32_t width, std::int32_t height) {
    if (face_.hevc) return hevc_.configure(hevc_config_of(config_for(width, height))) == codec::HevcStatus::ok;
    return codec_.configure(config_for(width, height)) == codec::H264Status::ok;
  }
  // Used for a size change on a running component, where configure_codec serves a fresh Init. Both
  // read the properties again, so a new frame rate or period takes effect here too.
  bool reconfigure_codec(std::int32_t width, std::int32_t height) {
    if (face_.hevc) {
      return hevc_.reconfigure(hevc_config_of(config_for(width, height)), true, true) == codec::HevcStatus::ok;
    }
    return codec_.reconfigure(config_for(width, height), true, true) == codec::H264Status::ok;
  }

  // Needs a configured codec, since the header bytes come from it. Called again after a resize, it
  // replaces the stored buffer, while a caller that fetched the old one keeps it through its own
  // reference.
  void publish_extra_data() {
    AMFVariantStruct v;
    AMFVariantInit(&v);
    v.type = AMF_VARIANT_INTERFACE;
    // The new buffer's count goes from 1 to 2 when the store copies the variant and back to 1 when
    // v is cleared, which leaves the store as its holder.
    v.pInterface = new Buffer(face_.hevc ? hevc_.sequence_header() : codec_.sequence_header());
    properties_.set(face_.extra_data, v);
    AMFVariantClear(&v);
  }

  // Lock held.
  AMF_RESULT init(AMF_SURFACE_FORMAT format, amf_int32 width, amf_int32 height) {
    ZP_AMF_FAULT("AMFComponent::Init");
    if (initialized_) return AMF_ALREADY_INITIALIZED;
    if (format != AMF_SURFACE_NV12 && format != AMF_SURFACE_BGRA) return AMF_SURFACE_FORMAT_NOT_SUPPORTED;
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return AMF_INVALID_RESOLUTION;
    AMFVariant low_latency;
    // H.264 stores this property as a bool and HEVC as an integer, so both forms are tested and
    // any non-zero integer counts as a request.
    const bool wants_low_latency =
        properties_.get(face_.low_latency, &low_latency) == AMF_OK &&
        ((low_latency.type == AMF_VARIANT_BOOL && low_latency.boolValue) ||
         (low_latency.type == AMF_VARIANT_INT64 && low_latency.int64Value != 0));
    const bool refuse = with_lock(amf_state(), [](AmfState &s) { return s.behaviour.refuse_low_latency; });
    if (wants_low_latency && refuse) return AMF_ENCODER_NOT_PRESENT;
    // The last step that can refuse. The fields below change only after it succeeds, so a failed
    // Init leaves the component uninitialised and open to another try.
    if (!configure_codec(width, height)) return AMF_INVALID_ARG;
    format_ = format;
    width_ = width;
    height_ = height;
    initialized_ = true;
    draining_ = false;
    publish_extra_data();
    return AMF_OK;
  }

  // The caller holds mutex_. Other properties stay, so a later Init starts from the same settings,
  // while the extra data vanishes because it belongs to the ended session.
  void terminate() {
    initialized_ = false;
    outputs_.clear();
    draining_ = false;
    properties_.erase(face_.extra_data);
  }

  // Lock held.
  AMF_RESULT submit(AMFData *data, sim::AmfCall &call) {
    if (data == nullptr) return AMF_INVALID_POINTER;
    if (!initialized_) return AMF_NOT_INITIALIZED;
    auto *surface = dynamic_cast<Surface *>(data);
    // A surface made by another context is refused, even when both contexts share one device.
    if (surface == nullptr || surface->context() != context_) return AMF_INVALID_ARG;
    // Noted before the checks that follow, so a frame refused by them still shows its timestamp in
    // the log.
    call.a = surface->GetPts();
    if (draining_) return AMF_EOF;
    if (surface->GetFormat() != format_) return AMF_INVALID_FORMAT;
    // A frame is encoded at once, so the frames "in" the encoder are the outputs not yet taken.
    // With a capacity of 2, a third submit without a QueryOutput gets AMF_INPUT_FULL; nothing is
    // stored and the same surface can be submitted again.
    const std::size_t capacity =
        with_lock(amf_state(), [](AmfState &s) { return s.behaviour.input_capacity; });
    if (outputs_.size() >= capacity) return AMF_INPUT_FULL;
    // A new "FrameSize" applies from the next frame, which starts over.
    AMFVariant size;
    // The property wins over the size given to Init. After Init with 1280 x 720 and a frame size
    // of 1920 x 1080, the first submit reconfigures to 1920 x 1080, and a 1280 x 720 surface is
    // then refused below. The new size is kept even when that happens.
    if (properties_.get(face_.frame_size, &size) == AMF_OK && size.type == AMF_VARIANT_SIZE &&
        (size.sizeValue.width != width_ || size.sizeValue.height != height_)) {
      if (!reconfigure_codec(size.sizeValue.width, size.sizeValue.height)) return AMF_INVALID_RESOLUTION;
      width_ = size.sizeValue.width;
      height_ = size.sizeValue.height;
      // The parameter sets describe the picture size, so the published copy must follow the
      // change.
      publish_extra_data();
    }
    if (surface->GetWidth() != width_ || surface->GetHeight() != height_) return AMF_INVALID_RESOLUTION;
    // Read as the adapter reads a texture: under the graphics lock, by the
    // context's device (a keyed-mutex texture must be held by it).
    Device *device = context_->device();
    // The context may have been terminated since this component was created.
    if (device == nullptr) return AMF_NOT_INITIALIZED;
    std::size_t pitch = 0;
    {
      auto &g = graphics_state();
      std::lock_guard lock(g.mutex);
      const Storage &storage = *surface->texture()->storage();
      check_access(g, storage, device->id(), "AMFComponent::SubmitInput");
      const Subresource &sub = storage.subresources.front();
      // The pixels are copied under the graphics lock and encoded after it, so a slow encode does
      // not block other graphics calls.
      copy_ = sub.bytes;
      // Rows may be padded, so the pitch can be larger than the bytes of one visible row and must
      // travel with the copy.
      pitch = sub.row_pitch;
    }
    device->Release();
    const auto w = static_cast<std::uint32_t>(width_);
    const auto h = static_cast<std::uint32_t>(height_);
    const std::uint8_t *luma = copy_.data();
    std::size_t luma_pitch = pitch;
    if (format_ == AMF_SURFACE_BGRA) {
      // A full-size luma plane is followed by a half-size chroma plane. For 1920 x 1080 that is
      // 2,073,600 + 1,036,800 = 3,110,400 bytes. The cast to size_t comes first so the product is
      // not computed in 32 bits.
      nv12_.assign(static_cast<std::size_t>(w) * h * 3 / 2, 0);
      sim::bgra_to_nv12({copy_.data(), pitch, w, h},
                        {nv12_.data(), w, nv12_.data() + static_cast<std::size_t>(w) * h, w, w, h});
      luma = nv12_.data();
      luma_pitch = w;
    }
    // Chroma starts right after the last luma row and uses the same pitch. An NV12 texture with
    // pitch 2048 and height 1080 has it at byte 2,211,840; a converted 1920 x 1080 frame, which
    // has no padding, has it at 2,073,600.
    const std::size_t luma_bytes = luma_pitch * h;
    const std::size_t total = format_ == AMF_SURFACE_BGRA ? nv12_.size() : copy_.size();
    const codec::Nv12Frame frame{w, h, {luma, luma_bytes}, luma_pitch, {luma + luma_bytes, total - luma_bytes},
                                 luma_pitch};
    // IDR is 2 in both components' numbering.
    const bool force_idr =
        surface->properties().int64(face_.force_picture_type).value_or(0) == AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR;
    std::vector<std::uint8_t> stream;
    codec::EncodedFrame info;
    // Only the codec that matches the face was configured, so only that one may be called.
    const bool encoded = face_.hevc ? hevc_.encode(frame, force_idr, stream, &info) == codec::HevcStatus::ok
                                    : codec_.encode(frame, force_idr, stream, &info) == codec::H264Status::ok;
    if (!encoded) return AMF_INVALID_ARG;
    AMFInterfacePtr_T<Buffer> out;
    // Attach takes over the reference the buffer is born with. Adding another would leave the
    // count one too high and the buffer would never be freed.
    out.Attach(new Buffer(std::move(stream)));
    // The input's time and duration go onto the output, which is how the caller pairs the two.
    out->SetPts(surface->GetPts());
    out->SetDuration(surface->GetDuration());
    // Taken from what the codec produced and not from the request, since a frame can be an IDR
    // without being forced, for example at the start of a GOP.
    out->SetProperty(face_.output_data_type, AMFVariantFromInt64(info.idr ? face_.output_idr : face_.output_p));
    outputs_.push_back(std::move(out));
    return AMF_OK;
  }

  // Takes the state lock, so it must not be called from inside with_lock on the same state. Calls
  // from before a reset are dropped by the generation test.
  void log(sim::AmfCall call) const {
    auto &s = amf_state();
    std::lock_guard lock(s.mutex);
    if (generation_ == s.generation && number_ < s.records.size()) s.records[number_].calls.push_back(std::move(call));
  }

  const CodecFace &face_;
  Context *context_;  // a reference held
  // Together with number_ this names the encoder's record. Both are set once in the constructor.
  std::uint64_t generation_ = 0;
  std::size_t number_ = 0;
  Properties properties_;
  // Guards the session fields, codecs, queue and frame copies below; the property store has its
  // own lock. Where both are needed, this one is taken before the state's lock, and that order has
  // to be kept to avoid a deadlock.
  std::mutex mutex_;
  bool initialized_ = false;
  bool draining_ = false;
  AMF_SURFACE_FORMAT format_ = AMF_SURFACE_UNKNOWN;
  amf_int32 width_ = 0;
  amf_int32 height_ = 0;
  codec::H264Encoder codec_;  // the AVC component's
  codec::HevcWriter hevc_;    // the HEVC component's
  // Finished frames in submission order, each holding one reference. Its length is what submit
  // compares with the input capacity.
  std::deque<AMFInterfacePtr_T<Buffer>> outputs_;
  // Frames: the encoder's own memory, not the heap.
  MappedBytes copy_;
  MappedBytes nv12_;
};

// Keeps nothing itself: the level and the writers live in machine state. It is not reference
// counted, as it is a member of the factory.
class Trace final : public AMFTrace {
 public:
  amf_int32 SetGlobalLevel(amf_int32 level) override {
    // Stores the new level and returns the one before it, in one step under the lock.
    return with_lock(amf_state(), [&](AmfState &s) { return std::exchange(s.trace_level, level); });
  }
  amf_int32 GetGlobalLevel() override {
    return with_lock(amf_state(), [](AmfState &s) { return s.trace_level; });
  }
  // Returns whether the id was already taken, and replaces the writer in either case. The third
  // argument is ignored. Only the pointer is kept, so the writer must stay alive until it is
  // unregistered or replaced.
  amf_bool RegisterWriter(const wchar_t *id, AMFTraceWriter *writer, amf_bool) override {
    if (id == nullptr || writer == nullptr) return false;
    auto &w = amf_trace_writers();
    std::lock_guard lock(w.mutex);
    const bool taken = w.writers.count(id) != 0;
    w.writers[id] = writer;
    return taken;
  }
  // amf_write_trace holds this same lock while it calls the writers. Once this returns, no write
  // to the removed writer is still running, and its owner may destroy it. An unknown id is
  // ignored.
  void UnregisterWriter(const wchar_t *id) override {
    if (id == nullptr) return;
    auto &w = amf_trace_writers();
    std::lock_guard lock(w.mutex);
    w.writers.erase(id);
  }
};

// The flag is only stored and reported back; nothing is measured.
class Debug final : public AMFDebug {
 public:
  void EnablePerformanceMonitor(amf_bool enable) override { enabled_ = enable; }
  amf_bool PerformanceMonitorEnabled() override { return enabled_; }

 private:
  std::atomic<bool> enabled_{false};
};

class Factory final : public AMFFactory {
 public:
  AMF_RESULT CreateContext(AMFContext **context) override {
    ZP_AMF_FAULT("AMFFactory::CreateContext");
    if (context == nullptr) return AMF_INVALID_POINTER;
    *context = new Context;
    return AMF_OK;
  }
  // The context needs its device before this call, because the adapter is found through it.
  AMF_RESULT CreateComponent(AMFContext *context, const wchar_t *id, AMFComponent **component) override {
    ZP_AMF_FAULT("AMFFactory::CreateComponent");
    if (component == nullptr || context == nullptr || id == nullptr) return AMF_INVALID_POINTER;
    *component = nullptr;
    auto *ours = dynamic_cast<Context *>(context);
    if (ours == nullptr) return AMF_INVALID_ARG;
    // With HEVC switched off, its id gets the same AMF_NOT_SUPPORTED as an unknown one.
    const bool hevc_on = with_lock(amf_state(), [](AmfState &s) { return s.behaviour.hevc; });
    const CodecFace *face = nullptr;
    // Wrapped in a view so that the text is compared and not the two pointers.
    if (std::wstring_view(id) == AMFVideoEncoderVCE_AVC) {
      face = &kAvcFace;
    } else if (std::wstring_view(id) == AMFVideoEncoder_HEVC && hevc_on) {
      face = &kHevcFace;
    } else {
      return AMF_NOT_SUPPORTED;
    }
    Device *device = ours->device();
    if (device == nullptr) return AMF_NOT_INITIALIZED;
    // The adapter details are read before the device reference is given back.
    const bool present = device->adapter().amf_encoder;
    const std::size_t adapter = device->adapter_index();
    device->Release();
    if (!present) return AMF_ENCODER_NOT_PRESENT;
    *component = new Encoder(ours, adapter, *face);
    return AMF_OK;
  }
  // The trace object is part of the factory, so the caller gets a plain pointer with no reference
  // to release.
  AMF_RESULT GetTrace(AMFTrace **trace) override {
    ZP_AMF_FAULT("AMFFactory::GetTrace");
    if (trace == nullptr) return AMF_INVALID_POINTER;
    *trace = &trace_;
    return AMF_OK;
  }
  AMF_RESULT GetDebug(AMFDebug **debug) override {
    if (debug == nullptr) return AMF_INVALID_POINTER;
    *debug = &debug_;
    return AMF_OK;
  }

 private:
  Trace trace_;
  Debug debug_;
};

Factory &factory() {
  static auto *f = new Factory;  // never destroyed, as the loaded runtime's
  return *f;
}

}  // namespace

// The version passed in is the one the caller was built for. It must share the runtime's major
// version and not be newer: a 1.4.2 runtime would take 1.3.9 but refuse 1.5.0 and 2.0.0. Only
// successful calls are counted, and each returns the same factory.
AMF_RESULT amf_init(amf_uint64 version, AMFFactory **out) {
  ZP_AMF_FAULT("AMFInit");
  if (out == nullptr) return AMF_INVALID_POINTER;
  *out = nullptr;
  if (AMF_GET_MAJOR_VERSION(version) != AMF_GET_MAJOR_VERSION(k_amf_runtime_version) ||
      version > k_amf_runtime_version) {
    return AMF_NOT_SUPPORTED;
  }
  *out = &factory();
  with_lock(amf_state(), [](AmfState &s) { ++s.init_count; });
  return AMF_OK;
}

// Takes no part in the init count and does not require amf_init first.
AMF_RESULT amf_query_version(amf_uint64 *version) {
  ZP_AMF_FAULT("AMFQueryVersion");
  if (version == nullptr) return AMF_INVALID_POINTER;
  *version = k_amf_runtime_version;
  return AMF_OK;
}

// Writers are called from a separate thread, yet the message has been delivered when this returns.
// The caller must not hold the writers' lock, since the new thread needs it and the join would
// wait forever. Each char is widened on its own, so multi-byte text is not decoded.
void amf_write_trace(const std::string &message, bool null_message) {
  std::wstring text(message.begin(), message.end());
  std::thread runtime_thread([&] {
    auto &w = amf_trace_writers();
    std::lock_guard lock(w.mutex);
    for (auto &[id, writer] : w.writers) writer->Write(L"AMFEncoderCore", null_message ? nullptr : text.c_str());
  });
  // The thread uses text and null_message by reference, so it has to finish before they go out of
  // scope.
  runtime_thread.join();
}

}  // namespace zp::platform
