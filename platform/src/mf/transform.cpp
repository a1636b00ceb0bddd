// The synchronous transform protocol.
#include "mf/transform.h"

#include <algorithm>

#include "com/com.h"
#include "mf/sim_state.h"
#include "mf/types.h"

namespace zp::platform::mf {

HRESULT SyncTransform::GetStreamLimits(DWORD *input_min, DWORD *input_max, DWORD *output_min, DWORD *output_max) {
  if (input_min == nullptr || input_max == nullptr || output_min == nullptr || output_max == nullptr) return E_POINTER;
  *input_min = *input_max = *output_min = *output_max = 1;
  return S_OK;
}

HRESULT SyncTransform::GetStreamCount(DWORD *inputs, DWORD *outputs) {
  if (inputs == nullptr || outputs == nullptr) return E_POINTER;
  *inputs = *outputs = 1;
  return S_OK;
}

HRESULT SyncTransform::GetInputStreamInfo(DWORD stream, MFT_INPUT_STREAM_INFO *info) {
  if (info == nullptr) return E_POINTER;
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard lock(m_mutex);
  *info = {};
  info->dwFlags = MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER;
  info->cbSize = m_input ? input_size() : 0;
  return S_OK;
}

HRESULT SyncTransform::GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO *info) {
  if (info == nullptr) return E_POINTER;
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard lock(m_mutex);
  *info = {};
  info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER;
  info->cbSize = m_output ? output_size() : 0;
  return S_OK;
}

HRESULT SyncTransform::GetAttributes(IMFAttributes **attributes) {
  if (attributes == nullptr) return E_POINTER;
  return MFCreateAttributes(attributes, 0);
}

HRESULT SyncTransform::available(bool input, DWORD stream, DWORD index, IMFMediaType **type) {
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  const auto subtypes = input ? input_subtypes() : output_subtypes();
  if (index >= subtypes.size()) return MF_E_NO_MORE_TYPES;
  Ref<IMFMediaType> t;
  if (const HRESULT hr = MFCreateMediaType(t.put()); FAILED(hr)) return hr;
  t->SetGUID(MF_MT_MAJOR_TYPE, major_type());
  t->SetGUID(MF_MT_SUBTYPE, subtypes[index]);
  *type = t.detach();
  return S_OK;
}

HRESULT SyncTransform::GetInputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) {
  return available(true, stream, index, type);
}

HRESULT SyncTransform::GetOutputAvailableType(DWORD stream, DWORD index, IMFMediaType **type) {
  return available(false, stream, index, type);
}

HRESULT SyncTransform::set_type(bool input, DWORD stream, IMFMediaType *type, DWORD flags) {
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard lock(m_mutex);
  if (has_output(false)) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
  Ref<IMFMediaType> &slot = input ? m_input : m_output;
  if (type == nullptr) {
    if ((flags & MFT_SET_TYPE_TEST_ONLY) == 0) slot.reset();
    return S_OK;
  }
  if (get_guid(type, MF_MT_MAJOR_TYPE) != major_type()) return MF_E_INVALIDMEDIATYPE;
  const GUID subtype = get_guid(type, MF_MT_SUBTYPE);
  if (input) {
    auto &state = mf_sim_state();
    std::lock_guard sim_lock(state.mutex);
    const auto refused = std::make_pair(m_clsid, subtype);
    if (std::find(state.refused_inputs.begin(), state.refused_inputs.end(), refused) != state.refused_inputs.end()) {
      return MF_E_INVALIDMEDIATYPE;
    }
  }
  // Images run top-down here: a negative stride is refused.
  UINT32 stride = 0;
  if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) && static_cast<LONG>(stride) < 0) {
    return MF_E_INVALIDMEDIATYPE;
  }
  const HRESULT hr = input ? check_input(type, m_output.get()) : check_output(type, m_input.get());
  if (FAILED(hr)) return hr;
  if ((flags & MFT_SET_TYPE_TEST_ONLY) != 0) return S_OK;
  // A copy: the caller may change its type afterwards.
  Ref<IMFMediaType> copy;
  if (const HRESULT made = MFCreateMediaType(copy.put()); FAILED(made)) return made;
  if (const HRESULT copied = type->CopyAllItems(copy.get()); FAILED(copied)) return copied;
  slot = copy;
  sim::TransformTypeSet record{m_clsid, input, major_type(), subtype, 0, 0, 0, 0};
  get_frame_size(type, &record.width, &record.height);
  record.channels = get_u32(type, MF_MT_AUDIO_NUM_CHANNELS);
  record.samples_per_second = get_u32(type, MF_MT_AUDIO_SAMPLES_PER_SECOND);
  auto &state = mf_sim_state();
  std::lock_guard sim_lock(state.mutex);
  state.types_set.push_back(record);
  return S_OK;
}

