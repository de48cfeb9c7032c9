#include "distance/engine.h"
#include "distance/popcount_kernels.h"

int32_t force_portable_kernel = 0;

row_kernel pick_row_kernel()
{
#if defined(__x86_64__) || defined(__i386__)
    if (!force_portable_kernel && __builtin_cpu_supports("avx2"))
        return count_rows_avx2;
#endif
    return count_rows_portable;
}

row_kernel pick_disjoint_kernel()
{
#if defined(__x86_64__) || defined(__i386__)
    if (!force_portable_kernel && __builtin_cpu_supports("avx2"))
        return count_disjoint_avx2;
#endif
    return count_disjoint_portable;
}
