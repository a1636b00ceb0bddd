// The simulated Intel media runtime behind the Media SDK dispatcher's C API.
// There is no GPU: a session's work is done inside the call that asks for it.
// ENCODE runs the stand-in's lossless H.264 encoder over the surfaces the
// application's frame allocator hands out (Direct3D 11 textures of the
// session's device); VPP converts RGB4 to NV12 with the adapter's converter
// (sim/pixels.h). Sync points report what was done.
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault.h"
#include "base/mapped_memory.h"
#include "base/state.h"
#include "codec/h264_encoder.h"
#include "d3d11/graphics.h"
#include "d3d11/objects.h"
#include "mfx/mfx.h"
#include "sim/pixels.h"

namespace zp::platform {

// Runs sessions that encode or convert Direct3D 11 textures. Entry points work under the state
// lock, find the session by its handle, and let an armed status replace the real work. ENCODE and
// VPP can be initialised only after a device and a frame allocator are set. read_surface then
// turns a surface into a tight picture, which is encoded into a queue of held frames or passed to
// write_surface; success yields a sync point that SyncOperation spends. Restoring defaults drops
// the records but leaves sessions open, and the raised generation keeps those sessions from
// logging into newer records.
void MfxState::restore_defaults() {
  version = {};
  version.Major = 1;
  version.Minor = 19;
  encoder_rgb4 = true;
  init_count = 0;
  records.clear();
  ++generation;
}

MfxState &mfx_state() { return machine_state<MfxState>(); }

namespace {

using codec::H264Config;
using codec::H264Encoder;
using codec::H264Status;

// A frame the encoder took but has not handed out yet. Frames and pictures
// are frame-sized: the runtime's own memory, not the heap.
struct HeldFrame {
  MappedBytes bytes;
  bool idr = false;
  // Copied from the surface at submission, so a frame handed out by a later call still carries its
  // own time.
  mfxU64 time_stamp = 0;
};

// A tight NV12 picture.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  MappedBytes bytes;  // luma rows, then interleaved chroma rows
};

}  // namespace

// What one open session owns. Its address serves as the handle the application holds, so the
// object must stay in place until MFXClose erases it. ENCODE and VPP are initialised, reset and
// closed independently but share the device and the allocator.
struct MfxRuntimeSession {
  // Index into the state's records. It means something only while generation equals the state's,
  // because a restore empties that list.
  std::size_t record = 0;
  std::uint64_t generation = 0;
  std::optional<std::size_t> fixed_adapter;  // MFX_IMPL_HARDWARE2..4 name theirs; ANY binds at SetHandle
  Device *device = nullptr;                  // a reference held
  mfxFrameAllocator allocator{};             // a copy of the application's table
  bool has_allocator = false;

  struct {
    bool initialised = false;
    mfxVideoParam par{};  // as initialised, ExtParam cleared
    // Raw copies of the buffers given at Init, which GetVideoParam returns. The caller's own
    // buffers may be gone by then.
    std::vector<std::vector<std::uint8_t>> extensions;
    H264Encoder codec;
    // Its width and height are those of the picture, the crop size when one was given, and not
    // those of the surface.
    H264Config config;
    std::deque<HeldFrame> held;
  } encode;

  struct {
    bool initialised = false;
    mfxVideoParam par{};
  } vpp;

  std::map<std::uintptr_t, mfxStatus> syncs;  // open sync points and what they report

  // Gives back the reference taken in MFXVideoCORE_SetHandle.
  ~MfxRuntimeSession() {
    if (device != nullptr) device->Release();
  }
};

