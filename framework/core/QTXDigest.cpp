// The digest is the library's own SHA3-256 (KeccakHash), read from texts or files.
#include "QTXDigest.h"

#include <cstdio>

#include "KeccakHash.h"

namespace
{
// Computes SHA3-256 digests as 64 lowercase hex digits, of a whole string or of a file read in
// 4096-byte blocks. A CSha3 sets up its hash state when built, takes bytes through Add and gives
// the hex digest from Finish, which both callers call once, after the last Add.
constexpr size_t kReadBytes = 4096;
constexpr unsigned int kDigestBytes = 32;

class CSha3
{
  public:
    // Rate 1088 and capacity 512 bits with domain suffix 0x06 are the standard's SHA3-256
    // settings, giving a 256-bit output.
    CSha3() { SHA3Open(&m_Hash, 1088, 512, kDigestBytes * 8, 0x06); }
    void Add(const unsigned char* data, size_t length) { SHA3Digest(&m_Hash, data, length); }
    std::string Finish()
    {
        unsigned char digest[kDigestBytes];
        SHA3Close(&m_Hash, digest);
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char byte : digest)
        {
            // High nibble first: the byte 0xA3 becomes "a3".
            hex += kHex[byte >> 4];
            hex += kHex[byte & 15];
        }
        return hex;
    }

  private:
    Keccak_HashInstance m_Hash;
};
} // namespace

std::string Sha3Hex(const std::string& data)
{
    CSha3 digest;
    digest.Add(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return digest.Finish();
}

bool Sha3HexOfFile(const std::string& path, std::string& hex)
{
    hex.clear();
    FILE* file = fopen(path.c_str(), "rbe");
    if (file == nullptr)
        return false;
    CSha3 digest;
    unsigned char block[kReadBytes];
    size_t got;
    while ((got = fread(block, 1, sizeof block, file)) > 0)
        digest.Add(block, got);
    // A read error also ends the loop, as the end of the file does; ferror tells the two apart, so
    // a file read only in part leaves hex empty.
    const bool whole = !ferror(file);
    fclose(file);
    if (whole)
        hex = digest.Finish();
    return whole;
}
