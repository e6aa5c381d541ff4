#pragma once
// Process-wide memory settings. A library must not change them behind its
// program's back: each program calls what it wants once, at start-up.

namespace korv::memory {

// Makes glibc keep freed memory for reuse instead of handing it back at
// once, and serve blocks up to 16 MiB from its arenas (a gateway's large
// request buffers were otherwise page-faulted in again on every request).
// Call it once before serving; later calls change nothing.
void keep_freed_for_reuse();

}  // namespace korv::memory