namespace {

std::uintptr_t g_next_sync = 0x5000;  // under the state lock; never reused

MfxState &state() { return mfx_state(); }

// The status a test armed for this entry point, if there is one. The double cast passes through
// the signed 32-bit type so that negative error codes keep their sign.
std::optional<mfxStatus> armed(std::string_view entry) {
  if (auto s = injected_status(entry)) return static_cast<mfxStatus>(static_cast<mfxI32>(*s));
  return std::nullopt;
}

// The handle is only compared as a map key and never dereferenced, so a closed or made-up handle
// yields null. The caller must hold the state lock while it uses the result.
MfxRuntimeSession *find(mfxSession session) {
  auto &s = state();
  auto it = s.open.find(session);
  return it == s.open.end() ? nullptr : it->second.get();
}

// Takes byte copies of the buffers and skips null entries, so the result can be shorter than
// count.
std::vector<std::vector<std::uint8_t>> copy_extensions(mfxExtBuffer **ext, mfxU16 count) {
  std::vector<std::vector<std::uint8_t>> out;
  if (ext == nullptr) return out;
  for (mfxU16 i = 0; i < count; ++i) {
    if (ext[i] == nullptr) continue;
    // At least the header is copied, even when BufferSz claims less, so a reader can count on
    // finding the id and size. The upper bound caps what one log entry stores.
    const std::size_t size = std::clamp<std::size_t>(ext[i]->BufferSz, sizeof(mfxExtBuffer), 4096);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(ext[i]);
    out.emplace_back(bytes, bytes + size);
  }
  return out;
}

// Appends the call to the session's record with a snapshot of its parameters, so later changes by
// the caller do not alter the log.
void log(MfxRuntimeSession &session, std::string entry, mfxStatus status, const void *params = nullptr,
         std::size_t size = 0, mfxExtBuffer **ext = nullptr, mfxU16 count = 0) {
  auto &s = state();
  // A session opened before the last restore has no record of its own any more; its index could
  // point at another session's.
  if (session.generation != s.generation || session.record >= s.records.size()) return;
  sim::MfxCall call{std::move(entry), status, {}, {}};
  if (params != nullptr) {
    const auto *bytes = static_cast<const std::uint8_t *>(params);
    call.params.assign(bytes, bytes + size);
  }
  call.extensions = copy_extensions(ext, count);
  s.records[session.record].calls.push_back(std::move(call));
}

// Logs a call that takes a parameter set and passes the status through, so callers can log and
// return in one statement. A null par is logged without parameters.
mfxStatus log_param(MfxRuntimeSession &session, std::string entry, mfxStatus status, const mfxVideoParam *par) {
  if (par == nullptr) {
    log(session, std::move(entry), status);
  } else {
    log(session, std::move(entry), status, par, sizeof *par, par->ExtParam, par->NumExtParam);
  }
  return status;
}

// The extension buffers a parameter set may carry, each with its size.
bool known_extension(const mfxExtBuffer &e, bool encoder) {
  struct Known {
    mfxU32 id;
    mfxU32 size;
    bool encoder;
  };
  static const Known known[] = {
      {MFX_EXTBUFF_CODING_OPTION, sizeof(mfxExtCodingOption), true},
      {MFX_EXTBUFF_CODING_OPTION2, sizeof(mfxExtCodingOption2), true},
      {MFX_EXTBUFF_CODING_OPTION3, sizeof(mfxExtCodingOption3), true},
      {MFX_EXTBUFF_ENCODED_FRAME_INFO, sizeof(mfxExtAVCEncodedFrameInfo), true},
      {MFX_EXTBUFF_ENCODER_RESET_OPTION, sizeof(mfxExtEncoderResetOption), true},
      {MFX_EXTBUFF_CODING_OPTION_SPSPPS, sizeof(mfxExtCodingOptionSPSPPS), true},
      {MFX_EXTBUFF_VPP_DONOTUSE, sizeof(mfxExtVPPDoNotUse), false},
  };
  for (const auto &k : known) {
    // The id alone is not enough: the buffer must belong to the component asked about and have
    // exactly the expected size.
    if (k.id == e.BufferId) return k.encoder == encoder && e.BufferSz == k.size;
  }
  return false;
}

// Null pointers, unknown buffers, a buffer twice.
mfxStatus check_extensions(const mfxVideoParam &par, bool encoder) {
  if (par.NumExtParam == 0) return MFX_ERR_NONE;
  if (par.ExtParam == nullptr) return MFX_ERR_NULL_PTR;
  for (mfxU16 i = 0; i < par.NumExtParam; ++i) {
    if (par.ExtParam[i] == nullptr) return MFX_ERR_NULL_PTR;
    if (!known_extension(*par.ExtParam[i], encoder)) return MFX_ERR_UNSUPPORTED;
    // Entries before i have already passed the null check, so they can be read here.
    for (mfxU16 j = 0; j < i; ++j) {
      if (par.ExtParam[j]->BufferId == par.ExtParam[i]->BufferId) return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
  }
  return MFX_ERR_NONE;
}

// Returns the first buffer with the id, or null. Null lists and null entries are tolerated, so it
// can run on lists that were not checked.
mfxExtBuffer *find_extension(mfxExtBuffer **ext, mfxU16 count, mfxU32 id) {
  if (ext == nullptr) return nullptr;
  for (mfxU16 i = 0; i < count; ++i) {
    if (ext[i] != nullptr && ext[i]->BufferId == id) return ext[i];
  }
  return nullptr;
}

// Copies the parameters into `out` without touching its own buffer list;
// out's buffers get the contents of in's buffers with the same id.
void copy_params(const mfxVideoParam &in, mfxVideoParam &out) {
  // Query may be called with the same structure as input and output; there is nothing to copy
  // then.
  if (&in == &out) return;
  mfxExtBuffer **ext = out.ExtParam;
  const mfxU16 count = out.NumExtParam;
  // The assignment overwrites the list pointer and count too, so both were saved and are put back.
  // Otherwise out would point at in's buffers.
  out = in;
  out.ExtParam = ext;
  out.NumExtParam = count;
  for (mfxU16 i = 0; ext != nullptr && i < count; ++i) {
    if (ext[i] == nullptr) continue;
    const mfxExtBuffer *from = find_extension(in.ExtParam, in.NumExtParam, ext[i]->BufferId);
    // Sizes must agree because the copy uses the source's size on the destination's memory.
    if (from != nullptr && from->BufferSz == ext[i]->BufferSz) std::memcpy(ext[i], from, from->BufferSz);
  }
}

// 66, 77 and 100 are the H.264 profile numbers for Baseline, Main and High; 0 means not given.
bool profile_ok(mfxU16 profile) { return profile == 0 || profile == 66 || profile == 77 || profile == 100; }

// The encoder's checks. Zero fields are "not given": Query lets them pass (the
// runtime would pick), Init needs them. Returns the status and whether the
// input format was the one refused (Query then answers FourCC 0).
mfxStatus check_encode(const mfxVideoParam &par, bool init, bool &fourcc_refused) {
  fourcc_refused = false;
  const mfxFrameInfo &f = par.mfx.FrameInfo;
  // The same defect is reported as an invalid parameter by Init and Reset, and as unsupported by
  // Query.
  const mfxStatus wrong = init ? MFX_ERR_INVALID_VIDEO_PARAM : MFX_ERR_UNSUPPORTED;
  // Null pointers and duplicates keep their own status in both modes; only an unknown buffer is
  // translated.
  if (auto e = check_extensions(par, true); e != MFX_ERR_NONE) return init && e == MFX_ERR_UNSUPPORTED ? wrong : e;
  if (par.mfx.CodecId != MFX_CODEC_AVC && (init || par.mfx.CodecId != 0)) return wrong;
  // This is the switch in the shared state that makes the encoder refuse RGB4, which leads an
  // application to convert through VPP first.
  if (f.FourCC == MFX_FOURCC_RGB4 && !state().encoder_rgb4) {
    fourcc_refused = true;
    return wrong;
  }
  if (f.FourCC != MFX_FOURCC_NV12 && f.FourCC != MFX_FOURCC_RGB4 && (init || f.FourCC != 0)) {
    fourcc_refused = true;
    return wrong;
  }
  // In Query mode the size is checked as soon as one side is given, so a width without a height is
  // refused, while both at zero pass.
  const bool sized = f.Width != 0 || f.Height != 0 || init;
  if (sized) {
    // Surfaces are whole macroblocks: 1920x1088 passes and 1920x1080 does not. The visible 1080
    // rows are expressed through CropH.
    if (f.Width == 0 || f.Height == 0 || f.Width % 16 != 0 || f.Height % 16 != 0 || f.Width > 4096 ||
        f.Height > 4096) {
      return wrong;
    }
    // The picture must start at the surface's origin. Even crop sizes are needed because NV12 has
    // one chroma sample pair per 2x2 pixels. A zero crop passes and means the full surface.
    if (f.CropX != 0 || f.CropY != 0 || f.CropW > f.Width || f.CropH > f.Height || f.CropW % 2 != 0 ||
        f.CropH % 2 != 0) {
      return wrong;
    }
  }
  // Both parts at zero are allowed, and codec_config then uses 30/1; one zero part alone is
  // refused.
  if (init && ((f.FrameRateExtN == 0) != (f.FrameRateExtD == 0))) return wrong;
  if (!profile_ok(par.mfx.CodecProfile)) return wrong;
  const mfxU16 rc = par.mfx.RateControlMethod;
  if (rc != MFX_RATECONTROL_CBR && rc != MFX_RATECONTROL_VBR && rc != MFX_RATECONTROL_CQP &&
      (init || rc != 0)) {
    return wrong;
  }
  // H.264 quantisers for 8-bit video end at 51. The fields are tested only for CQP, where they
  // carry quantisers.
  if (rc == MFX_RATECONTROL_CQP && (par.mfx.QPI > 51 || par.mfx.QPP > 51 || par.mfx.QPB > 51)) return wrong;
  if (init && par.IOPattern != MFX_IOPATTERN_IN_VIDEO_MEMORY) return wrong;
  return MFX_ERR_NONE;
}

// Expects parameters that passed check_encode, and fills what was left at zero. A 1920x1088
// surface with a 1920x1080 crop is encoded as 1920x1080; without a profile or rate it becomes
// profile 100 at 30/1.
H264Config codec_config(const mfxVideoParam &par) {
  const mfxFrameInfo &f = par.mfx.FrameInfo;
  H264Config c;
  c.width = f.CropW != 0 ? f.CropW : f.Width;
  c.height = f.CropH != 0 ? f.CropH : f.Height;
  c.profile_idc = par.mfx.CodecProfile != 0 ? par.mfx.CodecProfile : 100;
  c.frame_rate_num = f.FrameRateExtN != 0 ? f.FrameRateExtN : 30;
  c.frame_rate_den = f.FrameRateExtD != 0 ? f.FrameRateExtD : 1;
  // 0 (the runtime's choice) and 0xFFFF (intra refresh) never repeat the IDR.
  c.gop_length = par.mfx.GopPicSize == 0 || par.mfx.GopPicSize == 0xFFFF ? codec::kInfiniteGop : par.mfx.GopPicSize;
  return c;
}

// The largest access unit of a frame: every macroblock as raw samples.
mfxU16 buffer_size_kb(const H264Config &c) {
  const std::size_t mbs = std::size_t{(c.width + 15) / 16} * ((c.height + 15) / 16);
  const std::size_t bytes = mbs * 400 + 4096;
  return static_cast<mfxU16>(std::min<std::size_t>((bytes + 1023) / 1024, 0xFFFF));
}

// The surface's texture behind the application's allocator, copied out as a
// tight NV12 picture of `width` x `height` (RGB4 converted).
mfxStatus read_surface(MfxRuntimeSession &session, const mfxFrameSurface1 &surface, mfxU32 fourcc,
                       std::uint32_t width, std::uint32_t height, const char *entry, Picture &out) {
  // The texture is resolved anew for each call by asking the allocator, with MemId as the
  // application's own key.
  if (!session.has_allocator || session.allocator.GetHDL == nullptr) return MFX_ERR_INVALID_HANDLE;
  mfxHDLPair pair{};
  // Statuses below MFX_ERR_NONE are errors and positive ones are warnings, so a warning with a
  // usable handle is accepted.
  if (session.allocator.GetHDL(session.allocator.pthis, surface.Data.MemId, reinterpret_cast<mfxHDL *>(&pair)) <
          MFX_ERR_NONE ||
      pair.first == nullptr) {
    return MFX_ERR_INVALID_HANDLE;
  }
  Texture *texture = texture_of(static_cast<ID3D11Texture2D *>(pair.first));
  // A texture of another device is refused, even when that device sits on the same adapter.
  if (texture == nullptr || texture->device() != session.device) return MFX_ERR_INVALID_HANDLE;
  // The second half of the pair is not a pointer but the subresource index carried in a
  // pointer-sized field.
  const auto sub_index = reinterpret_cast<std::uintptr_t>(pair.second);
  MappedBytes bytes;
  std::size_t pitch = 0;
  DXGI_FORMAT format{};
  {
    auto &g = graphics_state();
    // The graphics lock covers just the checks and the raw copy; the row-by-row work below runs on
    // the private copy.
    std::lock_guard lock(g.mutex);
    const Storage &storage = *texture->storage();
    if (sub_index >= storage.subresources.size()) return MFX_ERR_INVALID_HANDLE;
    const Subresource &sub = storage.subresources[sub_index];
    format = storage.desc.Format;
    // The texture may be larger than the picture, and the surplus on the right and at the bottom
    // is ignored.
    if (sub.width < width || sub.height < height) return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    check_access(g, storage, session.device->id(), entry);
    bytes.assign(sub.bytes.begin(), sub.bytes.end());
    pitch = sub.row_pitch;
    out.height = sub.height;  // for the chroma offset below
  }
  // out.height carried the texture's height out of the locked block and now takes the picture's
  // height.
  const std::uint32_t rows = out.height;
  out.width = width;
  out.height = height;
  // NV12 takes one and a half bytes per pixel: 1920x1080 needs 3110400, with chroma from byte
  // 2073600.
  out.bytes.assign(std::size_t{width} * height * 3 / 2, 0);
  std::uint8_t *y = out.bytes.data();
  std::uint8_t *uv = y + std::size_t{width} * height;
  if (fourcc == MFX_FOURCC_NV12 && format == DXGI_FORMAT_NV12) {
    for (std::uint32_t r = 0; r < height; ++r) std::memcpy(y + std::size_t{r} * width, &bytes[r * pitch], width);
    // Chroma begins after the texture's rows, not the picture's. For a 1080-row picture in a
    // 1088-row texture the offset is pitch * 1088.
    const std::uint8_t *chroma = bytes.data() + pitch * rows;
    for (std::uint32_t r = 0; r < height / 2; ++r) {
      std::memcpy(uv + std::size_t{r} * width, chroma + r * pitch, width);
    }
    return MFX_ERR_NONE;
  }
  if (fourcc == MFX_FOURCC_RGB4 && format == DXGI_FORMAT_B8G8R8A8_UNORM) {
    return sim::bgra_to_nv12({bytes.data(), pitch, width, height}, {y, width, uv, width, width, height})
               ? MFX_ERR_NONE
               : MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
  }
  return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;  // the texture is not in the surface's format
}

// Writes a tight NV12 picture into the NV12 texture behind a surface.
mfxStatus write_surface(MfxRuntimeSession &session, const mfxFrameSurface1 &surface, const Picture &picture) {
  if (!session.has_allocator || session.allocator.GetHDL == nullptr) return MFX_ERR_INVALID_HANDLE;
  mfxHDLPair pair{};
  if (session.allocator.GetHDL(session.allocator.pthis, surface.Data.MemId, reinterpret_cast<mfxHDL *>(&pair)) <
          MFX_ERR_NONE ||
      pair.first == nullptr) {
    return MFX_ERR_INVALID_HANDLE;
  }
  Texture *texture = texture_of(static_cast<ID3D11Texture2D *>(pair.first));
  if (texture == nullptr || texture->device() != session.device) return MFX_ERR_INVALID_HANDLE;
  const auto sub_index = reinterpret_cast<std::uintptr_t>(pair.second);
  auto &g = graphics_state();
  std::lock_guard lock(g.mutex);
  Storage &storage = *texture->storage();
  if (sub_index >= storage.subresources.size() || storage.desc.Format != DXGI_FORMAT_NV12) {
    return MFX_ERR_INVALID_HANDLE;
  }
  Subresource &sub = storage.subresources[sub_index];
  // Checked before the first write, so a texture that is too small is left as it was.
  if (sub.width < picture.width || sub.height < picture.height) return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
  check_access(g, storage, session.device->id(), "MFXVideoVPP_RunFrameVPPAsync");
  const std::size_t w = picture.width;
  const std::uint8_t *y = picture.bytes.data();
  const std::uint8_t *uv = y + w * picture.height;
  // As when reading, chroma is placed by the texture's own height. Bytes beyond the picture keep
  // their old values.
  std::uint8_t *chroma = sub.bytes.data() + std::size_t{sub.row_pitch} * sub.height;
  for (std::uint32_t r = 0; r < picture.height; ++r) std::memcpy(&sub.bytes[r * sub.row_pitch], y + r * w, w);
  for (std::uint32_t r = 0; r < picture.height / 2; ++r) std::memcpy(chroma + r * sub.row_pitch, uv + r * w, w);
  return MFX_ERR_NONE;
}

// Records the status under a fresh id and hands the id out as an opaque handle. The counter is
// shared by all sessions, so one session's sync point is not found in another's table.
mfxSyncPoint new_sync(MfxRuntimeSession &session, mfxStatus status) {
  const std::uintptr_t id = g_next_sync++;
  session.syncs[id] = status;
  return reinterpret_cast<mfxSyncPoint>(id);
}

// Which of the flagged adapters a hardware implementation value names.
std::optional<mfxStatus> choose_adapter(mfxIMPL impl, std::optional<std::size_t> &fixed) {
  // The low byte holds the implementation and the next byte the acceleration interface.
  const mfxIMPL base = impl & 0xFF;
  const mfxIMPL via = impl & 0xFF00;
  if (via != 0 && via != MFX_IMPL_VIA_D3D11 && via != MFX_IMPL_VIA_ANY) return MFX_ERR_UNSUPPORTED;
  std::vector<std::size_t> flagged;
  {
    auto &g = graphics_state();
    std::lock_guard lock(g.mutex);
    // Collects indices into the full adapter list, so the chosen index can later be compared with
    // a device's adapter_index.
    for (std::size_t i = 0; i < g.adapters.size(); ++i) {
      if (g.adapters[i].media_sdk) flagged.push_back(i);
    }
  }
  if (flagged.empty()) return MFX_ERR_UNSUPPORTED;  // no Intel device: what the dispatcher answers
  switch (base) {
    case MFX_IMPL_AUTO:
    case MFX_IMPL_AUTO_ANY:
    case MFX_IMPL_HARDWARE_ANY:
      return std::nullopt;
    case MFX_IMPL_HARDWARE:
    case MFX_IMPL_HARDWARE2:
    case MFX_IMPL_HARDWARE3:
    case MFX_IMPL_HARDWARE4: {
      // MFX_IMPL_HARDWARE does not directly precede MFX_IMPL_HARDWARE2 in the enumeration, so it
      // is mapped on its own. With adapters 0 and 2 flagged, HARDWARE gives 0, HARDWARE2 gives 2
      // and HARDWARE3 is refused.
      const std::size_t n = base == MFX_IMPL_HARDWARE ? 0 : base - MFX_IMPL_HARDWARE2 + 1;
      if (n >= flagged.size()) return MFX_ERR_UNSUPPORTED;
      fixed = flagged[n];
      return std::nullopt;
    }
    default:
      return MFX_ERR_UNSUPPORTED;  // no software implementation here
  }
}

// The minor version matters only when the majors are equal. Against 1.19, a request for 1.19 or
// 0.0 passes and 1.20 fails.
bool version_at_most(const mfxVersion &asked, const mfxVersion &have) {
  return asked.Major < have.Major || (asked.Major == have.Major && asked.Minor <= have.Minor);
}

// The common start of an entry point. It expects a parameter named session and leaves two names in
// the function: the lock, held until return, and s, the session found. An armed status is logged
// and returned before arguments are looked at, but an unknown handle takes precedence over it.
#define ZP_MFX_SESSION(entry)                                   \
  std::lock_guard lock(state().mutex);                          \
  MfxRuntimeSession *s = find(session);                         \
  if (s == nullptr) return MFX_ERR_INVALID_HANDLE;              \
  if (auto injected = armed(entry)) {                           \
    log(*s, entry, *injected);                                  \
    return *injected;                                           \
  }

// Answers for entry points the runtime does not implement. The handle is still checked and the
// attempt still logged; armed statuses are not asked for.
mfxStatus unsupported(mfxSession session, const char *entry) {
  std::lock_guard lock(state().mutex);
  MfxRuntimeSession *s = find(session);
  if (s == nullptr) return MFX_ERR_INVALID_HANDLE;
  log(*s, entry, MFX_ERR_UNSUPPORTED);
  return MFX_ERR_UNSUPPORTED;
}

// Shared by MFXInit and MFXInitEx, so both count, log and fail under the name MFXInitEx.
mfxStatus init_session(mfxInitParam par, mfxSession *session) {
  auto &st = state();
  std::lock_guard lock(st.mutex);
  // Counted before any check, so refused attempts are included.
  ++st.init_count;
  // An armed status leaves the caller's handle variable unwritten; refusals after the null check
  // leave it null.
  if (auto injected = armed("MFXInitEx")) return *injected;
  if (session == nullptr) return MFX_ERR_NULL_PTR;
  *session = nullptr;
  if (!version_at_most(par.Version, st.version)) return MFX_ERR_UNSUPPORTED;
  std::optional<std::size_t> fixed;
  if (auto refused = choose_adapter(par.Implementation, fixed)) return *refused;
  auto made = std::make_unique<MfxRuntimeSession>();
  made->generation = st.generation;
  // The index the new record is about to get; nothing may be added to records before the push
  // below.
  made->record = st.records.size();
  made->fixed_adapter = fixed;
  // Moving the unique_ptr into the map later does not move the session itself, so this address
  // stays valid as the handle.
  void *handle = made.get();
  sim::MfxSession record{static_cast<mfxSession>(handle), fixed, true, {}};
  st.records.push_back(std::move(record));
  // Must follow the push: log drops calls whose record does not exist yet.
  log(*made, "MFXInitEx", MFX_ERR_NONE, &par, sizeof par, par.ExtParam, par.NumExtParam);
  st.open[handle] = std::move(made);
  *session = static_cast<mfxSession>(handle);
  return MFX_ERR_NONE;
}

}  // namespace

}  // namespace zp::platform

