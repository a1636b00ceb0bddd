#pragma once
// The multiplexer's check sites beyond the engine's common ones: failures
// named by their code ("E_NOTIMPL") and unnamed failures whose code is
// fixed. Only the multiplexer's own files include this.
#include "DesktopCapture/ErrorInfo.h"

namespace DesktopCapture {

inline constexpr const char *kMultiplexerSourceFile = "DesktopCapture\\Multiplexer";

}  // namespace DesktopCapture

// Fails with the code, the code's name as the expression.
#define ZP_MULTIPLEXER_FAIL_CODE(source, code)                          \
  do {                                                                  \
    (source).line = __LINE__;                                           \
    (source).expression = ZP_ENGINE_QUOTE(code);                        \
    ::DesktopCapture::CMultiplexer::Fail((code), (source));             \
  } while (0)

// "E_UNNAMED" at a fixed line, whose engine code it fails with.
#define ZP_MULTIPLEXER_FAIL_UNNAMED_AT(source, at_line)                 \
  do {                                                                  \
    (source).line = (at_line);                                          \
    (source).expression = ZP_ENGINE_QUOTE(E_UNNAMED);                   \
    ::DesktopCapture::CMultiplexer::Fail(::DesktopCapture::EngineFailure(at_line), (source)); \
  } while (0)

// A check whose expression text is given as written (quoted, inner quotes
// escaped, as the common check sites stringise it), failing with `code`.
#define ZP_MULTIPLEXER_CHECK_TEXT(source, condition, text, code)        \
  do {                                                                  \
    (source).line = __LINE__;                                           \
    (source).expression = (text);                                       \
    if (!(condition)) ::DesktopCapture::CMultiplexer::Fail((code), (source)); \
  } while (0)

// The same at a fixed line, failing with that line's engine code.
#define ZP_MULTIPLEXER_CHECK_TEXT_AT(source, condition, text, at_line)  \
  do {                                                                  \
    (source).line = (at_line);                                          \
    (source).expression = (text);                                       \
    if (!(condition))                                                   \
      ::DesktopCapture::CMultiplexer::Fail(::DesktopCapture::EngineFailure(at_line), (source)); \
  } while (0)

// A call's failure, with its expression text given as written.
#define ZP_MULTIPLEXER_CHECK_HR_TEXT(source, call, text)                \
  do {                                                                  \
    (source).line = __LINE__;                                           \
    (source).expression = (text);                                       \
    if (const HRESULT zp_check_hr = (call); FAILED(zp_check_hr))        \
      ::DesktopCapture::CMultiplexer::Fail(zp_check_hr, (source));      \
  } while (0)
