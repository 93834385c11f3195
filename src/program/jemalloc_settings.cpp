// jemalloc's own settings, read when it starts. Linked into every program that runs on jemalloc
// (the gateway, the micro-benchmarks), so that both allocate alike.
//
// Freed pages stay with the process until the gateway's service tells jemalloc to give them back
// (every few seconds, see platform/service.cpp). Left to itself, jemalloc hands a freed block of
// more than 8 MiB back at once, so every large answer (a deep folder list, a mail with
// attachments) would fault all its pages in anew.
//
// Blocks of 1 MiB and more (request bodies, the text of a mail's Base64, the mail decoded, the
// GroupWise request made of it) come from jemalloc's arena for large blocks, whose memory is
// given huge pages (see below).
#include <jemalloc/jemalloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <string>

// (jemalloc.h declares it, with C linkage.)
const char* malloc_conf = "dirty_decay_ms:-1,oversize_threshold:1048576";

namespace {

// A send of a 10 MB mail touches some 40 MB of fresh memory; in pages of 4 KiB that is ten
// thousand page faults, which cost more than all the rest of the send on a virtual machine. The
// memory for large blocks asks the kernel for pages of 2 MiB instead, where the kernel hands them
// out on request (transparent huge pages in "madvise" mode). Small blocks keep small pages: an
// idle gateway stays small.
extent_hooks_t* defaultHooks = nullptr;
extent_hooks_t hugePageHooks;

void* allocateWithHugePages(extent_hooks_t*, void* address, std::size_t size, std::size_t alignment, bool* zero,
                            bool* commit, unsigned arena) {
  void* memory = defaultHooks->alloc(defaultHooks, address, size, alignment, zero, commit, arena);
  if (memory) madvise(memory, size, MADV_HUGEPAGE);  // only advice: refused, small pages remain
  return memory;
}

// Finds the arena for large blocks by a block of the least size it takes, and gives its memory
// from then on huge pages (that first block's as well).
struct HugePagesForLargeBlocks {
  HugePagesForLargeBlocks() {
    std::size_t threshold = 0;
    std::size_t length = sizeof threshold;
    if (mallctl("opt.oversize_threshold", &threshold, &length, nullptr, 0) != 0 || threshold == 0) return;
    void* probe = std::malloc(threshold);
    if (!probe) return;
    unsigned arena = 0;
    length = sizeof arena;
    if (mallctl("arenas.lookup", &arena, &length, &probe, sizeof probe) == 0) {
      extent_hooks_t* current = nullptr;
      length = sizeof current;
      std::string hooks = "arena." + std::to_string(arena) + ".extent_hooks";
      if (mallctl(hooks.c_str(), &current, &length, nullptr, 0) == 0 && current) {
        defaultHooks = current;
        hugePageHooks = *current;
        hugePageHooks.alloc = allocateWithHugePages;
        extent_hooks_t* replacement = &hugePageHooks;
        if (mallctl(hooks.c_str(), nullptr, nullptr, &replacement, sizeof replacement) == 0)
          madvise(probe, threshold, MADV_HUGEPAGE);
      }
    }
    std::free(probe);
  }
} hugePagesForLargeBlocks;

}  // namespace
