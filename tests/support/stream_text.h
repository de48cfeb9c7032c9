// What a test wrote to a temporary stream, read back whole; the stream is
// closed.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

inline std::string stream_text(FILE *stream)
{
    std::string text;
    EXPECT_EQ(fflush(stream), 0);
    text.resize((size_t)ftell(stream));
    rewind(stream);
    EXPECT_EQ(fread(&text[0], 1, text.size(), stream), text.size());
    fclose(stream);
    return text;
}
