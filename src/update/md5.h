// MD5 of a file as 32 lower-case hexadecimal digits (OpenSSL EVP).
#pragma once

#include <string>

namespace kv {

// Empty when the file cannot be opened or read.
std::string FileMd5(const std::string& path);

// True when both are 32 hexadecimal digits and equal ignoring case.
bool SameMd5(const std::string& a, const std::string& b);

}  // namespace kv
