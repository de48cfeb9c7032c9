#include "alignment/sequence_body.h"

#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

static inline bool is_space(unsigned char c)
{
    return c == ' ' || (unsigned char)(c - 9) < 5;
}

// First byte at or below the space character: every white-space byte is
// among them, so the bytes before it are characters as they are.
static inline const char *skip_plain(const char *p, const char *end)
{
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(' ');
    for (; end - p >= 32; p += 32) {
        __m128i a = _mm_loadu_si128((const __m128i *)p);
        __m128i b = _mm_loadu_si128((const __m128i *)(p + 16));
        int low = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, space), a)) |
                  _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, space), b)) << 16;
        if (low)
            return p + __builtin_ctz(low);
    }
    for (; end - p >= 16; p += 16) {
        __m128i x = _mm_loadu_si128((const __m128i *)p);
        int low = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, space), x));
        if (low)
            return p + __builtin_ctz(low);
    }
#endif
    while (p < end && (unsigned char)*p > ' ')
        p++;
    return p;
}

const char *body_end(const char *p, const char *end)
{
    const char *q = p + 1;
    while ((q = (const char *)memchr(q, '>', end - q)) && q[-1] != '\n')
        q++;
    return q ? q : end;
}

int64_t copy_body(const char *p, const char *end, char *out, int64_t room, const char **rest)
{
    int64_t n = 0;
    while (p < end) {
        const char *q = skip_plain(p, end);
        if (q - p > room - n)
            q = p + (room - n);
        if (out)
            memcpy(out + n, p, q - p);
        n += q - p;
        p = q;
        if (p == end || (unsigned char)*p > ' ')
            break;
        // A byte below the space that is not white space is a character.
        if (!is_space((unsigned char)*p)) {
            if (n == room)
                break;
            if (out)
                out[n] = *p;
            n++;
        }
        p++;
    }
    *rest = p;
    return n;
}
