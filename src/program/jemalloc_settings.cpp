// jemalloc's own settings, read when it starts. Linked into every program that runs on jemalloc
// (the gateway, the micro-benchmarks), so that both allocate alike.
//
// Freed pages stay with the process until the gateway's service tells jemalloc to give them back
// (every few seconds, see platform/service.cpp). Left to itself, jemalloc hands a freed block of
// more than 8 MiB back at once, so every large answer (a deep folder list, a mail with
// attachments) would fault all its pages in anew.
extern "C" const char* malloc_conf = "dirty_decay_ms:-1";
