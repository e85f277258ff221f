// The digest the frame lines carry, against known values: the classic test
// strings, and lengths on each side of the padding's block boundaries.
#include <gtest/gtest.h>

#include <string>

#include "tools/md5.hpp"

namespace {

std::string Md5Of(const std::string& s) {
  return tools::Md5Hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(Md5Hex, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {std::string("1234567890") + "1234567890" + "1234567890" + "1234567890" + "1234567890" +
           "1234567890" + "1234567890" + "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // The length still fits the last block (55), just does not (56, 63), or
      // the message fills whole blocks (64, 120).
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
      // Bytes with the high bit set are not sign-extended.
      {std::string("\x00\xff\x80", 3), "4fd64cb80c3f86e1e9d0f559af8b370f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.digest, Md5Of(c.input)) << c.input.size() << " bytes";
  }
}

}  // namespace
