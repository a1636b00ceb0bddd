#pragma once
// A GPU query set as a sample carries it (MFSampleExtension_GpuQueries), for
// the encoders that read its state: `count` event queries of the device's
// immediate context, the first `done` of them already answered, the others
// answering S_FALSE to their first poll.
#include <gtest/gtest.h>

#include "DesktopCapture/MfUtilities.h"
#include "sim/graphics.h"
#include "win/atl/atlcom.h"

class TestGpuQuerySet : public CComObjectRootEx<CComMultiThreadModel>, public DesktopCapture::IGpuQuerySet {
 public:
  HRESULT _InternalQueryInterface(REFIID iid, void **out) {
    return AtlQueryInterfaces<TestGpuQuerySet, DesktopCapture::IGpuQuerySet>(this, iid, out);
  }
  DesktopCapture::CGpuQuerySet &GetQuerySet() override { return set; }
  DesktopCapture::CGpuQuerySet set;

 protected:
  virtual ~TestGpuQuerySet() = default;
};

inline CComPtr<DesktopCapture::IGpuQuerySet> MakeGpuQuerySet(ID3D11Device *device, int count, int done) {
  CComObject<TestGpuQuerySet> *made = nullptr;
  EXPECT_EQ(CComObject<TestGpuQuerySet>::CreateInstance(&made), S_OK);
  CComPtr<DesktopCapture::IGpuQuerySet> held(made);
  CComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  const D3D11_QUERY_DESC desc = {D3D11_QUERY_EVENT, 0};
  sim::set_query_pending_polls(1);
  for (int i = 0; i < count; ++i) {
    CComPtr<ID3D11Query> query;
    EXPECT_EQ(device->CreateQuery(&desc, &query), S_OK);
    context->End(query);
    if (i < done) {
      UINT data = 0;
      EXPECT_EQ(context->GetData(query, &data, 4, 0), S_FALSE);
    }
    made->set.queries.emplace_back(context, query);
  }
  sim::set_query_pending_polls(0);
  return held;
}
