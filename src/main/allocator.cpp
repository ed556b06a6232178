// The allocator settings of the quellis program, read by jemalloc as it starts (the program links
// jemalloc where the build found it). Freed pages go back to the system from jemalloc's own background
// threads about a second after they were freed, a little at a time, so no thread that allocates waits
// for it. glibc can only give back memory in the middle of its arenas with malloc_trim, which holds
// each arena while it walks it: after thousands of connections closed, requests stalled behind it for
// a tenth of a second. One background thread does it for every arena, so the thread count stays put.
extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's.
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
