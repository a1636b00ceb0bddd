/*
 * Compiling is the test here: static assertions pin the sizes and offsets of records that cross
 * the C interface, and main only returns 0. Since no other header comes first, the two headers
 * must bring in offsetof and the types themselves.
 */
#include "zephane.h"
#include "tovrin.h"

_Static_assert(sizeof(ZephaneAsyncCompletion64) == 4 * sizeof(void *), "four pointer-sized fields");
_Static_assert(sizeof(ZephaneStateChangeHandler) == 3 * sizeof(void *), "three pointer-sized fields");
_Static_assert(sizeof(ZephaneInputRecord) == 56, "input record is 56 bytes");
_Static_assert(offsetof(ZephaneInputRecord, payload) == 8, "payload at offset 8");
_Static_assert(sizeof(ZephaneStreamInput) == 64, "stream input is 64 bytes");
_Static_assert(sizeof(ZephaneTouchAbsolute) == 48, "touch record is 48 bytes");
_Static_assert(sizeof(ZephaneVideoSubmitOptions) == 16, "video options are 16 bytes");
_Static_assert(sizeof(ZephaneAudioSubmitOptions) == 32, "audio options are 32 bytes");
_Static_assert(offsetof(ZephaneAudioSubmitOptions, frames) == 8, "frames at 8");
_Static_assert(offsetof(ZephaneAudioSubmitOptions, sample_kind) == 16, "sample kind at 16");
/* The offset of 24 plus an eight-byte pointer gives the 32 bytes asserted above. */
_Static_assert(offsetof(ZephaneAudioSubmitOptions, samples) == 24, "samples at 24");

int main(void) { return 0; }
