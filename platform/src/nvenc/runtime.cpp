// The simulated NVIDIA encoder runtime behind "nvEncodeAPI64.dll". There is
// no GPU: each encoder is a worker thread running the stand-in's lossless
// H.264 encoder or HEVC writer over the input buffers and registered
// textures (CPU memory), in submission order, and completing each
// submission by setting its registered event.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "base/state.h"
#include "codec/h264_encoder.h"
#include "codec/hevc_writer.h"
#include "d3d11/objects.h"
#include "kernel32/kernel.h"
#include "nvenc/nvenc.h"
#include "sim/pixels.h"

namespace zp::platform {

namespace {

using codec::H264Config;
using codec::H264Encoder;
using codec::H264Status;
using codec::HevcStatus;
using codec::HevcWriter;

// Both codecs are described by the H.264 configuration inside this runtime;
// the HEVC writer takes the part it knows (no profile: always Main).
codec::HevcConfig hevc_config_of(const H264Config &c) {
  // The H.264 profile and constrained intra prediction are left behind, as the writer has no place
  // for them here. A setting added for both codecs must be copied in this function too, or HEVC
  // would run on the writer's own default for it.
  codec::HevcConfig h;
  h.width = c.width;
  h.height = c.height;
  h.frame_rate_num = c.frame_rate_num;
  h.frame_rate_den = c.frame_rate_den;
  h.gop_length = c.gop_length;
  h.output_aud = c.output_aud;
  h.repeat_headers = c.repeat_sps_pps;
  return h;
}

// Rounds up to the next multiple of 256: 1 gives 256, 256 stays 256 and 1920 gives 2048. The sum
// must fit in 32 bits; the one caller passes row sizes already bounded by the encoder's maximum
// width.
constexpr std::uint32_t round256(std::uint32_t v) { return (v + 255u) / 256u * 256u; }

// The caller's handle is this object's address, and a queued frame shares ownership with the
// encoder's map. The caller's lock and the worker's reading exclude each other: encode_picture
// refuses a locked buffer, and lock_input waits for in_flight to reach zero or reports it busy.
struct InputBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  std::uint32_t pitch = 0;
  MappedBytes bytes;  // frame-sized, as the bitstreams: the encoder's own memory
  bool locked = false;
  // A count and not a flag, because the same buffer may be submitted again before the worker has
  // read the earlier frame.
  int in_flight = 0;  // submitted, not yet read by the worker
};

// Starts with neither pending nor has_result set. encode_picture sets pending and clears
// has_result, and finish does the reverse, so lock_bitstream can tell a buffer that was never
// submitted from one to wait for and one that is ready.
struct BitstreamBuffer {
  MappedBytes data;
  bool pending = false;  // submitted, not yet completed
  bool has_result = false;
  bool locked = false;
  std::uint64_t timestamp = 0;
  std::uint64_t duration = 0;
  NV_ENC_PIC_TYPE picture_type = NV_ENC_PIC_TYPE_P;
};

// Shared by the encoder's map, the mappings made from it and, through them, the queued frames.
// Unregistering only removes the map's share, so the texture is released when the last of these
// goes. A copy would release the same reference twice, hence the deleted copies.
struct Registration {
  Texture *texture = nullptr;  // a reference held
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  Registration() = default;
  Registration(const Registration &) = delete;
  Registration &operator=(const Registration &) = delete;
  ~Registration() {
    if (texture != nullptr) texture->Release();
  }
};

// Each map call makes one of these, so mapping a registration twice gives two handles that are
// unmapped one by one. A queued frame holds the mapping itself and can still be encoded after the
// caller has unmapped it.
struct Mapping {
  std::shared_ptr<Registration> registration;
};

// One queued piece of work: a frame, an end of stream, or a new
// configuration that applies from the next frame on.
struct Work {
  enum class Kind { frame, end_of_stream, reconfigure } kind = Kind::frame;
  // A reconfiguration carries the number of the frame that follows it without using it up. After
  // three submissions (0, 1 and 2) it gets 3, and so does the next frame, so both are held back
  // together while the worker is paused.
  std::size_t number = 0;  // submissions before it (frames and ends of stream)
  bool force_idr = false;
  std::shared_ptr<InputBuffer> input;
  std::shared_ptr<Mapping> mapping;
  std::shared_ptr<BitstreamBuffer> output;
  HANDLE event = nullptr;
  std::uint64_t timestamp = 0;
  std::uint64_t duration = 0;
  H264Config config{};
  bool reset = false;
  // Filled by the worker.
  MappedBytes stream;
  bool idr = false;
};

// Sets an event without going through SetEvent, so that failures a test arms
// for the caller's own SetEvent calls stay for the caller.
void signal_event(HANDLE event) {
  // A submission made without an event has nothing to set.
  if (event == nullptr) return;
  auto &k = kernel();
  // finish gets here with the encoder's mutex held, so the order is encoder first, kernel second.
  // Code that holds the kernel's mutex must not take an encoder's, or the two could deadlock.
  std::lock_guard lock(k.mutex);
  auto object = object_of(k, event, sim::HandleKind::Event);
  // The event was valid when registered but may have been closed since; the completion then goes
  // on without it.
  if (!object) return;
  object->signalled = true;
  k.changed.notify_all();
}

bool is_event(HANDLE event) {
  auto &k = kernel();
  std::lock_guard lock(k.mutex);
  return object_of(k, event, sim::HandleKind::Event) != nullptr;
}

}  // namespace

// One open session with its own worker thread. The entries check their arguments and queue Work
// under the mutex; run() takes the pieces in order, performs them with the mutex released, and
// hands each finished submission to finish(), which makes the result visible. Pausing puts two
// gates in that path: encode_limit_ decides what may be encoded, and released_ decides which
// results may be completed.
class NvencEncoder {
 public:
  NvencEncoder(Device *device, std::size_t adapter, sim::NvencAdapter adapter_offer)
      : offer(std::move(adapter_offer)), device_(device), adapter_(adapter) {
    // The thread starts in the body and not in the initialiser list, so every member exists before
    // run() uses the mutex, the condition and the queue.
    device_->AddRef();
    worker_ = std::thread([this] { run(); });
  }
  NvencEncoder(const NvencEncoder &) = delete;
  NvencEncoder &operator=(const NvencEncoder &) = delete;
  ~NvencEncoder() {
    {
      std::lock_guard lock(mutex);
      // Set under the mutex, so the worker cannot test its condition, miss the change and then
      // sleep through the notification. Work still in the queue is dropped with the encoder, and
      // its events are not set.
      stopping_ = true;
    }
    changed.notify_all();
    // The join comes before the release because the worker uses the device while it reads a
    // texture. The wait lasts until the frame in hand is encoded.
    worker_.join();
    device_->Release();
  }

  Device *device() const { return device_; }
  std::size_t adapter() const { return adapter_; }

  // Everything below is guarded by `mutex`, except what the worker alone
  // touches (the H.264 encoder).
  std::mutex mutex;
  // Shared by the idle worker, callers waiting for an input buffer or a bitstream, and complete().
  // Each waits for something different, so changes are announced with notify_all; waking a single
  // thread could reach the wrong one.
  std::condition_variable changed;
  const sim::NvencAdapter offer;
  // Set once by open_session. After a restore the records start again from zero, so the number
  // below may be used as an index only while this matches the state's generation.
  std::uint64_t generation = 0;  // of the record below
  std::size_t number = 0;        // its record in the state

  bool initialized = false;
  NV_ENC_INITIALIZE_PARAMS init{};
  NV_ENC_CONFIG config{};
  H264Config codec_config{};  // the latest accepted; the worker applies it in queue order
  std::set<HANDLE> events;
  // These maps are keyed by the address given to the caller as a handle. Entries look a handle up
  // and use only what the map returns, so an unknown or already destroyed one gives an error
  // without being dereferenced.
  std::map<void *, std::shared_ptr<InputBuffer>> inputs;
  std::map<void *, std::shared_ptr<BitstreamBuffer>> outputs;
  std::map<void *, std::shared_ptr<Registration>> registrations;
  std::map<void *, std::shared_ptr<Mapping>> mappings;
  // Counts accepted frames and ends of stream, and so is also the number the next one will get.
  std::size_t submissions = 0;

  // Queues work for the worker. Lock held.
  void submit(Work work) {
    queue_.push_back(std::move(work));
    changed.notify_all();
  }

