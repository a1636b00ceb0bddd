// The encoder entry: which class it names, how it obtains its transform,
// the NVENC fallback with its failure texts, and the class-name table.
#include <string>

#include "DesktopCapture/Activate.h"
#include "DesktopCapture/EngineGuids.h"
#include "DesktopCapture/FormatString.h"
#include "DesktopCapture/NvencH264Transform.h"
#include "DesktopCapture/ResultNames.h"
#include "DesktopCapture/TransformActivate.h"
#include "engine_fixture.h"
#include "sim/machine.h"
#include "win/mf/mfapi.h"

using namespace DesktopCapture;

namespace {

// Exercises CTransformActivate and InstantiateEncoder on a simulated machine, where the outcome of
// each activation is scripted. CScriptedActivate stands in for a system activation object:
// MakeActivate sets the result it gives and optionally its class attribute, and its context counts
// the attempts. The tests go from resolving the class identifier, through activation and its
// fallback to the class factory, to InstantiateEncoder, whose exceptions Instantiate turns into a
// comparable code and text. Failures planted with sim::fail_call stay in force until they are
// cleared, so a test has to reset them between its cases.
std::string Narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

// Registered as a class in the fallback test alone; in the class-name test it serves as an
// identifier the table does not know.
constexpr GUID kScriptedClass = {0x7E57AC71, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};

// Passed to CActivateT as its context type and reached through Context(), so that a test can set
// the result before a call and read the count after it.
struct ActivateScript {
  HRESULT result = S_OK;  // what ActivateObject answers
  int activations = 0;
};
struct CUnused {};

// An activation object that makes the system's software H.264 encoder, or
// fails as scripted.
class CScriptedActivate : public CActivateT<CScriptedActivate, CUnused, ActivateScript> {
 public:
  HRESULT CreateActivatedObject(CComPtr<IUnknown> &object) {
    // Counted before the scripted result is looked at, so a failed attempt counts as well; the
    // fallback test expects 1 for those rows.
    ++Context().activations;
    if (FAILED(Context().result)) return Context().result;
    CComPtr<IMFTransform> transform;
    if (const HRESULT hr = transform.CoCreateInstance(CLSID_CMSH264EncoderMFT); FAILED(hr)) return hr;
    object = transform;
    return S_OK;
  }

