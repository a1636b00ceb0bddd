// The capture thread: one desktop-duplication run of a session. It builds
// the run's context, tells the sites the run started, then acquires desktop
// images and delivers at most one frame per frame slot of the run's frame
// rate, recreating the duplication after every failure, until the stop
// event is set.
#include <algorithm>
#include <vector>

#include "DesktopCapture/FormatString.h"
#include "ComResult.h"
#include "DesktopCapture/ResourceGuards.h"
#include "DesktopCapture/Session.h"
#include "DesktopCapture/TimeSource.h"
#include "win/com/combase.h"
#include "win/kernel32/synch.h"
#include "win/kernel32/text.h"
#include "win/kernel32/time.h"
#include "win/mf/mfapi.h"
#include "win/schedule/avrt.h"
#include "win/schedule/desktop.h"
#include "win/schedule/timeapi.h"
#include "win/wil/result.h"

namespace DesktopCapture {

namespace {

// Sample times, frame times and offsets in this thread count units of 100 ns, so one second is
// 10,000,000 of them.
constexpr LONGLONG kUnitsPerSecond = 10'000'000;
// Bounds one acquire on an idle desktop, and with it the time before the loop gets back to the
// stop event.
constexpr UINT kAcquireTimeoutMs = 100;
// The stop event is looked at once in this many rounds, to spare a kernel call per image. Setting
// the countdown to 1 forces the look in the next round.
constexpr LONG kStopPollRounds = 32;

using CRecordBuffer = CKeyValueBuffer<256>;

// Serializes the record at once into a buffer of its own, because records from several rounds pile
// up before a delivered frame takes them along. The size is reserved first, since Serialize writes
// straight into the buffer's memory.
template <std::size_t N>
void AppendRecord(std::vector<CRecordBuffer> &buffers, const CKeyValueRecord<N> &record) {
  CRecordBuffer buffer;
  const UINT64 size = record.GetSerializedSize();
  buffer.Reserve(CRecordBuffer::AddChecked(0, size));
  record.Serialize(buffer.Data());
  buffer.SetUsed(static_cast<std::size_t>(size));
  buffers.push_back(std::move(buffer));
}

// Counts over a copied item list, so the number is a snapshot for the statistics: an item may be
// handed back by another thread while the loop runs.
template <typename Item, typename Strategy>
UINT32 FreeItems(CComObject<CPoolT<Item, Strategy>> *pool) {
  CAtlArray<CComPtr<CComObject<Item>>> items;
  pool->CopyItems(items);
  UINT32 free = 0;
  for (std::size_t i = 0; i < items.GetCount(); ++i) free += items[i]->InUse() ? 0 : 1;
  return free;
}

}  // namespace

// Attaches the calling thread to the desktop that now receives input, which can change with a lock
// screen or an elevation prompt; duplicating an output from another desktop is refused. The texts
// are optional: with null, a failure shows in the return value alone.
bool CSession::SwitchToInputDesktop(std::vector<CStringW> *texts) {
  HDESK desktop = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  if (desktop == nullptr) {
    if (texts != nullptr) {
      texts->push_back(FormatString(u"OpenInputDesktopResult 0x%08X",
                                    static_cast<unsigned>(HRESULT_FROM_WIN32(GetLastError()))));
    }
    return false;
  }
  const bool switched = SetThreadDesktop(desktop) != FALSE;
  // The error code is read before CloseDesktop runs, which could replace the thread's last error.
  if (!switched && texts != nullptr) {
    texts->push_back(
        FormatString(u"SetThreadDesktopResult 0x%08X", static_cast<unsigned>(HRESULT_FROM_WIN32(GetLastError()))));
  }
  CloseDesktop(desktop);
  return switched;
}

// Maps a time to its frame slot, rounding down after adding a sixteenth of a frame, so an image
// that comes slightly early counts for the slot it was meant for. At 30/1, an offset of 333,333
// gives (9,999,990 + 625,000) / 10,000,000 = 1, where plain division would give 0; slot 1 opens at
// offset 312,500.
LONGLONG CSession::FrameIndex(LONGLONG time, LONGLONG start, UINT32 numerator, UINT32 denominator) {
  const LONGLONG period = static_cast<LONGLONG>(denominator) * kUnitsPerSecond;
  return MFllMulDiv(time - start, numerator, period, period / 16);
}

// The start of a slot relative to the run's start. It is worked out from the index and not by
// adding frame durations, so rounding does not build up: at 30/1, slot 1 is 333,333 and slot 3 is
// exactly 1,000,000.
LONGLONG CSession::FrameTime(LONGLONG index, UINT32 numerator, UINT32 denominator) {
  return MFllMulDiv(index, static_cast<LONGLONG>(denominator) * kUnitsPerSecond, numerator, 0);
}

// A third of a frame in whole milliseconds, at least 1. At 30/1 this is 1000 / 90, rounded to 11;
// at 1000/1 it would round to 0, which is no valid timer period, so 1 is used.
UINT CSession::TimerPeriod(UINT32 numerator, UINT32 denominator) {
  const UINT period = static_cast<UINT>(
      MulDiv(1000, static_cast<int>(denominator), static_cast<int>(3 * static_cast<UINT64>(numerator))));
  return std::max(1u, period);
}

// Code and text change under one lock, so a reader that takes the lock gets a pair that belongs
// together.
void CSession::StoreThreadError(HRESULT hr, const CStringW &description) {
  Guard lock(m_lock);
  m_thread_error = hr;
  m_thread_error_description = description;
}

// Runs one of the two thread bodies and turns failures into stored error state. An ATL error or a
// failed allocation is described, stored and thrown on as CSessionError, so the thread's owner
// gets the text along with the code.
HRESULT CSession::ThreadEntry(CThreadT<CSession> *, HANDLE &started_event, HANDLE &stop_event) {
  // Last on the way out: the thread's reference to the session, which may
  // be the final one.
  auto release = wil::scope_exit([this] {
    // The members are cleared before Release, because that call may destroy the session.
    m_stop_event = nullptr;
    m_thread_reference = false;
    static_cast<ISession *>(this)->Release();
  });
  m_stop_event = stop_event;
  // Wipes the error of an earlier run, so what is stored afterwards belongs to this one.
  StoreThreadError(S_OK, CStringW());
  // Stands outside the try block so that the contexts gathered during unwinding still exist when
  // the handlers read them.
  CErrorInfoScope scope;
  try {
    bool produce = false;
    {
      // The lock covers just this read. Holding it through the thread body would block every other
      // user of the session for the whole run.
      Guard lock(m_lock);
      produce = m_producer != nullptr;
    }
    if (produce) {
      ProduceThread(started_event, stop_event);
    } else {
      CaptureThread(started_event, stop_event);
    }
    return S_OK;
  } catch (const CSessionError &error) {
    // This error already carries its full description, so it is stored and rethrown unchanged.
    StoreThreadError(error.m_hr, error.Description());
    throw;
  } catch (const CAtlException &error) {
    // Only an HRESULT: the thread's error information (or the result's
    // text) and the contexts the failure unwound describe it.
    CStringW description;
    if (!GetThreadErrorDescription(description)) description = FormatResultText(error.m_hr, u"Error 0x%08X");
    for (const CStringW &text : scope.history) {
      if (!text.IsEmpty()) description += FormatString(u"\nContext: %s", text.GetString());
    }
    StoreThreadError(error.m_hr, description);
    throw CSessionError(error.m_hr, description);
  } catch (const std::bad_alloc &) {
    const CStringW description = CErrorInfoScope::FormatDescription(&scope, E_OUTOFMEMORY);
    StoreThreadError(E_OUTOFMEMORY, description);
    throw CSessionError(E_OUTOFMEMORY, description);
  }
}

// Resources are paired with scope guards as they are obtained, so an exception at any point
// unwinds them in reverse order on its way to ThreadEntry. The normal end runs the same guards by
// hand, because there the order relative to the site callbacks matters.
void CSession::CaptureThread(HANDLE started_event, HANDLE stop_event) {
  // Start-up.
  DWORD task_index = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(u"Capture", &task_index);
  auto leave_task = wil::scope_exit([&] {
    if (task != nullptr) AvRevertMmThreadCharacteristics(task);
  });
  // Running without the multimedia task is accepted, but once the task was joined a failure to
  // raise its priority ends the run.
  if (task != nullptr && !AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH)) AtlThrowLastWin32();
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  auto uninitialize = wil::scope_exit([&] {
    // S_FALSE, meaning COM was already initialised on this thread, also has to be balanced. A
    // failed call, for instance for a different apartment model, must not be.
    if (SUCCEEDED(com)) CoUninitialize();
  });

