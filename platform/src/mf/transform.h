#pragma once
// The synchronous transform protocol the system transforms share: one input
// and one output stream, one input sample held at a time, output buffers
// from the caller, drain and flush, sample times carried over.
#include "mf/object.h"

namespace zp::platform::mf {

class SyncTransform : public ComObject<SyncTransform, IMFTransform> {
 public:
  explicit SyncTransform(const CLSID &clsid) : m_clsid(clsid) {}

  void *find_interface(REFIID iid) {
    return is_one_of<IMFTransform>(iid) ? static_cast<IMFTransform *>(this) : nullptr;
  }

  HRESULT GetStreamLimits(DWORD *input_min, DWORD *input_max, DWORD *output_min, DWORD *output_max) override;
  HRESULT GetStreamCount(DWORD *inputs, DWORD *outputs) override;
  HRESULT GetStreamIDs(DWORD, DWORD *, DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO *info) override;
  HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO *info) override;
  HRESULT GetAttributes(IMFAttributes **attributes) override;
  HRESULT GetInputStreamAttributes(DWORD, IMFAttributes **) override { return E_NOTIMPL; }
  HRESULT GetOutputStreamAttributes(DWORD, IMFAttributes **) override { return E_NOTIMPL; }
  HRESULT DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  HRESULT AddInputStreams(DWORD, DWORD *) override { return E_NOTIMPL; }
  HRESULT GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) override;
  HRESULT GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) override;
  HRESULT SetInputType(DWORD stream, IMFMediaType *type, DWORD flags) override;
  HRESULT SetOutputType(DWORD stream, IMFMediaType *type, DWORD flags) override;
  HRESULT GetInputCurrentType(DWORD stream, IMFMediaType **type) override;
  HRESULT GetOutputCurrentType(DWORD stream, IMFMediaType **type) override;
  HRESULT GetInputStatus(DWORD stream, DWORD *flags) override;
  HRESULT GetOutputStatus(DWORD *flags) override;
  HRESULT SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  HRESULT ProcessEvent(DWORD, IMFMediaEvent *) override { return E_NOTIMPL; }
  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override;
  HRESULT ProcessInput(DWORD stream, IMFSample *sample, DWORD flags) override;
  HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers, DWORD *status) override;

 protected:
  // The subtypes offered by GetInput/OutputAvailableType, in order.
  virtual std::vector<GUID> input_subtypes() = 0;
  virtual std::vector<GUID> output_subtypes() = 0;
  virtual GUID major_type() = 0;
  // S_OK or MF_E_INVALIDMEDIATYPE; `other` is the other side's type or null.
  virtual HRESULT check_input(IMFMediaType *type, IMFMediaType *output) = 0;
  virtual HRESULT check_output(IMFMediaType *type, IMFMediaType *input) = 0;
  // Bytes of one input and one output buffer (MFT_*_STREAM_INFO cbSize).
  virtual DWORD input_size() = 0;
  virtual DWORD output_size() = 0;
  // Takes an input sample (types are set, nothing is held).
  virtual HRESULT accept(IMFSample *sample) = 0;
  // Whether output can be produced now (from what is held; when draining,
  // also from the remainder).
  virtual bool has_output(bool draining) = 0;
  // Writes output into the caller's sample; sets *incomplete when more is
  // ready at once.
  virtual HRESULT produce(IMFSample *output, bool draining, bool *incomplete) = 0;
  // Drops what is held (flush, or a drain that ended).
  virtual void discard() = 0;

  std::mutex m_mutex;
  Ref<IMFMediaType> m_input;
  Ref<IMFMediaType> m_output;

 private:
  HRESULT set_type(bool input, DWORD stream, IMFMediaType *type, DWORD flags);
  HRESULT available(bool input, DWORD stream, DWORD index, IMFMediaType **type);

  const CLSID m_clsid;
  bool m_draining = false;
};

// The system transforms in the class table.
HRESULT create_resampler(REFIID iid, void **object);
HRESULT create_video_resizer(REFIID iid, void **object);
HRESULT create_color_converter(REFIID iid, void **object);
HRESULT create_software_h264_encoder(REFIID iid, void **object);

}  // namespace zp::platform::mf
