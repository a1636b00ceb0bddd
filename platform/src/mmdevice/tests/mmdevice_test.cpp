// Core Audio's endpoint face over the machine's endpoints: what the audio
// inputs list and skip.
#include <string>
#include <vector>

#include "fixture.h"
#include "win/mmdeviceapi.h"

namespace {

using Endpoints = Machine;

// Holds one COM reference and gives it back when the scope ends, so a test that leaves early
// through an ASSERT still releases what it took. put() hands out the bare slot without releasing
// what is in it, which is why each Ref here is filled only once.
template <typename T>
struct Ref {
  T *p = nullptr;
  ~Ref() {
    if (p != nullptr) p->Release();
  }
  T **put() { return &p; }
  T *operator->() const { return p; }
};

// Called with just an id and a name, it describes an active render endpoint with no fault. The
// three flags start false, and a test that wants a default endpoint sets the default_ fields on
// the returned value before adding it.
sim::AudioEndpoint endpoint(std::string id, std::string name, sim::AudioFlow flow = sim::AudioFlow::render,
                            std::uint32_t state = DEVICE_STATE_ACTIVE,
                            sim::AudioEndpointFault fault = sim::AudioEndpointFault::none) {
  return {std::move(id), std::move(name), flow, state, false, false, false, fault};
}

Ref<IMMDeviceEnumerator> enumerator() {
  Ref<IMMDeviceEnumerator> e;
  EXPECT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IMMDeviceEnumerator::iid,
                             reinterpret_cast<void **>(e.put())),
            S_OK);
  return e;
}

std::u16string id_of(IMMDevice *device) {
  LPWSTR id = nullptr;
  EXPECT_EQ(device->GetId(&id), S_OK);
  // The id is copied before CoTaskMemFree returns the block that GetId allocated; a null id reads
  // as an empty string.
  std::u16string out = id != nullptr ? std::u16string(id) : u"";
  CoTaskMemFree(id);
  return out;
}

// Returns the ids in collection order and checks the end of every collection it walks, so each
// listing test covers that edge too.
std::vector<std::u16string> listed(EDataFlow flow, DWORD mask) {
  auto e = enumerator();
  Ref<IMMDeviceCollection> c;
  EXPECT_EQ(e->EnumAudioEndpoints(flow, mask, c.put()), S_OK);
  UINT count = 0;
  EXPECT_EQ(c->GetCount(&count), S_OK);
  std::vector<std::u16string> ids;
  for (UINT i = 0; i < count; ++i) {
    Ref<IMMDevice> d;
    EXPECT_EQ(c->Item(i, d.put()), S_OK);
    ids.push_back(id_of(d.p));
  }
  Ref<IMMDevice> past;
  // The first index past the end must be refused. With three endpoints this asks for item 3, and
  // with an empty collection for item 0.
  EXPECT_EQ(c->Item(count, past.put()), E_INVALIDARG);
  return ids;
}

TEST_F(Endpoints, DefaultMachineHasOneActiveDefaultSpeaker) {
  auto e = enumerator();
  // One speaker holds all three roles, so each pass must reach the same id.
  for (ERole role : {eConsole, eMultimedia, eCommunications}) {
    Ref<IMMDevice> d;
    ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, role, d.put()), S_OK);
    EXPECT_EQ(id_of(d.p), u"{0.0.0.00000000}.{5f1b2c3d-0000-4000-8000-000000000001}");
    DWORD state = 0;
    EXPECT_EQ(d->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
    Ref<IPropertyStore> store;
    ASSERT_EQ(d->OpenPropertyStore(STGM_READ, store.put()), S_OK);
    PROPVARIANT name;
    ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &name), S_OK);
    ASSERT_EQ(name.vt, VT_LPWSTR);
    EXPECT_EQ(std::u16string(name.pwszVal), u"Speakers (Simulated Audio)");
    // Clearing frees the string behind pwszVal, so it has to follow the comparison.
    PropVariantClear(&name);
  }
  Ref<IMMDevice> none;
  // The default machine has no capture default, and the failed lookup must leave the out pointer
  // null.
  EXPECT_EQ(e->GetDefaultAudioEndpoint(eCapture, eConsole, none.put()), E_NOTFOUND);
  EXPECT_EQ(none.p, nullptr);
}

TEST_F(Endpoints, ListingFiltersByFlowAndStateInMachineOrder) {
  // Takes the default speaker away, so the lists below hold only what this test adds.
  sim::set_render_endpoints({});
  sim::add_audio_endpoint(endpoint("r1", "One"));
  sim::add_audio_endpoint(endpoint("c1", "Mic", sim::AudioFlow::capture));
  sim::add_audio_endpoint(endpoint("r2", "Two", sim::AudioFlow::render, DEVICE_STATE_UNPLUGGED));
  sim::add_audio_endpoint(endpoint("r3", "Three", sim::AudioFlow::render, DEVICE_STATE_DISABLED));
  EXPECT_EQ(listed(eRender, DEVICEMASK_ALL), (std::vector<std::u16string>{u"r1", u"r2", u"r3"}));
  // r2 is unplugged and r3 disabled, so the active mask leaves only r1.
  EXPECT_EQ(listed(eRender, DEVICE_STATE_ACTIVE), (std::vector<std::u16string>{u"r1"}));
  EXPECT_EQ(listed(eCapture, DEVICEMASK_ALL), (std::vector<std::u16string>{u"c1"}));
  // With both flows asked for, r1 still comes before c1: the order is that of adding, with the two
  // flows in one sequence.
  EXPECT_EQ(listed(eAll, DEVICE_STATE_ACTIVE), (std::vector<std::u16string>{u"r1", u"c1"}));
  Ref<IMMDeviceCollection> c;
  // The four device states use the bits 0x1 to 0x8, so 0x10 names no state and the mask is refused
  // instead of giving an empty list.
  EXPECT_EQ(enumerator()->EnumAudioEndpoints(eRender, 0x10, c.put()), E_INVALIDARG);
}