  CComObject<CContext> *made = nullptr;
  Check(CContext::CreateInstance(&made));
  // A freshly created ATL object has no reference yet; this pointer takes the first one and
  // destroys the object if start-up fails.
  CComPtr<CComObject<CContext>> context(made);

  // The sites are copied to locals under the lock, so the callbacks later run without it and may
  // call back into the session.
  CComPtr<ISessionSite> site;
  CComPtr<ISessionSiteEx> site_ex;
  CComPtr<IInternalSessionSite> internal;
  LONG remembered_change = 0;
  LONG frame_pool_capacity = 12;
  {
    Guard lock(m_lock);
    if (!m_site && !m_site_ex) AtlThrow(E_NOINTERFACE);
    site = m_site;
    site_ex = m_site_ex;
    // The internal interface is optional. Without it the pointer stays empty, and missed frames,
    // pointers and samples are not reported.
    if (site_ex) site_ex->QueryInterface(ZP_IID_PPV_ARGS(&internal));
    CSourceReference source("DesktopCapture\\Session", "CSession::CaptureThread");
    // A frame rate in the properties replaces the configured one as a whole number over 1, so 30
    // becomes 30/1. It must be above 0 because the slot calculations divide by it.
    if (LONG nFrameRate = 0; m_properties.GetInt32(u"MF_MT_FRAME_RATE", &nFrameRate)) {
      ZP_CHECK_AT(Fail, source, nFrameRate > 0, 0x0E83);
      m_configuration.frame_rate = std::make_pair(static_cast<UINT32>(nFrameRate), 1u);
    }
    // Taken under the same lock as the configuration handed to the context, so a change made right
    // after this shows up as a different count in the loop.
    remembered_change = m_configuration.change_count;
    context->Initialize(m_input_description, m_configuration);
    m_pContext = context;
    frame_pool_capacity = m_properties.GetInt32OrDefault(u"FramePoolCapacity", 12);
    m_capture_thread_id = GetCurrentThreadId();
    m_end_count.exchange(0);
  }
  // Set once the context and the thread id are published, so whoever waits for the event finds
  // both in place.
  SetEvent(started_event);

