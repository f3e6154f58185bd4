/* The C caller of the mod-audio overlay, seen from the C++ test. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Runs every entry point once from C; 0 when each gave what it should,
 * else the number of the first check that failed. */
int mod_audio_c_first_failed_check(void);

#ifdef __cplusplus
}
#endif
