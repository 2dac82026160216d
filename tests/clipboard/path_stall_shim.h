#pragma once
/* What a test tells the stand-in for a hung mount (path_stall_shim.c, linked into the program). */

#ifdef __cplusplus
extern "C" {
#endif

/* From now on, looking at a path that begins with `prefix` waits until released. */
void ov_stall_paths_under(const char* prefix);
/* Lets every waiting look go on, and stalls nothing more. */
void ov_release_stalled_paths(void);
/* How many looks are waiting now. */
int ov_stalled_calls(void);
/* How many folder entries the program has read so far. */
long ov_folder_entries_read(void);

#ifdef __cplusplus
}
#endif
