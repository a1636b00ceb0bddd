// The NVENC runtime objects against the simulated runtime: loading, the
// session's calls with their version words (read back from the runtime's
// parameter log), status mapping and closing.
#include <gtest/gtest.h>

#include "DesktopCapture/Adapters.h"
#include "DesktopCapture/MfUtilities.h"
#include "DesktopCapture/Nvc.h"
#include "engine_fixture.h"
#include "sim/graphics.h"
#include "sim/machine.h"
#include "sim/nvenc.h"

using namespace DesktopCapture;

namespace {

// Gives each test a D3D11 device on the simulated default adapter, reached through a device
// manager as CreateDeviceManagerForLuid builds it. The tests then open sessions on that device and
// read the parameters back from the simulator's log.
class NvcTest : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    ASSERT_TRUE(CreateDeviceManagerForLuid(sim::default_adapter().luid, holder_));
    GetD3D11DeviceFromManager(holder_, device_);
  }
  void TearDown() override {
    // The device and manager go before the engine is torn down. Left to the member destructors,
    // they would be released only after TearDown had finished.
    device_.Release();
    holder_.manager.Release();
    Engine::TearDown();
  }
  // CreateInstance hands out an object with no reference yet, so the CComPtr takes the first one
  // and owns it. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  static CComPtr<CComObject<Nvc::CApi>> LoadedApi() {
    CComObject<Nvc::CApi> *made = nullptr;
    EXPECT_EQ(Nvc::CApi::CreateInstance(&made), S_OK);
    CComPtr<CComObject<Nvc::CApi>> api(made);
    EXPECT_TRUE(api->Load());
    return api;
  }
  // Returns a copy of the newest encoder's log, so it must be called again after each session
  // call. At least one encoder must have been opened, since back() on an empty list is undefined.
  static std::vector<sim::NvencCall> Calls() { return sim::nvenc_encoders().back().calls; }

  CDeviceManagerHolder holder_;
  CComPtr<ID3D11Device> device_;
};

TEST_F(NvcTest, StatusesBecomeEngineFailures) {
  EXPECT_EQ(Nvc::NvencFailure(NV_ENC_ERR_INVALID_PARAM), static_cast<HRESULT>(0xCE560008));
  // Only the low 16 bits of a status survive: 0x12345 becomes 0x2345 under the fixed upper half
  // 0xCE56.
  EXPECT_EQ(Nvc::NvencFailure(static_cast<NVENCSTATUS>(0x12345)), static_cast<HRESULT>(0xCE562345));
  EXPECT_EQ(Thrown([] { Nvc::CheckStatus(NV_ENC_ERR_LOCK_BUSY); }), Nvc::NvencFailure(NV_ENC_ERR_LOCK_BUSY));
  EXPECT_EQ(Thrown([] { Nvc::CheckStatus(NV_ENC_SUCCESS); }), S_OK);
  EXPECT_EQ(Nvc::CApi::CreateInstance(nullptr), E_POINTER);
}

TEST_F(NvcTest, LoadingFailsWithoutModuleExportOrGoodStatus) {
  const std::function<void()> breaks[] = {
      [] { sim::remove_module("nvEncodeAPI64"); },
      [] { sim::remove_export("nvEncodeAPI64", "NvEncodeAPICreateInstance"); },
      [] { sim::fail_call("NvEncodeAPICreateInstance", NV_ENC_ERR_INVALID_VERSION); },
  };
  for (const auto &brk : breaks) {
    // The reset undoes the previous break, so each round fails for a single reason.
    sim::reset();
    brk();
    CComObject<Nvc::CApi> *made = nullptr;
    ASSERT_EQ(Nvc::CApi::CreateInstance(&made), S_OK);
    CComPtr<CComObject<Nvc::CApi>> api(made);
    // Creating the object succeeds in all three cases; the failure shows up as false from Load,
    // not as an exception.
    EXPECT_FALSE(api->Load());
    EXPECT_FALSE(api->IsLoaded());
  }
}

