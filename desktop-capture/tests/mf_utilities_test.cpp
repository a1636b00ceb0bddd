// The Media Foundation helpers on the stand-in: stream descriptor lists,
// topology walks, work items, queued operations, buffer locks, GPU query
// polling, trace texts and the inline byte buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "DesktopCapture/MfUtilities.h"
#include "engine_fixture.h"
#include "recording_codec_api.h"
#include "sim/graphics.h"
#include "win/com/implements.h"
#include "win/com/oleauto.h"
#include "win/d3d/dxgi.h"

using namespace DesktopCapture;

namespace {

// Checks the free helper functions and small holder types area by area, largely by counting
// references and comparing error codes. The helpers report failure by throwing, and Thrown turns
// that into an HRESULT, with S_OK for no exception. Where a test must see what a helper does to an
// object, it passes in a small fake that records its calls or fails on demand. The fixture starts
// Media Foundation before a test and shuts it down afterwards, unless the test has done so itself
// and set shut_down_. The byte buffer test at the end needs none of this and runs without the
// fixture.
class MfUtilities : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
  }
  void TearDown() override {
    if (!shut_down_) MFShutdown();
    Engine::TearDown();
  }

  // The descriptor offers one empty media type, at index 0, and has no current type until a test
  // sets one.
  static CComPtr<IMFStreamDescriptor> Stream() {
    CComPtr<IMFMediaType> type;
    EXPECT_EQ(MFCreateMediaType(&type), S_OK);
    CComPtr<IMFStreamDescriptor> stream;
    CreateStreamDescriptor(type, stream);
    return stream;
  }

  bool shut_down_ = false;
};

TEST_F(MfUtilities, StreamDescriptorListsKeepOrderSelectionAndReferences) {
  // No streams: the caller's arrays stay as they were.
  CComPtr<IMFPresentationDescriptor> empty;
  ASSERT_EQ(MFCreatePresentationDescriptor(0, nullptr, &empty), S_OK);
  CComPtr<IMFStreamDescriptor> kept = Stream();
  CInterfaceArray<IMFStreamDescriptor> all;
  all.Add(kept.p);
  // The array is to own a reference to its element, so one is taken by hand here. The selected
  // list below holds bare pointers and gets none.
  kept.p->AddRef();
  CAtlArray<IMFStreamDescriptor *> selected;
  selected.Add(kept.p);
  EXPECT_EQ(GetSelectedStreamDescriptors(empty, all, selected), 0u);
  EXPECT_EQ(all.GetCount(), 1u);
  EXPECT_EQ(selected.GetCount(), 1u);

  // Two streams, only the second selected.
  CComPtr<IMFStreamDescriptor> first = Stream(), second = Stream();
  IMFStreamDescriptor *streams[] = {first, second};
  CComPtr<IMFPresentationDescriptor> presentation;
  ASSERT_EQ(MFCreatePresentationDescriptor(2, streams, &presentation), S_OK);
  ASSERT_EQ(presentation->SelectStream(1), S_OK);
  ASSERT_EQ(presentation->DeselectStream(0), S_OK);
  // The result counts all the streams, not the selected ones: 2 here, while selected ends up with
  // one entry. Both arrays are replaced, not appended to.
  EXPECT_EQ(GetSelectedStreamDescriptors(presentation, all, selected), 2u);
  ASSERT_EQ(all.GetCount(), 2u);
  EXPECT_EQ(all[0], first.p);
  EXPECT_EQ(all[1], second.p);
  ASSERT_EQ(selected.GetCount(), 1u);
  EXPECT_EQ(selected[0], second.p);

  // The array held one reference each, the old element's included.
  ReleaseInterfaceArray(all);
  // The local reference and this one make 2, so the array's reference to its old element was
  // released when the second call replaced the contents.
  EXPECT_EQ(kept.p->AddRef(), 2u);
  kept.p->Release();
  EXPECT_EQ(first.p->AddRef(), 3u);  // ours and the presentation's
  first.p->Release();

  CComPtr<IMFStreamDescriptor> head;
  GetFirstStreamDescriptor(presentation, head);
  EXPECT_EQ(head.p, first.p);
  CComPtr<IMFMediaType> type;
  EXPECT_TRUE(FAILED(Thrown([&] { GetCurrentMediaType(head, type); }))) << "no current type yet";
  CComPtr<IMFMediaTypeHandler> handler;
  ASSERT_EQ(head->GetMediaTypeHandler(&handler), S_OK);
  CComPtr<IMFMediaType> offered;
  // Once the type given to Stream is made current, the call that threw above returns that very
  // object.
  ASSERT_EQ(handler->GetMediaTypeByIndex(0, &offered), S_OK);
  ASSERT_EQ(handler->SetCurrentMediaType(offered), S_OK);
  GetCurrentMediaType(head, type);
  EXPECT_EQ(type.p, offered.p);
}

