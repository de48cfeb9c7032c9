// Text compressed as one gzip member, for tests that feed gzip input.
#pragma once
#include <string>

std::string gzip_text(const std::string &text, int level = 6);
