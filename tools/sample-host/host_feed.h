/* The sample host's frame and tone source for host-fed streams. It makes
 * its textures on its own Direct3D 11 device of the platform stand-in
 * (libzpwin.so), the simulated machine the library runs on too. For each
 * host-fed stream a thread submits pattern 0 until a peer has joined
 * and a second more, then patterns 1 to frames - 1 ten a second, and keeps
 * the last one ("host-feed-done STREAM FRAMES"); from the stream's start it
 * also submits a 1 kHz tone, 16-bit stereo at 48 kHz, in 10-ms blocks as the
 * clock goes. Once the engine has taken the first frame it submits no
 * texture and one of half the size, and prints their results
 * ("host-feed-refused STREAM NONE OTHER_SIZE"). */
#ifndef SAMPLE_HOST_HOST_FEED_H
#define SAMPLE_HOST_HOST_FEED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `say` prints one whole line. */
void host_feed_start(uint32_t stream_id, uint32_t width, uint32_t height, uint32_t frames,
                     void (*say)(const char *format, ...));
void host_feed_joined(uint32_t stream_id);
/* Ends the stream's feed (and waits for its thread). */
void host_feed_stop(uint32_t stream_id);
void host_feed_stop_all(void);

#ifdef __cplusplus
}
#endif

#endif
