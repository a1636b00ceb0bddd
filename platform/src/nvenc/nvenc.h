#pragma once
// The simulated NVIDIA encoder runtime: the module's export, and the state
// the control face reads (what each adapter offers, every encoder's log).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/state.h"
#include "sim/nvenc.h"
#include "win/nvenc/nvencodeapi.h"

namespace zp::platform {

// "NvEncodeAPICreateInstance", the module's one export.
NVENCSTATUS nvenc_create_instance(NV_ENCODE_API_FUNCTION_LIST *function_list);

class NvencEncoder;

struct NvencState {
  std::mutex mutex;
  std::map<std::size_t, sim::NvencAdapter> adapters;  // set ones; the rest offer the default
  // What an encoder called, for the control face. An encoder that streams
  // for hours makes hundreds of calls a second, so the log keeps the opening
  // calls (set-up and configuration), the latest reconfigurations and the
  // latest other calls, and counts what it let go. Each call is kept small:
  // its structure without the trailing zeros (mostly reserved fields) and a
  // configuration only where the call had one; the face gets them back whole.
  // Deques: grown call by call, one array would be copied to one twice its
  // size at each doubling, and those blocks stay behind in the arenas of the
  // threads that happened to make the call.
  struct CallLog {
    static constexpr std::size_t kOpeningKept = 32;
    static constexpr std::size_t kReconfigurationsKept = 32;
    static constexpr std::size_t kLatestKept = 96;
    struct Entry {
      std::size_t order = 0;
      std::string entry;
      NVENCSTATUS status = NV_ENC_SUCCESS;
      std::size_t params_size = 0;
      std::vector<std::uint8_t> params;  // the first params_size bytes, up to the last non-zero one
      std::unique_ptr<NV_ENC_CONFIG> config;
      const void *handle = nullptr;
      static Entry of(std::string_view entry, NVENCSTATUS status, const void *params, std::size_t size,
                      const NV_ENC_CONFIG *config, const void *handle);
      sim::NvencCall call() const;
    };
    std::deque<Entry> opening;
    Recent<Entry, kReconfigurationsKept> reconfigurations;  // the calls after the opening that carry a configuration
    Recent<Entry, kLatestKept> latest;
    std::size_t logged = 0;
    std::size_t dropped = 0;
    void add(Entry entry);
    std::vector<sim::NvencCall> in_order() const;
  };
  // Every encoder opened since the last restore, by number (the record's log).
  // A process that opens encoders for days keeps every record, so a pruned
  // log is released whole and leaves only a null pointer behind: an empty
  // std::deque still holds a node.
  struct Record {
    void *handle;
    std::size_t adapter;
    bool open;
    std::unique_ptr<CallLog> calls = std::make_unique<CallLog>();
    sim::NvencEncoder face() const;
  };
  // A deque: growing it never copies the records already there.
  std::deque<Record> records;
  // Closed encoders keep their logs only while among the last few: a process
  // that opens encoders for days would otherwise hold every call it made.
  static constexpr std::size_t kClosedLogsKept = 16;
  std::size_t logs_pruned_below = 0;  // records before this are pruned once closed
  void prune_closed_logs();
  std::uint64_t generation = 0;                       // raised by each restore
  // Open encoders by handle; kept across a restore (callers still hold them).
  std::map<void *, std::shared_ptr<NvencEncoder>> open;
  void restore_defaults();
};

NvencState &nvenc_state();

// The open encoder with this number, or null. Takes the state lock.
std::shared_ptr<NvencEncoder> nvenc_encoder_at(std::size_t number);

// Control of an encoder's worker (sim face).
bool nvenc_pause(NvencEncoder &encoder);
std::size_t nvenc_submissions(NvencEncoder &encoder);
bool nvenc_complete(NvencEncoder &encoder, std::size_t submission);
bool nvenc_resume(NvencEncoder &encoder);

}  // namespace zp::platform