  ISession *self = static_cast<ISession *>(this);
  if (site_ex) site_ex->OnCaptureStarted(self, context);
  if (site) site->OnCaptureStarted(self, context);

  using PointerPool = CPoolT<CPointerData, CDynamicPoolStrategy>;
  using FramePool = CPoolT<CFrame, CDynamicPoolStrategy>;
  CComPtr<CComObject<PointerPool>> pointer_pool;
  CComPtr<CComObject<FramePool>> frame_pool;
  CComPtr<CComObject<CPointerData>> current_pointer;
  CComPtr<CComObject<CFrame>> last_frame;
  std::vector<CRecordBuffer> records;
  std::vector<CComPtr<CComObject<CSnapshotFrame>>> snapshots;
  // Pools and their items hold each other until their resources go.
  auto release_pools = wil::scope_exit([&] {
    snapshots.clear();
    current_pointer.Release();
    last_frame.Release();
    if (frame_pool) frame_pool->ReleaseItemResources();
    if (pointer_pool) pointer_pool->ReleaseItemResources();
    frame_pool.Release();
    pointer_pool.Release();
  });
  {
    CComObject<PointerPool> *pointers = nullptr;
    Check(PointerPool::CreateInstance(&pointers));
    pointer_pool = pointers;
    pointer_pool->Initialize(64);
    CComObject<FramePool> *frames = nullptr;
    Check(FramePool::CreateInstance(&frames));
    frame_pool = frames;
    // A capacity below 0 makes no items up front; the pool grows on demand.
    frame_pool->Initialize(static_cast<std::size_t>(std::max<LONG>(frame_pool_capacity, 0)));
  }

  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  // Zero point of the run: slot indexes and frame times are all relative to it.
  const LONGLONG start = context->GetSampleTime();
  const UINT32 numerator = context->frame_rate_numerator;
  const UINT32 denominator = context->frame_rate_denominator;
  const UINT period = TimerPeriod(numerator, denominator);
  const bool period_begun = timeBeginPeriod(period) == TIMERR_NOERROR;
  auto end_period = wil::scope_exit([&] {
    // Windows wants each timeBeginPeriod matched by a timeEndPeriod with the same value, so a
    // refused request must not be ended.
    if (period_begun) timeEndPeriod(period);
  });

