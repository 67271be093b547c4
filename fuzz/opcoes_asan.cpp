// AddressSanitizer defaults of the fuzz targets; ASAN_OPTIONS still overrides
// them.
//
// malloc_context_size: how many frames of each malloc and free stack ASan
// keeps. Every distinct stack goes into ASan's stack depot and stays there for
// the life of the process; none is ever released. The tree reader
// (leSubarvore) and destroiArvore recurse into both children from two
// different calls, so the stack of a node's new or delete spells out that
// node's path from the root, one frame per level. At the default 30 frames
// nearly every node of a new tree shape is a new stack: about 28 per run of
// descomprime, 7 KB per run, which took a worker past the 2 GB RSS limit in
// about 20 minutes while the live heap stayed near 25 MB. With 12 frames such
// a recursion can spell only so many paths: the depot of descomprime stops
// near 21,000 stacks, under 10 MB, within a few minutes (with 16 it had passed
// 220,000 and was still growing after 60,000 runs). A report still shows the
// 12 innermost frames of each allocation and free, which reach the fuzz target
// from anything the library allocates outside the tree recursions.
extern "C" const char* __asan_default_options() { return "malloc_context_size=12"; }
