// Media types, image sizes and MFllMulDiv.
#include "mf/types.h"

#include <cstring>
#include <limits>

#include "base/fault.h"

namespace zp::platform::mf {

namespace {

// Implements the Media Foundation media type as an attribute store with typed views over it, and
// converts between that store and WAVEFORMATEX. The attributes are the sole source: major type,
// compression, equality and the wave format are worked out from them at each call. init_audio_type
// writes a wave format into attributes and audio_format_of reads one back, which GetAudioFormat
// and GetRepresentation both build on. The exported functions create types, after asking for an
// armed failure, and do the size and scaling arithmetic.
class MediaType final : public ComObject<MediaType, AttributesImpl<IMFAudioMediaType>> {
 public:
  explicit MediaType(bool audio) : m_audio(audio) {}

  // The object is built on IMFAudioMediaType whichever way it was made, so m_audio decides whether
  // a caller may see that interface. A type from MFCreateMediaType answers just as IMFMediaType
  // and IMFAttributes.
  void *find_interface(REFIID iid) {
    if (is_one_of<IMFAttributes, IMFMediaType>(iid)) return static_cast<IMFAudioMediaType *>(this);
    if (m_audio && iid == uuid_of<IMFAudioMediaType>()) return static_cast<IMFAudioMediaType *>(this);
    return nullptr;
  }

  HRESULT GetMajorType(GUID *major) override {
    if (major == nullptr) return E_POINTER;
    return GetGUID(MF_MT_MAJOR_TYPE, major);
  }

  // A type counts as compressed unless MF_MT_ALL_SAMPLES_INDEPENDENT is present and nonzero, so a
  // type with no attributes reports TRUE.
  HRESULT IsCompressedFormat(BOOL *compressed) override {
    if (compressed == nullptr) return E_POINTER;
    UINT32 independent = 0;
    *compressed = SUCCEEDED(GetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, &independent)) && independent != 0 ? FALSE : TRUE;
    return S_OK;
  }

  // Sets one flag per aspect that matches and returns S_OK only when the four are set. Two types
  // that differ in MF_MT_USER_DATA alone get three flags and S_FALSE. A side without a major type
  // makes the comparison E_INVALIDARG.
  HRESULT IsEqual(IMFMediaType *other, DWORD *flags) override {
    if (other == nullptr || flags == nullptr) return E_POINTER;
    *flags = 0;
    GUID mine{}, theirs{};
    if (FAILED(GetGUID(MF_MT_MAJOR_TYPE, &mine)) || FAILED(other->GetGUID(MF_MT_MAJOR_TYPE, &theirs))) {
      return E_INVALIDARG;
    }
    if (mine == theirs) *flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
    GUID my_sub{}, their_sub{};
    const bool has_mine = SUCCEEDED(GetGUID(MF_MT_SUBTYPE, &my_sub));
    const bool has_theirs = SUCCEEDED(other->GetGUID(MF_MT_SUBTYPE, &their_sub));
    if (has_mine == has_theirs && my_sub == their_sub) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
    // Format data: every item but the user data, both ways.
    if (same_items_except(other, MF_MT_USER_DATA)) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_DATA;
    PROPVARIANT a, b;
    PropVariantInit(&a);
    PropVariantInit(&b);
    const bool has_a = SUCCEEDED(GetItem(MF_MT_USER_DATA, &a));
    const bool has_b = SUCCEEDED(other->GetItem(MF_MT_USER_DATA, &b));
    // User data missing on both sides counts as equal; missing on one side does not.
    if (has_a == has_b && (!has_a || values_equal(a, b))) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    PropVariantClear(&a);
    PropVariantClear(&b);
    constexpr DWORD all = MF_MEDIATYPE_EQUAL_MAJOR_TYPES | MF_MEDIATYPE_EQUAL_FORMAT_TYPES |
                          MF_MEDIATYPE_EQUAL_FORMAT_DATA | MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    return *flags == all ? S_OK : S_FALSE;
  }