TEST_F(MfUtilities, TopologyWalksSkipUnconnectedOutputs) {
  CComPtr<IMFTopologyNode> tee, sink, other;
  CreateTopologyNode(MF_TOPOLOGY_TEE_NODE, tee);
  CreateTopologyNode(MF_TOPOLOGY_OUTPUT_NODE, sink);
  CreateTopologyNode(MF_TOPOLOGY_OUTPUT_NODE, other);
  // Starts at output 1 of the tee and leaves output 0 unconnected, which gives the search below
  // something to skip.
  CTopologyChain chain{tee, 1};
  chain.Connect(sink, 0);
  EXPECT_EQ(chain.node.p, tee.p);

  CTopologyChain found;
  // Passes over the empty output 0 and arrives at the sink through output 1.
  FindConnectedOutput(tee, found);
  EXPECT_EQ(found.node.p, sink.p);
  EXPECT_EQ(found.output, 0u);
  EXPECT_EQ(Thrown([&] { GetNodeOutput(tee, found); }), MF_E_NOT_FOUND);

  CTopologyChain upstream;
  GetNodeInput(sink, upstream);
  EXPECT_EQ(upstream.node.p, tee.p);
  // The walk back reports the tee's output that feeds the sink, the same 1 the chain was built
  // with.
  EXPECT_EQ(upstream.output, 1u);

  // Nothing connected: the walk runs off the end and throws what it got.
  EXPECT_TRUE(FAILED(Thrown([&] { FindConnectedOutput(other, found); })));
  EXPECT_FALSE(found.node);

  // A null collection counts as an empty one.
  EXPECT_EQ(GetCollectionCount(nullptr), 0u);
}

TEST_F(MfUtilities, WaitingWorkItemAfterShutdownIsNoError) {
  // Does nothing when invoked; it is there so that an async result can be made.
  struct Callback : implements<Callback, IMFAsyncCallback> {
    HRESULT GetParameters(DWORD *, DWORD *) override { return E_NOTIMPL; }
    HRESULT Invoke(IMFAsyncResult *) override { return S_OK; }
  };
  CComPtr<IMFAsyncCallback> callback;
  callback.Attach(zp_make<Callback>());
  CComPtr<IMFAsyncResult> result;
  ASSERT_EQ(MFCreateAsyncResult(nullptr, callback, nullptr, &result), S_OK);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(MFShutdown(), S_OK);
  // Set once the shutdown has succeeded, so that TearDown does not shut down a second time.
  shut_down_ = true;
  MFWORKITEM_KEY key = 0;
  // A platform already shut down is answered with false, whereas a bad argument, as in the next
  // call, is thrown.
  EXPECT_FALSE(PutWaitingWorkItem(event, result, &key));
  EXPECT_EQ(Thrown([&] { PutWaitingWorkItem(nullptr, result, &key); }), E_INVALIDARG);
  CloseHandle(event);
}

// A queued operation with a chosen outcome. It counts its runs and keeps the code passed to
// OnError; reported stays S_OK if no failure comes in.
struct Operation : implements<Operation, IQueuedOperation> {
  enum class Outcome { Succeeds, ThrowsHresult, ThrowsOther };
  explicit Operation(Outcome outcome) : outcome(outcome) {}
  HRESULT OnError(HRESULT hr) override {
    reported = hr;
    return S_OK;
  }
  HRESULT Run() override {
    ++runs;
    if (outcome == Outcome::ThrowsHresult) AtlThrow(E_OUTOFMEMORY);
    if (outcome == Outcome::ThrowsOther) throw std::runtime_error("run");
    return S_OK;
  }
  Outcome outcome;
  int runs = 0;
  HRESULT reported = S_OK;
};

