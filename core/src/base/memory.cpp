#include "korv/base/memory.hpp"

#include <mutex>  // also brings the C library's version macros

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korv::memory {

// By default glibc hands freed memory of its arenas back to the system and
// serves blocks over 128 KiB with fresh mappings, so every large request's
// buffers (body, parsed text, converted copy) were zero-filled page by page
// again: about 2 ms of a 400 KB converted request. Buffers up to 16 MiB now
// come from the arenas, which keep up to 64 MiB of free memory for reuse.
void keep_freed_for_reuse() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 16 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
    });
#endif
}

}  // namespace korv::memory
