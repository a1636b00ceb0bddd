#pragma once
// The AMD media framework's runtime entry: the factory that AMFInit hands
// out, its trace and debug objects, and the runtime module's two exports
// (our own declarations; see core.h).
#include "win/amf/component.h"

namespace amf {

// Trace levels.
inline constexpr amf_int32 AMF_TRACE_ERROR = 0;
inline constexpr amf_int32 AMF_TRACE_WARNING = 1;
inline constexpr amf_int32 AMF_TRACE_INFO = 2;
inline constexpr amf_int32 AMF_TRACE_DEBUG = 3;
inline constexpr amf_int32 AMF_TRACE_TRACE = 4;

// Receives the runtime's trace lines, on the runtime's own threads.
class AMFTraceWriter {
 public:
  virtual void Write(const wchar_t *scope, const wchar_t *message) = 0;
  virtual void Flush() = 0;

 protected:
  ~AMFTraceWriter() = default;
};

// The runtime's trace; not reference counted (it lives with the runtime).
class AMFTrace {
 public:
  // Returns the previous level.
  virtual amf_int32 SetGlobalLevel(amf_int32 level) = 0;
  virtual amf_int32 GetGlobalLevel() = 0;
  // A writer under an id of the caller's choosing; an id already taken is
  // replaced. Returns whether the id was taken before.
  virtual amf_bool RegisterWriter(const wchar_t *id, AMFTraceWriter *writer, amf_bool enable) = 0;
  virtual void UnregisterWriter(const wchar_t *id) = 0;

 protected:
  ~AMFTrace() = default;
};

class AMFDebug {
 public:
  virtual void EnablePerformanceMonitor(amf_bool enable) = 0;
  virtual amf_bool PerformanceMonitorEnabled() = 0;

 protected:
  ~AMFDebug() = default;
};

// Not reference counted either; valid while the module stays loaded.
class AMFFactory {
 public:
  virtual AMF_RESULT CreateContext(AMFContext **context) = 0;
  virtual AMF_RESULT CreateComponent(AMFContext *context, const wchar_t *id, AMFComponent **component) = 0;
  virtual AMF_RESULT GetTrace(AMFTrace **trace) = 0;
  virtual AMF_RESULT GetDebug(AMFDebug **debug) = 0;

 protected:
  ~AMFFactory() = default;
};

}  // namespace amf

// The runtime module ("amfrt64.dll") and its exports.
#define AMF_DLL_NAME u"amfrt64.dll"
#define AMF_INIT_FUNCTION_NAME "AMFInit"
#define AMF_QUERY_VERSION_FUNCTION_NAME "AMFQueryVersion"
// AMFInit(version asked for, out factory); AMFQueryVersion(out version).
using AMFInit_Fn = amf::AMF_RESULT (*)(amf::amf_uint64 version, amf::AMFFactory **factory);
using AMFQueryVersion_Fn = amf::AMF_RESULT (*)(amf::amf_uint64 *version);