TEST_F(MfUtilities, QueuedOperationFailuresGoToItsErrorReport) {
  struct Case {
    Operation::Outcome outcome;
    HRESULT reported;
  } cases[] = {
      {Operation::Outcome::Succeeds, S_OK},
      {Operation::Outcome::ThrowsHresult, E_OUTOFMEMORY},
      {Operation::Outcome::ThrowsOther, E_FAIL},
  };
  for (const auto &c : cases) {
    CComPtr<Operation> operation;
    // zp_make's object already carries one reference, and Attach takes that over without adding
    // another. The count of 2 expected below depends on it.
    operation.Attach(zp_make<Operation>(c.outcome));
    CComPtr<IMFAsyncResult> result;
    // The operation travels as the result's state object, which is where RunQueuedOperation finds
    // it.
    ASSERT_EQ(MFCreateAsyncResult(nullptr, nullptr, static_cast<IQueuedOperation *>(operation.p), &result), S_OK);
    // Nothing may escape in any of the three cases. A thrown HRESULT reaches OnError as it is, and
    // a C++ exception without one, such as runtime_error, arrives as E_FAIL.
    EXPECT_EQ(Thrown([&] { RunQueuedOperation(result); }), S_OK);
    EXPECT_EQ(operation->runs, 1);
    EXPECT_EQ(operation->reported, c.reported);
    // The result holds a reference to its state, so it has to go before the count is taken.
    result.Release();
    EXPECT_EQ(operation.p->AddRef(), 2u) << "the run kept a reference";
    operation.p->Release();
  }

  CComPtr<IMFAttributes> not_an_operation;
  ASSERT_EQ(MFCreateAttributes(&not_an_operation, 0), S_OK);
  CComPtr<IMFAsyncResult> result;
  ASSERT_EQ(MFCreateAsyncResult(nullptr, nullptr, not_an_operation, &result), S_OK);
  // A state object that is no operation has no OnError to report to, so here the error is thrown
  // to the caller.
  EXPECT_EQ(Thrown([&] { RunQueuedOperation(result); }), E_NOINTERFACE);
}

// A buffer whose Unlock fails, counting its locks.
struct FailingUnlockBuffer : implements<FailingUnlockBuffer, IMFMediaBuffer> {
  // The maximum of 8 and the current length of 3 differ, so a lock that mixed them up would be
  // noticed.
  HRESULT Lock(BYTE **data, DWORD *max, DWORD *current) override {
    ++locks;
    *data = bytes;
    *max = sizeof(bytes);
    *current = 3;
    return S_OK;
  }
  HRESULT Unlock() override {
    // Counts down before failing, so a lock that tried to unlock shows as balanced although Unlock
    // reports an error.
    --locks;
    return E_UNEXPECTED;
  }
  HRESULT GetCurrentLength(DWORD *) override { return E_NOTIMPL; }
  HRESULT SetCurrentLength(DWORD) override { return E_NOTIMPL; }
  HRESULT GetMaxLength(DWORD *) override { return E_NOTIMPL; }
  BYTE bytes[8] = {};
  int locks = 0;
};

TEST_F(MfUtilities, BufferLockUnlocksAndThrowsOnlyWhenNothingElseIs) {
  CComPtr<FailingUnlockBuffer> buffer;
  buffer.Attach(zp_make<FailingUnlockBuffer>());
  // The lock ends with the lambda. Its destructor unlocks and, as no other exception is under way,
  // throws the failure of Unlock.
  EXPECT_EQ(Thrown([&] {
              CMediaBufferLock lock;
              lock.Lock(buffer);
              EXPECT_EQ(lock.data, buffer->bytes);
              EXPECT_EQ(lock.max_length, 8u);
              EXPECT_EQ(lock.current_length, 3u);
            }),
            E_UNEXPECTED);
  EXPECT_EQ(buffer->locks, 0);

  // Already unwinding: the unlock failure is dropped, the first one arrives.
  EXPECT_EQ(Thrown([&] {
              CMediaBufferLock lock;
              lock.Lock(buffer);
              // Leaves the scope by an exception while the buffer is locked. A second exception
              // out of the destructor during unwinding would end the process through
              // std::terminate.
              AtlThrow(E_ABORT);
            }),
            E_ABORT);
  EXPECT_EQ(buffer->locks, 0);
  EXPECT_EQ(buffer.p->AddRef(), 2u) << "the lock kept its reference";
  buffer.p->Release();
}

