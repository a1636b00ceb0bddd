#pragma once
// Which encoder entry of a video input's list the pipeline runs, and the
// text that names the wanted encoder in error reports.
#include <cstddef>
#include <optional>
#include <vector>

#include "DesktopCapture/VideoInputEncoders.h"
#include "win/atl/atlstr.h"

namespace DesktopCapture {

// What the client asked for, short of an explicit entry.
struct EncoderWish {
  bool software = false;                   // "SoftwareEncoderMode" 4
  std::optional<GUID> class_identifier;    // named class
  LUID adapter{};                          // zero: any adapter
};

// The index of the entry to run: the last entry for the software wish;
// else the first entry of the named class on the named adapter (both LUID
// halves), else the first of that class anywhere; else the first entry.
// An empty list raises E_INVALIDARG.
std::size_t ChooseEncoderIndex(const std::vector<VideoEncoderItem> &entries, const EncoderWish &wish);

// The error-report text of the wanted encoder, ", " between lines. With an
// explicit entry its record's lines (and the variant's name in quotes when
// one is given); otherwise the class name, the quoted instance identifier
// and the adapter identifier, each when set; "No Encoder" when nothing is.
CStringW FormatEncoderChoice(const VideoEncoderItem *explicit_entry, const CStringW *variant_name,
                             const GUID *class_identifier, const CStringW *instance_identifier, const LUID &adapter);

// The entry a video input's encoder list gives for the wish (the list of a
// new input made from the description, discovered as get_Encoders does),
// with a copy of its record. The input's creation failure is raised as it
// is; get_Encoders' through the check
// "pVideoInput->get_Encoders(&pVideoInputEncoders)" of `function`.
CComPtr<IVideoInputEncoder> ResolveEncoderEntry(const CVideoInputDescription &input, const EncoderWish &wish,
                                                const char *function, VideoEncoderItem &record);

// A copy of an engine encoder entry's record.
VideoEncoderItem GetEncoderRecord(IVideoInputEncoder *encoder);

}  // namespace DesktopCapture