  const bool key_values = context->key_value_mode == 2;
  UINT32 rounds = 0;
  UINT32 acquired_count = 0;
  UINT32 timeouts = 0;
  bool restart = false;
  UINT32 restart_attempts = 0;
  HRESULT last_acquire_result = S_FALSE;
  // The first slot not yet served. A slot below it has been delivered or reported as missed.
  LONGLONG next_index = 0;
  LONG poll = 1;
  LONGLONG previous_acquire_time = 0;
  bool first_acquire = true;

  // Turns a distance in performance counter ticks into 100 ns units. With a frequency of
  // 2,500,000, a distance of 25,000 ticks gives 100,000 units, which is 10 ms.
  auto age = [&](LONGLONG counter, LONGLONG stamp) {
    return MFllMulDiv(counter - stamp, kUnitsPerSecond, frequency.QuadPart, 0);
  };

  for (;; ++rounds) {
    if (--poll == 0) {
      // Anything but a timeout ends the loop, so a wait that fails is treated as a stop too.
      if (WaitForSingleObject(stop_event, 0) != WAIT_TIMEOUT) break;
      poll = kStopPollRounds;
    }
    {
      Guard lock(m_lock);
      // The last frame was made under the old configuration and is dropped, so it cannot be
      // delivered again. Until the next desktop image arrives, pointer updates alone then produce
      // nothing.
      if (m_configuration.change_count != remembered_change) {
        remembered_change = m_configuration.change_count;
        context->ApplyConfiguration(m_configuration);
        last_frame.Release();
      }
    }

    if (restart) {
      // The old duplication must go first: a process can't duplicate the same output a second time
      // while it still holds the first one.
      context->duplication.Release();
      CComPtr<IDXGIOutputDuplication> duplication;
      const bool recreated = SwitchToInputDesktop(nullptr) &&
                             SUCCEEDED(context->output->DuplicateOutput(context->capture_device, &duplication));
      if (!recreated) {
        ++restart_attempts;
        // Failures 1 to 29 wait 10 ms, 30 to 99 wait 40 ms and later ones 200 ms. A short
        // interruption such as a mode change is thus picked up fast, while a long one costs
        // little; the slowest pace starts after about 3 seconds of sleeping.
        Sleep(restart_attempts < 30 ? 10 : restart_attempts < 100 ? 40 : 200);
        continue;
      }
      // The resolution or rotation may have changed along with the duplication, so both
      // descriptions are refreshed before the context's output type, pools, scaler and pointer
      // processor are set up again.
      Check(context->output->GetDesc(&context->output_desc));
      context->duplication = duplication;
      duplication->GetDesc(&context->duplication_desc);
      context->BuildOutputType();
      context->CheckPoolAfterRestart();
      context->SetUpScaler();
      context->SetUpPointerProcessor();
      if (key_values) {
        CKeyValueRecord<1> record;
        AddKeyValue(record, FourLetterKey("SREC"), VT_UI2, restart_attempts);
        AppendRecord(records, record);
      }
      restart = false;
      // The sites are told the acquire result that caused the restart, not the result of the
      // recreation.
      if (site_ex) site_ex->OnDuplicationRestarted(self, context, last_acquire_result);
      if (site) site->OnDuplicationRestarted(self, context, last_acquire_result);
    }

    // Requests that came before this acquire are served by its frame.
    snapshots = context->CollectSnapshots();
    const LONGLONG t0 = key_values ? GetTraceTime() : 0;
    DXGI_OUTDUPL_FRAME_INFO info{};
    CDuplicationFrame acquired(context->duplication, kAcquireTimeoutMs, &info);
    const HRESULT result = acquired.GetResult();

    if (result == DXGI_ERROR_WAIT_TIMEOUT) {
      ++timeouts;
      const LONGLONG index = FrameIndex(context->GetSampleTime(), start, numerator, denominator);
      // One slot of delay is tolerated. With next_index 5, slot 6 passes silently, but slot 8
      // moves next_index to 8 and reports 7, one call standing for the whole gap.
      if (index > next_index + 1) {
        next_index = index;
        if (internal) internal->OnFrameMissed(static_cast<LONG>(index - 1));
      }
      // This round may have lasted the full acquire timeout, so the stop event is checked in the
      // next one and not up to 32 rounds later.
      poll = 1;
      continue;
    }
    if (FAILED(result)) {
      if (key_values) {
        CKeyValueRecord<1> record;
        AddKeyValue(record, FourLetterKey("DNAR"), VT_UI4, static_cast<UINT32>(result));
        AppendRecord(records, record);
      }
      // Every failure other than a timeout, a lost duplication included, is answered in the next
      // round by the recreation above. The attempts start again from 0, and with them the short
      // sleeps.
      restart = true;
      last_acquire_result = result;
      restart_attempts = 0;
      continue;
    }

    LARGE_INTEGER counter{};
    // Read right after the acquire: the ages of the image and of the pointer update are measured
    // against this moment.
    QueryPerformanceCounter(&counter);
    if (key_values) {
      const LONGLONG t1 = GetTraceTime();
      CKeyValueRecord<20> record;
      AddKeyValue(record, FourLetterKey("DATC"), VT_UI2, timeouts);
      AddKeyValue(record, FourLetterKey("DAQT"), VT_UI4, t1 - t0);
      // The first acquire has no predecessor to measure an interval from, so the key is left out.
      if (!first_acquire) AddKeyValue(record, FourLetterKey("DAIT"), VT_UI4, t1 - previous_acquire_time);
      if (info.LastPresentTime.QuadPart != 0) {
        AddKeyValue(record, FourLetterKey("DART"), VT_UI1, 1);
        AddKeyValue(record, FourLetterKey("DAR2"), VT_I8, age(counter.QuadPart, info.LastPresentTime.QuadPart));
      }
      if (info.LastMouseUpdateTime.QuadPart != 0) {
        AddKeyValue(record, FourLetterKey("DAPT"), VT_UI1, 1);
        AddKeyValue(record, FourLetterKey("DAP2"), VT_I8, age(counter.QuadPart, info.LastMouseUpdateTime.QuadPart));
      }
      if (info.AccumulatedFrames != 0) AddKeyValue(record, FourLetterKey("DAAF"), VT_UI2, info.AccumulatedFrames);
      if (info.RectsCoalesced != 0) AddKeyValue(record, FourLetterKey("DARC"), VT_UI2, info.RectsCoalesced);
      if (info.ProtectedContentMaskedOut != 0) AddKeyValue(record, FourLetterKey("DAPC"), VT_UI1, 1);
      if (info.PointerPosition.Visible != 0) {
        AddKeyValue(record, FourLetterKey("DAPV"), VT_UI1, 1);
        AddKeyValue(record, FourLetterKey("DAPX"), VT_I2, info.PointerPosition.Position.x);
        AddKeyValue(record, FourLetterKey("DAPY"), VT_I2, info.PointerPosition.Position.y);
      }
      if (info.PointerShapeBufferSize != 0) {
        AddKeyValue(record, FourLetterKey("DAPB"), VT_UI2, info.PointerShapeBufferSize);
      }
      AppendRecord(records, record);
      previous_acquire_time = t1;
      first_acquire = false;
    }
    // Cleared after the record took it, so each record counts the timeouts since the previous
    // successful acquire.
    timeouts = 0;
    ++acquired_count;
    const LONGLONG now = context->GetSampleTime();
    const SIZE image = {static_cast<LONG>(context->duplication_desc.ModeDesc.Width),
                        static_cast<LONG>(context->duplication_desc.ModeDesc.Height)};

    bool pointer_changed = false;
    if (info.LastMouseUpdateTime.QuadPart != 0 && context->pointer_mode > 1) {
      CComPtr<CComObject<CPointerData>> pointer;
      // A new item is filled in place of changing the current one, because frames made earlier may
      // still refer to that. Update also receives the current data as the state before this
      // change.
      pointer_pool->Acquire(pointer);
      pointer->Update(image, context->duplication, info, current_pointer);
      current_pointer = pointer;
      if (context->pointer_mode == 2 && internal) internal->OnPointer(current_pointer);
      pointer_changed = true;
    }

    // A present time of 0 means the desktop image itself did not change and just the pointer did.
    if (info.LastPresentTime.QuadPart == 0) {
      // No image exists yet to show the pointer on.
      if (!last_frame) continue;
      if (pointer_changed && context->composition_pool) {
        CComPtr<CComObject<CFrame>> frame;
        frame_pool->Acquire(frame);
        frame->Initialize(context, stop_event, start, now - age(counter.QuadPart, info.LastMouseUpdateTime.QuadPart),
                          now);
        frame->pointer = current_pointer;
        // The new frame shares the last frame's texture track, so that frame's copy has to be
        // complete before the track is passed on. False ends the run.
        if (!last_frame->EnsureCopied()) break;
        frame->frame_track = last_frame->frame_track;
        last_frame = frame;
      } else if (last_frame->delivery_count != 0) {
        continue;
      }
    } else {
      CComPtr<CComObject<CFrame>> frame;
      frame_pool->Acquire(frame);
      // The performance counter and the sample clock differ, so the present time is carried over
      // as an age: the current sample time minus the ticks passed since the present.
      frame->Initialize(context, stop_event, start, now - age(counter.QuadPart, info.LastPresentTime.QuadPart), now);
      if (context->pointer_mode >= 2) frame->pointer = current_pointer;
      CComQIPtr<ID3D11Texture2D> texture(acquired.GetResource());
      if (!texture) AtlThrow(E_NOINTERFACE);
      frame->acquired_texture = texture;
      if (!frame->EnsureCopied()) break;  // the run is stopping
      last_frame = frame;
    }

    CFrame &frame = *last_frame;
    // The pixels have been copied by now, so the reference to the duplication's own texture is
    // dropped before the acquired frame goes at the end of the round.
    frame.acquired_texture.Release();
    // Snapshots are filled before the slot check, so a request is served even by an image that is
    // not delivered as a frame.
    for (const auto &snapshot : snapshots) frame.FillSnapshot(*snapshot);
    snapshots.clear();
    const LONGLONG index = FrameIndex(now, start, numerator, denominator);
    // This is the rate limit. If slot 5 was delivered, next_index is 6 and another image in slot 5
    // stops here, but it stays in last_frame with a delivery count of 0 for a later round.
    if (index < next_index) continue;
    frame.index = static_cast<UINT32>(index);
    // The frame carries its slot's start, not the moment of capture, which gives consumers evenly
    // spaced times.
    frame.time = FrameTime(index, numerator, denominator);
    if (key_values) {
      CKeyValueRecord<8> pool_record;
      AddKeyValue(pool_record, FourLetterKey("SEFC"), VT_UI2, static_cast<LONGLONG>(frame_pool->ItemCount()));
      AddKeyValue(pool_record, FourLetterKey("SEFA"), VT_UI2, FreeItems(frame_pool.p));
      std::uint32_t total = 0, free = 0;
      context->frame_pool->GetUsage(&total, &free);
      AddKeyValue(pool_record, FourLetterKey("SETC"), VT_UI2, total);
      AddKeyValue(pool_record, FourLetterKey("SETA"), VT_UI2, free);
      if (context->composition_pool) {
        context->composition_pool->GetUsage(&total, &free);
        AddKeyValue(pool_record, FourLetterKey("SEOC"), VT_UI2, total);
        AddKeyValue(pool_record, FourLetterKey("SEOA"), VT_UI2, free);
      }
      AppendRecord(records, pool_record);

      std::size_t length = 0;
      for (const CRecordBuffer &buffer : records) length = CKeyValueBuffer1024::AddChecked(length, buffer.GetUsed());
      // The frame comes from a pool or is being delivered again, so it may still hold the records
      // of an earlier use.
      frame.key_values.SetUsed(0);
      // Rounds the capacity up to whole blocks of 1024: 1500 bytes reserve (1500 + 1023) / 1024 *
      // 1024 = 2048, while 1024 bytes stay 1024.
      frame.key_values.Reserve(CKeyValueBuffer1024::AddChecked(length, 1023) / 1024 * 1024);
      for (const CRecordBuffer &buffer : records) frame.key_values.Append(buffer.Data(), buffer.GetUsed());
      // The records of rounds that delivered nothing have now travelled with this frame and must
      // not be sent twice.
      records.clear();

      CKeyValueRecord<20> frame_record;
      AddKeyValue(frame_record, FourLetterKey("SEIT"), VT_UI4, rounds);
      AddKeyValue(frame_record, FourLetterKey("SEAC"), VT_UI4, acquired_count);
      AddKeyValue(frame_record, FourLetterKey("SERT"), VT_I8, frame.present_offset);
      AddKeyValue(frame_record, FourLetterKey("SEAT"), VT_I8, frame.acquire_offset);
      AddKeyValue(frame_record, FourLetterKey("SETA"), VT_I8, now);
      AddKeyValue(frame_record, FourLetterKey("SETI"), VT_I8, now - start);
      AddKeyValue(frame_record, FourLetterKey("SEFI"), VT_I8, index);
      // Slots advanced since the previous delivery: with next_index 5, index 5 gives 1 and index 7
      // gives 3. Before slot bookkeeping has begun there is nothing to compare with.
      if (next_index != 0) AddKeyValue(frame_record, FourLetterKey("SEFR"), VT_I8, index - next_index + 1);
      AddKeyValue(frame_record, FourLetterKey("SEFT"), VT_I8, frame.time);
      if (current_pointer) {
        AddKeyValue(frame_record, FourLetterKey("SEPV"), VT_UI4, current_pointer->update_count);
        AddKeyValue(frame_record, FourLetterKey("SEPS"), VT_UI4, current_pointer->shape_count);
      }
      const std::size_t end =
          CKeyValueBuffer1024::AddChecked(frame.key_values.GetUsed(), frame_record.GetSerializedSize());
      // The space is reserved before Data is read for the write position, since growing the buffer
      // could move its memory.
      frame.key_values.Reserve(end);
      frame_record.Serialize(frame.key_values.Data() + frame.key_values.GetUsed());
      frame.key_values.SetUsed(end);
    }
    // The slot counts as used even when the context returns no sample below.
    next_index = index + 1;
    ++frame.delivery_count;
    CComPtr<IMFSample> sample = context->ProduceFrame(frame);
    if (sample && internal) {
      // The reference is given up to a plain pointer that the receiver may keep by setting it to
      // null. Whatever is left in it afterwards is released here.
      IMFSample *handed = sample.Detach();
      internal->OnFrame(&handed);
      if (handed != nullptr) handed->Release();
    }
  }

  // Normal end.
  records.clear();
  // The timer period and the pools are given up before the sites hear of the stop, so no pool item
  // is held by this thread during those callbacks.
  end_period.reset();
  release_pools.reset();
  ++m_end_count;
  if (site_ex) site_ex->OnCaptureStopped(self, context, 0);
  if (site) site->OnCaptureStopped(self, context, 0);
  // Comes after the callbacks, because they are still handed the context.
  context->Shutdown();
  {
    Guard lock(m_lock);
    // The session's pointer is cleared just when it still names this run's context, so another one
    // stored there meanwhile survives.
    if (m_pContext == context) m_pContext.Release();
    m_capture_thread_id = 0;
  }
  // Every interface held here has to be gone before COM is uninitialised for the thread.
  site.Release();
  site_ex.Release();
  internal.Release();
  context.Release();
  uninitialize.reset();
  // Disarms the guard so the task is left once, by the explicit call below, whose failure can be
  // raised; the guard would have ignored it.
  leave_task.release();
  if (task != nullptr && !AvRevertMmThreadCharacteristics(task)) AtlThrowLastWin32();
}

}  // namespace DesktopCapture
