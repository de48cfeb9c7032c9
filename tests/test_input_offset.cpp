// Standard input that is a regular file someone already read from, as in
// `{ read l; read l; quillmere; } < f`: the program reads from the current
// offset, exactly what the same bytes through a pipe give.
#include <gtest/gtest.h>

#include <cstring>

#include "support/gzip_text.h"
#include "support/run_binary.h"

// A record of its own, so that reading the prefix too gives a matrix.
static std::string read_record(size_t size)
{
    std::string r = ">already read\n";
    r += std::string(size - r.size() - 1, 'A');
    return r + "\n";
}

struct offset_case {
    const char *what;
    std::string prefix, rest;
};

static std::vector<offset_case> offset_cases()
{
    std::string typical = read_file(TEST_DATA_DIR "/typical.fasta");
    std::string page = read_record(4096);
    return {
        {"two lines read", read_record(124), typical},
        {"a whole page read", page, typical},
        {"more than a page read", read_record(5000), typical},
        {"a page and a line end read", page + "\n", typical},
        {"gzip text after the lines read", read_record(124), gzip_text(typical)},
        {"everything read", typical, ""},
        {"nothing read", "", typical},
    };
}

TEST(input_offset, standard_input_is_read_from_its_offset_as_a_pipe_delivers_it)
{
    std::string matrix = read_file(TEST_DATA_DIR "/typical.phylip");
    for (const offset_case &c : offset_cases()) {
        SCOPED_TRACE(c.what);
        for (const char *threads : {"1", "2"}) {
            run_request from_file, from_pipe;
            from_file.args = from_pipe.args = {"-n-threads", threads};
            from_file.input = c.prefix + c.rest;
            from_file.input_offset = (long long)c.prefix.size();
            from_pipe.input = c.rest;
            from_pipe.input_piped = true;
            run_result file = run_binary(from_file), pipe = run_binary(from_pipe);
            EXPECT_EQ(file.exit_code, pipe.exit_code);
            EXPECT_EQ(file.out, pipe.out);
            EXPECT_EQ(mask_elapsed(file.err), mask_elapsed(pipe.err));
            EXPECT_EQ(file.out, c.rest.empty() ? "" : matrix);
            EXPECT_EQ(file.exit_code, c.rest.empty() ? 1 : 0);
        }
    }
}