 protected:
  ~CScriptedActivate() override = default;
};

// ATL's CreateInstance hands out an object with a reference count of zero, and the CComPtr takes
// the first reference. With a null clsid_attribute the class attribute stays absent, which differs
// from an attribute holding GUID_NULL.
CComPtr<CComObject<CScriptedActivate>> MakeActivate(HRESULT result, const GUID *clsid_attribute) {
  CComObject<CScriptedActivate> *made = nullptr;
  EXPECT_EQ(CScriptedActivate::CreateInstance(&made), S_OK);
  CComPtr<CComObject<CScriptedActivate>> activate(made);
  activate->Context().result = result;
  if (clsid_attribute != nullptr) activate->SetGUID(MFT_TRANSFORM_CLSID_Attribute, *clsid_attribute);
  return activate;
}

class TransformActivate : public Engine {};

TEST_F(TransformActivate, ClassIdentifierPrefersTheStoredOne) {
  const auto with_attribute = MakeActivate(S_OK, &CLSID_AmdH264Encoder);
  const auto without_attribute = MakeActivate(S_OK, nullptr);
  struct Case {
    const char *what;
    IMFActivate *activate;
    GUID stored;
    GUID expected;
  } cases[] = {
      {"stored only", nullptr, CLSID_NvidiaH264Encoder, CLSID_NvidiaH264Encoder},
      {"stored wins over the attribute", with_attribute, CLSID_NvidiaH264Encoder, CLSID_NvidiaH264Encoder},
      {"attribute when none is stored", with_attribute, GUID_NULL, CLSID_AmdH264Encoder},
      {"activate without the attribute", without_attribute, GUID_NULL, GUID_NULL},
      {"nothing", nullptr, GUID_NULL, GUID_NULL},
  };
  for (const Case &c : cases) {
    const CTransformActivate entry(c.activate, c.stored);
    EXPECT_TRUE(entry.GetClassIdentifier() == c.expected) << c.what;
    // The expected class stands second in the list, so the search has to go past the first entry.
    // In the last two rows it is GUID_NULL, which must match like any other value.
    EXPECT_EQ(entry.IsClassIdentifierAnyOf({CLSID_CMSH264EncoderMFT, c.expected}), true) << c.what;
    EXPECT_FALSE(entry.IsClassIdentifierAnyOf({CLSID_CMSH264EncoderMFT})) << c.what;
    // The pointer leads to a matching identifier, so a result of true would mean that the count of
    // 0 was ignored.
    EXPECT_FALSE(entry.IsClassIdentifierAnyOf(0, &c.expected)) << c.what << ": an empty list matches nothing";
  }
}

TEST_F(TransformActivate, ActivationFallsBackToTheClassFactory) {
  // Makes the software encoder under the scripted class. QueryInterface gives the caller its own
  // reference, so the transform survives the release of the local pointer.
  sim::register_com_class(kScriptedClass, [](void *, const GUID &iid, void **out) {
    CComPtr<IMFTransform> transform;
    if (const HRESULT hr = transform.CoCreateInstance(CLSID_CMSH264EncoderMFT); FAILED(hr)) return hr;
    return transform->QueryInterface(iid, out);
  });
  struct Case {
    const char *what;
    HRESULT activation;  // S_OK: the activate works; 1: no activate
    GUID stored;
    bool obtained;
    HRESULT result;
    int activations;
  } cases[] = {
      {"activate works", S_OK, GUID_NULL, true, S_OK, 1},
      {"activate fails, class known", E_FAIL, kScriptedClass, true, S_OK, 1},
      {"activate fails, no class: its failure", E_ACCESSDENIED, GUID_NULL, false, E_ACCESSDENIED, 1},
      {"activate fails, class unknown: activate's failure", E_ACCESSDENIED, CLSID_AmdH264Encoder, false,
       E_ACCESSDENIED, 1},
      {"no activate, class known", 1, kScriptedClass, true, S_OK, 0},
      {"no activate, class unknown", 1, CLSID_AmdH264Encoder, false, REGDB_E_CLASSNOTREG, 0},
  };
  for (const Case &c : cases) {
    CComPtr<CComObject<CScriptedActivate>> activate;
    if (c.activation != 1) activate = MakeActivate(c.activation, nullptr);
    const CTransformActivate entry(activate, c.stored);
    CComPtr<IMFTransform> transform;
    // No row expects this value, so the check further down also proves that result is written on
    // success and not just on failure.
    HRESULT result = 0x12345678;
    EXPECT_EQ(entry.ActivateTransform(transform, result), c.obtained) << c.what;
    EXPECT_EQ(transform != nullptr, c.obtained) << c.what;
    // When both ways fail, the activation object's error wins: E_ACCESSDENIED is reported, not the
    // REGDB_E_CLASSNOTREG of the class factory. The latter comes out only in the last row, where
    // there was no activation object to fail first.
    EXPECT_EQ(result, c.result) << c.what;
    if (activate) {
      EXPECT_EQ(activate->Context().activations, c.activations) << c.what;
    }
  }
}

// The engine's own encoders (H.264 and HEVC) get an activation object
// naming their class; the others (not the engine's) get none.
TEST_F(TransformActivate, TheEnginesOwnEncoderTransformsGetAnOwnActivate) {
  for (const GUID &clsid : {CLSID_CNvcEncoderTransform, CLSID_CAmaEncoderTransform, CLSID_CInmEncoderTransform,
                            CLSID_CNvcHevcEncoderTransform, CLSID_CAmaHevcEncoderTransform,
                            CLSID_NvidiaH264Encoder}) {
    CTransformActivate entry(nullptr, clsid);
    entry.EnsureOwnActivate();
    // Five of the six classes are the engine's own; the sixth shows that a foreign class is left
    // without an activation object.
    const bool own = clsid != CLSID_NvidiaH264Encoder;
    // An ASSERT, because the pointer is dereferenced just below and a null one would crash the
    // test instead of failing it.
    ASSERT_EQ(entry.m_pActivate != nullptr, own) << Narrow(GuidToString(clsid).str());
    if (own) {
      GUID named = GUID_NULL;
      EXPECT_EQ(entry.m_pActivate->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &named), S_OK);
      EXPECT_TRUE(named == clsid);
    }
  }
  // A held activate is kept.
  const auto held = MakeActivate(S_OK, nullptr);
  // The stored class is one that would get an own activation object if none were held, so keeping
  // the held one is a real choice here.
  CTransformActivate entry(held, CLSID_CNvcEncoderTransform);
  entry.EnsureOwnActivate();
  EXPECT_EQ(entry.m_pActivate.p, static_cast<IMFActivate *>(held.p));
}