  // Worker control (sim face). Lock not held.
  void pause() {
    std::lock_guard lock(mutex);
    paused_ = true;
    // With the limit at 0 the worker takes nothing more. A frame it is already encoding runs to
    // its end and then goes to held_, unless its completion is asked for meanwhile.
    encode_limit_ = 0;
    released_.clear();
  }
  // Completes one submission out of a paused queue. With 0, 1 and 2 queued, complete(2) raises the
  // limit to 3: the worker encodes 0 and 1 into held_, then encodes and finishes 2. A later
  // complete(0) finds its result in held_ and finishes it at once. Completions can thus be given
  // in any order, while encoding keeps the order of submission.
  bool complete(std::size_t submission) {
    std::unique_lock lock(mutex);
    if (submission >= submissions) return false;
    // Asking again for a completed submission succeeds at once.
    if (completed_.count(submission) != 0) return true;
    released_.insert(submission);
    // The limit only grows here: asking for 0 after 2 must not take back what was already allowed.
    encode_limit_ = std::max(encode_limit_, submission + 1);
    auto held = std::find_if(held_.begin(), held_.end(), [&](const Work &w) { return w.number == submission; });
    // Already encoded while paused, so the result is finished here and the wait below returns at
    // once.
    if (held != held_.end()) {
      finish(*held);
      held_.erase(held);
    }
    changed.notify_all();
    // The wait releases the mutex, which the worker needs to take the work and to finish it. A
    // stopping encoder ends the wait too, and the answer is then whether the submission was
    // completed by that time.
    changed.wait(lock, [&] { return stopping_ || completed_.count(submission) != 0; });
    return completed_.count(submission) != 0;
  }
  void resume() {
    std::lock_guard lock(mutex);
    paused_ = false;
    // Held results are completed in the order they were encoded, and under the mutex, so the
    // worker cannot finish a later frame in between.
    for (auto &w : held_) finish(w);
    held_.clear();
    released_.clear();
    changed.notify_all();
  }

 private:
  // Asked only of the front of the queue, so one piece that must wait holds back everything behind
  // it and the order is kept.
  bool may_take(const Work &w) const { return !paused_ || w.number < encode_limit_; }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      // The predicate runs with the mutex held and is tested before the first sleep, so work
      // queued before the thread got here is not missed.
      changed.wait(lock, [&] { return stopping_ || (!queue_.empty() && may_take(queue_.front())); });
      if (stopping_) return;
      Work work = std::move(queue_.front());
      queue_.pop_front();
      // Encoding runs without the mutex, so callers can go on submitting and locking other buffers
      // meanwhile. The work was moved out of the queue first, because a submission may change the
      // deque during that time.
      lock.unlock();
      perform(work);
      lock.lock();
      // The frame has been read by now, so the caller may refill the buffer even if a pause still
      // holds back the completion.
      if (work.input) --work.input->in_flight;
      // A reconfiguration completes nothing. Its number belongs to the frame after it, so passing
      // it to finish() would mark that frame as completed before it is encoded.
      if (work.kind == Work::Kind::reconfigure) continue;
      // Tested after the mutex is taken again, since pause(), resume() or complete() may have run
      // during the encoding.
      if (!paused_ || released_.count(work.number) != 0) {
        finish(work);
      } else {
        held_.push_back(std::move(work));
      }
      // Needed on the held path too: a caller in lock_input may be waiting for in_flight, which
      // has just changed.
      changed.notify_all();
    }
  }

  // Completes a submission: its bitstream becomes lockable, its event is set.
  // Lock held.
  void finish(Work &work) {
    // An end of stream has no bitstream, only a number and perhaps an event.
    if (work.output) {
      auto &out = *work.output;
      out.data = std::move(work.stream);
      out.timestamp = work.timestamp;
      out.duration = work.duration;
      out.picture_type = work.idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
      out.pending = false;
      out.has_result = true;
    }
    completed_.insert(work.number);
    // A caller woken by this event goes on to lock the bitstream. It has to take the mutex for
    // that, and by then finds pending cleared and the data in place.
    signal_event(work.event);
    changed.notify_all();
  }

  // The worker's part, without the lock: apply a configuration or encode.
  void perform(Work &work) {
    // The codec objects are used here without the mutex, which holds because after configure_first
    // only the worker touches them. The new configuration came through the queue, so frames
    // submitted before it are already encoded with the old one.
    if (work.kind == Work::Kind::reconfigure) {
      if (hevc_) {
        hevc_writer_.reconfigure(hevc_config_of(work.config), work.reset, work.force_idr);
      } else {
        codec_.reconfigure(work.config, work.reset, work.force_idr);
      }
      return;
    }
    // Nothing to encode: its place in the queue is what makes it complete after the frames before
    // it.
    if (work.kind == Work::Kind::end_of_stream) return;
    // The size is read from the codec and not from codec_config. That one may already describe a
    // reconfiguration still waiting in the queue, while the codec has the size this frame was
    // submitted with.
    const std::uint32_t width = hevc_ ? hevc_writer_.config().width : codec_.config().width;
    const std::uint32_t height = hevc_ ? hevc_writer_.config().height : codec_.config().height;
    // The frame as NV12 rows of `pitch`, luma then chroma.
    std::size_t pitch = 0;
    const std::uint8_t *luma = nullptr;
    const std::uint8_t *chroma = nullptr;
    std::size_t luma_bytes = 0;
    std::size_t chroma_bytes = 0;
    // Converts into scratch_ with no padding, so the pitch equals the width. A 640 by 480 frame
    // takes 307200 bytes of luma followed by 153600 of interleaved chroma, 460800 in all.
    auto convert = [&](const std::uint8_t *bgra, std::size_t bgra_pitch) {
      pitch = width;
      // Every byte is written below: no fill.
      scratch_.resize(static_cast<std::size_t>(width) * height * 3 / 2);
      sim::bgra_to_nv12({bgra, bgra_pitch, width, height},
                        {scratch_.data(), width, scratch_.data() + static_cast<std::size_t>(width) * height, width,
                         width, height});
      luma = scratch_.data();
      chroma = luma + static_cast<std::size_t>(width) * height;
      luma_bytes = static_cast<std::size_t>(width) * height;
      chroma_bytes = luma_bytes / 2;
    };
    if (work.input) {
      const auto &in = *work.input;
      // The format's name gives the order within a 32-bit word; in memory the bytes lie as blue,
      // green, red, alpha, which is what the conversion takes.
      if (in.format == NV_ENC_BUFFER_FORMAT_ARGB) {
        convert(in.bytes.data(), in.pitch);
      } else {
        pitch = in.pitch;
        // The caller's memory is read in place without the mutex. in_flight is still above zero,
        // so lock_input will not hand the buffer out for writing.
        luma = in.bytes.data();
        luma_bytes = static_cast<std::size_t>(in.pitch) * in.height;
        // Chroma starts after the buffer's rows, not the frame's. A 1920 by 1088 buffer has a
        // pitch of 2048, so its chroma lies at 2048 * 1088 = 2228224 even when the frame is only
        // 1080 rows high.
        chroma = luma + luma_bytes;
        chroma_bytes = in.bytes.size() - luma_bytes;
      }
    } else if (work.mapping) {
      // Read under the graphics lock, as the adapter reads a texture: a
      // keyed-mutex texture must be held by the encoder's device. The
      // conversion runs near memory speed, so it is done in place.
      const auto &reg = *work.mapping->registration;
      auto &g = graphics_state();
      // Taken while the encoder's mutex is free, so the two are not nested. It is let go at the
      // end of this branch, before the encoding starts.
      std::lock_guard lock(g.mutex);
      const Storage &storage = *reg.texture->storage();
      check_access(g, storage, device_->id(), "nvEncEncodePicture");
      // register_resource accepts only subresource 0, so the first one is the registered one.
      const Subresource &sub = storage.subresources.front();
      if (reg.format == NV_ENC_BUFFER_FORMAT_ARGB) {
        convert(sub.bytes.data(), sub.row_pitch);
      } else {
        // Copied, because the frame is encoded after the graphics lock is gone and the texture may
        // be drawn to by then.
        scratch_ = sub.bytes;
        pitch = sub.row_pitch;
        luma = scratch_.data();
        luma_bytes = static_cast<std::size_t>(sub.row_pitch) * sub.height;
        chroma = luma + luma_bytes;
        chroma_bytes = scratch_.size() - luma_bytes;
      }
    }
    codec::Nv12Frame frame{width, height, {luma, luma_bytes}, pitch, {chroma, chroma_bytes}, pitch};
    codec::EncodedFrame info;
    // A frame the codec rejects keeps idr false and still goes on to finish(), so whoever waits
    // for its event or bitstream is woken.
    if (hevc_) {
      if (hevc_writer_.encode(frame, work.force_idr, work.stream, &info) == HevcStatus::ok) work.idr = info.idr;
    } else if (codec_.encode(frame, work.force_idr, work.stream, &info) == H264Status::ok) {
      work.idr = info.idr;
    }
  }

  Device *device_;  // a reference held
  std::size_t adapter_;
  std::deque<Work> queue_;
  bool stopping_ = false;
  bool paused_ = false;
  std::size_t encode_limit_ = 0;   // paused: submissions below it may be encoded
  std::set<std::size_t> released_;  // paused: completions a test asked for
  std::vector<Work> held_;          // paused: encoded, not yet completed
  // Every submission number finished so far. complete() uses it both to answer a repeated request
  // and to know when its wait is over.
  std::set<std::size_t> completed_;
  H264Encoder codec_;  // the worker's, for H.264
  HevcWriter hevc_writer_;  // the worker's, for HEVC
  // The worker reads this without the mutex. It is written before any work can be queued, and
  // taking the first piece under the mutex makes the value visible to the worker.
  bool hevc_ = false;       // which of the two, fixed at initialisation
  MappedBytes scratch_;  // a frame: the encoder's own memory, not the heap
  std::thread worker_;

 public:
  // Configures the worker's encoder for the codec before any frame is
  // queued. Lock held, queue empty: the worker does not touch it now.
  bool configure_first(const H264Config &config, bool hevc) {
    // The caller sets initialized only after this succeeds, and encode_picture and reconfigure
    // refuse to queue anything before that. A failed attempt can therefore be followed by another.
    hevc_ = hevc;
    if (hevc) return hevc_writer_.configure(hevc_config_of(config)) == HevcStatus::ok;
    return codec_.configure(config) == H264Status::ok;
  }
};

