#ifndef TOVRIN_H
#define TOVRIN_H

/* Flat C interface of the peer transport library. */

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TOVRIN_EXPORT __attribute__((visibility("default")))
#else
#define TOVRIN_EXPORT
#endif

/* Log levels: 0 TRACE, 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 CRITICAL, 6 NONE. */
typedef void (*tovrin_log_handler_t)(int level, const char *line);

/* 0 success, 1 already initialised, 2 socket layer failed, 3 crypto failed. */
TOVRIN_EXPORT int tovrinInit(void);
TOVRIN_EXPORT void tovrinTerm(void);
TOVRIN_EXPORT void tovrinSetLogLevel(int level);
TOVRIN_EXPORT void tovrinSetLogHandler(tovrin_log_handler_t handler);

#ifdef __cplusplus
}
#endif

#endif