HRESULT SyncTransform::SetInputType(DWORD stream, IMFMediaType *type, DWORD flags) {
  return set_type(true, stream, type, flags);
}

HRESULT SyncTransform::SetOutputType(DWORD stream, IMFMediaType *type, DWORD flags) {
  return set_type(false, stream, type, flags);
}

HRESULT SyncTransform::GetInputCurrentType(DWORD stream, IMFMediaType **type) {
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard lock(m_mutex);
  if (!m_input) return MF_E_TRANSFORM_TYPE_NOT_SET;
  m_input.copy_to(type);
  return S_OK;
}

HRESULT SyncTransform::GetOutputCurrentType(DWORD stream, IMFMediaType **type) {
  if (type == nullptr) return E_POINTER;
  *type = nullptr;
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard lock(m_mutex);
  if (!m_output) return MF_E_TRANSFORM_TYPE_NOT_SET;
  m_output.copy_to(type);
  return S_OK;
}

HRESULT SyncTransform::GetInputStatus(DWORD stream, DWORD *flags) {
  if (flags == nullptr) return E_POINTER;
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard lock(m_mutex);
  if (!m_input || !m_output) return MF_E_TRANSFORM_TYPE_NOT_SET;
  *flags = has_output(false) ? 0 : MFT_INPUT_STATUS_ACCEPT_DATA;
  return S_OK;
}

HRESULT SyncTransform::GetOutputStatus(DWORD *flags) {
  if (flags == nullptr) return E_POINTER;
  std::lock_guard lock(m_mutex);
  if (!m_input || !m_output) return MF_E_TRANSFORM_TYPE_NOT_SET;
  *flags = has_output(m_draining) ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
  return S_OK;
}

HRESULT SyncTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) {
  std::lock_guard lock(m_mutex);
  switch (message) {
    case MFT_MESSAGE_COMMAND_FLUSH:
      discard();
      m_draining = false;
      return S_OK;
    case MFT_MESSAGE_COMMAND_DRAIN:
      m_draining = true;
      return S_OK;
    case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
    case MFT_MESSAGE_NOTIFY_END_STREAMING:
    case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
    case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
    case MFT_MESSAGE_COMMAND_MARKER:
      return S_OK;
    default:
      // No Direct3D manager: these transforms work on system memory.
      return E_NOTIMPL;
  }
}

HRESULT SyncTransform::ProcessInput(DWORD stream, IMFSample *sample, DWORD) {
  if (sample == nullptr) return E_POINTER;
  if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard lock(m_mutex);
  if (!m_input || !m_output) return MF_E_TRANSFORM_TYPE_NOT_SET;
  if (has_output(false)) return MF_E_NOTACCEPTING;
  m_draining = false;
  return accept(sample);
}

HRESULT SyncTransform::ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers, DWORD *status) {
  if (buffers == nullptr || status == nullptr) return E_POINTER;
  *status = 0;
  if (count != 1) return E_INVALIDARG;
  if (buffers[0].dwStreamID != 0) return MF_E_INVALIDSTREAMNUMBER;
  std::lock_guard lock(m_mutex);
  buffers[0].dwStatus = 0;
  if (!m_input || !m_output) return MF_E_TRANSFORM_TYPE_NOT_SET;
  if (!has_output(m_draining)) {
    // A drain ends when nothing is left.
    if (m_draining) {
      discard();
      m_draining = false;
    }
    return MF_E_TRANSFORM_NEED_MORE_INPUT;
  }
  // The caller provides the output sample and its buffer.
  if (buffers[0].pSample == nullptr) return E_INVALIDARG;
  bool incomplete = false;
  if (const HRESULT hr = produce(buffers[0].pSample, m_draining, &incomplete); FAILED(hr)) return hr;
  if (incomplete) buffers[0].dwStatus |= MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
  return S_OK;
}

}  // namespace zp::platform::mf

namespace zp::platform {

std::vector<ComClass> system_com_classes() {
  auto factory = [](HRESULT (*create)(REFIID, void **)) {
    return [create](void *, const GUID &iid, void **object) { return create(iid, object); };
  };
  return {
      {CLSID_CResamplerMediaObject, factory(&mf::create_resampler), false},
      {CLSID_VideoResizerDSP, factory(&mf::create_video_resizer), false},
      {CLSID_CColorConvertDMO, factory(&mf::create_color_converter), false},
      {CLSID_CMSH264EncoderMFT, factory(&mf::create_software_h264_encoder), false},
  };
}

}  // namespace zp::platform
