/*
 * Compresses a whole string with a single deflate call, so the output buffer must hold the
 * complete result beforehand.
 */
#include "support/gzip_text.h"

#include <zlib.h>

#include <cstring>

std::string gzip_text(const std::string &text, int level)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    // Adding 16 to the 15 window bits selects a gzip wrapper.
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = (Bytef *)text.data();
    z.avail_in = (uInt)text.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    int done = deflate(&z, Z_FINISH);
    out.resize(done == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}