using namespace zp::platform;

extern "C" {

// ---- sessions ----

mfxStatus MFXInitEx(mfxInitParam par, mfxSession *session) { return init_session(par, session); }

// Without a version the request stays at 0.0, which version_at_most accepts against the default
// 1.19.
mfxStatus MFXInit(mfxIMPL impl, mfxVersion *ver, mfxSession *session) {
  mfxInitParam par{};
  par.Implementation = impl;
  if (ver != nullptr) par.Version = *ver;
  return init_session(par, session);
}

mfxStatus MFXClose(mfxSession session) {
  ZP_MFX_SESSION("MFXClose");
  // Logged before the erase below, which destroys the session s points to.
  log(*s, "MFXClose", MFX_ERR_NONE);
  auto &st = state();
  // The record outlives the session and is only marked closed. A session from before a restore
  // skips this, since its index may now belong to another session.
  if (s->generation == st.generation && s->record < st.records.size()) st.records[s->record].open = false;
  st.open.erase(session);
  return MFX_ERR_NONE;
}

mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL *impl) {
  ZP_MFX_SESSION("MFXQueryIMPL");
  if (impl == nullptr) return MFX_ERR_NULL_PTR;
  *impl = MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11;
  return MFX_ERR_NONE;
}

mfxStatus MFXQueryVersion(mfxSession session, mfxVersion *version) {
  ZP_MFX_SESSION("MFXQueryVersion");
  if (version == nullptr) return MFX_ERR_NULL_PTR;
  *version = state().version;
  // Logged after the answer is written, so the entry holds the version that was reported.
  log(*s, "MFXQueryVersion", MFX_ERR_NONE, version, sizeof *version);
  return MFX_ERR_NONE;
}

