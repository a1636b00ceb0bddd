#pragma once
// Media Foundation's published HRESULT values, written out one by one.
#include "win/types.h"

inline constexpr HRESULT MF_E_PLATFORM_NOT_INITIALIZED = static_cast<HRESULT>(0xC00D36B0);
inline constexpr HRESULT MF_E_BUFFERTOOSMALL = static_cast<HRESULT>(0xC00D36B1);
inline constexpr HRESULT MF_E_INVALIDREQUEST = static_cast<HRESULT>(0xC00D36B2);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = static_cast<HRESULT>(0xC00D36B3);
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0xC00D36B4);
inline constexpr HRESULT MF_E_NOTACCEPTING = static_cast<HRESULT>(0xC00D36B5);
inline constexpr HRESULT MF_E_NOT_INITIALIZED = static_cast<HRESULT>(0xC00D36B6);
inline constexpr HRESULT MF_E_UNSUPPORTED_REPRESENTATION = static_cast<HRESULT>(0xC00D36B7);
inline constexpr HRESULT MF_E_NO_MORE_TYPES = static_cast<HRESULT>(0xC00D36B9);
inline constexpr HRESULT MF_E_UNSUPPORTED_SERVICE = static_cast<HRESULT>(0xC00D36BA);
inline constexpr HRESULT MF_E_UNEXPECTED = static_cast<HRESULT>(0xC00D36BB);
inline constexpr HRESULT MF_E_INVALIDTYPE = static_cast<HRESULT>(0xC00D36BD);
inline constexpr HRESULT MF_E_INVALIDINDEX = static_cast<HRESULT>(0xC00D36BF);
inline constexpr HRESULT MF_E_UNSUPPORTED_TIME_FORMAT = static_cast<HRESULT>(0xC00D36C5);
inline constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = static_cast<HRESULT>(0xC00D36C8);
inline constexpr HRESULT MF_E_NO_SAMPLE_DURATION = static_cast<HRESULT>(0xC00D36C9);
inline constexpr HRESULT MF_E_NOT_FOUND = static_cast<HRESULT>(0xC00D36D5);
inline constexpr HRESULT MF_E_NO_CLOCK = static_cast<HRESULT>(0xC00D36D7);
inline constexpr HRESULT MF_E_MULTIPLE_BEGIN = static_cast<HRESULT>(0xC00D36D9);
inline constexpr HRESULT MF_E_MULTIPLE_SUBSCRIBERS = static_cast<HRESULT>(0xC00D36DA);
inline constexpr HRESULT MF_E_INVALID_KEY = static_cast<HRESULT>(0xC00D36E2);
inline constexpr HRESULT MF_E_BAD_STARTUP_VERSION = static_cast<HRESULT>(0xC00D36E3);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = static_cast<HRESULT>(0xC00D36E6);
inline constexpr HRESULT MF_E_INVALID_WORKQUEUE = static_cast<HRESULT>(0xC00D36FF);
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = static_cast<HRESULT>(0xC00D3E80);
inline constexpr HRESULT MF_E_END_OF_STREAM = static_cast<HRESULT>(0xC00D3E84);
inline constexpr HRESULT MF_E_SHUTDOWN = static_cast<HRESULT>(0xC00D3E85);
inline constexpr HRESULT MF_E_MEDIA_SOURCE_WRONGSTATE = static_cast<HRESULT>(0xC00D3E9B);
inline constexpr HRESULT MF_E_STREAMSINK_REMOVED = static_cast<HRESULT>(0xC00D4A38);
inline constexpr HRESULT MF_E_STREAMSINK_EXISTS = static_cast<HRESULT>(0xC00D4A3C);
inline constexpr HRESULT MF_E_SAMPLEALLOCATOR_EMPTY = static_cast<HRESULT>(0xC00D4A3E);
inline constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = static_cast<HRESULT>(0xC00D6D60);
inline constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = static_cast<HRESULT>(0xC00D6D61);
inline constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = static_cast<HRESULT>(0xC00D6D72);
inline constexpr HRESULT MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING = static_cast<HRESULT>(0xC00D6D74);
inline constexpr HRESULT MF_E_TRANSFORM_ASYNC_LOCKED = static_cast<HRESULT>(0xC00D6D77);