// What a failed instantiation raised: its code and description.
struct Raised {
  // S_OK means that nothing was raised, and the text is then empty.
  HRESULT hr = S_OK;
  std::u16string text;
};
// Turns the exceptions of InstantiateEncoder into a value that can be compared. A plain
// CAtlException has no description, so it gets a marker text that contains none of the expected
// messages. The transform is assigned only when the call returns, so after an exception it is
// still empty.
Raised Instantiate(CTransformActivate &entry, CComPtr<IMFTransform> &transform) {
  try {
    transform = InstantiateEncoder(entry, "CMultiplexer::CreateMediaSession");
  } catch (const CMultiplexerError &error) {
    return {error.m_hr, error.Description().str()};
  } catch (const CAtlException &error) {
    return {error.m_hr, u"(plain)"};
  }
  return {};
}

TEST_F(TransformActivate, NvidiaTransformFallsBackToTheEngineNvenc) {
  // NVIDIA's own transform is not registered on the simulated machine.
  CTransformActivate entry(nullptr, CLSID_NvidiaH264Encoder);
  CComPtr<IMFTransform> transform;
  const Raised raised = Instantiate(entry, transform);
  ASSERT_EQ(raised.hr, S_OK) << Narrow(raised.text);
  ASSERT_TRUE(transform);
  CComPtr<IUnknown> engine_nvenc;
  // The class identifier serves as an interface identifier here: S_OK tells that the engine's
  // NVENC transform is behind the pointer, which IMFTransform alone would not reveal.
  EXPECT_EQ(transform->QueryInterface(CLSID_CNvcEncoderTransform, reinterpret_cast<void **>(&engine_nvenc)), S_OK);
  EXPECT_TRUE(entry.GetClassIdentifier() == CLSID_CNvcEncoderTransform) << "the record names what runs";
  // IMFShutdown is optional for a transform, so the call is made only if the query succeeds.
  CComQIPtr<IMFShutdown> shutdown(transform);
  if (shutdown) shutdown->Shutdown();
}