mfxStatus MFXJoinSession(mfxSession session, mfxSession) { return unsupported(session, "MFXJoinSession"); }
mfxStatus MFXDisjoinSession(mfxSession session) { return unsupported(session, "MFXDisjoinSession"); }
mfxStatus MFXCloneSession(mfxSession session, mfxSession *) { return unsupported(session, "MFXCloneSession"); }
mfxStatus MFXSetPriority(mfxSession session, mfxPriority) { return unsupported(session, "MFXSetPriority"); }
mfxStatus MFXGetPriority(mfxSession session, mfxPriority *) { return unsupported(session, "MFXGetPriority"); }
mfxStatus MFXDoWork(mfxSession session) { return unsupported(session, "MFXDoWork"); }

// ---- core ----

mfxStatus MFXVideoCORE_SetBufferAllocator(mfxSession session, mfxBufferAllocator *) {
  return unsupported(session, "MFXVideoCORE_SetBufferAllocator");
}

mfxStatus MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator *allocator) {
  ZP_MFX_SESSION("MFXVideoCORE_SetFrameAllocator");
  // Not while a component works on the surfaces of the allocator it has.
  if (s->encode.initialised || s->vpp.initialised) {
    log(*s, "MFXVideoCORE_SetFrameAllocator", MFX_ERR_UNDEFINED_BEHAVIOR);
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  }
  // The table is copied, so the caller's structure may go away, but pthis and the functions in it
  // must remain usable. A null allocator clears the current one, and Init is then refused.
  s->has_allocator = allocator != nullptr;
  s->allocator = allocator != nullptr ? *allocator : mfxFrameAllocator{};
  log(*s, "MFXVideoCORE_SetFrameAllocator", MFX_ERR_NONE);
  return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
  ZP_MFX_SESSION("MFXVideoCORE_SetHandle");
  // Logs just the handle type with the status, as the parameter of this call.
  auto answer = [&](mfxStatus status) {
    log(*s, "MFXVideoCORE_SetHandle", status, &type, sizeof type);
    return status;
  };
  if (type != MFX_HANDLE_D3D11_DEVICE) return answer(MFX_ERR_UNSUPPORTED);
  if (hdl == nullptr) return answer(MFX_ERR_NULL_PTR);
  if (s->device != nullptr) return answer(MFX_ERR_UNDEFINED_BEHAVIOR);  // set once per session
  // The cast succeeds only for a device object of this platform; another implementation of
  // ID3D11Device gives null and is refused.
  auto *device = dynamic_cast<Device *>(static_cast<ID3D11Device *>(hdl));
  if (device == nullptr || !device->adapter().media_sdk) return answer(MFX_ERR_INVALID_HANDLE);
  // A session opened for a particular adapter accepts a device on that adapter only. One opened
  // with an ANY value takes whichever flagged adapter the device is on.
  if (s->fixed_adapter && *s->fixed_adapter != device->adapter_index()) return answer(MFX_ERR_INVALID_HANDLE);
  device->AddRef();
  s->device = device;
  auto &st = state();
  // Now the adapter is known for certain, so the session's record is brought up to date.
  if (s->generation == st.generation && s->record < st.records.size()) {
    st.records[s->record].adapter = device->adapter_index();
  }
  return answer(MFX_ERR_NONE);
}