TEST_F(Endpoints, OneDefaultPerFlowAndRole) {
  auto mic = endpoint("c1", "Mic", sim::AudioFlow::capture);
  mic.default_multimedia = true;
  auto headset = endpoint("c2", "Headset", sim::AudioFlow::capture);
  headset.default_communications = true;
  sim::add_audio_endpoint(mic);
  sim::add_audio_endpoint(headset);
  auto e = enumerator();
  Ref<IMMDevice> multimedia, communications, console;
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eCapture, eMultimedia, multimedia.put()), S_OK);
  EXPECT_EQ(id_of(multimedia.p), u"c1");
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eCapture, eCommunications, communications.put()), S_OK);
  EXPECT_EQ(id_of(communications.p), u"c2");
  // Neither endpoint claimed the console role, and the lookup does not fall back on a default of
  // another role.
  EXPECT_EQ(e->GetDefaultAudioEndpoint(eCapture, eConsole, console.put()), E_NOTFOUND);
  // A new default for a role takes it from the old one.
  auto other = endpoint("c3", "Other", sim::AudioFlow::capture);
  other.default_multimedia = true;
  sim::add_audio_endpoint(other);
  Ref<IMMDevice> now;
  // The enumerator made before the change already answers c3, so defaults are looked up at each
  // call and not fixed when it is created.
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eCapture, eMultimedia, now.put()), S_OK);
  EXPECT_EQ(id_of(now.p), u"c3");
}

TEST_F(Endpoints, PropertyFaultsAnswerTheirCodes) {
  sim::set_render_endpoints({});
  sim::add_audio_endpoint(endpoint("gone", "A", sim::AudioFlow::render, DEVICE_STATE_ACTIVE,
                                   sim::AudioEndpointFault::no_property_store));
  sim::add_audio_endpoint(endpoint("noname", "B", sim::AudioFlow::render, DEVICE_STATE_ACTIVE,
                                   sim::AudioEndpointFault::no_friendly_name));
  sim::add_audio_endpoint(endpoint("number", "C", sim::AudioFlow::render, DEVICE_STATE_ACTIVE,
                                   sim::AudioEndpointFault::name_not_text));
  auto e = enumerator();
  Ref<IMMDevice> gone, noname, number;
  ASSERT_EQ(e->GetDevice(u"GONE", gone.put()), S_OK);  // identifiers compare without case
  ASSERT_EQ(e->GetDevice(u"noname", noname.put()), S_OK);
  ASSERT_EQ(e->GetDevice(u"number", number.put()), S_OK);
  Ref<IPropertyStore> s1, s2, s3;
  // The device itself is found; this fault shows only when its property store is opened.
  EXPECT_EQ(gone->OpenPropertyStore(STGM_READ, s1.put()), static_cast<HRESULT>(0x80070002));
  ASSERT_EQ(noname->OpenPropertyStore(STGM_READ, s2.put()), S_OK);
  PROPVARIANT v;
  // Here the store opens, and the fault waits until the name is read.
  EXPECT_EQ(s2->GetValue(PKEY_Device_FriendlyName, &v), static_cast<HRESULT>(0xE000020B));
  ASSERT_EQ(number->OpenPropertyStore(STGM_READ, s3.put()), S_OK);
  ASSERT_EQ(s3->GetValue(PKEY_Device_FriendlyName, &v), S_OK);
  // The read succeeds but yields a number, so a caller has to look at vt before it touches
  // pwszVal.
  EXPECT_EQ(v.vt, VT_UI4);
  PropVariantClear(&v);
  Ref<IMMDevice> unknown;
  EXPECT_EQ(e->GetDevice(u"nothing", unknown.put()), E_NOTFOUND);
}

TEST_F(Endpoints, RemovedEndpointLeavesHeldDeviceNotPresent) {
  auto e = enumerator();
  Ref<IMMDevice> d;
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, d.put()), S_OK);
  // The id is spelt with capitals here and in lower case in the first test, so removal ignores
  // case as GetDevice does.
  EXPECT_TRUE(sim::remove_audio_endpoint("{0.0.0.00000000}.{5F1B2C3D-0000-4000-8000-000000000001}"));
  EXPECT_FALSE(sim::remove_audio_endpoint("nothing"));
  DWORD state = 0;
  // The device held since before the removal stays usable: asking for its state succeeds, and the
  // answer tells that the endpoint is gone.
  EXPECT_EQ(d->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_NOTPRESENT);
  Ref<IPropertyStore> store;
  EXPECT_EQ(d->OpenPropertyStore(STGM_READ, store.put()), static_cast<HRESULT>(0x80070002));
  Ref<IMMDevice> none;
  EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, none.put()), E_NOTFOUND);
  EXPECT_TRUE(sim::render_endpoints().empty());
}

}  // namespace
