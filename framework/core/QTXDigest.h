// SHA3-256 digests of texts and files, for telling whether a file still holds bytes seen before.
#pragma once

#include <string>

// The SHA3-256 digest of the bytes of `data`, as 64 lowercase hex digits.
std::string Sha3Hex(const std::string& data);
// The same of a file's bytes; false (and `hex` empty) when the file cannot be read whole.
bool Sha3HexOfFile(const std::string& path, std::string& hex);