mfxStatus MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL *hdl) {
  ZP_MFX_SESSION("MFXVideoCORE_GetHandle");
  if (hdl == nullptr) return MFX_ERR_NULL_PTR;
  // Before SetHandle there is no device to report, which is answered as not found.
  if (type != MFX_HANDLE_D3D11_DEVICE || s->device == nullptr) return MFX_ERR_NOT_FOUND;
  *hdl = static_cast<ID3D11Device *>(s->device);
  return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_QueryPlatform(mfxSession session, mfxPlatform *) {
  return unsupported(session, "MFXVideoCORE_QueryPlatform");
}

// Reports the status stored at submission and spends the sync point, so a second call with it gets
// MFX_ERR_INVALID_HANDLE. The work was finished inside the submitting call, so wait is logged but
// nothing is waited for.
mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
  std::lock_guard lock(state().mutex);
  MfxRuntimeSession *s = find(session);
  if (s == nullptr) return MFX_ERR_INVALID_HANDLE;
  if (syncp == nullptr) return MFX_ERR_NULL_PTR;
  auto it = s->syncs.find(reinterpret_cast<std::uintptr_t>(syncp));
  if (it == s->syncs.end()) return MFX_ERR_INVALID_HANDLE;  // spent, or another session's
  // Asked only once the sync point is known to be valid, which is why the usual macro is not used
  // here.
  if (auto injected = armed("MFXVideoCORE_SyncOperation")) {
    log(*s, "MFXVideoCORE_SyncOperation", *injected, &wait, sizeof wait);
    // A positive status, such as one saying the work is still running, keeps the sync point so the
    // caller can ask again.
    if (*injected < MFX_ERR_NONE) s->syncs.erase(it);  // a failed operation is over
    return *injected;
  }
  const mfxStatus status = it->second;
  s->syncs.erase(it);
  log(*s, "MFXVideoCORE_SyncOperation", status, &wait, sizeof wait);
  return status;
}

// ---- ENCODE ----

mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam *in, mfxVideoParam *out) {
  ZP_MFX_SESSION("MFXVideoENCODE_Query");
  if (out == nullptr) return log_param(*s, "MFXVideoENCODE_Query", MFX_ERR_NULL_PTR, in);
  if (in == nullptr) {
    // Which fields can be set: a 1 in each.
    mfxExtBuffer **ext = out->ExtParam;
    // The caller's buffer list is saved across the reset of the structure and put back unchanged.
    const mfxU16 count = out->NumExtParam;
    *out = mfxVideoParam{};
    out->ExtParam = ext;
    out->NumExtParam = count;
    out->AsyncDepth = 1;
    out->IOPattern = 1;
    auto &m = out->mfx;
    m.CodecId = m.CodecProfile = m.CodecLevel = m.TargetUsage = m.GopPicSize = m.GopRefDist = 1;
    m.RateControlMethod = m.TargetKbps = m.MaxKbps = m.BufferSizeInKB = m.InitialDelayInKB = 1;
    m.FrameInfo.FourCC = m.FrameInfo.Width = m.FrameInfo.Height = m.FrameInfo.CropW = m.FrameInfo.CropH = 1;
    return log_param(*s, "MFXVideoENCODE_Query", MFX_ERR_NONE, out);
  }
  bool refused = false;
  mfxStatus status = check_encode(*in, false, refused);
  // The output's own buffer list must be valid too, because copy_params writes into those buffers.
  if (status == MFX_ERR_NONE && check_extensions(*out, true) != MFX_ERR_NONE) status = check_extensions(*out, true);
  // A reset that needs a larger frame than the encoder was made for.
  if (status == MFX_ERR_NONE && s->encode.initialised &&
      find_extension(in->ExtParam, in->NumExtParam, MFX_EXTBUFF_ENCODER_RESET_OPTION) != nullptr &&
      (in->mfx.FrameInfo.Width > s->encode.par.mfx.FrameInfo.Width ||
       in->mfx.FrameInfo.Height > s->encode.par.mfx.FrameInfo.Height)) {
    // With an encoder made for 1280x720, asking about 1920x1088 together with the reset option
    // ends here.
    status = MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
  }
  // Logged before the copy: when in and out are the same structure, clearing FourCC below would
  // change what the log shows.
  log_param(*s, "MFXVideoENCODE_Query", status, in);
  if (status == MFX_ERR_NULL_PTR) return status;
  // The parameters are copied even for an unsupported set, so the caller can compare the two. A
  // null pointer among the arguments ends the call before this.
  copy_params(*in, *out);
  // The zero tells the caller which field was refused.
  if (refused) out->mfx.FrameInfo.FourCC = 0;
  return status;
}

mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam *par, mfxFrameAllocRequest *request) {
  ZP_MFX_SESSION("MFXVideoENCODE_QueryIOSurf");
  if (par == nullptr || request == nullptr) return log_param(*s, "MFXVideoENCODE_QueryIOSurf", MFX_ERR_NULL_PTR, par);
  bool refused = false;
  // The surfaces of a format the encoder refuses can still be counted: the
  // application asks before it decides on a conversion.
  const mfxStatus status = check_encode(*par, false, refused);
  // A positive status does not stop the call, and neither does a refused FourCC.
  if (status < MFX_ERR_NONE && !refused) {
    return log_param(*s, "MFXVideoENCODE_QueryIOSurf", MFX_ERR_INVALID_VIDEO_PARAM, par);
  }
  *request = mfxFrameAllocRequest{};
  request->Info = par->mfx.FrameInfo;
  request->Type = MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;
  request->NumFrameMin = 1;
  // Uses the same default depth of 4 that Init stores when none is given.
  request->NumFrameSuggested = par->AsyncDepth != 0 ? par->AsyncDepth : 4;
  return log_param(*s, "MFXVideoENCODE_QueryIOSurf", MFX_ERR_NONE, par);
}

mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam *par) {
  ZP_MFX_SESSION("MFXVideoENCODE_Init");
  if (par == nullptr) return log_param(*s, "MFXVideoENCODE_Init", MFX_ERR_NULL_PTR, par);
  // A second Init needs a Close first; Reset is the way to change a running encoder.
  if (s->encode.initialised) return log_param(*s, "MFXVideoENCODE_Init", MFX_ERR_UNDEFINED_BEHAVIOR, par);
  if (s->device == nullptr || !s->has_allocator) {
    return log_param(*s, "MFXVideoENCODE_Init", MFX_ERR_INVALID_HANDLE, par);
  }
  bool refused = false;
  mfxStatus status = check_encode(*par, true, refused);
  if (status != MFX_ERR_NONE) return log_param(*s, "MFXVideoENCODE_Init", status, par);
  const H264Config config = codec_config(*par);
  // Configured as a local first, so a refused configuration leaves the session's encoder state
  // untouched.
  H264Encoder codec;
  if (codec.configure(config) != H264Status::ok) {
    return log_param(*s, "MFXVideoENCODE_Init", MFX_ERR_INVALID_VIDEO_PARAM, par);
  }
  s->encode.codec = std::move(codec);
  s->encode.config = config;
  s->encode.par = *par;
  // The stored copy must not keep pointers into the caller's memory; the contents are kept
  // separately in extensions.
  s->encode.par.ExtParam = nullptr;
  s->encode.par.NumExtParam = 0;
  auto &kept = s->encode.par;
  // The zeros are replaced so that GetVideoParam reports the values in use.
  if (kept.AsyncDepth == 0) kept.AsyncDepth = 4;
  if (kept.mfx.CodecProfile == 0) kept.mfx.CodecProfile = static_cast<mfxU16>(config.profile_idc);
  // Replaces whatever size the caller asked for: the application sizes its bitstream buffer from
  // this, and raw samples need more room than a compressed stream.
  kept.mfx.BufferSizeInKB = buffer_size_kb(config);
  s->encode.extensions = copy_extensions(par->ExtParam, par->NumExtParam);
  s->encode.held.clear();
  s->encode.initialised = true;
  return log_param(*s, "MFXVideoENCODE_Init", MFX_ERR_NONE, par);
}

// Changes a running encoder in place. Frames still held stay in the queue and the buffers kept
// from Init are not replaced.
mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam *par) {
  ZP_MFX_SESSION("MFXVideoENCODE_Reset");
  if (par == nullptr) return log_param(*s, "MFXVideoENCODE_Reset", MFX_ERR_NULL_PTR, par);
  if (!s->encode.initialised) return log_param(*s, "MFXVideoENCODE_Reset", MFX_ERR_NOT_INITIALIZED, par);
  bool refused = false;
  // Checked by the strict Init rules, so fields left at zero are judged as they are there.
  mfxStatus status = check_encode(*par, true, refused);
  const auto &f = par->mfx.FrameInfo;
  if (status == MFX_ERR_NONE &&
      (f.Width > s->encode.par.mfx.FrameInfo.Width || f.Height > s->encode.par.mfx.FrameInfo.Height)) {
    status = MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;  // only within the size it was made for
  }
  if (status != MFX_ERR_NONE) return log_param(*s, "MFXVideoENCODE_Reset", status, par);
  const H264Config config = codec_config(*par);
  if (s->encode.codec.reconfigure(config, false, false) != H264Status::ok) {
    return log_param(*s, "MFXVideoENCODE_Reset", MFX_ERR_INVALID_VIDEO_PARAM, par);
  }
  s->encode.config = config;
  const mfxU16 async_depth = s->encode.par.AsyncDepth;
  s->encode.par = *par;
  s->encode.par.ExtParam = nullptr;
  s->encode.par.NumExtParam = 0;
  // A depth of 0 means unchanged here, unlike in Init, where it selects the default.
  if (s->encode.par.AsyncDepth == 0) s->encode.par.AsyncDepth = async_depth;
  if (s->encode.par.mfx.CodecProfile == 0) s->encode.par.mfx.CodecProfile = static_cast<mfxU16>(config.profile_idc);
  s->encode.par.mfx.BufferSizeInKB = buffer_size_kb(config);
  return log_param(*s, "MFXVideoENCODE_Reset", MFX_ERR_NONE, par);
}

// Held frames are dropped, so an application that wants them must drain first. Sync points already
// handed out can still be spent, and a further Init is allowed.
mfxStatus MFXVideoENCODE_Close(mfxSession session) {
  ZP_MFX_SESSION("MFXVideoENCODE_Close");
  const mfxStatus status = s->encode.initialised ? MFX_ERR_NONE : MFX_ERR_NOT_INITIALIZED;
  s->encode.initialised = false;
  s->encode.held.clear();
  log(*s, "MFXVideoENCODE_Close", status);
  return status;
}

mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam *par) {
  ZP_MFX_SESSION("MFXVideoENCODE_GetVideoParam");
  if (par == nullptr) return log_param(*s, "MFXVideoENCODE_GetVideoParam", MFX_ERR_NULL_PTR, par);
  if (!s->encode.initialised) return log_param(*s, "MFXVideoENCODE_GetVideoParam", MFX_ERR_NOT_INITIALIZED, par);
  // Besides the verdict, this ensures that the list and its entries are not null, which the loop
  // below relies on.
  if (auto e = check_extensions(*par, true); e != MFX_ERR_NONE) {
    return log_param(*s, "MFXVideoENCODE_GetVideoParam", e, par);
  }
  mfxExtBuffer **ext = par->ExtParam;
  const mfxU16 count = par->NumExtParam;
  *par = s->encode.par;
  par->ExtParam = ext;
  par->NumExtParam = count;
  mfxStatus status = MFX_ERR_NONE;
  for (mfxU16 i = 0; i < count; ++i) {
    if (ext[i]->BufferId == MFX_EXTBUFF_CODING_OPTION_SPSPPS) {
      auto &b = *reinterpret_cast<mfxExtCodingOptionSPSPPS *>(ext[i]);
      const std::vector<std::uint8_t> header = s->encode.codec.sequence_header();
      // SPS and PPS each begin with a four-byte start code: the second one
      // starts the PPS.
      std::size_t split = header.size();
      // The search starts at 4 to step over the first start code. If the SPS unit is 20 bytes long
      // with its start code, split becomes 20. Without a second start code split stays at the full
      // size and the PPS part is empty.
      for (std::size_t k = 4; k + 4 <= header.size(); ++k) {
        if (header[k] == 0 && header[k + 1] == 0 && header[k + 2] == 0 && header[k + 3] == 1) {
          split = k;
          break;
        }
      }
      const std::size_t pps = header.size() - split;
      if (b.SPSBuffer == nullptr || b.PPSBuffer == nullptr) {
        status = MFX_ERR_NULL_PTR;
      } else if (b.SPSBufSize < split || b.PPSBufSize < pps) {
        status = MFX_ERR_NOT_ENOUGH_BUFFER;
      } else {
        std::memcpy(b.SPSBuffer, header.data(), split);
        std::memcpy(b.PPSBuffer, header.data() + split, pps);
        b.SPSBufSize = static_cast<mfxU16>(split);
        b.PPSBufSize = static_cast<mfxU16>(pps);
      }
    } else {
      // The buffers given at Init, as kept.
      for (const auto &kept : s->encode.extensions) {
        mfxExtBuffer header{};
        // The kept bytes have no guaranteed alignment for the structure, so the header is copied
        // out before it is read.
        std::memcpy(&header, kept.data(), sizeof header);
        if (header.BufferId == ext[i]->BufferId && kept.size() == ext[i]->BufferSz) {
          std::memcpy(ext[i], kept.data(), kept.size());
        }
      }
    }
  }
  return log_param(*s, "MFXVideoENCODE_GetVideoParam", status, par);
}

mfxStatus MFXVideoENCODE_GetEncodeStat(mfxSession session, mfxEncodeStat *) {
  return unsupported(session, "MFXVideoENCODE_GetEncodeStat");
}