TEST_F(MfUtilities, CodecApiValuesCarryTheirTypes) {
  // The plain pointer gives access to the recorded calls; codec owns the object and keeps it alive
  // for the test.
  auto *recorder = zp_make<RecordingCodecApi>();
  CComPtr<ICodecAPI> codec;
  codec.Attach(recorder);
  constexpr GUID kProperty = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
  const CCodecApiValue value{codec, kProperty};
  SetCodecApiUInt32(value, 4000000);
  SetCodecApiTrue(value);
  // A true VT_BOOL is VARIANT_TRUE, -1 in 16 bits, hence 0xFFFF and not 1.
  EXPECT_EQ(recorder->sets, (std::vector<RecordingCodecApi::Set>{{kProperty, VT_UI4, 4000000u},
                                                                  {kProperty, VT_BOOL, 0xFFFFu}}));
  recorder->answer = E_INVALIDARG;
  EXPECT_EQ(Thrown([&] { SetCodecApiTrue(value); }), E_INVALIDARG);
}

TEST_F(MfUtilities, DeviceFromManagerAndGpuQueryPolling) {
  CComPtr<ID3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device,
                              nullptr, nullptr),
            S_OK);
  CDeviceManagerHolder holder;
  ASSERT_EQ(MFCreateDXGIDeviceManager(&holder.token, &holder.manager), S_OK);
  CComPtr<ID3D11Device> got;
  // A new manager has no device until ResetDevice is called with the token it was created with.
  EXPECT_EQ(Thrown([&] { GetD3D11DeviceFromManager(holder, got); }), MF_E_DXGI_DEVICE_NOT_INITIALIZED);
  ASSERT_EQ(holder.manager->ResetDevice(device, holder.token), S_OK);
  GetD3D11DeviceFromManager(holder, got);
  EXPECT_EQ(got.p, device.p);

  // Answers S_OK, S_FALSE, S_OK: 10 01 10.
  sim::set_query_pending_polls(1);
  CComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  CGpuQuerySet set;
  const D3D11_QUERY_DESC desc = {D3D11_QUERY_EVENT, 0};
  for (int i = 0; i < 3; ++i) {
    CComPtr<ID3D11Query> query;
    ASSERT_EQ(device->CreateQuery(&desc, &query), S_OK);
    // An event query has to be ended on the context before GetData can answer for it.
    context->End(query);
    set.queries.emplace_back(context, query);
  }
  UINT data = 0;
  // Uses up the one pending answer of queries 0 and 2. When PollGpuQueries asks, these two are
  // finished, while query 1 is asked for the first time and is still pending.
  EXPECT_EQ(context->GetData(set.queries[0].second, &data, 4, 0), S_FALSE);
  EXPECT_EQ(context->GetData(set.queries[2].second, &data, 4, 0), S_FALSE);
  // Two bits per query, 10 for finished and 01 for pending: 10 01 10 in binary is 0x26.
  EXPECT_EQ(PollGpuQueries(set), 0x26);
  // The setting belongs to the simulation, not to this device, so it is put back for later tests.
  sim::set_query_pending_polls(0);
}