  // Builds an AM_MEDIA_TYPE in CoTaskMem memory that the caller gives back through
  // FreeRepresentation. For a type that is not audio the format block stays null and formattype
  // stays zero.
  HRESULT GetRepresentation(GUID representation, LPVOID *data) override {
    if (data == nullptr) return E_POINTER;
    *data = nullptr;
    if (!(representation == AM_MEDIA_TYPE_REPRESENTATION)) return MF_E_UNSUPPORTED_REPRESENTATION;
    auto *am = static_cast<AM_MEDIA_TYPE *>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (am == nullptr) return E_OUTOFMEMORY;
    std::memset(am, 0, sizeof *am);
    am->majortype = get_guid(this, MF_MT_MAJOR_TYPE);
    am->subtype = get_guid(this, MF_MT_SUBTYPE);
    am->bFixedSizeSamples = get_u32(this, MF_MT_FIXED_SIZE_SAMPLES) != 0 ? TRUE : FALSE;
    BOOL compressed = TRUE;
    IsCompressedFormat(&compressed);
    am->bTemporalCompression = compressed;
    am->lSampleSize = get_u32(this, MF_MT_SAMPLE_SIZE);
    WAVEFORMATEXTENSIBLE format{};
    if (audio_format_of(this, &format)) {
      // The plain form takes 18 bytes; the extensible form adds its cbSize of 22, which makes 40.
      const ULONG size = sizeof(WAVEFORMATEX) + format.Format.cbSize;
      am->pbFormat = static_cast<BYTE *>(CoTaskMemAlloc(size));
      // Nothing has reached the caller yet, so the outer block must be freed here or it would
      // leak.
      if (am->pbFormat == nullptr) {
        CoTaskMemFree(am);
        return E_OUTOFMEMORY;
      }
      std::memcpy(am->pbFormat, &format, size);
      am->cbFormat = size;
      am->formattype = FORMAT_WaveFormatEx;
    }
    *data = am;
    return S_OK;
  }

  // Frees the format block before the structure that points to it. Null data is accepted and does
  // nothing.
  HRESULT FreeRepresentation(GUID representation, LPVOID data) override {
    if (!(representation == AM_MEDIA_TYPE_REPRESENTATION)) return MF_E_UNSUPPORTED_REPRESENTATION;
    if (auto *am = static_cast<AM_MEDIA_TYPE *>(data)) {
      CoTaskMemFree(am->pbFormat);
      if (am->pUnk != nullptr) am->pUnk->Release();
      CoTaskMemFree(am);
    }
    return S_OK;
  }

  // The pointer leads into m_format, so it lives as long as this object, and a later call rewrites
  // what it points to.
  const WAVEFORMATEX *GetAudioFormat() override {
    std::lock_guard lock(m_store.mutex);
    if (!audio_format_of(this, &m_format)) return nullptr;
    return &m_format.Format;
  }

 private:
  // Looks up each of our items on the other side, then compares the counts. The first pass alone
  // would miss an item that only the other type has: {A} against {A, B} passes the loop but fails
  // on 1 against 2.
  bool same_items_except(IMFMediaType *other, REFGUID skip) {
    std::lock_guard lock(m_store.mutex);
    UINT32 their_count = 0;
    if (FAILED(other->GetCount(&their_count))) return false;
    std::size_t mine = 0;
    for (const auto &[key, value] : m_store.items) {
      if (key == skip) continue;
      ++mine;
      PROPVARIANT theirs;
      PropVariantInit(&theirs);
      if (FAILED(other->GetItem(key, &theirs))) return false;
      const bool equal = values_equal(value, theirs);
      PropVariantClear(&theirs);
      if (!equal) return false;
    }
    std::size_t theirs_counted = 0;
    for (UINT32 i = 0; i < their_count; ++i) {
      GUID key;
      if (SUCCEEDED(other->GetItemByIndex(i, &key, nullptr)) && !(key == skip)) ++theirs_counted;
    }
    return mine == theirs_counted;
  }

  bool m_audio;
  WAVEFORMATEXTENSIBLE m_format{};
};

// Swapping in the subtype's own Data1 makes the comparison test the rest of the GUID. Data1 must
// also fit the 16-bit wFormatTag, so PCM (1) passes and a four-character code does not.
bool is_tag_subtype(const GUID &subtype) {
  GUID base = mf_fourcc_guid(0);
  base.Data1 = subtype.Data1;
  return subtype == base && subtype.Data1 <= 0xFFFF;
}

}  // namespace