// ---- state ----

void NvencState::restore_defaults() {
  // The map of open encoders is left alone, so handles from before the restore go on working.
  // Raising the generation cuts them off from the records: their old numbers would otherwise index
  // records of encoders opened later.
  adapters.clear();
  records.clear();
  // An index into records, so it has to go back to zero with them.
  logs_pruned_below = 0;
  ++generation;
}

NvencState::CallLog::Entry NvencState::CallLog::Entry::of(std::string_view entry, NVENCSTATUS status,
                                                          const void *params, std::size_t size,
                                                          const NV_ENC_CONFIG *config, const void *handle) {
  Entry e;
  e.entry = std::string(entry);
  e.status = status;
  if (params != nullptr) {
    const auto *bytes = static_cast<const std::uint8_t *>(params);
    // Trailing zeros are cut and the full size is kept beside the bytes. The five bytes 5, 0, 7,
    // 0, 0 are stored as 5, 0, 7 with params_size 5; a structure of zeros only stores no bytes at
    // all.
    std::size_t kept = size;
    while (kept > 0 && bytes[kept - 1] == 0) --kept;
    e.params_size = size;
    e.params.assign(bytes, bytes + kept);
  }
  // Copied by value, since the pointer inside the parameters refers to the caller's memory, which
  // may change or go away after the call.
  if (config != nullptr) e.config = std::make_unique<NV_ENC_CONFIG>(*config);
  e.handle = handle;
  return e;
}

sim::NvencCall NvencState::CallLog::Entry::call() const {
  sim::NvencCall c{entry, status, params, std::nullopt, handle};
  // Resizing fills with zeros, which puts back exactly the tail that of() cut.
  c.params.resize(params_size);
  if (config) c.config = *config;
  return c;
}

void NvencState::CallLog::add(Entry entry) {
  // One counter runs across the three parts, so in_order() can merge them again. It counts every
  // call, including those dropped later.
  entry.order = logged++;
  // The opening part fills once and then stays. Of 200 calls without a configuration, the first 32
  // go here and 168 go to latest, which keeps the last 96 and adds 72 to dropped.
  if (opening.size() < kOpeningKept) {
    opening.push_back(std::move(entry));
  } else if (entry.config) {
    dropped += reconfigurations.push_back(std::move(entry));
  } else {
    dropped += latest.push_back(std::move(entry));
  }
}

std::vector<sim::NvencCall> NvencState::CallLog::in_order() const {
  // Sorts pointers because an Entry owns its configuration and cannot be copied. They are used
  // only within this call, and what goes out is made of full copies.
  std::vector<const Entry *> entries;
  auto collect = [&](const auto &part) {
    for (const Entry &entry : part) entries.push_back(&entry);
  };
  collect(opening);
  collect(reconfigurations);
  collect(latest);
  std::sort(entries.begin(), entries.end(), [](const Entry *a, const Entry *b) { return a->order < b->order; });
  std::vector<sim::NvencCall> out;
  out.reserve(entries.size());
  for (const Entry *entry : entries) out.push_back(entry->call());
  return out;
}

sim::NvencEncoder NvencState::Record::face() const {
  // The log was pruned: the face still shows the encoder, with no calls.
  if (!calls) return {handle, adapter, open, {}};
  return {handle, adapter, open, calls->in_order(), calls->dropped};
}

void NvencState::prune_closed_logs() {
  if (records.size() <= kClosedLogsKept) return;
  // With 20 records this is 4, so records 0 to 3 may lose their logs. If record 1 is still open,
  // 0, 2 and 3 are cleared and the watermark stops at 1. The next call starts there again, and
  // clearing an already empty pointer changes nothing.
  const std::size_t end = records.size() - kClosedLogsKept;
  // An encoder still open keeps its log; the watermark waits for it.
  for (std::size_t i = logs_pruned_below; i < end; ++i) {
    if (!records[i].open) records[i].calls.reset();
  }
  while (logs_pruned_below < end && !records[logs_pruned_below].open) ++logs_pruned_below;
}

NvencState &nvenc_state() { return machine_state<NvencState>(); }

std::shared_ptr<NvencEncoder> nvenc_encoder_at(std::size_t number) {
  auto &s = nvenc_state();
  std::lock_guard lock(s.mutex);
  if (number >= s.records.size() || !s.records[number].open) return nullptr;
  // The shared pointer returned keeps the encoder alive even if its handle is destroyed while the
  // control face uses it.
  auto it = s.open.find(s.records[number].handle);
  return it == s.open.end() ? nullptr : it->second;
}

bool nvenc_pause(NvencEncoder &encoder) {
  encoder.pause();
  return true;
}
std::size_t nvenc_submissions(NvencEncoder &encoder) {
  std::lock_guard lock(encoder.mutex);
  return encoder.submissions;
}
bool nvenc_complete(NvencEncoder &encoder, std::size_t submission) { return encoder.complete(submission); }
bool nvenc_resume(NvencEncoder &encoder) {
  encoder.resume();
  return true;
}