// Encodes the given surface at once, appends the result to the held queue, and then hands out the
// oldest held frame. A null surface only drains. If the first frame is held by an armed
// MFX_ERR_MORE_DATA, the next call encodes frame 2 but returns frame 1, and a drain call then
// returns frame 2.
mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl *ctrl, mfxFrameSurface1 *surface,
                                         mfxBitstream *bs, mfxSyncPoint *syncp) {
  constexpr const char *entry = "MFXVideoENCODE_EncodeFrameAsync";
  std::lock_guard lock(state().mutex);
  MfxRuntimeSession *s = find(session);
  if (s == nullptr) return MFX_ERR_INVALID_HANDLE;
  auto injected = armed(entry);
  auto answer = [&](mfxStatus status) {
    log(*s, entry, status, surface, surface != nullptr ? sizeof *surface : 0);
    return status;
  };
  // A frame held on demand is taken like any other; other armed statuses do nothing.
  if (injected && !(*injected == MFX_ERR_MORE_DATA && surface != nullptr)) return answer(*injected);
  if (!s->encode.initialised) return answer(MFX_ERR_NOT_INITIALIZED);
  if (bs == nullptr || syncp == nullptr) return answer(MFX_ERR_NULL_PTR);
  // Subtracting the offset first keeps the unsigned sum from wrapping. With MaxLength 100, offset
  // 40 and length 30 the test passes, and 30 bytes remain free.
  if (bs->Data == nullptr || bs->DataOffset > bs->MaxLength || bs->DataLength > bs->MaxLength - bs->DataOffset) {
    return answer(MFX_ERR_UNDEFINED_BEHAVIOR);
  }
  *syncp = nullptr;
  if (surface != nullptr) {
    const mfxFrameInfo &f = s->encode.par.mfx.FrameInfo;
    Picture picture;
    // Reads the configured picture size, so the padding rows of the surface never reach the
    // encoder.
    const mfxStatus read = read_surface(*s, *surface, f.FourCC, s->encode.config.width, s->encode.config.height,
                                        entry, picture);
    if (read != MFX_ERR_NONE) return answer(read);
    const bool force = ctrl != nullptr && (ctrl->FrameType & MFX_FRAMETYPE_IDR) != 0;
    const std::size_t w = picture.width;
    // Marks where chroma starts in the tight picture. Half as many bytes follow, and both planes
    // use the width as stride.
    const std::size_t luma = w * picture.height;
    codec::Nv12Frame frame{picture.width,
                           picture.height,
                           {picture.bytes.data(), luma},
                           w,
                           {picture.bytes.data() + luma, luma / 2},
                           w};
    HeldFrame held;
    codec::EncodedFrame info;
    if (s->encode.codec.encode(frame, force, held.bytes, &info) != H264Status::ok) {
      return answer(MFX_ERR_UNDEFINED_BEHAVIOR);
    }
    held.idr = info.idr;
    // Kept with the encoded bytes, since the surface may be reused by the time the frame is handed
    // out.
    held.time_stamp = surface->Data.TimeStamp;
    s->encode.held.push_back(std::move(held));
    if (injected) return answer(MFX_ERR_MORE_DATA);  // kept: a later call hands it out
  }
  if (s->encode.held.empty()) return answer(MFX_ERR_MORE_DATA);  // a drain with nothing left
  HeldFrame &next = s->encode.held.front();
  if (next.bytes.size() > bs->MaxLength - bs->DataOffset - bs->DataLength) {
    return answer(MFX_ERR_NOT_ENOUGH_BUFFER);  // kept for a call with room
  }
  std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, next.bytes.data(), next.bytes.size());
  // New data is appended behind what the bitstream already holds, and DataOffset is left alone.
  bs->DataLength += static_cast<mfxU32>(next.bytes.size());
  bs->TimeStamp = next.time_stamp;
  // Frames leave in the order they came in, so decode and presentation times are the same.
  bs->DecodeTimeStamp = static_cast<mfxI64>(next.time_stamp);
  bs->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  bs->FrameType = next.idr ? MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR : MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
  if (auto *e = find_extension(bs->ExtParam, bs->NumExtParam, MFX_EXTBUFF_ENCODED_FRAME_INFO);
      e != nullptr && e->BufferSz == sizeof(mfxExtAVCEncodedFrameInfo)) {
    auto &fi = *reinterpret_cast<mfxExtAVCEncodedFrameInfo *>(e);
    fi.FrameOrder = 0;
    fi.QP = 26;  // the samples are raw: no quantiser applies
    fi.BRCPanicMode = 0;
  }
  // next refers to the front element, so it may be removed only after its last use above.
  s->encode.held.pop_front();
  *syncp = new_sync(*s, MFX_ERR_NONE);
  return answer(MFX_ERR_NONE);
}

// ---- VPP ----

namespace {

// Unlike the encoder's check, this has no pass for fields left at zero: Query needs both formats
// and crop sizes as well. init selects the error code and adds the test of IOPattern.
mfxStatus check_vpp(const mfxVideoParam &par, bool init) {
  const mfxStatus wrong = init ? MFX_ERR_INVALID_VIDEO_PARAM : MFX_ERR_UNSUPPORTED;
  if (auto e = check_extensions(par, false); e != MFX_ERR_NONE) return init && e == MFX_ERR_UNSUPPORTED ? wrong : e;
  const mfxFrameInfo &in = par.vpp.In;
  const mfxFrameInfo &out = par.vpp.Out;
  if (in.FourCC != MFX_FOURCC_RGB4 && in.FourCC != MFX_FOURCC_NV12) return wrong;
  if (out.FourCC != MFX_FOURCC_NV12) return wrong;
  // No scaling or cropping: the converter works on whole pictures of one size.
  if (in.CropW != out.CropW || in.CropH != out.CropH || in.CropW == 0 || in.CropH == 0 || in.CropW % 2 != 0 ||
      in.CropH % 2 != 0 || in.CropX != 0 || in.CropY != 0 || out.CropX != 0 || out.CropY != 0) {
    return wrong;
  }
  // The crop sizes are known to be nonzero, so requiring them to fit also rules out a zero width
  // or height. The two surfaces may differ in size, for example 1920x1088 and 1920x1080 is refused
  // only because 1080 is not a multiple of 16.
  for (const mfxFrameInfo *f : {&in, &out}) {
    if (f->Width % 16 != 0 || f->Height % 16 != 0 || f->CropW > f->Width || f->CropH > f->Height ||
        f->Width > 4096 || f->Height > 4096) {
      return wrong;
    }
  }
  if (init && par.IOPattern != (MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY)) return wrong;
  return MFX_ERR_NONE;
}

}  // namespace

mfxStatus MFXVideoVPP_Query(mfxSession session, mfxVideoParam *in, mfxVideoParam *out) {
  ZP_MFX_SESSION("MFXVideoVPP_Query");
  if (in == nullptr || out == nullptr) return log_param(*s, "MFXVideoVPP_Query", MFX_ERR_NULL_PTR, in);
  const mfxStatus status = check_vpp(*in, false);
  // Logged before the copy so that the entry shows the input as it was given.
  log_param(*s, "MFXVideoVPP_Query", status, in);
  // Done whatever the verdict, and the output keeps its own buffer list.
  copy_params(*in, *out);
  return status;
}