TEST_F(MfUtilities, TraceTexts) {
  // Numbers without a name come out in hexadecimal without padding: 5 as 0x5 and 250 as 0xFA.
  const struct {
    CStringW text;
    const WCHAR *expected;
  } cases[] = {
      {MediaEventTypeToText(601), u"METransformNeedInput"},
      {MediaEventTypeToText(3), u"MENonFatalError"},
      {MediaEventTypeToText(900), u"MEContentProtectionMetadata"},
      {MediaEventTypeToText(5), u"0x5"},
      {TopologyStatusToText(400), u"MF_TOPOSTATUS_ENDED"},
      {TopologyStatusToText(250), u"0xFA"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.text, CStringW(c.expected));
}

// The C allocator, or no memory while `fail` is set.
struct SwitchableHeap {
  // Static because the buffer takes its heap as a type, so a test has no heap object to set it on.
  static inline bool fail = false;
  static void *Allocate(std::size_t size) { return fail ? nullptr : std::malloc(size); }
  // A refused reallocation leaves the old block valid, as realloc itself does, so the buffer can
  // keep its bytes.
  static void *Reallocate(void *block, std::size_t size) { return fail ? nullptr : std::realloc(block, size); }
  static void Free(void *block) { std::free(block); }
};

// One buffer through a series of reservations: each keeps the bytes up to
// its size and puts them inline at 128 or less, on the heap above; one that
// cannot have its memory changes nothing.
TEST(ByteBuffer, ReserveMovesTheBytesBetweenInlineAndHeap) {
  // Ties the test to the type in use: the buffer below is the same template with the same 128, and
  // differs in its heap alone.
  static_assert(std::is_same_v<ByteBuffer, CInlineBuffer<128, CCrtHeap>>);
  struct Step {
    const char *what;
    std::size_t size;
    bool no_memory;
    HRESULT result;
    bool on_heap;  // where the bytes are afterwards
  } steps[] = {
      {"200 goes to the heap", 200, false, S_OK, true},
      {"100 comes back inline with the first 100 bytes", 100, false, S_OK, false},
      {"no memory for 300: inline and unchanged", 300, true, E_OUTOFMEMORY, false},
      {"300 on the heap", 300, false, S_OK, true},
      {"the heap block grows", 5000, false, S_OK, true},
      {"no memory to grow: the block and its bytes stay", 9000, true, E_OUTOFMEMORY, true},
      {"a size no allocation can meet", SIZE_MAX, false, E_OUTOFMEMORY, true},
      {"the heap block shrinks", 129, false, S_OK, true},
      {"128 is inline", 128, false, S_OK, false},
      {"smaller stays inline", 16, false, S_OK, false},
  };
  CInlineBuffer<128, SwitchableHeap> buffer;
  // Inline bytes lie inside the buffer object itself, so comparing addresses with its extent tells
  // whether the data is inline or on the heap.
  const BYTE *const inline_begin = reinterpret_cast<const BYTE *>(&buffer);
  const BYTE *const inline_end = inline_begin + sizeof(buffer);
  // Also the first expectation: a new buffer's 128 inline bytes are zero and must still be so
  // after the move to the heap.
  std::vector<BYTE> held(128, 0);  // what the buffer should hold
  int round = 0;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    BYTE *const before = buffer.Data();
    BYTE *given = nullptr;
    // Switched on for this one call, so that the next step starts with a working heap.
    SwitchableHeap::fail = step.no_memory;
    const HRESULT result = Thrown([&] { given = buffer.Reserve(step.size); });
    SwitchableHeap::fail = false;
    ASSERT_EQ(result, step.result);
    BYTE *const data = buffer.Data();
    EXPECT_EQ(data < inline_begin || data >= inline_end, step.on_heap);
    // After a failure the address and the bytes must both be unchanged. held keeps its size too,
    // so the next step is measured against the last success.
    if (FAILED(result)) {
      EXPECT_EQ(data, before);
      EXPECT_TRUE(std::equal(held.begin(), held.end(), data));
      continue;
    }
    EXPECT_EQ(given, data);
    // The smaller of the old and new sizes survives: going from 200 to 100 keeps 100 bytes, and
    // going from 300 to 5000 keeps 300.
    const std::size_t kept = std::min(held.size(), step.size);
    EXPECT_TRUE(std::equal(held.begin(), held.begin() + static_cast<long>(kept), data));
    // New bytes over all of it: the next step must keep these.
    ++round;
    held.resize(step.size);
    // Since 31 is odd, the values repeat only after 256 bytes, and the round shifts them all by 7,
    // so misplaced or stale bytes are noticed. In round 1 the first two are 8 and 39.
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<BYTE>(i * 31 + round * 7 + 1);
    std::copy(held.begin(), held.end(), data);
  }
}

}  // namespace