TEST_F(TransformActivate, FailedFallbackAndOtherFailuresSurfaceTheirCodes) {
  // The code in this text is E_UNEXPECTED, 0x8000FFFF, which fits the first row, the only one that
  // expects the text.
  const std::u16string nvidia_text =
      u"There was a failure 0x8000FFFF to create an instance of NVIDIA H.264 Encoder MFT. Please check if display "
      u"connected to NVIDIA adapter is set as main display.";
  struct Case {
    const char *what;
    GUID clsid;
    DWORD queue_failure;  // the NVENC transform's event queue fails with this (0: not)
    HRESULT expected;
    bool nvidia_text;
    const char16_t *expression;
  } cases[] = {
      {"fallback fails unexpectedly", CLSID_NvidiaH264Encoder, static_cast<DWORD>(E_UNEXPECTED), E_UNEXPECTED, true,
       u"Expression: \"nActivateResult != REGDB_E_CLASSNOTREG && nActivateResult != E_UNEXPECTED\""},
      {"fallback fails otherwise", CLSID_NvidiaH264Encoder, static_cast<DWORD>(E_OUTOFMEMORY), E_OUTOFMEMORY, false,
       u"Expression: \"nActivateResult\""},
      {"another class is not registered", CLSID_AmdH264Encoder, 0, REGDB_E_CLASSNOTREG, false,
       u"Expression: \"nActivateResult\""},
  };
  for (const Case &c : cases) {
    // The planted failure hits the fallback: the first two rows name NVIDIA's class, and it is the
    // engine's NVENC transform made in its place that fails for want of an event queue.
    if (c.queue_failure != 0) sim::fail_call("MFCreateEventQueue", c.queue_failure);
    CTransformActivate entry(nullptr, c.clsid);
    CComPtr<IMFTransform> transform;
    const Raised raised = Instantiate(entry, transform);
    // Cleared straight after the call, before the checks, so that the failure cannot reach the
    // next row or a later test.
    sim::fail_call("MFCreateEventQueue", 0, 0);
    EXPECT_EQ(raised.hr, c.expected) << c.what;
    EXPECT_FALSE(transform) << c.what;
    // Comparing the position with 0 asks for the NVIDIA message at the very start of the
    // description, not just somewhere in it.
    EXPECT_EQ(raised.text.find(nvidia_text) == 0, c.nvidia_text) << c.what << ": "
                                                                 << Narrow(raised.text);
    EXPECT_NE(raised.text.find(c.expression), std::u16string::npos) << c.what;
    // The two failures are raised at different places, and the description must name the right
    // one: 1636 goes with the NVIDIA message, 1639 with the general failure.
    EXPECT_NE(raised.text.find(c.nvidia_text ? u"Multiplexer(1636)" : u"Multiplexer(1639)"), std::u16string::npos)
        << c.what;
  }
}

// The engine's own classes appear under texts that differ from their constants' names, so the
// expected strings cannot be derived from the constants. A class without an entry, like the last
// row, comes out as its identifier in braces, and GUID_NULL has a name of its own.
TEST_F(TransformActivate, ClassNamesOfTheKnownEncoders) {
  struct Case {
    GUID clsid;
    const char16_t *name;
  } cases[] = {
      {GUID_NULL, u"CLSID_NULL"},
      {CLSID_CMSH264EncoderMFT, u"CLSID_CMSH264EncoderMFT"},
      {CLSID_CMSH265EncoderMFT, u"CLSID_CMSH265EncoderMFT"},
      {CLSID_IntelQuickSyncVideoH264Encoder, u"CLSID_IntelQuickSyncVideoH264Encoder"},
      {CLSID_IntelHardwareH265Encoder, u"CLSID_IntelHardwareH265Encoder"},
      {CLSID_NvidiaH264Encoder, u"CLSID_NvidiaH264Encoder"},
      {CLSID_NvidiaHevcEncoder, u"CLSID_NvidiaHevcEncoder"},
      {CLSID_AmdH264Encoder, u"CLSID_AmdH264Encoder"},
      {CLSID_AmdH265Encoder, u"CLSID_AmdH265Encoder"},
      {CLSID_CAmaEncoderTransform, u"CLSID_ZephaneAmaEncoderTransform"},
      {CLSID_CAmaHevcEncoderTransform, u"CLSID_ZephaneAmaHevcEncoderTransform"},
      {CLSID_CInmEncoderTransform, u"CLSID_ZephaneInmEncoderTransform"},
      {CLSID_CNvcEncoderTransform, u"CLSID_ZephaneNvcEncoderTransform"},
      {CLSID_CNvcHevcEncoderTransform, u"CLSID_ZephaneNvcHevcEncoderTransform"},
      {kScriptedClass, u"{7E57AC71-0001-4000-8000-000000000001}"},
  };
  for (const Case &c : cases) EXPECT_EQ(GetEncoderClassName(c.clsid).str(), c.name);
}

}  // namespace