UINT32 get_u32(IMFAttributes *type, REFGUID key, UINT32 fallback) {
  UINT32 value = fallback;
  // The fallback is stored again on failure, so the result does not depend on what the failed call
  // left in value.
  if (FAILED(type->GetUINT32(key, &value))) value = fallback;
  return value;
}

GUID get_guid(IMFAttributes *type, REFGUID key) {
  GUID value = GUID_NULL;
  if (FAILED(type->GetGUID(key, &value))) value = GUID_NULL;
  return value;
}

// On failure the outputs are left as they were.
bool get_frame_size(IMFAttributes *type, UINT32 *width, UINT32 *height) {
  UINT64 packed = 0;
  if (FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &packed))) return false;
  *width = static_cast<UINT32>(packed >> 32);
  *height = static_cast<UINT32>(packed);
  return true;
}

bool audio_format_of(IMFAttributes *type, WAVEFORMATEXTENSIBLE *format) {
  if (!(get_guid(type, MF_MT_MAJOR_TYPE) == MFMediaType_Audio)) return false;
  *format = {};
  // From here on the output has been cleared; a type that is not audio returns before that and
  // leaves it untouched.
  const GUID subtype = get_guid(type, MF_MT_SUBTYPE);
  auto &f = format->Format;
  f.nChannels = static_cast<WORD>(get_u32(type, MF_MT_AUDIO_NUM_CHANNELS));
  f.nSamplesPerSec = get_u32(type, MF_MT_AUDIO_SAMPLES_PER_SECOND);
  f.nAvgBytesPerSec = get_u32(type, MF_MT_AUDIO_AVG_BYTES_PER_SECOND);
  f.nBlockAlign = static_cast<WORD>(get_u32(type, MF_MT_AUDIO_BLOCK_ALIGNMENT));
  f.wBitsPerSample = static_cast<WORD>(get_u32(type, MF_MT_AUDIO_BITS_PER_SAMPLE));
  UINT32 mask = 0, valid = 0;
  const bool has_mask = SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_CHANNEL_MASK, &mask));
  const bool has_valid = SUCCEEDED(type->GetUINT32(MF_MT_AUDIO_VALID_BITS_PER_SAMPLE, &valid));
  // Stereo 16-bit PCM with neither mask nor valid-bit count stays plain with tag 1. The same type
  // at 24 bits becomes extensible.
  const bool extensible = !is_tag_subtype(subtype) || f.nChannels > 2 || f.wBitsPerSample > 16 || has_mask || has_valid;
  if (!extensible) {
    f.wFormatTag = static_cast<WORD>(subtype.Data1);
    return true;
  }
  f.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.cbSize = 22;
  // Without a valid-bit count the whole container is taken as valid, so a 24-bit type gets 24.
  format->Samples.wValidBitsPerSample = static_cast<WORD>(has_valid ? valid : f.wBitsPerSample);
  format->dwChannelMask = mask;
  format->SubFormat = subtype;
  return true;
}

