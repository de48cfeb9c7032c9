/*
 * Chooses kernels at run time; builds for processors other than x86 leave out the AVX2 check and
 * get the portable kernel whatever `portable` is.
 */
#include "distance/popcount_kernels.h"

row_kernel pick_row_kernel(int32_t portable)
{
#if defined(__x86_64__) || defined(__i386__)
    if (!portable && __builtin_cpu_supports("avx2"))
        return count_rows_avx2;
#endif
    return count_rows_portable;
}

row_kernel pick_disjoint_kernel(int32_t portable)
{
#if defined(__x86_64__) || defined(__i386__)
    if (!portable && __builtin_cpu_supports("avx2"))
        return count_disjoint_avx2;
#endif
    return count_disjoint_portable;
}