namespace {

// Returns a copy, which each encoder keeps as its own offer, so changing an adapter later affects
// only encoders opened afterwards. The adapters map is read here without locking, so the caller
// must hold the state lock.
sim::NvencAdapter offer_of(NvencState &s, std::size_t adapter) {
  auto it = s.adapters.find(adapter);
  return it != s.adapters.end() ? it->second : sim::default_nvenc_adapter();
}

// Uses the handle only as a key, so an unknown one gives null. Sharing ownership lets an entry
// finish its work even if another thread destroys the encoder meanwhile.
std::shared_ptr<NvencEncoder> find(void *handle) {
  auto &s = nvenc_state();
  std::lock_guard lock(s.mutex);
  auto it = s.open.find(handle);
  return it != s.open.end() ? it->second : nullptr;
}

// Appends one call to the encoder's log; `params` is copied now.
void log(NvencEncoder &encoder, std::string_view entry, NVENCSTATUS status, const void *params = nullptr,
         std::size_t size = 0, const NV_ENC_CONFIG *config = nullptr, const void *handle = nullptr) {
  // The copy is made before the state lock is taken, which keeps that lock short. Callers come
  // here after releasing the encoder's mutex, so the two locks are not nested.
  auto logged = NvencState::CallLog::Entry::of(entry, status, params, size, config, handle);
  auto &s = nvenc_state();
  std::lock_guard lock(s.mutex);
  // False for an encoder opened before a restore; its calls are then not recorded.
  if (encoder.generation == s.generation && encoder.number < s.records.size()) {
    auto &calls = s.records[encoder.number].calls;
    if (calls) calls->add(std::move(logged));
  }
}

template <typename Params>
void log_params(NvencEncoder &encoder, std::string_view entry, NVENCSTATUS status, const Params *params,
                const void *handle = nullptr) {
  log(encoder, entry, status, params, params != nullptr ? sizeof(Params) : 0, nullptr, handle);
}

bool offers(const std::vector<GUID> &list, const GUID &guid) {
  return std::find(list.begin(), list.end(), guid) != list.end();
}

// A capability the offer does not list counts as 0. An offer without a maximum width therefore
// refuses every width above 0.
int caps_value(const sim::NvencAdapter &offer, std::uint32_t caps) {
  auto it = offer.caps.find(caps);
  return it != offer.caps.end() ? it->second : 0;
}

// The pointer refers into the offer, which is constant for the encoder's life, so it may be used
// without a lock.
const sim::NvencPreset *preset_of(const sim::NvencAdapter &offer, const GUID &guid) {
  for (const auto &p : offer.presets) {
    if (p.guid == guid) return &p;
  }
  return nullptr;
}

// The preset configuration: frames only, no B frames, an endless GOP, the
// preset's rate control, automatic profile.
NV_ENC_CONFIG preset_configuration(const sim::NvencPreset &preset, const GUID &codec) {
  NV_ENC_CONFIG c{};
  c.version = NV_ENC_CONFIG_VER;
  c.profileGUID = NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID;
  c.gopLength = 0xFFFFFFFFu;
  c.frameIntervalP = 1;
  c.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  c.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
  c.rcParams.version = NV_ENC_RC_PARAMS_VER;
  c.rcParams.rateControlMode = preset.rate_control;
  // The codec-specific settings share one union, so only the branch of the chosen codec may be
  // filled; writing the H.264 part as well would overwrite the HEVC one.
  if (codec == NV_ENC_CODEC_HEVC_GUID) {
    auto &h = c.encodeCodecConfig.hevcConfig;
    h.idrPeriod = c.gopLength;
    h.maxNumRefFramesInDPB = 1;
    h.chromaFormatIDC = 1;
    return c;
  }
  auto &h = c.encodeCodecConfig.h264Config;
  h.idrPeriod = c.gopLength;
  h.maxNumRefFrames = 1;
  h.chromaFormatIDC = 1;
  return c;
}

// The H.264 profile a profile GUID asks for; 0 when none this runtime makes.
std::uint32_t profile_idc_of(const sim::NvencAdapter &offer, const GUID &guid) {
  // The automatic choice has to be in the offered list like any other profile. It then resolves to
  // High (100).
  if (!offers(offer.h264_profiles, guid)) return 0;
  if (guid == NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID) return 100;
  if (guid == NV_ENC_H264_PROFILE_BASELINE_GUID) return 66;
  if (guid == NV_ENC_H264_PROFILE_MAIN_GUID) return 77;
  if (guid == NV_ENC_H264_PROFILE_HIGH_GUID) return 100;
  if (guid == NV_ENC_H264_PROFILE_HIGH_444_GUID) return 244;
  return 0;
}

// Checks initialisation parameters and derives the encoder's configuration.
// `config` receives the configuration in force (the caller's or the preset's).
NVENCSTATUS derive(const NvencEncoder &encoder, const NV_ENC_INITIALIZE_PARAMS &p, NV_ENC_CONFIG &config,
                   H264Config &out) {
  // Writes `out` only on success, but may already have filled `config` when a later check fails.
  // Callers therefore pass locals and copy both into the encoder once everything has been
  // accepted.
  if (p.version != NV_ENC_INITIALIZE_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
  const auto &offer = encoder.offer;
  const bool hevc = p.encodeGUID == NV_ENC_CODEC_HEVC_GUID;
  // Two conditions: the adapter must offer the codec, and it must be one of the two this runtime
  // can write, since a configured offer may list others.
  if (!offers(offer.codecs, p.encodeGUID) || !(hevc || p.encodeGUID == NV_ENC_CODEC_H264_GUID)) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  // The preset must be an offered one even when the caller brings a full configuration of its own.
  const auto *preset = preset_of(offer, p.presetGUID);
  if (preset == nullptr) return NV_ENC_ERR_INVALID_PARAM;
  if (p.encodeConfig != nullptr) {
    if (p.encodeConfig->version != NV_ENC_CONFIG_VER || p.encodeConfig->rcParams.version != NV_ENC_RC_PARAMS_VER) {
      return NV_ENC_ERR_INVALID_VERSION;
    }
    config = *p.encodeConfig;
  } else {
    config = preset_configuration(*preset, p.encodeGUID);
  }
  const auto max_width = static_cast<std::uint32_t>(caps_value(offer, NV_ENC_CAPS_WIDTH_MAX));
  const auto max_height = static_cast<std::uint32_t>(caps_value(offer, NV_ENC_CAPS_HEIGHT_MAX));
  // A maximum of 0 passes here, and initialize replaces it with the encode size.
  if (p.encodeWidth > max_width || p.encodeHeight > max_height || p.maxEncodeWidth > max_width ||
      p.maxEncodeHeight > max_height) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  if (p.enableEncodeAsync > 1 || (p.enableEncodeAsync == 1 && caps_value(offer, NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT) == 0)) {
    return NV_ENC_ERR_UNSUPPORTED_PARAM;
  }
  H264Config c;
  c.width = p.encodeWidth;
  c.height = p.encodeHeight;
  c.frame_rate_num = p.frameRateNum;
  c.frame_rate_den = p.frameRateDen;
  c.gop_length = config.gopLength;
  if (hevc) {
    // Main is written whatever is asked, as long as it is offered or left to the runtime.
    if (!(config.profileGUID == NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID) &&
        !offers(offer.hevc_profiles, config.profileGUID)) {
      return NV_ENC_ERR_INVALID_PARAM;
    }
    const auto &h = config.encodeCodecConfig.hevcConfig;
    c.output_aud = h.outputAUD != 0;
    c.repeat_sps_pps = h.repeatSPSPPS != 0;
    // A throwaway writer does the checking. reconfigure also gets here, and the worker may be
    // using the real one at that moment.
    HevcWriter check;
    if (check.configure(hevc_config_of(c)) != HevcStatus::ok) return NV_ENC_ERR_INVALID_PARAM;
    out = c;
    return NV_ENC_SUCCESS;
  }
  // 0 stands both for a profile that is not offered and for one this runtime does not make.
  c.profile_idc = profile_idc_of(offer, config.profileGUID);
  if (c.profile_idc == 0) return NV_ENC_ERR_INVALID_PARAM;
  const auto &h = config.encodeCodecConfig.h264Config;
  c.output_aud = h.outputAUD != 0;
  c.repeat_sps_pps = h.repeatSPSPPS != 0;
  c.constrained_intra_pred = h.useConstrainedIntraPred != 0;
  // The encoder's own checks: even non-zero sizes, a frame rate, a GOP, a level.
  H264Encoder check;
  if (check.configure(c) != H264Status::ok) return NV_ENC_ERR_INVALID_PARAM;
  out = c;
  return NV_ENC_SUCCESS;
}

// ---- the entries ----

#define ZP_NVENC_FAULT(name)                                                      \
  if (auto injected = injected_status(name)) return static_cast<NVENCSTATUS>(*injected)

NVENCSTATUS open_session(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS *params, void **encoder) {
  // An armed failure answers before the arguments are looked at. There is no encoder yet, so it
  // leaves no trace in a log.
  ZP_NVENC_FAULT("nvEncOpenEncodeSessionEx");
  if (params == nullptr || encoder == nullptr) return NV_ENC_ERR_INVALID_PTR;
  *encoder = nullptr;
  if (params->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER || params->apiVersion != NVENCAPI_VERSION) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  if (params->deviceType != NV_ENC_DEVICE_TYPE_DIRECTX) return NV_ENC_ERR_UNSUPPORTED_DEVICE;
  if (params->device == nullptr) return NV_ENC_ERR_INVALID_PTR;
  // The void pointer must first go back to the interface type it was passed as; only then can the
  // dynamic cast tell whether the device is one of this platform's own. It gives null for any
  // other implementation.
  auto *device = dynamic_cast<Device *>(static_cast<ID3D11Device *>(params->device));
  if (device == nullptr) return NV_ENC_ERR_INVALID_DEVICE;
  if (!device->adapter().nvenc) return NV_ENC_ERR_UNSUPPORTED_DEVICE;
  auto &s = nvenc_state();
  // Held until the record is added, so the number taken from records.size() really becomes the
  // index of this encoder's record.
  std::unique_lock lock(s.mutex);
  auto made = std::make_shared<NvencEncoder>(device, device->adapter_index(), offer_of(s, device->adapter_index()));
  made->generation = s.generation;
  made->number = s.records.size();
  void *handle = made.get();
  s.open[handle] = made;
  NvencState::Record record{handle, device->adapter_index(), true};
  // Added to the record directly, because log() would take the state lock, which this thread
  // already holds.
  record.calls->add(NvencState::CallLog::Entry::of("nvEncOpenEncodeSessionEx", NV_ENC_SUCCESS, params,
                                                   sizeof *params, nullptr, nullptr));
  s.records.push_back(std::move(record));
  *encoder = handle;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS destroy_encoder(void *handle) {
  // The armed failure leaves the encoder open, so the handle remains valid and can be destroyed by
  // a later call.
  ZP_NVENC_FAULT("nvEncDestroyEncoder");
  // Declared outside the locked block: letting go of the last reference joins the worker, which
  // may take a whole frame, and that wait must not hold the state lock.
  std::shared_ptr<NvencEncoder> encoder;
  {
    auto &s = nvenc_state();
    std::lock_guard lock(s.mutex);
    auto it = s.open.find(handle);
    if (it == s.open.end()) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
    encoder = std::move(it->second);
    s.open.erase(it);
    if (encoder->generation == s.generation && encoder->number < s.records.size()) {
      auto &record = s.records[encoder->number];
      // Marked closed before pruning, which only clears the logs of closed encoders.
      record.open = false;
      if (record.calls) {
        record.calls->add(
            NvencState::CallLog::Entry::of("nvEncDestroyEncoder", NV_ENC_SUCCESS, nullptr, 0, nullptr, nullptr));
      }
      s.prune_closed_logs();
    }
  }
  // The last reference may be a control-face caller's; the worker stops when it goes.
  return NV_ENC_SUCCESS;
}

// Runs `body(encoder)` for a valid handle and logs its answer with `params`.
template <typename Params, typename Body>
NVENCSTATUS with_encoder(std::string_view entry, void *handle, Params *params, Body body,
                         const void *argument = nullptr) {
  // Without an encoder there is no log to write to, so a bad handle returns at once, even when a
  // failure is armed for the entry.
  auto encoder = find(handle);
  if (!encoder) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  std::optional<Params> copy;
  // Copied before the body runs, because many bodies write their results into the same structure.
  // The log is meant to show what the caller passed in.
  if (params != nullptr) copy = *params;
  NVENCSTATUS status;
  // An armed failure replaces the body entirely: nothing in the encoder changes, but the call is
  // logged with the failing status.
  if (auto injected = injected_status(entry)) {
    status = static_cast<NVENCSTATUS>(*injected);
  } else {
    status = body(*encoder);
  }
  log_params(*encoder, entry, status, copy ? &*copy : nullptr, argument);
  return status;
}

// Stands in for the parameter type in entries that take no structure. They pass a null pointer of
// it, so their log entries hold no bytes.
struct NoParams {};

NVENCSTATUS guid_count(void *handle, std::uint32_t *count) {
  return with_encoder("nvEncGetEncodeGUIDCount", handle, static_cast<NoParams *>(nullptr), [&](NvencEncoder &e) {
    if (count == nullptr) return NV_ENC_ERR_INVALID_PTR;
    *count = static_cast<std::uint32_t>(e.offer.codecs.size());
    return NV_ENC_SUCCESS;
  });
}

template <typename T>
NVENCSTATUS copy_list(const std::vector<T> &list, T *out, std::uint32_t size, std::uint32_t *count) {
  if (out == nullptr || count == nullptr) return NV_ENC_ERR_INVALID_PTR;
  // A short array is filled as far as it goes, and that is a success: with two codecs and room for
  // one, one is written and the count says 1. The full number comes from the matching count entry.
  const auto n = std::min<std::size_t>(size, list.size());
  std::copy_n(list.begin(), n, out);
  *count = static_cast<std::uint32_t>(n);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS guids(void *handle, GUID *out, std::uint32_t size, std::uint32_t *count) {
  return with_encoder("nvEncGetEncodeGUIDs", handle, static_cast<NoParams *>(nullptr),
                      [&](NvencEncoder &e) { return copy_list(e.offer.codecs, out, size, count); });
}

// The profiles of an offered codec (H.264 or HEVC); any other codec GUID is refused.
const std::vector<GUID> *profiles_of(const NvencEncoder &e, const GUID &codec) {
  // A null result also serves other entries as the test for an offered codec, even where they have
  // no use for the profiles.
  if (!offers(e.offer.codecs, codec)) return nullptr;
  if (codec == NV_ENC_CODEC_H264_GUID) return &e.offer.h264_profiles;
  if (codec == NV_ENC_CODEC_HEVC_GUID) return &e.offer.hevc_profiles;
  return nullptr;
}

NVENCSTATUS profile_count(void *handle, GUID codec, std::uint32_t *count) {
  return with_encoder("nvEncGetEncodeProfileGUIDCount", handle, &codec, [&](NvencEncoder &e) {
    if (count == nullptr) return NV_ENC_ERR_INVALID_PTR;
    const auto *list = profiles_of(e, codec);
    if (list == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    *count = static_cast<std::uint32_t>(list->size());
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS profiles(void *handle, GUID codec, GUID *out, std::uint32_t size, std::uint32_t *count) {
  return with_encoder("nvEncGetEncodeProfileGUIDs", handle, &codec, [&](NvencEncoder &e) {
    const auto *list = profiles_of(e, codec);
    if (list == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    return copy_list(*list, out, size, count);
  });
}

NVENCSTATUS input_format_count(void *handle, GUID codec, std::uint32_t *count) {
  return with_encoder("nvEncGetInputFormatCount", handle, &codec, [&](NvencEncoder &e) {
    if (count == nullptr) return NV_ENC_ERR_INVALID_PTR;
    // The formats are the same for each codec; the lookup only refuses a codec that is not
    // offered.
    if (profiles_of(e, codec) == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    *count = static_cast<std::uint32_t>(e.offer.input_formats.size());
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS input_formats(void *handle, GUID codec, NV_ENC_BUFFER_FORMAT *out, std::uint32_t size,
                          std::uint32_t *count) {
  return with_encoder("nvEncGetInputFormats", handle, &codec, [&](NvencEncoder &e) {
    if (profiles_of(e, codec) == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    return copy_list(e.offer.input_formats, out, size, count);
  });
}

NVENCSTATUS caps(void *handle, GUID codec, NV_ENC_CAPS_PARAM *params, int *value) {
  return with_encoder("nvEncGetEncodeCaps", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr || value == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_CAPS_PARAM_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (profiles_of(e, codec) == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    *value = caps_value(e.offer, params->capsToQuery);
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS preset_count(void *handle, GUID codec, std::uint32_t *count) {
  return with_encoder("nvEncGetEncodePresetCount", handle, &codec, [&](NvencEncoder &e) {
    if (count == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (profiles_of(e, codec) == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    *count = static_cast<std::uint32_t>(e.offer.presets.size());
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS preset_guids(void *handle, GUID codec, GUID *out, std::uint32_t size, std::uint32_t *count) {
  return with_encoder("nvEncGetEncodePresetGUIDs", handle, &codec, [&](NvencEncoder &e) {
    if (profiles_of(e, codec) == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    std::vector<GUID> list;
    // Presets are stored with their rate control, so the identifiers are gathered into a list of
    // their own for copy_list.
    for (const auto &p : e.offer.presets) list.push_back(p.guid);
    return copy_list(list, out, size, count);
  });
}

NVENCSTATUS preset_config(void *handle, GUID codec, GUID preset, NV_ENC_PRESET_CONFIG *params) {
  return with_encoder("nvEncGetEncodePresetConfig", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    // The inner configuration's version may be left 0; a wrong one is refused.
    if (params->version != NV_ENC_PRESET_CONFIG_VER ||
        (params->presetCfg.version != 0 && params->presetCfg.version != NV_ENC_CONFIG_VER)) {
      return NV_ENC_ERR_INVALID_VERSION;
    }
    if (profiles_of(e, codec) == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    const auto *p = preset_of(e.offer, preset);
    if (p == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    // Replaces the whole inner configuration, including a version the caller left at 0, so the
    // result can be passed on to initialisation as it is.
    params->presetCfg = preset_configuration(*p, codec);
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS initialize(void *handle, NV_ENC_INITIALIZE_PARAMS *params) {
  auto encoder = find(handle);
  if (!encoder) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  // Does by hand what with_encoder does, because the log also needs the configuration behind the
  // encodeConfig pointer. Both copies are taken before the body runs.
  std::optional<NV_ENC_INITIALIZE_PARAMS> copy;
  std::optional<NV_ENC_CONFIG> config_copy;
  if (params != nullptr) {
    copy = *params;
    if (params->encodeConfig != nullptr) config_copy = *params->encodeConfig;
  }
  // Running the checks in a lambda brings every early return to the log call below, with the
  // encoder's mutex already released.
  auto status = [&]() -> NVENCSTATUS {
    ZP_NVENC_FAULT("nvEncInitializeEncoder");
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    auto &e = *encoder;
    std::lock_guard lock(e.mutex);
    if (e.initialized) return NV_ENC_ERR_INVALID_CALL;
    NV_ENC_CONFIG config{};
    H264Config c;
    if (auto s = derive(e, *params, config, c); s != NV_ENC_SUCCESS) return s;
    if (!e.configure_first(c, params->encodeGUID == NV_ENC_CODEC_HEVC_GUID)) return NV_ENC_ERR_INVALID_PARAM;
    e.init = *params;
    // A maximum left at 0 becomes the starting size. An encoder set up for 1280 by 720 without a
    // maximum can later shrink, but cannot grow beyond 1280 by 720.
    if (e.init.maxEncodeWidth == 0) e.init.maxEncodeWidth = c.width;
    if (e.init.maxEncodeHeight == 0) e.init.maxEncodeHeight = c.height;
    if (e.init.maxEncodeWidth < c.width || e.init.maxEncodeHeight < c.height) return NV_ENC_ERR_INVALID_PARAM;
    e.config = config;
    // Points to the encoder's own copy, as the caller's configuration need not outlive the call.
    e.init.encodeConfig = &e.config;
    e.codec_config = c;
    e.initialized = true;
    return NV_ENC_SUCCESS;
  }();
  log(*encoder, "nvEncInitializeEncoder", status, copy ? &*copy : nullptr, copy ? sizeof *copy : 0,
      config_copy ? &*config_copy : nullptr);
  return status;
}

NVENCSTATUS reconfigure(void *handle, NV_ENC_RECONFIGURE_PARAMS *params) {
  auto encoder = find(handle);
  if (!encoder) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  std::optional<NV_ENC_RECONFIGURE_PARAMS> copy;
  std::optional<NV_ENC_CONFIG> config_copy;
  if (params != nullptr) {
    copy = *params;
    if (params->reInitEncodeParams.encodeConfig != nullptr) config_copy = *params->reInitEncodeParams.encodeConfig;
  }
  auto status = [&]() -> NVENCSTATUS {
    ZP_NVENC_FAULT("nvEncReconfigureEncoder");
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_RECONFIGURE_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
    auto &e = *encoder;
    std::lock_guard lock(e.mutex);
    if (!e.initialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
    const auto &p = params->reInitEncodeParams;
    // The codec stays the one the encoder was initialised for.
    if (!(p.encodeGUID == e.init.encodeGUID)) return NV_ENC_ERR_INVALID_PARAM;
    NV_ENC_CONFIG config{};
    H264Config c;
    if (auto s = derive(e, p, config, c); s != NV_ENC_SUCCESS) return s;
    // The size may change within the maximum the encoder was set up for.
    if (c.width > e.init.maxEncodeWidth || c.height > e.init.maxEncodeHeight) return NV_ENC_ERR_INVALID_PARAM;
    // Saved because the next assignment overwrites init with the request. The maximum given at
    // initialisation stays in force whatever the request says.
    const auto max_width = e.init.maxEncodeWidth;
    const auto max_height = e.init.maxEncodeHeight;
    e.init = p;
    e.init.maxEncodeWidth = max_width;
    e.init.maxEncodeHeight = max_height;
    e.config = config;
    e.init.encodeConfig = &e.config;
    // Changes at once, so the next encode_picture is checked against the new size. The worker gets
    // the same configuration through the queue, after the frames already submitted.
    e.codec_config = c;
    Work work;
    work.kind = Work::Kind::reconfigure;
    // The counter is read but not raised: a reconfiguration is not a submission and nobody can
    // wait for it.
    work.number = e.submissions;
    work.config = c;
    work.reset = params->resetEncoder != 0;
    work.force_idr = params->forceIDR != 0;
    e.submit(std::move(work));
    return NV_ENC_SUCCESS;
  }();
  log(*encoder, "nvEncReconfigureEncoder", status, copy ? &*copy : nullptr, copy ? sizeof *copy : 0,
      config_copy ? &*config_copy : nullptr);
  return status;
}

NVENCSTATUS create_input(void *handle, NV_ENC_CREATE_INPUT_BUFFER *params) {
  return with_encoder("nvEncCreateInputBuffer", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_CREATE_INPUT_BUFFER_VER) return NV_ENC_ERR_INVALID_VERSION;
    std::lock_guard lock(e.mutex);
    if (!e.initialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
    const auto format = params->bufferFmt;
    if (std::find(e.offer.input_formats.begin(), e.offer.input_formats.end(), format) == e.offer.input_formats.end() ||
        (format != NV_ENC_BUFFER_FORMAT_NV12 && format != NV_ENC_BUFFER_FORMAT_ARGB)) {
      return NV_ENC_ERR_INVALID_PARAM;
    }
    const std::uint32_t w = params->width;
    const std::uint32_t h = params->height;
    // NV12 keeps one chroma pair for each block of two by two pixels, so both of its sizes must be
    // even.
    if (w == 0 || h == 0 || w > e.init.maxEncodeWidth || h > e.init.maxEncodeHeight ||
        (format == NV_ENC_BUFFER_FORMAT_NV12 && (w % 2 != 0 || h % 2 != 0))) {
      return NV_ENC_ERR_INVALID_PARAM;
    }
    auto buffer = std::make_shared<InputBuffer>();
    buffer->width = w;
    buffer->height = h;
    buffer->format = format;
    // Rows are laid out 256 bytes apart, as the adapter lays out its surfaces.
    buffer->pitch = round256(format == NV_ENC_BUFFER_FORMAT_NV12 ? w : 4 * w);
    // NV12 has half as many chroma rows as luma rows. At 1280 by 720 it needs 1280 * 1080 =
    // 1382400 bytes, and ARGB, with a pitch of 5120, needs 5120 * 720 = 3686400.
    const std::size_t rows = format == NV_ENC_BUFFER_FORMAT_NV12 ? h + h / 2 : h;
    buffer->bytes.assign(static_cast<std::size_t>(buffer->pitch) * rows, 0);
    // The address is read before the move, which leaves the local pointer empty.
    void *id = buffer.get();
    e.inputs[id] = std::move(buffer);
    params->inputBuffer = id;
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS destroy_input(void *handle, NV_ENC_INPUT_PTR buffer) {
  return with_encoder(
      "nvEncDestroyInputBuffer", handle, static_cast<NoParams *>(nullptr),
      [&](NvencEncoder &e) {
        std::lock_guard lock(e.mutex);
        // A frame still queued keeps its own reference to the memory.
        return e.inputs.erase(buffer) != 0 ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_PARAM;
      },
      buffer);
}

NVENCSTATUS lock_input(void *handle, NV_ENC_LOCK_INPUT_BUFFER *params) {
  return with_encoder("nvEncLockInputBuffer", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_LOCK_INPUT_BUFFER_VER) return NV_ENC_ERR_INVALID_VERSION;
    std::unique_lock lock(e.mutex);
    auto it = e.inputs.find(params->inputBuffer);
    if (it == e.inputs.end()) return NV_ENC_ERR_INVALID_PARAM;
    // A reference of its own, since the wait below releases the mutex and another thread may
    // destroy the buffer during that time.
    auto buffer = it->second;
    if (buffer->locked) return NV_ENC_ERR_LOCK_BUSY;
    // A buffer whose frame the worker has not read yet is busy.
    if (buffer->in_flight > 0) {
      if (params->doNotWait != 0) return NV_ENC_ERR_LOCK_BUSY;
      e.changed.wait(lock, [&] { return buffer->in_flight == 0; });
      // Looked at again, because another caller may have locked the buffer while this one waited.
      if (buffer->locked) return NV_ENC_ERR_LOCK_BUSY;
    }
    buffer->locked = true;
    params->bufferDataPtr = buffer->bytes.data();
    params->pitch = buffer->pitch;
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS unlock_input(void *handle, NV_ENC_INPUT_PTR buffer) {
  return with_encoder(
      "nvEncUnlockInputBuffer", handle, static_cast<NoParams *>(nullptr),
      [&](NvencEncoder &e) {
        std::lock_guard lock(e.mutex);
        auto it = e.inputs.find(buffer);
        if (it == e.inputs.end()) return NV_ENC_ERR_INVALID_PARAM;
        // Unlocking a known buffer that is not locked is a wrong call, unlike an unknown handle,
        // which is a wrong parameter.
        if (!it->second->locked) return NV_ENC_ERR_INVALID_CALL;
        it->second->locked = false;
        return NV_ENC_SUCCESS;
      },
      buffer);
}

NVENCSTATUS create_bitstream(void *handle, NV_ENC_CREATE_BITSTREAM_BUFFER *params) {
  return with_encoder("nvEncCreateBitstreamBuffer", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_CREATE_BITSTREAM_BUFFER_VER) return NV_ENC_ERR_INVALID_VERSION;
    std::lock_guard lock(e.mutex);
    if (!e.initialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
    // The size asked for is not kept: a buffer holds whatever a frame needs.
    auto buffer = std::make_shared<BitstreamBuffer>();
    void *id = buffer.get();
    e.outputs[id] = std::move(buffer);
    params->bitstreamBuffer = id;
    params->bitstreamBufferPtr = nullptr;
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS destroy_bitstream(void *handle, NV_ENC_OUTPUT_PTR buffer) {
  return with_encoder(
      "nvEncDestroyBitstreamBuffer", handle, static_cast<NoParams *>(nullptr),
      [&](NvencEncoder &e) {
        std::lock_guard lock(e.mutex);
        // A submission still in the queue keeps its own reference, so the worker can store its
        // result after the handle is gone.
        return e.outputs.erase(buffer) != 0 ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_PARAM;
      },
      buffer);
}

NVENCSTATUS register_event(void *handle, NV_ENC_EVENT_PARAMS *params) {
  return with_encoder("nvEncRegisterAsyncEvent", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_EVENT_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
    // Asks the kernel before the encoder's mutex is taken. Only the state at this moment is
    // checked; the caller may still close the event later.
    if (!is_event(params->completionEvent)) return NV_ENC_ERR_INVALID_EVENT;
    std::lock_guard lock(e.mutex);
    // A set, so registering an event twice counts once, and a single unregistration removes it.
    e.events.insert(params->completionEvent);
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS unregister_event(void *handle, NV_ENC_EVENT_PARAMS *params) {
  return with_encoder("nvEncUnregisterAsyncEvent", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_EVENT_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
    std::lock_guard lock(e.mutex);
    // Affects later submissions only: frames already queued carry the handle themselves and still
    // set the event.
    return e.events.erase(params->completionEvent) != 0 ? NV_ENC_SUCCESS : NV_ENC_ERR_EVENT_NOT_REGISTERD;
  });
}

NVENCSTATUS register_resource(void *handle, NV_ENC_REGISTER_RESOURCE *params) {
  return with_encoder("nvEncRegisterResource", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_REGISTER_RESOURCE_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (params->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX || params->subResourceIndex != 0) {
      return NV_ENC_ERR_INVALID_PARAM;
    }
    if (params->resourceToRegister == nullptr) return NV_ENC_ERR_INVALID_PTR;
    auto *texture = texture_of(static_cast<ID3D11Texture2D *>(params->resourceToRegister));
    if (texture == nullptr) return NV_ENC_ERR_RESOURCE_REGISTER_FAILED;
    // Only textures of the encoder's own device can be read.
    if (texture->device() != e.device()) return NV_ENC_ERR_INVALID_DEVICE;
    const auto &desc = texture->storage()->desc;
    // The texture's format and the one named by the caller must agree. Blue, green, red, alpha in
    // memory is what the encoder's interface calls ARGB.
    const bool argb = desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM && params->bufferFormat == NV_ENC_BUFFER_FORMAT_ARGB;
    const bool nv12 = desc.Format == DXGI_FORMAT_NV12 && params->bufferFormat == NV_ENC_BUFFER_FORMAT_NV12;
    if (!argb && !nv12) return NV_ENC_ERR_INVALID_PARAM;
    // A registration may be smaller than the texture; encode_picture compares the frame with the
    // registered size.
    if (params->width == 0 || params->height == 0 || params->width > desc.Width || params->height > desc.Height) {
      return NV_ENC_ERR_INVALID_PARAM;
    }
    auto registration = std::make_shared<Registration>();
    // Taken before the pointer is stored, so the release in the registration's destructor always
    // has a reference to give back.
    texture->AddRef();
    registration->texture = texture;
    registration->width = params->width;
    registration->height = params->height;
    registration->format = params->bufferFormat;
    std::lock_guard lock(e.mutex);
    void *id = registration.get();
    e.registrations[id] = std::move(registration);
    params->registeredResource = id;
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS unregister_resource(void *handle, NV_ENC_REGISTERED_PTR resource) {
  return with_encoder(
      "nvEncUnregisterResource", handle, static_cast<NoParams *>(nullptr),
      [&](NvencEncoder &e) {
        std::lock_guard lock(e.mutex);
        return e.registrations.erase(resource) != 0 ? NV_ENC_SUCCESS : NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
      },
      resource);
}

NVENCSTATUS map_resource(void *handle, NV_ENC_MAP_INPUT_RESOURCE *params) {
  return with_encoder("nvEncMapInputResource", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_MAP_INPUT_RESOURCE_VER) return NV_ENC_ERR_INVALID_VERSION;
    std::lock_guard lock(e.mutex);
    auto it = e.registrations.find(params->registeredResource);
    if (it == e.registrations.end()) return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
    auto mapping = std::make_shared<Mapping>();
    // Shares the registration, so the texture stays available to this mapping even if the resource
    // is unregistered first.
    mapping->registration = it->second;
    void *id = mapping.get();
    e.mappings[id] = std::move(mapping);
    params->mappedResource = id;
    params->mappedBufferFmt = it->second->format;
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS unmap_resource(void *handle, NV_ENC_INPUT_PTR mapped) {
  return with_encoder(
      "nvEncUnmapInputResource", handle, static_cast<NoParams *>(nullptr),
      [&](NvencEncoder &e) {
        std::lock_guard lock(e.mutex);
        return e.mappings.erase(mapped) != 0 ? NV_ENC_SUCCESS : NV_ENC_ERR_RESOURCE_NOT_MAPPED;
      },
      mapped);
}

NVENCSTATUS encode_picture(void *handle, NV_ENC_PIC_PARAMS *params) {
  return with_encoder("nvEncEncodePicture", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_PIC_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
    // The mutex is held to the end, so checking the buffers, marking them and taking the number
    // are one step. Nothing is marked until all checks have passed, so a refused frame leaves no
    // busy buffer and no gap in the numbers.
    std::lock_guard lock(e.mutex);
    if (!e.initialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
    HANDLE event = params->completionEvent;
    if (event != nullptr && e.events.count(event) == 0) return NV_ENC_ERR_EVENT_NOT_REGISTERD;
    Work work;
    work.event = event;
    // Handled before the picture checks: an end of stream needs no size, input or bitstream, and
    // no event even in asynchronous mode. An event that is given must still be registered.
    if ((params->encodePicFlags & NV_ENC_PIC_FLAG_EOS) != 0) {
      // Completes once every frame submitted before it has.
      work.kind = Work::Kind::end_of_stream;
      work.number = e.submissions++;
      e.submit(std::move(work));
      return NV_ENC_SUCCESS;
    }
    if (e.init.enableEncodeAsync != 0 && event == nullptr) return NV_ENC_ERR_INVALID_EVENT;
    const auto &c = e.codec_config;
    if (params->inputWidth != c.width || params->inputHeight != c.height) return NV_ENC_ERR_INVALID_PARAM;
    // One field carries either an input buffer or a mapped resource. Both handles are addresses of
    // live objects, so a value cannot be found in both maps.
    if (auto in = e.inputs.find(params->inputBuffer); in != e.inputs.end()) {
      const auto &buffer = *in->second;
      if (buffer.locked) return NV_ENC_ERR_LOCK_BUSY;
      // A buffer larger than the frame is accepted, so buffers made for the maximum size stay
      // usable after a change to a smaller one.
      if (buffer.format != params->bufferFmt || buffer.width < c.width || buffer.height < c.height) {
        return NV_ENC_ERR_INVALID_PARAM;
      }
      work.input = in->second;
    } else if (auto map = e.mappings.find(params->inputBuffer); map != e.mappings.end()) {
      const auto &reg = *map->second->registration;
      if (reg.format != params->bufferFmt || reg.width < c.width || reg.height < c.height) {
        return NV_ENC_ERR_INVALID_PARAM;
      }
      work.mapping = map->second;
    } else {
      return NV_ENC_ERR_INVALID_PARAM;
    }
    auto out = e.outputs.find(params->outputBitstream);
    if (out == e.outputs.end()) return NV_ENC_ERR_INVALID_PARAM;
    // The bitstream must be neither waiting for a result nor still being read by the caller,
    // because finish() replaces its data.
    if (out->second->pending || out->second->locked) return NV_ENC_ERR_LOCK_BUSY;
    out->second->pending = true;
    out->second->has_result = false;
    // Counted for input buffers only. Textures are read under the graphics lock instead.
    if (work.input) ++work.input->in_flight;
    work.output = out->second;
    work.force_idr = (params->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
    work.timestamp = params->inputTimeStamp;
    work.duration = params->inputDuration;
    work.number = e.submissions++;
    e.submit(std::move(work));
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS lock_bitstream(void *handle, NV_ENC_LOCK_BITSTREAM *params) {
  return with_encoder("nvEncLockBitstream", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_LOCK_BITSTREAM_VER) return NV_ENC_ERR_INVALID_VERSION;
    std::unique_lock lock(e.mutex);
    auto it = e.outputs.find(params->outputBitstream);
    if (it == e.outputs.end()) return NV_ENC_ERR_INVALID_PARAM;
    // Keeps the buffer alive through the wait, which releases the mutex.
    auto buffer = it->second;
    if (buffer->locked) return NV_ENC_ERR_LOCK_BUSY;
    if (!buffer->pending && !buffer->has_result) return NV_ENC_ERR_INVALID_CALL;  // never submitted
    if (buffer->pending) {
      if (params->doNotWait != 0) return NV_ENC_ERR_LOCK_BUSY;
      // With the worker paused this blocks until the control face completes the submission or
      // resumes the worker.
      e.changed.wait(lock, [&] { return !buffer->pending; });
    }
    buffer->locked = true;
    params->bitstreamSizeInBytes = static_cast<std::uint32_t>(buffer->data.size());
    params->outputTimeStamp = buffer->timestamp;
    params->outputDuration = buffer->duration;
    // Stays valid while the buffer is locked, since encode_picture refuses a locked bitstream and
    // the data is therefore not replaced.
    params->bitstreamBufferPtr = buffer->data.data();
    params->pictureType = buffer->picture_type;
    params->frameAvgQP = 26;  // the picture parameter set's QP; I_PCM has no other
    params->frameSatd = 0;
    return NV_ENC_SUCCESS;
  });
}

NVENCSTATUS unlock_bitstream(void *handle, NV_ENC_OUTPUT_PTR buffer) {
  return with_encoder(
      "nvEncUnlockBitstream", handle, static_cast<NoParams *>(nullptr),
      [&](NvencEncoder &e) {
        std::lock_guard lock(e.mutex);
        auto it = e.outputs.find(buffer);
        if (it == e.outputs.end()) return NV_ENC_ERR_INVALID_PARAM;
        if (!it->second->locked) return NV_ENC_ERR_INVALID_CALL;
        // The result is kept, so the bitstream can be locked again until it is used for another
        // frame.
        it->second->locked = false;
        return NV_ENC_SUCCESS;
      },
      buffer);
}

NVENCSTATUS sequence_params(void *handle, NV_ENC_SEQUENCE_PARAM_PAYLOAD *params) {
  return with_encoder("nvEncGetSequenceParams", handle, params, [&](NvencEncoder &e) {
    if (params == nullptr) return NV_ENC_ERR_INVALID_PTR;
    if (params->version != NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (params->spsppsBuffer == nullptr || params->outSPSPPSPayloadSize == nullptr) return NV_ENC_ERR_INVALID_PTR;
    H264Config c;
    bool hevc = false;
    {
      std::lock_guard lock(e.mutex);
      if (!e.initialized) return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
      // Only the configuration is copied under the mutex; the headers are built after it is
      // released, so a submission does not wait for that.
      c = e.codec_config;
      hevc = e.init.encodeGUID == NV_ENC_CODEC_HEVC_GUID;
    }
    // The headers of the latest configuration (SPS and PPS; for HEVC VPS,
    // SPS and PPS), made apart from the worker's encoder.
    std::vector<std::uint8_t> bytes;
    if (hevc) {
      HevcWriter headers;
      if (headers.configure(hevc_config_of(c)) != HevcStatus::ok) return NV_ENC_ERR_GENERIC;
      bytes = headers.sequence_header();
    } else {
      H264Encoder headers;
      if (headers.configure(c) != H264Status::ok) return NV_ENC_ERR_GENERIC;
      bytes = headers.sequence_header();
    }
    // A buffer that is too small gets nothing, neither part of the headers nor the size they would
    // need.
    if (bytes.size() > params->inBufferSize) return NV_ENC_ERR_NOT_ENOUGH_BUFFER;
    std::memcpy(params->spsppsBuffer, bytes.data(), bytes.size());
    *params->outSPSPPSPayloadSize = static_cast<std::uint32_t>(bytes.size());
    return NV_ENC_SUCCESS;
  });
}

}  // namespace

NVENCSTATUS nvenc_create_instance(NV_ENCODE_API_FUNCTION_LIST *list) {
  ZP_NVENC_FAULT("NvEncodeAPICreateInstance");
  if (list == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
  // The entries are local to this source and reached through this table, so an entry added above
  // has to be assigned here too. The version was checked first, since the caller's structure must
  // have the layout these assignments expect.
  list->nvEncGetEncodeGUIDCount = &guid_count;
  list->nvEncGetEncodeProfileGUIDCount = &profile_count;
  list->nvEncGetEncodeProfileGUIDs = &profiles;
  list->nvEncGetEncodeGUIDs = &guids;
  list->nvEncGetInputFormatCount = &input_format_count;
  list->nvEncGetInputFormats = &input_formats;
  list->nvEncGetEncodeCaps = &caps;
  list->nvEncGetEncodePresetCount = &preset_count;
  list->nvEncGetEncodePresetGUIDs = &preset_guids;
  list->nvEncGetEncodePresetConfig = &preset_config;
  list->nvEncInitializeEncoder = &initialize;
  list->nvEncCreateInputBuffer = &create_input;
  list->nvEncDestroyInputBuffer = &destroy_input;
  list->nvEncCreateBitstreamBuffer = &create_bitstream;
  list->nvEncDestroyBitstreamBuffer = &destroy_bitstream;
  list->nvEncEncodePicture = &encode_picture;
  list->nvEncLockBitstream = &lock_bitstream;
  list->nvEncUnlockBitstream = &unlock_bitstream;
  list->nvEncLockInputBuffer = &lock_input;
  list->nvEncUnlockInputBuffer = &unlock_input;
  list->nvEncGetSequenceParams = &sequence_params;
  list->nvEncRegisterAsyncEvent = &register_event;
  list->nvEncUnregisterAsyncEvent = &unregister_event;
  list->nvEncMapInputResource = &map_resource;
  list->nvEncUnmapInputResource = &unmap_resource;
  list->nvEncDestroyEncoder = &destroy_encoder;
  list->nvEncOpenEncodeSessionEx = &open_session;
  list->nvEncRegisterResource = &register_resource;
  list->nvEncUnregisterResource = &unregister_resource;
  list->nvEncReconfigureEncoder = &reconfigure;
  return NV_ENC_SUCCESS;
}

}  // namespace zp::platform