TEST_F(NvcTest, SessionCallsCarryTheirVersionsAndThrowStatuses) {
  auto api = LoadedApi();
  Nvc::CEncodeSession session;
  ASSERT_EQ(session.Open(api, device_), NV_ENC_SUCCESS);
  ASSERT_TRUE(session.IsOpen());
  EXPECT_EQ(sim::open_nvenc_encoder_count(), 1u);
  const auto open = Calls().front().as<NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS>();
  EXPECT_EQ(open.version, 0x70010006u);
  EXPECT_EQ(open.apiVersion, 6u);
  EXPECT_EQ(open.device, static_cast<void *>(device_.p));

  EXPECT_EQ(session.GetCaps(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES), 0x3F);
  EXPECT_EQ(session.GetCaps(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_SUPPORT_CONSTRAINED_ENCODING), 1);
  EXPECT_EQ(Calls().back().as<NV_ENC_CAPS_PARAM>().version, 0x70010006u);
  // HEVC is not offered by the default encoder: the status is thrown.
  EXPECT_EQ(Thrown([&] { session.GetCaps(NV_ENC_CODEC_HEVC_GUID, NV_ENC_CAPS_WIDTH_MAX); }) & 0xFFFF0000u,
            0xCE560000u);

  session.TraceCapabilities();  // walks everything; nothing fails here

  // Before initialisation the runtime refuses buffers: the status is thrown,
  // the call logged as asked.
  EXPECT_EQ(Thrown([&] { session.CreateBitstreamBuffer(); }) & 0xFFFF0000u, 0xCE560000u);
  const auto create = Calls().back().as<NV_ENC_CREATE_BITSTREAM_BUFFER>();
  EXPECT_EQ(create.version, 0x70010006u);
  EXPECT_EQ(create.size, 2048u);
  EXPECT_EQ(create.memoryHeap, NV_ENC_MEMORY_HEAP_SYSMEM_CACHED);

  // Before initialisation the runtime refuses these: thrown as engine failures.
  std::uint8_t header[4096];
  // The array's own size, 4096, is what must arrive as inBufferSize.
  EXPECT_EQ(Thrown([&] { session.GetSequenceParams(header); }) & 0xFFFF0000u, 0xCE560000u);
  const auto payload = Calls().back().as<NV_ENC_SEQUENCE_PARAM_PAYLOAD>();
  EXPECT_EQ(payload.version, 0x70010006u);
  EXPECT_EQ(payload.inBufferSize, 4096u);

  // The injected failure is used up by one call: the first Close throws, the second reaches a
  // working destroy.
  sim::fail_call("nvEncDestroyEncoder", NV_ENC_ERR_GENERIC);
  EXPECT_EQ(Thrown([&] { session.Close(); }), Nvc::NvencFailure(NV_ENC_ERR_GENERIC));
  EXPECT_TRUE(session.IsOpen());  // a failed destroy leaves the session as it was
  session.Close();
  EXPECT_FALSE(session.IsOpen());
  EXPECT_EQ(session.GetApi(), nullptr);
  EXPECT_EQ(sim::open_nvenc_encoder_count(), 0u);
}

TEST_F(NvcTest, OpenReturnsTheRawStatusOnAnotherVendorsAdapter) {
  sim::Adapter other = sim::default_adapter();
  other.nvenc = false;
  other.vendor_id = 0x1002;
  sim::set_adapters({other});
  // The fixture's manager belongs to the adapter list from before set_adapters, so this test
  // builds its own for the replaced adapter.
  CDeviceManagerHolder holder;
  ASSERT_TRUE(CreateDeviceManagerForLuid(other.luid, holder));
  CComPtr<ID3D11Device> device;
  GetD3D11DeviceFromManager(holder, device);
  auto api = LoadedApi();
  Nvc::CEncodeSession session;
  // Unlike the other session calls, Open returns the status instead of throwing it, and a refused
  // session keeps no reference to the API object.
  EXPECT_EQ(session.Open(api, device), NV_ENC_ERR_UNSUPPORTED_DEVICE);
  EXPECT_FALSE(session.IsOpen());
  EXPECT_EQ(session.GetApi(), nullptr);
}

TEST_F(NvcTest, ReconfigureCopiesTheParametersAndSplitsTheFlags) {
  auto api = LoadedApi();
  Nvc::CEncodeSession session;
  ASSERT_EQ(session.Open(api, device_), NV_ENC_SUCCESS);
  NV_ENC_INITIALIZE_PARAMS init{};
  init.version = NV_ENC_INITIALIZE_PARAMS_VER;
  // The width serves as a marker: finding 64 in reInitEncodeParams shows that the caller's
  // structure was copied into the call.
  init.encodeWidth = 64;
  // Not initialised: refused, but logged as asked.
  EXPECT_NE(Thrown([&] { session.Reconfigure(init, 3); }), S_OK);
  const auto logged = Calls().back().as<NV_ENC_RECONFIGURE_PARAMS>();
  EXPECT_EQ(logged.version, 0xF0010006u);
  EXPECT_EQ(logged.reInitEncodeParams.encodeWidth, 64u);
  EXPECT_EQ(logged.resetEncoder, 1u);
  EXPECT_EQ(logged.forceIDR, 1u);
  session.Close();
}

}  // namespace