// The reverse of audio_format_of. The steps stop at the first failing setter, and attributes set
// before it stay on the type.
HRESULT init_audio_type(IMFAttributes *type, const WAVEFORMATEX *format) {
  GUID subtype = mf_fourcc_guid(format->wFormatTag);
  const auto *ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(format);
  const bool extensible = format->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  if (extensible) {
    // The sub-format, mask and valid bits lie in the 22 bytes after the plain header, so a smaller
    // cbSize means they cannot be read.
    if (format->cbSize < 22) return E_INVALIDARG;
    subtype = ext->SubFormat;
  }
  HRESULT hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, subtype);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, format->nChannels);
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, format->nSamplesPerSec);
  // Zero rate, alignment and bit-depth fields are left off the type rather than stored as 0.
  if (SUCCEEDED(hr) && format->nAvgBytesPerSec != 0) {
    hr = type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, format->nAvgBytesPerSec);
  }
  if (SUCCEEDED(hr) && format->nBlockAlign != 0) hr = type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, format->nBlockAlign);
  if (SUCCEEDED(hr) && format->wBitsPerSample != 0) {
    hr = type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, format->wBitsPerSample);
  }
  // This is the attribute IsCompressedFormat reads, so PCM and float types report as uncompressed.
  if (SUCCEEDED(hr) && (subtype == MFAudioFormat_PCM || subtype == MFAudioFormat_Float)) {
    hr = type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  }
  if (SUCCEEDED(hr) && extensible) {
    // Storing both values also makes audio_format_of choose the extensible form again when the
    // type is read back.
    hr = type->SetUINT32(MF_MT_AUDIO_VALID_BITS_PER_SAMPLE, ext->Samples.wValidBitsPerSample);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_CHANNEL_MASK, ext->dwChannelMask);
  } else if (SUCCEEDED(hr) && format->cbSize > 0) {
    // Extra bytes of a plain format (a codec's set-up data).
    hr = type->SetBlob(MF_MT_USER_DATA, reinterpret_cast<const UINT8 *>(format + 1), format->cbSize);
  }
  return hr;
}

}  // namespace zp::platform::mf

using namespace zp::platform::mf;

HRESULT MFCreateMediaType(IMFMediaType **type) {
  if (auto hr = armed_failure("MFCreateMediaType")) return *hr;
  return make_into<MediaType>(type, false);
}

HRESULT MFCreateAudioMediaType(const WAVEFORMATEX *format, IMFAudioMediaType **type) {
  if (auto hr = armed_failure("MFCreateAudioMediaType")) return *hr;
  if (format == nullptr || type == nullptr) return E_POINTER;
  *type = nullptr;
  // The new type is held here until it is filled in; a failure releases it and the caller's
  // pointer stays null.
  Ref<IMFAudioMediaType> made;
  if (const HRESULT hr = make_into<MediaType>(made.put(), true); FAILED(hr)) return hr;
  if (const HRESULT hr = init_audio_type(made.get(), format); FAILED(hr)) return hr;
  *type = made.detach();
  return S_OK;
}

HRESULT MFCalculateImageSize(REFGUID subtype, UINT32 width, UINT32 height, UINT32 *size) {
  if (size == nullptr) return E_POINTER;
  *size = 0;
  std::uint64_t bytes = 0;
  if (subtype == MFVideoFormat_RGB32 || subtype == MFVideoFormat_ARGB32) {
    bytes = std::uint64_t{width} * 4 * height;
  } else if (subtype == MFVideoFormat_NV12) {
    // Luma, then interleaved chroma at half height; odd sizes round up.
    const std::uint64_t even_width = (std::uint64_t{width} + 1) & ~std::uint64_t{1};
    // A 3x3 picture has 9 luma bytes and 2 chroma rows of 4 bytes, 17 in total; 1920x1080 gives
    // 3110400.
    bytes = std::uint64_t{width} * height + even_width * ((std::uint64_t{height} + 1) / 2);
  } else {
    return E_INVALIDARG;
  }
  // The total is checked before it is narrowed: 40000x40000 RGB32 needs 6400000000 bytes and is
  // refused, with *size left at 0.
  if (bytes > std::numeric_limits<UINT32>::max()) return E_INVALIDARG;
  *size = static_cast<UINT32>(bytes);
  return S_OK;
}

// Computes (a * b + d) / c, where d is a rounding term: 10 * 1 / 4 with d = 2 gives 12 / 4 = 3,
// and with d = 0 gives 2. Division truncates toward zero. A zero divisor gives the largest value,
// and results outside 64 bits are clamped to the nearer limit.
LONGLONG MFllMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG d) {
  constexpr LONGLONG k_max = std::numeric_limits<LONGLONG>::max();
  if (c == 0) return k_max;
  __extension__ using Wide = __int128;  // a * b needs 128 bits
  const Wide wide = (static_cast<Wide>(a) * b + d) / c;
  if (wide > k_max) return k_max;
  if (wide < std::numeric_limits<LONGLONG>::min()) return std::numeric_limits<LONGLONG>::min();
  return static_cast<LONGLONG>(wide);
}