// Fills two requests, the first for the surfaces VPP reads and the second for those it writes.
// Both suggest AsyncDepth surfaces, or 2 when no depth is given.
mfxStatus MFXVideoVPP_QueryIOSurf(mfxSession session, mfxVideoParam *par, mfxFrameAllocRequest request[2]) {
  ZP_MFX_SESSION("MFXVideoVPP_QueryIOSurf");
  if (par == nullptr || request == nullptr) return log_param(*s, "MFXVideoVPP_QueryIOSurf", MFX_ERR_NULL_PTR, par);
  if (check_vpp(*par, false) != MFX_ERR_NONE) {
    return log_param(*s, "MFXVideoVPP_QueryIOSurf", MFX_ERR_INVALID_VIDEO_PARAM, par);
  }
  const mfxU16 count = par->AsyncDepth != 0 ? par->AsyncDepth : 2;
  request[0] = mfxFrameAllocRequest{};
  request[0].Info = par->vpp.In;
  request[0].Type = MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET;
  request[0].NumFrameMin = 1;
  request[0].NumFrameSuggested = count;
  // Takes over the counts; the format and the type are then replaced for the output side.
  request[1] = request[0];
  request[1].Info = par->vpp.Out;
  request[1].Type = MFX_MEMTYPE_FROM_VPPOUT | MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET;
  return log_param(*s, "MFXVideoVPP_QueryIOSurf", MFX_ERR_NONE, par);
}

// Needs the device and the allocator like the encoder, but has nothing to configure: the stored
// parameters are its whole state.
mfxStatus MFXVideoVPP_Init(mfxSession session, mfxVideoParam *par) {
  ZP_MFX_SESSION("MFXVideoVPP_Init");
  if (par == nullptr) return log_param(*s, "MFXVideoVPP_Init", MFX_ERR_NULL_PTR, par);
  if (s->vpp.initialised) return log_param(*s, "MFXVideoVPP_Init", MFX_ERR_UNDEFINED_BEHAVIOR, par);
  if (s->device == nullptr || !s->has_allocator) return log_param(*s, "MFXVideoVPP_Init", MFX_ERR_INVALID_HANDLE, par);
  const mfxStatus status = check_vpp(*par, true);
  if (status != MFX_ERR_NONE) return log_param(*s, "MFXVideoVPP_Init", status, par);
  s->vpp.par = *par;
  // As in the encoder, the caller's buffer list must not be remembered beyond this call.
  s->vpp.par.ExtParam = nullptr;
  s->vpp.par.NumExtParam = 0;
  if (s->vpp.par.AsyncDepth == 0) s->vpp.par.AsyncDepth = 1;
  s->vpp.initialised = true;
  return log_param(*s, "MFXVideoVPP_Init", MFX_ERR_NONE, par);
}

// The new set is stored only after it has passed, so a refused Reset leaves VPP running as before.
// A depth of 0 keeps the earlier one.
mfxStatus MFXVideoVPP_Reset(mfxSession session, mfxVideoParam *par) {
  ZP_MFX_SESSION("MFXVideoVPP_Reset");
  if (par == nullptr) return log_param(*s, "MFXVideoVPP_Reset", MFX_ERR_NULL_PTR, par);
  if (!s->vpp.initialised) return log_param(*s, "MFXVideoVPP_Reset", MFX_ERR_NOT_INITIALIZED, par);
  mfxStatus status = check_vpp(*par, true);
  if (status == MFX_ERR_NONE &&
      (par->vpp.In.Width > s->vpp.par.vpp.In.Width || par->vpp.In.Height > s->vpp.par.vpp.In.Height)) {
    status = MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
  }
  if (status != MFX_ERR_NONE) return log_param(*s, "MFXVideoVPP_Reset", status, par);
  const mfxU16 depth = s->vpp.par.AsyncDepth;
  s->vpp.par = *par;
  s->vpp.par.ExtParam = nullptr;
  s->vpp.par.NumExtParam = 0;
  if (s->vpp.par.AsyncDepth == 0) s->vpp.par.AsyncDepth = depth;
  return log_param(*s, "MFXVideoVPP_Reset", MFX_ERR_NONE, par);
}

// Closing without a prior Init changes nothing and reports MFX_ERR_NOT_INITIALIZED.
mfxStatus MFXVideoVPP_Close(mfxSession session) {
  ZP_MFX_SESSION("MFXVideoVPP_Close");
  const mfxStatus status = s->vpp.initialised ? MFX_ERR_NONE : MFX_ERR_NOT_INITIALIZED;
  s->vpp.initialised = false;
  log(*s, "MFXVideoVPP_Close", status);
  return status;
}

mfxStatus MFXVideoVPP_GetVideoParam(mfxSession session, mfxVideoParam *par) {
  ZP_MFX_SESSION("MFXVideoVPP_GetVideoParam");
  if (par == nullptr) return log_param(*s, "MFXVideoVPP_GetVideoParam", MFX_ERR_NULL_PTR, par);
  if (!s->vpp.initialised) return log_param(*s, "MFXVideoVPP_GetVideoParam", MFX_ERR_NOT_INITIALIZED, par);
  // The list is saved and restored around the assignment; the contents of its buffers are not
  // filled in.
  mfxExtBuffer **ext = par->ExtParam;
  const mfxU16 count = par->NumExtParam;
  *par = s->vpp.par;
  par->ExtParam = ext;
  par->NumExtParam = count;
  return log_param(*s, "MFXVideoVPP_GetVideoParam", MFX_ERR_NONE, par);
}

mfxStatus MFXVideoVPP_GetVPPStat(mfxSession session, mfxVPPStat *) {
  return unsupported(session, "MFXVideoVPP_GetVPPStat");
}

// Converts one surface into another through a tight NV12 picture in between. Reading is finished
// before writing starts, so a failed read leaves the output texture untouched.
mfxStatus MFXVideoVPP_RunFrameVPPAsync(mfxSession session, mfxFrameSurface1 *in, mfxFrameSurface1 *out,
                                      mfxExtVppAuxData *, mfxSyncPoint *syncp) {
  constexpr const char *entry = "MFXVideoVPP_RunFrameVPPAsync";
  ZP_MFX_SESSION(entry);
  auto answer = [&](mfxStatus status) {
    log(*s, entry, status, in, in != nullptr ? sizeof *in : 0);
    return status;
  };
  if (!s->vpp.initialised) return answer(MFX_ERR_NOT_INITIALIZED);
  if (out == nullptr || syncp == nullptr) return answer(MFX_ERR_NULL_PTR);
  *syncp = nullptr;
  if (in == nullptr) return answer(MFX_ERR_MORE_DATA);  // one in, one out: nothing is ever held
  const mfxFrameInfo &info = s->vpp.par.vpp.In;
  // An RGB4 input is converted during the read and an NV12 input is merely copied, so the write
  // deals with one format.
  Picture picture;
  if (const mfxStatus read = read_surface(*s, *in, info.FourCC, info.CropW, info.CropH, entry, picture);
      read != MFX_ERR_NONE) {
    return answer(read);
  }
  if (const mfxStatus written = write_surface(*s, *out, picture); written != MFX_ERR_NONE) return answer(written);
  // The output surface's time and crop are updated only after the write succeeded. The input's
  // crop can be used because check_vpp requires both to be equal.
  out->Data.TimeStamp = in->Data.TimeStamp;
  out->Info.CropW = info.CropW;
  out->Info.CropH = info.CropH;
  *syncp = new_sync(*s, MFX_ERR_NONE);
  return answer(MFX_ERR_NONE);
}

mfxStatus MFXVideoVPP_RunFrameVPPAsyncEx(mfxSession session, mfxFrameSurface1 *, mfxFrameSurface1 *,
                                        mfxFrameSurface1 **, mfxSyncPoint *) {
  return unsupported(session, "MFXVideoVPP_RunFrameVPPAsyncEx");
}

}  // extern "C"
